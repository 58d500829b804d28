// Grouping rows by hash for work on several threads, and a table of the
// distinct lines of a relation built that way.
#ifndef NATJOIN_JOIN_LINE_TABLE_H_
#define NATJOIN_JOIN_LINE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "join/big_allocator.h"
#include "join/hash.h"
#include "join/rows.h"

namespace natjoin {

// Row numbers [0, hashes.size()) grouped by hash_slots::part_of(hash, bits):
// group g is rows[start[g], start[g + 1]), in increasing order.
struct hash_groups {
  std::vector<std::size_t> start;
  big_vector<row_number> rows;
};

// Groups the rows of `hashes` (tags, see hash_slots::tag_of) on `threads`
// threads.
hash_groups group_by_hash(const big_vector<std::uint32_t>& hashes, unsigned bits,
                          std::size_t threads);

// The distinct lines of a list of lines (spans inside `data`), found on
// `threads` threads: the lines are split by hash into groups that threads
// check each on their own, every group in document order, so that of equal
// lines the first is the one kept and the later ones are marked repeated.
class line_table {
 public:
  // With `for_find`, the table is kept for find(); without, only the marks
  // of repeated lines are, and each group's table lives only while its
  // group is checked, which keeps the memory to a few groups' worth.
  line_table(const char* data, const big_vector<span>& lines, std::size_t threads,
             bool for_find = true);

  // Per line: 1 where an equal line comes before it.
  std::vector<char>& repeated() { return repeated_; }
  // The number of the first line with the same bytes as `line`, or npos.
  // Only for a table made for_find.
  std::size_t find(const span& line) const;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static constexpr unsigned kGroupBits = 8;
  const char* data_;
  const big_vector<span>& lines_;
  std::vector<char> repeated_;
  std::vector<hash_slots> groups_;
  big_vector<std::uint32_t> storage_;  // the groups' slots, one after another
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_LINE_TABLE_H_
