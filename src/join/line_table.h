// A table of the distinct lines of a relation, found on several threads.
#ifndef NATJOIN_JOIN_LINE_TABLE_H_
#define NATJOIN_JOIN_LINE_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "join/key_index.h"
#include "join/rows.h"
#include "util/big_allocator.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace natjoin {

// The distinct lines of a list of lines (spans inside `data`), found on
// `threads` threads: the lines are split by hash into groups that threads
// check each on their own, every group in document order, so that of equal
// lines the first is the one kept and the later ones are marked repeated.
class line_table {
 public:
  // How lines are hashed: their bytes at once, or value by value (see
  // hash_by_values), for finding the lines that are a prefix of others.
  enum class hashing { whole, by_values };

  // With `for_find`, the table is kept for find(); without, only the marks
  // of repeated lines are, and each group's table lives only while its
  // group is checked, which keeps the memory to a few groups' worth. On one
  // thread there is one group, so that a small table stays small.
  // On several threads the groups hold at most about `group_rows` lines
  // each (see hash_parts::bits_for).
  line_table(const char* data, const line_list& lines, std::size_t threads, bool for_find = true,
             hashing how = hashing::whole, std::size_t group_rows = tuning{}.index_part_rows);

  // Per line: 1 where an equal line comes before it.
  std::vector<char>& repeated() { return repeated_; }
  // The number of the first line with the same bytes as `line`, whose
  // hash_of() is `hash`, or npos. Only for a table made for_find. Callers
  // compute the hashes of many lines first and prefetch() them, so that the
  // lookups' cache misses overlap.
  std::size_t find(const span& line, std::uint64_t hash) const;
  // The hash the table keeps lines by.
  std::uint64_t hash_of(const span& line) const {
    if (how_ == hashing::by_values) return hash_by_values(data_, line);
    return hash_bytes(data_ + line.start, line.length, 0);
  }
  // A line's hash by values: hash_value() of each value in turn, from
  // kValueSeed. Lines of equal bytes have equal values, so this keeps lines
  // apart as well, and the hash of every prefix of a line that ends before
  // one of its "," comes on the way.
  static constexpr std::uint64_t kValueSeed = 0x452821E638D01377ull;
  static std::uint64_t hash_value(const char* data, const span& value, std::uint64_t h) {
    return hash_bytes(data + value.start, value.length, h);
  }
  static std::uint64_t hash_by_values(const char* data, const span& line);
  void prefetch(std::uint64_t hash) const { table_.prefetch(hash); }
  // False when no line with hash_of() `hash` is in the table; true when one
  // may be. Only for a table made for_find. It reads a bit array of about a
  // byte per line, which stays in cache where the table's slots do not, so
  // that lookups of what is mostly absent can be left out.
  bool may_hold(std::uint64_t hash) const {
    const std::size_t bit = filter_bit(hash);
    return (filter_[bit / 64] >> (bit % 64)) & 1;
  }
  // Starts fetching the word of the filter that may_hold(hash) reads: past
  // a few million lines the filter outgrows the cache.
  void prefetch_filter(std::uint64_t hash) const {
    __builtin_prefetch(&filter_[filter_bit(hash) / 64]);
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static constexpr unsigned kGroupBits = fixed_tuning::line_table_group_bits;
  // The filter's bits are picked by the tag's high bits, so each group's
  // bits lie in whole words of their own (2^(bits - group bits) >= 64),
  // which its thread sets alone.
  static constexpr unsigned kWordBits = 6;
  // The bit of the filter that stands for lines with `hash` (or its tag).
  std::size_t filter_bit(std::uint64_t hash) const {
    return hash_slots::tag_of(hash) >> (32 - filter_bits_);
  }
  const char* data_;
  const line_list& lines_;
  hashing how_;
  std::vector<char> repeated_;
  key_index table_;                   // its slots kept for find()
  big_vector<std::uint64_t> filter_;  // for may_hold(): 2^filter_bits_ bits
  unsigned filter_bits_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_LINE_TABLE_H_
