// Grouping entries by hash for the parts of a key index.
#include "join/key_index.h"

namespace natjoin {

hash_groups group_by_hash(const big_vector<std::uint32_t>& hashes, unsigned bits,
                          std::size_t threads) {
  const std::size_t n = hashes.size();
  const std::size_t groups = std::size_t{1} << bits;
  auto group_of = [&](std::uint64_t h) { return hash_slots::part_of(h, bits); };
  std::vector<std::vector<std::size_t>> place(threads, std::vector<std::size_t>(groups, 0));
  parallel_ranges(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++place[t][group_of(hashes[i])];
  });
  // Groups one after another; within a group the threads' ranges in order,
  // so that each group keeps increasing row numbers.
  hash_groups result;
  result.start.resize(groups + 1);
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    result.start[g] = at;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t count = place[t][g];
      place[t][g] = at;
      at += count;
    }
  }
  result.start[groups] = at;
  result.rows.resize(n);
  parallel_ranges(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<std::size_t>& mine = place[t];
    for (std::size_t i = begin; i < end; ++i)
      result.rows[mine[group_of(hashes[i])]++] = static_cast<row_number>(i);
  });
  return result;
}

}  // namespace natjoin
