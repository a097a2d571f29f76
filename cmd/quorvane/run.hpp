// The dispatcher: decides which command runs and returns its outcome.
#pragma once

#include "internal/base/error.hpp"

namespace quorvane {

// Reads the process arguments (argv[1] is the command word) and runs the
// command. Returns the command's error sentence on failure.
Result<void> run(int argc, char** argv);

}  // namespace quorvane
