# The local stand-in for the control plane and its tunnel gateway.
quorvane_module(devplane DIR devplane CONCURRENT GatewayTest DEPS quorvane_base quorvane_mux quorvane::boost_json quorvane::boost_url)
add_executable(quorvane-devplane devplane/main.cpp)
target_link_libraries(quorvane-devplane PRIVATE quorvane_devplane quorvane_cli)
if(TARGET devplane_test)
  # The tests run the built stand-in and, through the demo, the agent.
  add_dependencies(devplane_test quorvane-devplane quorvane)
endif()
