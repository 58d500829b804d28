// Grouping rows by hash for work on several threads, hash tables split
// into parts built that way, and a table of the distinct lines of a
// relation.
#ifndef NATJOIN_JOIN_LINE_TABLE_H_
#define NATJOIN_JOIN_LINE_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "join/rows.h"
#include "util/big_allocator.h"
#include "util/hash.h"
#include "util/parallel.h"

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

// A hash table split by the high bits of its entries' tags into 2^bits
// parts that threads fill side by side, all parts' slots in one mapping
// (huge pages when it is large). Each part is sized and filled by the thread
// that builds it, so no single thread first-touches all of the memory.
class hash_parts {
 public:
  // Builds the table anew for entries [0, hashes.size()) with the given
  // tags (see hash_slots::tag_of): on `threads` threads, each part is made
  // empty for its entries, and fill(part, entries, count) puts them in; the
  // entries come in increasing order. With bits 0 there is one part, whose
  // entries are all of them, 0 to count - 1: then `entries` is null, and
  // nothing is allocated for them.
  template <class Fill>
  void build(const big_vector<std::uint32_t>& hashes, unsigned bits, std::size_t threads,
             const Fill& fill) {
    if (bits == 0) {
      bits_ = 0;
      parts_.clear();
      parts_.resize(1);
      storage_.clear();
      storage_.resize(kWordsPerSlot * hash_slots::slots_for(hashes.size()));
      parts_[0].reset(hashes.size(), storage_.data());
      fill(parts_[0], static_cast<const row_number*>(nullptr), hashes.size());
      return;
    }
    const hash_groups groups = group_by_hash(hashes, bits, threads);
    const std::size_t parts = std::size_t{1} << bits;
    bits_ = bits;
    parts_.clear();
    parts_.resize(parts);
    std::vector<std::size_t> storage_at(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p) {
      storage_at[p + 1] =
          storage_at[p] +
          kWordsPerSlot * hash_slots::slots_for(groups.start[p + 1] - groups.start[p]);
    }
    storage_.clear();
    storage_.resize(storage_at[parts]);
    parallel_ranges(parts, std::min(threads, parts),
                    [&](std::size_t, std::size_t first_part, std::size_t end_part) {
                      for (std::size_t p = first_part; p < end_part; ++p) {
                        const std::size_t count = groups.start[p + 1] - groups.start[p];
                        parts_[p].reset(count, storage_.data() + storage_at[p]);
                        fill(parts_[p], groups.rows.data() + groups.start[p], count);
                      }
                    });
  }

  // The bits that split `entries` into parts of at most `part_entries` each
  // (tuning::index_part_rows), from `least_bits` up to
  // fixed_tuning::most_index_part_bits, whichever bound comes first.
  static unsigned bits_for(std::size_t entries, std::size_t part_entries, unsigned least_bits) {
    const std::size_t most = std::max<std::size_t>(1, part_entries);
    unsigned bits = least_bits;
    while (bits < fixed_tuning::most_index_part_bits && (entries >> bits) > most) ++bits;
    return bits;
  }

  // The part that holds the entry with hash (or tag) h.
  hash_slots& part_for(std::uint64_t h) { return parts_[hash_slots::part_of(h, bits_)]; }
  const hash_slots& part_for(std::uint64_t h) const {
    return parts_[hash_slots::part_of(h, bits_)];
  }
  // All parts, in the order of their bits.
  std::vector<hash_slots>& parts() { return parts_; }

 private:
  static constexpr std::size_t kWordsPerSlot = hash_slots::kSlotBytes / sizeof(std::uint32_t);
  std::vector<hash_slots> parts_;
  big_vector<std::uint32_t> storage_;  // the parts' slots, one after another
  unsigned bits_ = 0;
};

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
  void prefetch(std::uint64_t hash) const { groups_.part_for(hash).prefetch(hash); }
  // False when no line with hash_of() `hash` is in the table; true when one
  // may be. Only for a table made for_find. It reads a bit array of about a
  // byte per line, which stays in cache where the table's slots do not, so
  // that lookups of what is mostly absent can be left out.
  bool may_hold(std::uint64_t hash) const {
    const std::size_t bit = filter_bit(hash);
    return (filter_[bit / 64] >> (bit % 64)) & 1;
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
  hash_parts groups_;                 // kept for find()
  big_vector<std::uint64_t> filter_;  // for may_hold(): 2^filter_bits_ bits
  unsigned filter_bits_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_LINE_TABLE_H_
