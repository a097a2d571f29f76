# libcurl is loaded at run time on the first exchange (see transport.cpp):
# only its headers are used at build time.
quorvane_module(controlplane CONCURRENT Stand DEPS quorvane_jsonx quorvane_httpx quorvane::boost_url ${CMAKE_DL_LIBS})
target_include_directories(quorvane_controlplane PRIVATE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# The transport tests talk to the local stand-in control plane.
if(TARGET controlplane_test)
  add_dependencies(controlplane_test quorvane-devplane)
endif()
