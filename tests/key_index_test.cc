// The key index: chains in document order whatever the parts and threads,
// chain sizes, entries left out or dropped, look-ups of absent keys, the
// slot marks of chains of one entry, and the hook that runs before the slots
// are made.
#include "join/key_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using natjoin::key_index;
using natjoin::key_index_options;

// Entries with the given keys, indexed with tags from `tag_of_key`.
struct keyed_entries {
  std::vector<std::uint64_t> keys;
  std::uint64_t (*tag_of_key)(std::uint64_t);
};

std::uint64_t spread_tag(std::uint64_t key) {
  return natjoin::hash_bytes(reinterpret_cast<const char*>(&key), sizeof key, 0);
}
// Five tags for all keys, each in a part of its own: keys of one tag must be
// told apart by their comparison alone.
std::uint64_t crowded_tag(std::uint64_t key) {
  return (key % 5) * 0x33333333u;
}

// Keys 0 to distinct - 1 in a scattered order, `count` entries.
keyed_entries make_entries(std::size_t count, std::size_t distinct,
                           std::uint64_t (*tag_of_key)(std::uint64_t)) {
  keyed_entries made{{}, tag_of_key};
  for (std::size_t e = 0; e < count; ++e) made.keys.push_back((e * 7919 + e / 3) % distinct);
  return made;
}

// Builds `ix` over `entries`; entries whose key is `skipped` are not
// admitted, and an entry whose number is a multiple of `drop_every` (0:
// none) does not join its chain unless it would start it.
void build(key_index& ix, const keyed_entries& entries, const key_index_options& options,
           std::size_t threads, std::uint64_t skipped = ~std::uint64_t{0},
           std::size_t drop_every = 0) {
  const std::vector<std::uint64_t>& keys = entries.keys;
  ix.build(
      keys.size(), threads, options,
      [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
        for (std::size_t e = begin; e < end; ++e)
          tags[e] = natjoin::hash_slots::tag_of(entries.tag_of_key(keys[e]));
      },
      [&](std::size_t) {
        return natjoin::make_key_hooks(
            [&](std::size_t e, std::uint64_t) { return keys[e] != skipped; },
            [&](std::size_t head, std::size_t e) { return keys[head] == keys[e]; },
            [&](std::size_t, std::size_t e) { return drop_every == 0 || e % drop_every != 0; });
      });
}

// The entries of the chain of `key`, found by a look-up, in chain order.
std::vector<std::size_t> chain_of(const key_index& ix, const keyed_entries& entries,
                                  std::uint64_t key) {
  std::vector<std::size_t> chain;
  const std::size_t first =
      ix.find(entries.tag_of_key(key), [&](std::size_t head) { return entries.keys[head] == key; });
  for (std::size_t e = first; e != key_index::none; e = ix.next(e)) chain.push_back(e);
  return chain;
}

// The slot of `key`'s chain, found by a look-up (null when absent).
natjoin::key_slot slot_of(key_index& ix, const keyed_entries& entries, std::uint64_t key) {
  return ix.locate(entries.tag_of_key(key),
                   [&](std::size_t head) { return entries.keys[head] == key; });
}

struct layout {
  const char* name;
  unsigned part_bits;
  std::size_t threads;
};
const layout kLayouts[] = {{"one part", 0, 1},
                           {"64 parts on 1 thread", 6, 1},
                           {"64 parts on 4 threads", 6, 4},
                           {"256 parts on 3 threads", 8, 3}};

TEST(key_index, chains_hold_each_keys_entries_in_document_order_with_their_sizes) {
  for (auto tag_of_key : {spread_tag, crowded_tag}) {
    const keyed_entries entries = make_entries(20000, 700, tag_of_key);
    std::map<std::uint64_t, std::vector<std::size_t>> expected;
    for (std::size_t e = 0; e < entries.keys.size(); ++e) expected[entries.keys[e]].push_back(e);
    for (const layout& l : kLayouts) {
      SCOPED_TRACE(std::string(l.name) + (tag_of_key == crowded_tag ? ", crowded tags" : ""));
      key_index_options options;
      options.part_bits = l.part_bits;
      options.sizes = true;
      key_index ix;
      build(ix, entries, options, l.threads);
      for (const auto& [key, chain] : expected) {
        ASSERT_EQ(chain_of(ix, entries, key), chain) << "key " << key;
        EXPECT_EQ(ix.chain_size(chain[0]), chain.size());
      }
      // Absent keys: past the end of those there, and in the same tag's part.
      for (std::uint64_t key : {700u, 701u, 5000u, 123456u})
        EXPECT_TRUE(chain_of(ix, entries, key).empty()) << "key " << key;
    }
  }
}

