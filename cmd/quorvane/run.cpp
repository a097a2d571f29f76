#include "cmd/quorvane/run.hpp"

namespace quorvane {

// Placeholder until the dispatcher lands.
Result<void> run(int argc, char**) {
  if (argc < 2)
    return fail("usage: quorvane enroll | status | mesh | config | tunnel | files-serve | version (use command -h for options)");
  return fail("unknown command");
}

}  // namespace quorvane
