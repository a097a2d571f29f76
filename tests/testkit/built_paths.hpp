// Where the programs under test and the source tree are, found at run time.
//
// Nothing here is compiled in: a test unit carries no absolute path, so a
// clone in another folder compiles to the same objects and hits the
// compiler cache that an earlier clone filled.
//
// The programs sit beside the test programs in the build folder. Each path
// can be overridden by an environment variable of the same name.
#pragma once

#include <string>

namespace quorvane::testkit {

// The agent: $QUORVANE_BIN, else `quorvane` beside the running program.
const std::string& agentBin();

// The stand-in: $QUORVANE_DEVPLANE_BIN, else `quorvane-devplane` beside
// the running program.
const std::string& devplaneBin();

// The source tree: $QUORVANE_SOURCE_DIR, else the folder named in the file
// `source-dir` that configuring writes into the build folder. Aborts the
// test program with a message when neither is there.
const std::string& sourceDir();

}  // namespace quorvane::testkit
