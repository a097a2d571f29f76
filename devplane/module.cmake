# The stand-in's certificate authority (pki.*), a small target of its own:
# the test kit and the WebSocket fuzz target take their certificates from
# it without linking the rest of the stand-in.
add_library(quorvane_pki STATIC devplane/pki.cpp)
target_include_directories(quorvane_pki PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quorvane_pki PUBLIC quorvane_base OpenSSL::Crypto)

# The local stand-in for the control plane and its tunnel gateway.
quorvane_module(devplane DIR devplane EXCLUDE pki.cpp CONCURRENT GatewayTest
  DEPS quorvane_base quorvane_pki quorvane_mux quorvane::boost_json quorvane::boost_url)
add_executable(quorvane-devplane devplane/main.cpp)
target_link_libraries(quorvane-devplane PRIVATE quorvane_devplane quorvane_cli)
if(TARGET devplane_test)
  # The tests run the built stand-in and, through the demo, the agent.
  add_dependencies(devplane_test quorvane-devplane quorvane)
endif()
