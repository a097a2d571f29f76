/*
 * Joins the operation, the path and strerror's text for err into one failed result; of the reason,
 * just the first letter is lowered.
 */
#include "internal/controlplane/sys_error.hpp"

#include <cctype>
#include <cstring>

namespace quorvane::controlplane {

std::unexpected<Error> sysError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fail(std::string(op) + " " + path + ": " + reason);
}

}  // namespace quorvane::controlplane
