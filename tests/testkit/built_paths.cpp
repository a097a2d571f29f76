/*
 * Works out each path on the first call and keeps it in a function-local static, so the returned
 * reference stays valid and later changes to the environment have no effect. A non-empty variable
 * wins over anything found beside the running executable.
 */
#include "tests/testkit/built_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvane::testkit {

namespace {

// The folder of the running program (the build folder).
std::filesystem::path ownFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "cannot find the running test program: %s\n", ec.message().c_str());
    std::abort();
  }
  return self.parent_path();
}

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty come out the same, so setting a variable to nothing selects the fallback.
  return v ? std::string(v) : std::string();
}

std::string besideUs(const char* variable, const char* program) {
  std::string p = fromEnv(variable);
  return p.empty() ? (ownFolder() / program).string() : p;
}

}  // namespace

const std::string& agentBin() {
  static const std::string path = besideUs("QUORVANE_BIN", "quorvane");
  return path;
}

const std::string& devplaneBin() {
  static const std::string path = besideUs("QUORVANE_DEVPLANE_BIN", "quorvane-devplane");
  return path;
}

const std::string& sourceDir() {
  static const std::string path = [] {
    std::string p = fromEnv("QUORVANE_SOURCE_DIR");
    if (!p.empty()) return p;
    // If the file cannot be opened, getline leaves p empty, so a missing file and an empty first
    // line both end in the abort below.
    std::ifstream in(ownFolder() / "source-dir");
    std::getline(in, p);
    if (p.empty()) {
      std::fprintf(stderr, "the source tree is unknown: set QUORVANE_SOURCE_DIR or run from the build folder\n");
      std::abort();
    }
    return p;
  }();
  return path;
}

}  // namespace quorvane::testkit
