// Grouping entries by hash for the parts of a key index.
#include "join/key_index.h"

#include "util/scatter.h"

namespace natjoin {

hash_groups group_by_hash(const big_vector<std::uint32_t>& hashes, unsigned bits,
                          std::size_t threads) {
  hash_groups result;
  result.bits = bits;
  result.rows.resize(hashes.size());
  row_number* const rows = result.rows.data();
  result.start = stable_scatter<std::size_t>(
      hashes.size(), std::size_t{1} << bits, threads,
      [&](std::size_t i) { return hash_slots::part_of(hashes[i], bits); },
      [rows](std::size_t i, std::size_t at) { rows[at] = static_cast<row_number>(i); });
  return result;
}

}  // namespace natjoin
