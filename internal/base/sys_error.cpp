#include "internal/base/sys_error.hpp"

#include <cstring>

namespace quorvane {

std::string sysReason(int err) {
  char buf[256];
  // The GNU strerror_r: returns a pointer to the text, which may or may not
  // be buf; never a shared static buffer that another thread overwrites.
  return ::strerror_r(err, buf, sizeof buf);
}

std::unexpected<Error> sysError(std::string_view op, std::string_view subject, std::string_view reason) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += reason;
  return fail(std::move(text));
}

std::unexpected<Error> sysError(std::string_view op, std::string_view subject, int err) {
  return sysError(op, subject, std::string_view(sysReason(err)));
}

std::unexpected<Error> sysError(std::string_view op, std::string_view subject,
                                const boost::system::error_code& ec) {
  return sysError(op, subject, std::string_view(ec.message()));
}

}  // namespace quorvane
