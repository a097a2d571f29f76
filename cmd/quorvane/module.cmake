# Everything but main() lives in quorvane_cmd so tests and benchmarks can link it.
quorvane_module(cmd DIR cmd/quorvane CONCURRENT ALL DEPS
  quorvane_cli quorvane_jsonx quorvane_controlplane quorvane_wgconf quorvane_httpx quorvane_tunnel
  quorvane_mux quorvane_wsconn quorvane_files)
# The version banner names the project's version, so the banner and the
# Debian package built from this tree always agree.
target_compile_definitions(quorvane_cmd PRIVATE QUORVANE_VERSION="${PROJECT_VERSION}")
add_executable(quorvane cmd/quorvane/main.cpp)
target_link_libraries(quorvane PRIVATE quorvane_cmd)
