// Answer bodies: small ones in a string, large ones in a mapping of their
// own that outlives the body for the next large one.
#include "internal/httpx/body.hpp"

#include <cstdint>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvane::httpx {
namespace {

void fill(Body& b, unsigned seed) {
  for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<char>((i * 31 + seed) % 251);
}

bool holds(const Body& b, unsigned seed) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != static_cast<char>((i * 31 + seed) % 251)) return false;
  }
  return true;
}

TEST(Body, SizedHoldsExactlyWhatIsWrittenAtEverySize) {
  const std::size_t sizes[] = {0, 1, 15, 16, 4096, Body::kOwnMappingFrom - 1, Body::kOwnMappingFrom,
                               Body::kOwnMappingFrom + 1, (std::size_t{8} << 20) + 4097};
  for (std::size_t n : sizes) {
    Body b = Body::sized(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b.empty(), n == 0);
    fill(b, static_cast<unsigned>(n));
    Body moved = std::move(b);
    EXPECT_EQ(moved.size(), n);
    EXPECT_TRUE(holds(moved, static_cast<unsigned>(n))) << n;
    if (n >= Body::kOwnMappingFrom) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved.data()) % (std::size_t{2} << 20), 0u) << n;
    }
  }
}

TEST(Body, LargeBodiesInFlightAtOnceNeverShareMemory) {
  // More than the mappings kept, twice over: a kept mapping is handed to one
  // body at a time, and a body never sees another's bytes.
  const std::size_t n = (std::size_t{3} << 20) + 5;
  for (int round = 0; round < 2; ++round) {
    std::vector<Body> live;
    for (unsigned i = 0; i < 6; ++i) {
      live.push_back(Body::sized(n));
      fill(live.back(), i + 100 * round);
    }
    for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(holds(live[i], i + 100 * round)) << round << " " << i;
  }
}

TEST(Body, StringsAssignCompareAndPrint) {
  Body b = Body::sized(Body::kOwnMappingFrom);
  b = std::string("text");
  EXPECT_EQ(b.size(), 4u);
  EXPECT_TRUE(b == "text");
  b = "other";
  EXPECT_EQ(b.view(), "other");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "other");
}

}  // namespace
}  // namespace quorvane::httpx
