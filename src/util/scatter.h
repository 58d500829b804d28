// A stable counting scatter on threads: items placed by part, each part's
// items in their input order. A key index groups its rows by hash with it,
// and the cycle engine's sorts by id take it as their first level.
#ifndef NATJOIN_UTIL_SCATTER_H_
#define NATJOIN_UTIL_SCATTER_H_

#include <cstddef>
#include <vector>

#include "util/parallel.h"

namespace natjoin {

// Hands every item i in [0, n) to place(i, position), where the positions
// of part p, part_of(i) == p below `parts`, are [start[p], start[p + 1]) in
// increasing order of i; returns start (parts + 1 entries, start[parts] ==
// n). Consecutive pieces of the items, up to `pieces` threads, are counted
// and then placed side by side, pieces in input order, so each thread
// writes to `parts` places at a time rather than to n places at random.
// part_of(i) is called twice an item, once in each pass. Count must hold n.
template <class Count, class PartOf, class Place>
std::vector<Count> stable_scatter(std::size_t n, std::size_t parts, std::size_t pieces,
                                  const PartOf& part_of, const Place& place) {
  if (pieces == 0) pieces = 1;
  // Per piece and part: its count, then where its next item goes. A
  // piece's counters start on a cache line of their own, since the pieces'
  // threads write them at every item.
  constexpr std::size_t kLine = 64 / sizeof(Count) > 0 ? 64 / sizeof(Count) : 1;
  const std::size_t stride = (parts + kLine - 1) / kLine * kLine;
  std::vector<Count> next(pieces * stride, 0);
  parallel_ranges(n, pieces, [&](std::size_t piece, std::size_t begin, std::size_t end) {
    Count* const count = next.data() + piece * stride;
    for (std::size_t i = begin; i < end; ++i) ++count[part_of(i)];
  });
  std::vector<Count> start(parts + 1);
  Count at = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    start[p] = at;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      Count& slot = next[piece * stride + p];
      const Count count = slot;
      slot = at;
      at += count;
    }
  }
  start[parts] = at;
  parallel_ranges(n, pieces, [&](std::size_t piece, std::size_t begin, std::size_t end) {
    Count* const to = next.data() + piece * stride;
    for (std::size_t i = begin; i < end; ++i) place(i, to[part_of(i)]++);
  });
  return start;
}

}  // namespace natjoin

#endif  // NATJOIN_UTIL_SCATTER_H_
