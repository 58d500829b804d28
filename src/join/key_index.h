// The hash index by key that every join engine builds over a relation's
// rows: slots by the key's hash, split by the hash's high bits into parts
// that threads fill side by side, and chains of the entries of equal keys in
// document order. What a key is and when two keys are equal is the caller's:
// the index sees numbered entries, their tags and a key comparison.
#ifndef NATJOIN_JOIN_KEY_INDEX_H_
#define NATJOIN_JOIN_KEY_INDEX_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/big_allocator.h"
#include "util/hash.h"
#include "util/parallel.h"
#include "util/tuning.h"

namespace natjoin {

// Row numbers [0, hashes.size()) grouped by hash_slots::part_of(hash, bits):
// group g, of the 2^bits, is rows[start[g], start[g + 1]), in increasing
// order.
struct hash_groups {
  unsigned bits = 0;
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
  // Builds the table anew for entries 0 to count - 1. With `groups` null
  // there is one part, whose entries are all of them: fill(part, entries,
  // count) gets `entries` null, and nothing is allocated for them. Else
  // there is a part for each group of `groups` (see group_by_hash): on
  // `threads` threads, each part is made empty for its entries, and
  // fill(part, entries, count) puts them in; the entries come in increasing
  // order.
  template <class Fill>
  void build(std::size_t count, const hash_groups* groups, std::size_t threads, const Fill& fill) {
    if (groups == nullptr) {
      bits_ = 0;
      parts_.clear();
      parts_.resize(1);
      storage_.clear();
      storage_.resize(kWordsPerSlot * hash_slots::slots_for(count));
      parts_[0].reset(count, storage_.data());
      fill(parts_[0], static_cast<const row_number*>(nullptr), count);
      return;
    }
    const std::size_t parts = std::size_t{1} << groups->bits;
    bits_ = groups->bits;
    parts_.clear();
    parts_.resize(parts);
    std::vector<std::size_t> storage_at(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p) {
      storage_at[p + 1] =
          storage_at[p] +
          kWordsPerSlot * hash_slots::slots_for(groups->start[p + 1] - groups->start[p]);
    }
    storage_.clear();
    storage_.resize(storage_at[parts]);
    parallel_ranges(parts, std::min(threads, parts),
                    [&](std::size_t, std::size_t first_part, std::size_t end_part) {
                      for (std::size_t p = first_part; p < end_part; ++p) {
                        const std::size_t n = groups->start[p + 1] - groups->start[p];
                        parts_[p].reset(n, storage_.data() + storage_at[p]);
                        fill(parts_[p], groups->rows.data() + groups->start[p], n);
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

// What a key_index keeps beside its slots.
struct key_index_options {
  // 2^part_bits parts, filled on the threads the build is given (0: one).
  unsigned part_bits = 0;
  // Per entry, the next of its chain: without, the index is a set of the
  // first entry of each key.
  bool chains = true;
  // Per first entry of a chain, the chain's length.
  bool sizes = false;
  // Per entry, whether it was left out of the chain of its key (see
  // key_index::build).
  bool dropped = false;
  // Called on the building thread once the entries are hashed and grouped,
  // before the slots take their memory: a caller whose other work holds
  // scratch memory while the index is built waits for that work here, so
  // that the two do not peak together.
  std::function<void()> before_slots;
  // Whether the slots outlive the build. Without, each part's slots are
  // made, filled and let go by the thread that builds it, and the next part
  // on that thread takes the same warm memory: for callers that want only
  // the chains or the marks of what was left out. No look-up is possible.
  bool keep_slots = true;
  // Whether the build hands the slots' caller numbers over as release_aux()
  // does. Each part's are set to `empty` by the thread that filled it, while
  // its slots are still in that thread's cache.
  bool release_aux = false;
};

// Per entry of a key_index, the next entry of its chain, or
// key_index::none. The links are stored complemented, so that a link of all
// zero bytes, as fresh memory holds, ends its chain.
class chain_links {
 public:
  // Links as stored(): entry e's is links[e].
  explicit chain_links(const row_number* links) : links_(links) {}
  std::size_t operator[](std::size_t e) const {
    return static_cast<row_number>(~links_[e & mask_]);
  }
  // How the link to entry `next` (or to none) is stored.
  static row_number stored(std::size_t next) { return static_cast<row_number>(~next); }
  // The links of chains that are all one entry long: each ends its chain,
  // with no memory read but one word that stays in cache.
  static chain_links all_ending() { return chain_links(&kEnds, 0); }

 private:
  static constexpr row_number kEnds = 0;  // stored(none)
  chain_links(const row_number* links, std::size_t mask) : links_(links), mask_(mask) {}
  const row_number* links_;
  std::size_t mask_ = ~std::size_t{0};
};

// An entry found in a key_index: its part and slot.
struct key_slot {
  hash_slots* part;
  std::size_t at;
  explicit operator bool() const { return part != nullptr; }
  // The first entry of the key's chain.
  std::size_t first() const { return part->row(at); }
};

// The index of entries 0 to count - 1 by their keys' tags. Every chain
// holds its key's entries in increasing order, on any number of threads and
// parts. After the build, each slot's caller number (hash_slots::aux) is
// the last entry of its chain, so that a walk can tell a chain of one entry
// from the slot alone (ends_in_slot), until release_aux() hands the
// numbers to the caller. An index whose chains are all of one entry (every
// key once, as in a join on a relation's own key) tells so without them.
class key_index {
 public:
  static constexpr std::size_t none = hash_slots::empty;

  // Builds the index anew for `count` entries on `threads` threads:
  // hash(begin, end, tags) sets tags[e] to the tag (hash_slots::tag_of) of
  // entry e's key for e in [begin, end), on the threads; then the entries go
  // in part by part, each part's in increasing order, each on one thread,
  // through part_hooks(entries) for a part of `entries` entries, which
  // returns an object with
  //   bool admit(e, tag)              whether entry e, of tag `tag`, goes into the
  //                                   index at all;
  //   bool same_key(head, e)          whether entry `head`, already in, has e's key;
  //   bool joins(head, e)             whether e, of the key of chain `head`, joins
  //                                   it (else it is marked dropped).
  // The hooks of one part are called on one thread.
  template <class Hash, class PartHooks>
  void build(std::size_t count, std::size_t threads, const key_index_options& options,
             const Hash& hash, const PartHooks& part_hooks) {
    options_ = options;
    options_.before_slots = nullptr;  // the caller's, for this build only
    aux_ends_chains_ = !options.release_aux;
    all_single_ = false;
    std::atomic<bool> linked{false};
    // Sized without being filled (a big_vector leaves new elements as they
    // are), then filled by the threads beside the hashes, so that no single
    // thread first-touches all of their memory.
    big_vector<std::uint32_t> tags(count);
    // Zeroed by the system rather than filled: an entry that ends its chain
    // and is kept is never written, and where most keys have one entry
    // most of these arrays' pages are never written and take no memory.
    next_.assign_zeroed(options.chains ? count : 0);
    sizes_.assign_zeroed(options.sizes ? count : 0);
    dropped_.assign_zeroed(options.dropped ? count : 0);
    parallel_ranges(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      hash(begin, end, tags.data());
    });
    auto fill = [&](hash_slots& part, const row_number* entries, std::size_t n) {
      auto hooks = part_hooks(n);
      if (fill_part(part, tags, entries, n, hooks)) linked.store(true, std::memory_order_relaxed);
      if (options_.release_aux) part.clear_aux();
    };
    const bool in_parts = options.part_bits != 0;
    hash_groups groups;
    if (in_parts) groups = group_by_hash(tags, options.part_bits, threads);
    if (options.before_slots) options.before_slots();
    if (options.keep_slots) {
      slots_.build(count, in_parts ? &groups : nullptr, threads, fill);
    } else if (!in_parts) {
      slots_ = hash_parts();
      hash_slots part(count);
      fill(part, nullptr, count);
    } else {
      slots_ = hash_parts();
      const std::size_t parts = groups.start.size() - 1;
      parallel_ranges(parts, std::min(threads, parts),
                      [&](std::size_t, std::size_t first_part, std::size_t end_part) {
                        for (std::size_t p = first_part; p < end_part; ++p) {
                          const std::size_t n = groups.start[p + 1] - groups.start[p];
                          hash_slots part(n);
                          fill(part, groups.rows.data() + groups.start[p], n);
                        }
                      });
    }
    all_single_ = !linked.load(std::memory_order_relaxed);
  }

  // The slot of the entry with hash (or tag) h whose key is_match(entry)
  // accepts, or none.
  template <class Match>
  key_slot locate(std::uint64_t h, Match&& is_match) {
    hash_slots& part = slots_.part_for(h);
    const std::size_t at = part.locate(h, is_match);
    return part.row(at) == hash_slots::empty ? key_slot{nullptr, 0} : key_slot{&part, at};
  }
  // The first entry of the chain of the key with hash h that is_match
  // accepts, or none.
  template <class Match>
  std::size_t find(std::uint64_t h, Match&& is_match) const {
    const hash_slots& part = slots_.part_for(h);
    return part.row(part.locate(h, is_match));
  }
  // The first entry set with h's tag, or none: the entry a look-up of h
  // nearly always compares first and stops at, found on the slots alone.
  // Rings that fetch ahead use it to learn which entry a probe will read;
  // they call it at several stages a row, where a call costs more than the
  // look at the slots.
  [[gnu::always_inline]] std::size_t first_by_tag(std::uint64_t h) const {
    const hash_slots& part = slots_.part_for(h);
    return part.row(part.locate_tag(h));
  }
  // Fetches the slot where a look-up of h starts.
  void prefetch(std::uint64_t h) const { slots_.part_for(h).prefetch(h); }
  // The part that holds the entries with hash (or tag) h, for rings that
  // keep it from one stage to the next.
  hash_slots& part_for(std::uint64_t h) { return slots_.part_for(h); }
  const hash_slots& part_for(std::uint64_t h) const { return slots_.part_for(h); }
  // A stage of a ring that fetches a probe of h ahead, once prefetch(h) has
  // brought in its slots (`part` is part_for(h)): finds the slot of the
  // first entry set with h's tag (hash_slots::locate_tag) and fetches that
  // entry's chain link, unless `only_longer` and its chain is known to end
  // there (see ends_in_slot). Returns the slot.
  std::size_t fetch_chain_link(const hash_slots& part, std::uint64_t h, bool only_longer) const {
    const std::size_t at = part.locate_tag(h);
    const std::size_t first = part.row(at);
    if (first != none && (!only_longer || !ends_in_slot(part, at))) prefetch_next(first);
    return at;
  }
  // Fetches entry e's chain link, unless every chain is one entry long.
  void prefetch_next(std::size_t e) const {
    if (!all_single_) __builtin_prefetch(&next_[e]);
  }

  // Whether the chain at `slot` is known to be its first entry alone
  // without a look at the links: when every chain is (all_chains_single), or
  // by the slot while aux_ends_chains(). When false, the links tell.
  bool ends_in_slot(const key_slot& slot) const { return ends_in_slot(*slot.part, slot.at); }
  bool ends_in_slot(const hash_slots& part, std::size_t at) const {
    return all_single_ || (aux_ends_chains_ && part.aux(at) == part.row(at));
  }
  bool aux_ends_chains() const { return aux_ends_chains_; }
  // Whether no entry joined a chain after its first: then the walks never
  // read a link.
  bool all_chains_single() const { return all_single_; }
  // Sets every slot's caller number to `empty` for the caller's own use;
  // the slots no longer tell where chains end (see ends_in_slot).
  void release_aux() {
    for (hash_slots& part : slots_.parts()) part.clear_aux();
    aux_ends_chains_ = false;
  }

  // Per entry, the next of its chain, or none (with options.chains).
  chain_links chain_next() const {
    return all_single_ ? chain_links::all_ending() : chain_links(next_.data());
  }
  std::size_t next(std::size_t e) const { return chain_next()[e]; }
  // The length of the chain that starts at `head` (with options.sizes).
  std::size_t chain_size(std::size_t head) const { return sizes_[head]; }
  // Whether entry e was admitted but left out of its key's chain (with
  // options.dropped).
  bool dropped(std::size_t e) const { return dropped_[e] != 0; }
  bool keeps_dropped() const { return !dropped_.empty(); }

 private:
  // Puts `count` entries (increasing; null: 0 to count - 1) into one part;
  // returns whether any of them joined a chain after its first entry.
  template <class Hooks>
  bool fill_part(hash_slots& part, const big_vector<std::uint32_t>& tags, const row_number* entries,
                 std::size_t count, Hooks& hooks) {
    // A part's entries are spread over all of `tags`, so each entry's tag is
    // a cache miss of its own: tags are fetched kAhead entries ahead of use,
    // and the slots they lead to half as far.
    constexpr std::size_t kAhead = fixed_tuning::probe_ahead;
    auto entry_at = [&](std::size_t i) -> std::size_t { return entries ? entries[i] : i; };
    const bool chains = options_.chains, sizes = options_.sizes, dropped = options_.dropped;
    bool linked = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(&tags[entry_at(i + kAhead)]);
      if (i + kAhead / 2 < count) part.prefetch(tags[entry_at(i + kAhead / 2)]);
      const std::size_t e = entry_at(i);
      const std::uint64_t h = tags[e];
      if (!hooks.admit(e, h)) continue;
      const std::size_t at =
          part.locate(h, [&](std::size_t head) { return hooks.same_key(head, e); });
      const std::size_t head = part.row(at);
      if (head == hash_slots::empty) {
        part.set(at, h, e);
        part.set_aux(at, e);  // the chain's last entry, while building
        if (sizes) sizes_[e] = 1;
        continue;
      }
      if (!hooks.joins(head, e)) {
        if (dropped) dropped_[e] = 1;
        continue;
      }
      if (!chains) continue;
      next_[part.aux(at)] = chain_links::stored(e);
      part.set_aux(at, e);
      linked = true;
      if (sizes) ++sizes_[head];
    }
    return linked;
  }

  key_index_options options_;
  hash_parts slots_;
  zeroed_array<row_number> next_;  // chain_links::stored() of each link
  zeroed_array<row_number> sizes_;
  zeroed_array<char> dropped_;
  bool aux_ends_chains_ = true;
  bool all_single_ = false;
};

// Hooks for key_index::build made of three callables, with the arguments
// of the functions of the same names.
template <class Admit, class SameKey, class Joins>
struct key_hooks {
  Admit admit_entry;
  SameKey same_entry_key;
  Joins joins_chain;
  bool admit(std::size_t e, std::uint64_t tag) { return admit_entry(e, tag); }
  bool same_key(std::size_t head, std::size_t e) { return same_entry_key(head, e); }
  bool joins(std::size_t head, std::size_t e) { return joins_chain(head, e); }
};
template <class Admit, class SameKey, class Joins>
key_hooks<Admit, SameKey, Joins> make_key_hooks(Admit admit, SameKey same_key, Joins joins) {
  return {admit, same_key, joins};
}

// What key_hooks take to admit every entry, or to chain every entry of the
// key of a chain.
struct admit_all {
  bool operator()(std::size_t, std::uint64_t) const { return true; }
};
struct join_all {
  bool operator()(std::size_t, std::size_t) const { return true; }
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_INDEX_H_