TEST(key_index, one_part_and_many_parts_link_the_same_chains) {
  const keyed_entries entries = make_entries(50000, 3000, spread_tag);
  key_index_options one;
  key_index single;
  build(single, entries, one, 1);
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    for (bool keep_slots : {true, false}) {
      key_index_options options;
      options.part_bits = l.part_bits;
      options.keep_slots = keep_slots;
      key_index ix;
      build(ix, entries, options, l.threads);
      std::size_t differ = 0;
      for (std::size_t e = 0; e < entries.keys.size(); ++e) differ += ix.next(e) != single.next(e);
      EXPECT_EQ(differ, 0u) << (keep_slots ? "slots kept" : "slots let go");
    }
  }
}

TEST(key_index, entries_not_admitted_stay_out_and_entries_that_do_not_join_are_dropped) {
  const keyed_entries entries = make_entries(6000, 40, spread_tag);
  const std::uint64_t skipped = 7;
  const std::size_t drop_every = 3;
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    key_index_options options;
    options.part_bits = l.part_bits;
    options.sizes = true;
    options.dropped = true;
    key_index ix;
    build(ix, entries, options, l.threads, skipped, drop_every);
    EXPECT_TRUE(chain_of(ix, entries, skipped).empty());
    for (std::uint64_t key = 0; key < 40; ++key) {
      if (key == skipped) continue;
      // The first entry of a key starts its chain even when it would not
      // join one; later ones that do not join are dropped.
      std::vector<std::size_t> chain;
      for (std::size_t e = 0; e < entries.keys.size(); ++e) {
        if (entries.keys[e] != key) continue;
        const bool kept = chain.empty() || e % drop_every != 0;
        EXPECT_EQ(ix.dropped(e), !kept) << "entry " << e;
        if (kept) chain.push_back(e);
      }
      ASSERT_EQ(chain_of(ix, entries, key), chain) << "key " << key;
      EXPECT_EQ(ix.chain_size(chain[0]), chain.size());
    }
    for (std::size_t e = 0; e < entries.keys.size(); ++e) {
      if (entries.keys[e] == skipped) {
        EXPECT_FALSE(ix.dropped(e));
      }
    }
  }
}

// The hook before the slots runs once, after every entry is hashed and
// before the first one goes in, whatever the parts and whether the slots
// are kept.
TEST(key_index, the_hook_before_the_slots_runs_once_between_the_hashes_and_the_fill) {
  const keyed_entries entries = make_entries(5000, 300, spread_tag);
  for (const layout& l : kLayouts) {
    for (bool keep_slots : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (keep_slots ? ", slots kept" : ", slots let go"));
      std::atomic<std::size_t> hashed{0}, admitted{0};
      std::size_t calls = 0, hashed_then = 0, admitted_then = 0;
      key_index_options options;
      options.part_bits = l.part_bits;
      options.keep_slots = keep_slots;
      options.before_slots = [&] {
        ++calls;
        hashed_then = hashed;
        admitted_then = admitted;
      };
      key_index ix;
      ix.build(
          entries.keys.size(), l.threads, options,
          [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
            for (std::size_t e = begin; e < end; ++e)
              tags[e] = natjoin::hash_slots::tag_of(spread_tag(entries.keys[e]));
            hashed += end - begin;
          },
          [&](std::size_t) {
            return natjoin::make_key_hooks(
                [&](std::size_t, std::uint64_t) {
                  ++admitted;
                  return true;
                },
                [&](std::size_t head, std::size_t e) {
                  return entries.keys[head] == entries.keys[e];
                },
                [](std::size_t, std::size_t) { return true; });
          });
      EXPECT_EQ(calls, 1u);
      EXPECT_EQ(hashed_then, entries.keys.size());
      EXPECT_EQ(admitted_then, 0u);
      EXPECT_EQ(admitted, entries.keys.size());
    }
  }
}

