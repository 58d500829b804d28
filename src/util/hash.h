// Hashing of values and the open-addressing table that the join's indexes and
// duplicate sets are built on.
#ifndef NATJOIN_UTIL_HASH_H_
#define NATJOIN_UTIL_HASH_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/big_allocator.h"

namespace natjoin {

// Folds the 128-bit product of a and b into 64 bits.
inline std::uint64_t hash_mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A fast 64-bit hash of n bytes at p, continued from `seed` so that a tuple
// of values hashes as a chain of calls. The length goes in, so the tuples
// ("a", "") and ("", "a") differ.
[[gnu::always_inline]] inline std::uint64_t hash_bytes(const char* p, std::size_t n,
                                                       std::uint64_t seed) {
  std::uint64_t h = seed ^ hash_mix(n + 0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = hash_mix(h ^ v, 0xBF58476D1CE4E5B9ull);
    p += 8;
    n -= 8;
  }
  // The last 0 to 7 bytes, read with loads of fixed size that may overlap
  // (the length is already in): a copy of a variable count of bytes into a
  // word stalls the load that follows it.
  std::uint64_t v = 0;
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    v = (static_cast<std::uint64_t>(first) << 32) | last;
  } else if (n != 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    v = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n >> 1]} << 8) | u[n - 1];
  }
  return hash_mix(h ^ v ^ 0xA0761D6478BD642Full, 0x94D049BB133111EBull);
}

// Row numbers inside one relation. A relation of 2^32 - 1 row lines or more
// (a document of 8 GiB and more) cannot be indexed in the memory such a
// machine has; read_relations reports it as exhausted memory.
using row_number = std::uint32_t;

// An open-addressing table from a 64-bit hash to a row number, with linear
// probing, and one more number per entry for the caller's use. It stores no
// keys: the caller compares the row it gets back with what it looks for and
// goes on probing on a mismatch. 12 bytes an entry (a 32-bit tag of the hash,
// the row, the caller's number), at most two thirds used.
class hash_slots {
 public:
  static constexpr std::size_t empty = row_number(-1);

  // Room for `count` entries at a load of at most two thirds. The size is
  // not rounded to a power of two, which would waste up to half of it.
  explicit hash_slots(std::size_t count) { reset(count); }
  // A table to be sized by reset() before use, on the thread that will fill
  // it: whoever first touches fresh memory pays for it.
  hash_slots() = default;
  hash_slots(const hash_slots&) = delete;
  hash_slots& operator=(const hash_slots&) = delete;
  hash_slots(hash_slots&&) = default;
  hash_slots& operator=(hash_slots&&) = default;
  // Empties the table and makes room for `count` entries.
  void reset(std::size_t count) {
    size_ = slots_for(count);
    owned_.assign(size_, empty_slot());
    slots_ = owned_.data();
  }
  // The same in memory that the caller owns and keeps while the table is in
  // use: `storage` holds slots_for(count) slots. Several tables can so share
  // one large mapping instead of each taking a small one.
  void reset(std::size_t count, void* storage) {
    size_ = slots_for(count);
    owned_.clear();
    slots_ = static_cast<slot*>(storage);
    std::fill(slots_, slots_ + size_, empty_slot());
  }
  // The number of slots, and their bytes, that a table for `count` entries
  // takes.
  // At least one slot stays empty, which ends every probe.
  static std::size_t slots_for(std::size_t count) { return count + count / 2 + 1; }
  static constexpr std::size_t kSlotBytes = 12;

  // The part of a 64-bit hash that the table keeps: its low 32 bits. Callers
  // may store just these (as a 32-bit number) and hand them back widened; the
  // table then behaves as with the whole hash. A mismatch on them tells two
  // keys apart; a match is checked on the keys themselves.
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
  // Which of 2^bits parts of an index a hash belongs to: the tag's top bits.
  static std::size_t part_of(std::uint64_t hash, unsigned bits) {
    return bits == 0 ? 0 : static_cast<std::size_t>(tag_of(hash) >> (32 - bits));
  }

  // The first slot to look at for `hash`; hand it to next() to walk on. The
  // tag is spread by an odd multiplier, so that the slot does not depend on
  // its top bits alone (an index split by those bits would crowd each part).
  std::size_t first(std::uint64_t hash) const {
    const std::uint64_t spread = std::uint64_t{tag_of(hash)} * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(spread) * size_) >> 64);
  }
  std::size_t next(std::size_t at) const { return at + 1 == size_ ? 0 : at + 1; }
  // The slot of the entry set with `hash` whose row `is_match(row)` accepts,
  // or, when there is none, the empty slot where such an entry goes (its
  // row() is `empty`, ready for set()).
  template <class Match>
  std::size_t locate(std::uint64_t hash, Match&& is_match) const {
    std::size_t at = first(hash);
    for (; row(at) != empty; at = next(at)) {
      if (same_hash(at, hash) && is_match(row(at))) break;
    }
    return at;
  }
  // The slot of the first entry set with `hash`'s tag, or the empty slot that
  // ends its probe: where locate() nearly always stops, found on the slots
  // alone. Fetching ahead uses it to learn which row a probe will compare.
  std::size_t locate_tag(std::uint64_t hash) const {
    return locate(hash, [](std::size_t) { return true; });
  }
  // The row stored at slot `at`, or `empty`.
  std::size_t row(std::size_t at) const { return slots_[at].row; }
  // Whether the entry at slot `at` was set with a hash of the same tag.
  bool same_hash(std::size_t at, std::uint64_t hash) const {
    return slots_[at].tag == tag_of(hash);
  }
  void set(std::size_t at, std::uint64_t hash, std::size_t row) {
    slots_[at] = slot{tag_of(hash), static_cast<row_number>(row), static_cast<row_number>(empty)};
  }
  // The caller's number of slot `at` (`empty` until set).
  std::size_t aux(std::size_t at) const { return slots_[at].aux; }
  void set_aux(std::size_t at, std::size_t value) {
    slots_[at].aux = static_cast<row_number>(value);
  }
  // Lowers slot `at`'s caller number to `value` when that is smaller (`empty`
  // is larger than every number), safely against other threads lowering the
  // same number at once. Returns the number before, or the smaller one that
  // stays: `value` was taken when the result is larger.
  std::size_t lower_aux(std::size_t at, std::size_t value) {
    // The compiler's atomic operations on a plain number (those of
    // std::atomic), which the slots' layout keeps.
    row_number* const held = &slots_[at].aux;
    const auto mine = static_cast<row_number>(value);
    row_number seen = __atomic_load_n(held, __ATOMIC_RELAXED);
    while (seen > mine && !__atomic_compare_exchange_n(held, &seen, mine, true, __ATOMIC_RELAXED,
                                                       __ATOMIC_RELAXED)) {
    }
    return seen;
  }
  // Sets every slot's caller number back to `empty`.
  void clear_aux() {
    for (std::size_t at = 0; at < size_; ++at) slots_[at].aux = static_cast<row_number>(empty);
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[first(hash)]); }

 private:
  struct slot {
    std::uint32_t tag;
    row_number row;
    row_number aux;
  };
  static_assert(sizeof(slot) == kSlotBytes, "slots are 12 bytes");
  static slot empty_slot() {
    return slot{0, static_cast<row_number>(empty), static_cast<row_number>(empty)};
  }
  big_vector<slot> owned_;
  slot* slots_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_HASH_H_
