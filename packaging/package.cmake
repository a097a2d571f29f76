# The Debian package (`make package`): the agent, its manual page, the
# systemd units, bash completion and the Debian documentation files.
# Only the agent is installed; quorvane-devplane is a tool for the demo and
# the tests and stays out of the package.

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)

# Debian ships manual pages and changelogs gzip-compressed, without a time
# stamp in the gzip header so that rebuilds give the same bytes.
set(pkg_gz)
foreach(pair "quorvane.1|quorvane.1.gz" "debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${pkg_out}/${to}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}
    COMMAND gzip -9n -c ${pkg_src}/${from} > ${pkg_out}/${to}
    DEPENDS ${pkg_src}/${from} VERBATIM)
  list(APPEND pkg_gz ${pkg_out}/${to})
endforeach()
add_custom_target(quorvane_package_files ALL DEPENDS ${pkg_gz})

install(TARGETS quorvane RUNTIME DESTINATION bin)
install(FILES ${pkg_out}/quorvane.1.gz DESTINATION share/man/man1)
install(FILES ${pkg_src}/quorvane.bash DESTINATION share/bash-completion/completions
  RENAME quorvane)
install(FILES ${pkg_src}/debian/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/quorvane)
install(FILES ${pkg_src}/examples/tunnel-web.env ${pkg_src}/examples/files-serve.env
  DESTINATION share/doc/quorvane/examples)
install(FILES ${pkg_src}/systemd/quorvane-tunnel@.service ${pkg_src}/systemd/quorvane-files-serve.service
  DESTINATION /lib/systemd/system)

# The completion script checked against the built program's listings.
add_test(NAME bash_completion
  COMMAND bash ${pkg_src}/test-completion.sh $<TARGET_FILE:quorvane>)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "The quorvane developers <quorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device agent of a managed private network")
set(CPACK_PACKAGE_DESCRIPTION
  "quorvane enrolls a machine as a device of a managed private network (an X25519
WireGuard key pair and a one-time token redeemed at the control plane over
HTTPS), exports a WireGuard configuration for the standard WireGuard tools,
publishes one local web application through the service's gateway, and shares
one folder with one approved peer over the mesh. The systemd units run the
tunnel and the file server as a sandboxed system user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build is packaged for the Debian architecture its toolchain file
# names (cmake/aarch64-linux-gnu.cmake: arm64); cpack then runs with
# DEB_HOST_ARCH set to it, so that dpkg-shlibdeps reads that architecture's
# libraries and the cross objdump (scripts/arm64.sh does).
if(QUORVANE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVANE_DEB_ARCH})
endif()
# The maintainer scripts create the system user with adduser. libcurl
# (on the first control-plane call) and libsystemd (under a service
# manager) are loaded at run time with dlopen, so the shared-library scan
# cannot see them: they are named here (7.85 brought CURLOPT_PROTOCOLS_STR).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4 (>= 7.85.0), libsystemd0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wireguard-tools)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
