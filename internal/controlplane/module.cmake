quorvane_module(controlplane DEPS quorvane_jsonx quorvane_httpx CURL::libcurl Boost::url)
# The transport tests talk to the local stand-in control plane.
if(TARGET controlplane_test)
  add_dependencies(controlplane_test quorvane-devplane)
endif()
