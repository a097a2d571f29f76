# The local stand-in for the control plane and its tunnel gateway.
quorvane_module(devplane DIR devplane DEPS quorvane_mux quorvane_httpx Boost::json Boost::url)
add_executable(quorvane-devplane devplane/main.cpp)
target_link_libraries(quorvane-devplane PRIVATE quorvane_devplane)
