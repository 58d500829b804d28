// Large blocks: a released block is handed out again for an array of its
// size class, and whole; blocks of another class never are; blocks under
// lowered tuning (huge pages for all, none kept) are whole too; zeroed
// arrays are zero whether their block is fresh, kept or small.
#include "util/big_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

TEST(big_allocator, reuses_a_released_block_for_an_array_of_its_size_and_gives_all_of_it) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 3 MiB + 1 and 4 MiB take the same whole huge pages; 5 MiB does not.
  char* first = static_cast<char*>(natjoin::big_allocate(3 * kMiB + 1));
  std::memset(first, 'a', 3 * kMiB + 1);
  natjoin::big_release(first, 3 * kMiB + 1);
  char* same_class = static_cast<char*>(natjoin::big_allocate(4 * kMiB));
  EXPECT_EQ(same_class, first);
  // Every byte of the larger array is there to write (a block kept at the
  // smaller size would fault here).
  std::memset(same_class, 'b', 4 * kMiB);
  char* other_class = static_cast<char*>(natjoin::big_allocate(5 * kMiB));
  EXPECT_NE(other_class, first);
  std::memset(other_class, 'c', 5 * kMiB);
  natjoin::big_release(other_class, 5 * kMiB);
  natjoin::big_release(same_class, 4 * kMiB);
}

// With huge pages advised from the smallest block on and no released block
// kept, a block is still whole and writable, and a kept one is handed out
// again once keeping is back.
TEST(big_allocator, blocks_on_huge_pages_and_none_kept_are_whole) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  natjoin::tuning tune;
  tune.huge_pages_from = 0;
  tune.kept_block_bytes = 0;
  natjoin::set_big_block_tuning(tune);
  for (std::size_t bytes : {2 * kMiB, 6 * kMiB + 5}) {
    char* p = static_cast<char*>(natjoin::big_allocate(bytes));
    std::memset(p, 'h', bytes);
    EXPECT_EQ(p[bytes - 1], 'h');
    natjoin::big_release(p, bytes);
  }
  natjoin::set_big_block_tuning(natjoin::tuning{});
  char* kept = static_cast<char*>(natjoin::big_allocate(8 * kMiB));
  natjoin::big_release(kept, 8 * kMiB);
  char* again = static_cast<char*>(natjoin::big_allocate(8 * kMiB));
  EXPECT_EQ(again, kept);
  natjoin::big_release(again, 8 * kMiB);
}

TEST(big_allocator, zeroed_arrays_start_zero_from_fresh_kept_and_small_blocks) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto all_zero = [](const natjoin::zeroed_array<unsigned>& a) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != 0) return false;
    return true;
  };
  // A block written all over and released is kept, then handed to the
  // zeroed array of its size.
  char* used = static_cast<char*>(natjoin::big_allocate(4 * kMiB));
  std::memset(used, 0xff, 4 * kMiB);
  natjoin::big_release(used, 4 * kMiB);
  natjoin::zeroed_array<unsigned> kept;
  kept.assign_zeroed(kMiB);
  EXPECT_EQ(static_cast<void*>(kept.data()), static_cast<void*>(used));
  EXPECT_TRUE(all_zero(kept));
  for (std::size_t n : {std::size_t{1000}, 3 * kMiB}) {
    natjoin::zeroed_array<unsigned> fresh;
    fresh.assign_zeroed(n);
    EXPECT_TRUE(all_zero(fresh));
    fresh[n - 1] = 7;
    // Made anew, the array is zero again, over the same block or another.
    fresh.assign_zeroed(n);
    EXPECT_TRUE(all_zero(fresh));
  }
  natjoin::zeroed_array<unsigned> moved(std::move(kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(moved.size(), kMiB);
}

}  // namespace
