quorvane_module(files CONCURRENT Budget Server Writes Download PeerAuthorizer PeerCheck Serve DEPS quorvane_base quorvane_jsonx OpenSSL::Crypto)
# The peer-check test asks the local stand-in control plane through the
# control plane's peer-list check, as files-serve does.
if(TARGET files_test)
  target_link_libraries(files_test PRIVATE quorvane_controlplane)
  add_dependencies(files_test quorvane-devplane)
endif()
