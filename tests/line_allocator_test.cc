// Blocks of line_allocator: whole cache lines of their own, whatever the
// element count, so that no other block of the heap lies on their lines.
#include "util/line_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::uintptr_t kLine = natjoin::fixed_tuning::cache_line_bytes;

std::uintptr_t line_of(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) / kLine;
}

TEST(line_allocator, blocks_start_on_a_line_and_share_none_with_the_heap_around_them) {
  // Counts below a line, at one, just past one and over several; small
  // blocks of operator new come between, as the join's planning leaves them.
  for (std::size_t count : {1, 3, 8, 9, 40}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<char[]>> others;
    std::vector<natjoin::line_vector<std::size_t>> blocks;
    for (int i = 0; i < 32; ++i) {
      others.emplace_back(new char[24]);
      blocks.emplace_back(count, i);
      others.emplace_back(new char[24]);
    }
    for (const auto& block : blocks) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % kLine, 0u);
      const std::uintptr_t first = line_of(block.data());
      const std::uintptr_t last = line_of(block.data() + count - 1);
      for (const auto& other : others) {
        const std::uintptr_t begin = line_of(other.get()), end = line_of(other.get() + 23);
        EXPECT_TRUE(end < first || begin > last) << "a heap block lies on a line of the vector";
      }
    }
  }
}

TEST(line_allocator, an_empty_request_still_takes_a_line_of_its_own) {
  EXPECT_EQ(natjoin::line_allocator<char>::bytes_for(0), kLine);
  EXPECT_EQ(natjoin::line_allocator<char>::bytes_for(kLine), kLine);
  EXPECT_EQ(natjoin::line_allocator<char>::bytes_for(kLine + 1), 2 * kLine);
}

}  // namespace