TEST(key_index, slots_tell_chains_of_one_entry_until_their_numbers_are_released) {
  // Keys 0 to 99 once each, then keys 0 to 49 again.
  keyed_entries entries{{}, spread_tag};
  for (std::uint64_t key = 0; key < 100; ++key) entries.keys.push_back(key);
  for (std::uint64_t key = 0; key < 50; ++key) entries.keys.push_back(key);
  key_index ix;
  build(ix, entries, key_index_options{}, 1);
  ASSERT_TRUE(ix.aux_ends_chains());
  for (std::uint64_t key = 0; key < 100; ++key) {
    const natjoin::key_slot slot = slot_of(ix, entries, key);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot.first(), key);
    EXPECT_EQ(ix.ends_in_slot(slot), key >= 50) << "key " << key;
    // The stage of a ring that fetches ahead lands on the same slot.
    EXPECT_EQ(ix.fetch_chain_link(ix.part_for(spread_tag(key)), spread_tag(key), true), slot.at);
  }
  EXPECT_FALSE(slot_of(ix, entries, 100));
  auto expect_released = [&](key_index& released) {
    EXPECT_FALSE(released.aux_ends_chains());
    for (std::uint64_t key = 0; key < 100; ++key) {
      const natjoin::key_slot slot = slot_of(released, entries, key);
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot.part->aux(slot.at), natjoin::hash_slots::empty) << "key " << key;
      EXPECT_EQ(chain_of(released, entries, key).size(), key < 50 ? 2u : 1u) << "key " << key;
    }
  };
  ix.release_aux();
  expect_released(ix);
  // Or released by the build itself, part by part.
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    key_index_options options;
    options.part_bits = l.part_bits;
    options.release_aux = true;
    key_index built;
    build(built, entries, options, l.threads);
    expect_released(built);
  }
}

TEST(key_index, an_index_of_one_entry_a_key_tells_every_chain_ends_at_its_first) {
  // Keys 0 to 199 once each: no entry links to another, and every slot says
  // its chain ends there, with or without its caller numbers. One key twice
  // more makes a chain of three, and the slots alone tell only while they
  // hold the chains' last entries.
  for (const layout& l : kLayouts) {
    for (bool release : {false, true}) {
      SCOPED_TRACE(std::string(l.name) + (release ? ", released by the build" : ""));
      keyed_entries entries{{}, spread_tag};
      for (std::uint64_t key = 0; key < 200; ++key) entries.keys.push_back(key);
      key_index_options options;
      options.part_bits = l.part_bits;
      options.release_aux = release;
      key_index single;
      build(single, entries, options, l.threads);
      EXPECT_TRUE(single.all_chains_single());
      single.release_aux();
      for (std::uint64_t key = 0; key < 200; ++key) {
        const natjoin::key_slot slot = slot_of(single, entries, key);
        ASSERT_TRUE(slot);
        EXPECT_TRUE(single.ends_in_slot(slot)) << "key " << key;
        EXPECT_EQ(single.chain_next()[slot.first()], key_index::none) << "key " << key;
      }
      entries.keys.push_back(7);
      entries.keys.push_back(7);
      key_index linked;
      build(linked, entries, options, l.threads);
      EXPECT_FALSE(linked.all_chains_single());
      EXPECT_EQ(chain_of(linked, entries, 7), (std::vector<std::size_t>{7, 200, 201}));
      const natjoin::key_slot seven = slot_of(linked, entries, 7);
      EXPECT_FALSE(linked.ends_in_slot(seven));
      const natjoin::key_slot eight = slot_of(linked, entries, 8);
      EXPECT_EQ(linked.ends_in_slot(eight), !release);
    }
  }
}

}  // namespace
