#include "cmd/quorvane/commands.hpp"

namespace quorvane {

// Replaced by the enrollment, configuration export and status commands.
Result<void> enroll(const SharedOptions&) { return fail("enroll is not available in this build"); }
Result<void> config(const SharedOptions&) { return fail("config is not available in this build"); }
Result<void> status(const std::string&) { return fail("status is not available in this build"); }

}  // namespace quorvane
