// Documents of many small relations: the heap work of their join grows with
// the number of relations by no more than a constant factor, and takes no
// heap block per relation. The counter is this program's operator new,
// which sees every block of the join (big_allocate takes its small blocks
// from it, and its large ones are few).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "join/join.h"

namespace {

std::atomic<std::size_t> blocks{0};
std::atomic<std::size_t> bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  blocks.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ 12 takes the free() of these replacements, once inlined where a test
// deletes what its own operator new gave, for a mismatch with that new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A document of `count` relations of one row each; relation i is on the
// attribute that `name_of(i)` gives.
template <class Name>
std::string one_row_relations(std::size_t count, const Name& name_of) {
  std::string doc;
  for (std::size_t i = 0; i < count; ++i) doc += (i ? ",R" : "R") + std::to_string(i);
  doc += '\n';
  for (std::size_t i = 0; i < count; ++i)
    doc += "\nR" + std::to_string(i) + "(" + name_of(i) + ")\n1\n";
  return doc;
}

struct heap_use {
  std::size_t blocks, bytes;
};

// The heap blocks and bytes taken while the join runs on `doc`, whose
// output must hold one result row.
heap_use join_heap_use(const std::string& doc) {
  natjoin::join_options options;
  options.threads = 1;  // the pool's threads are made once, not per run
  const std::size_t blocks_before = blocks.load(), bytes_before = bytes.load();
  const std::string out = natjoin::output_document(doc, options);
  const heap_use used{blocks.load() - blocks_before, bytes.load() - bytes_before};
  EXPECT_EQ(out.compare(out.size() - 2, 2, "1\n"), 0);
  return used;
}

struct shape {
  const char* name;
  std::string (*make)(std::size_t count);
};

const shape shapes[] = {
    {"same_name",
     [](std::size_t n) {
       return one_row_relations(n, [](std::size_t) { return std::string("A"); });
     }},
    {"disjoint",
     [](std::size_t n) {
       return one_row_relations(n, [](std::size_t i) { return "A" + std::to_string(i); });
     }},
};

TEST(many_relations, heap_work_grows_linearly_without_a_block_per_relation) {
  constexpr std::size_t kSmall = 2000, kLarge = 8000;
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::string small_doc = s.make(kSmall), large_doc = s.make(kLarge);
    const heap_use small = join_heap_use(small_doc);
    const heap_use large = join_heap_use(large_doc);
    // Arrays that double as they grow add a few blocks per doubling; a
    // block per relation would add 6,000.
    EXPECT_LT(large.blocks, small.blocks + kLarge / 100);
    // Four times the relations: at most about four times the bytes (the
    // doubling arrays may end up to twice as large as they need).
    EXPECT_LT(large.bytes, 8 * small.bytes);
  }
}

}  // namespace
