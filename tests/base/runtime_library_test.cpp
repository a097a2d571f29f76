// Loading a library at run time: a real system library and its function,
// and the empty answers for a missing library or symbol.
#include "internal/base/runtime_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(RuntimeLibrary, FindsAFunctionOfALoadedLibrary) {
  const RuntimeLibrary libc = RuntimeLibrary::open("libc.so.6");
  ASSERT_TRUE(libc);
  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(libc.bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(libc.symbol<decltype(&::strlen)>("quorvane_no_such_function"), nullptr);
}

TEST(RuntimeLibrary, AMissingLibraryIsEmptyAndHasNoSymbols) {
  const RuntimeLibrary missing = RuntimeLibrary::open("libquorvane-no-such-library.so.0");
  EXPECT_FALSE(missing);
  decltype(&::strlen) length = &::strlen;
  EXPECT_FALSE(missing.bind(length, "strlen"));
  EXPECT_EQ(length, nullptr) << "bind leaves no stale pointer behind";
}

}  // namespace
}  // namespace quorvane
