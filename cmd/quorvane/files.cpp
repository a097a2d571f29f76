#include "cmd/quorvane/commands.hpp"

namespace quorvane {

// Replaced by the file-sharing command.
Result<void> fileServe(std::span<const std::string>, const std::string&) {
  return fail("files-serve is not available in this build");
}

}  // namespace quorvane
