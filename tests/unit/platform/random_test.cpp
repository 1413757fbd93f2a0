#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace velmora::platform {
namespace {

TEST(RandomBytes, FillsEveryByteAndDiffers) {
  // Large enough that getrandom may return short reads; the zero-filled start must be gone.
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(RandomBytes(big.data(), big.size()));
  std::array<int, 256> counts{};
  for (unsigned char b : big) ++counts[b];
  for (int c : counts) EXPECT_GT(c, 0);
  std::set<std::array<unsigned char, 16>> seen;
  for (int i = 0; i < 100; ++i) {
    std::array<unsigned char, 16> k{};
    ASSERT_TRUE(RandomBytes(k.data(), k.size()));
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace velmora::platform
