// The option set shared by `enroll`, `config` and unknown words.
#pragma once

#include <string>

#include "cmd/quorvane/commands.hpp"

namespace quorvane {

// Values of the option set shared by `enroll`, `config` and unknown words.
struct SharedOptions {
  std::string state;     // -state
  std::string server;    // -server
  std::string name;      // -name
  std::string endpoint;  // -endpoint
  std::string out;       // -out
};

// Parses the shared option set, named after the word as typed. Each
// command reads only the values it needs.
Result<SharedOptions> parseSharedOptions(const Invocation& inv);

}  // namespace quorvane
