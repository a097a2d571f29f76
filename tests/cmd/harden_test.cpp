#include "cmd/quorvane/harden.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/testkit/process.hpp"

namespace quorvane {
namespace {

// The process holds secrets: after hardening, no core file of any kind may
// be written (a core size limit of 0 alone does not stop a piped core
// handler) and the process is not dumpable. Checked in a forked copy so the
// test process itself keeps its settings.
TEST(Harden, ProcessCannotDumpCore) {
  auto got = testkit::inChild([] {
    hardenProcess();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    return "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + " core " +
           std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "dumpable 0 core 0/0");
}

}  // namespace
}  // namespace quorvane
