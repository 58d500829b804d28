// The depth-first walk of the product that both walk engines run: relation
// after relation, each level takes its next row that fits the rows bound
// above it, goes down, writes a result row at the last level, and on the way
// back notes that a level ran out of rows (where a failure memo remembers a
// state that wrote nothing). The engines differ only in their view of the
// rows: the uniform one binds whole row lines from index chains or from lists
// of candidates, the ragged one binds values by position from candidate
// lists per start position. The walk of two relations joined on one key is
// this walk with its two levels written out, so that relation 2's probes can
// be fetched ahead across relation 1's rows (uniform_join.cc).
#ifndef NATJOIN_JOIN_WALK_H_
#define NATJOIN_JOIN_WALK_H_

#include <cstddef>

namespace natjoin {

// What a level's current row is to the walk.
enum class row_state : unsigned char {
  bound,    // bound: go down, or write at the last level
  skipped,  // does not fit the rows bound above: move on to the next
  none,     // no row left: go back up
};

// Walks the levels [base, last] depth first, `base` already entered. The
// walker, a class with these members (inlined: they run once per row bound),
// holds the rows bound and what it writes to:
//   row_state take(level)  binds level's current row, if any
//   void advance(level)    moves on from level's current row
//   void enter(level)      finds level's rows for the rows bound above it
//   void complete()        writes the result row of the rows bound at all levels
//   void leave(level)      level has run out of rows
template <class Walker>
inline void walk_depth_first(Walker& walker, std::size_t base, std::size_t last) {
  std::size_t level = base;
  while (true) {
    const row_state state = walker.take(level);
    if (state == row_state::none) {
      walker.leave(level);
      if (level == base) return;
      --level;
      walker.advance(level);
      continue;
    }
    if (state == row_state::skipped) {
      walker.advance(level);
      continue;
    }
    if (level == last) {
      walker.complete();
      walker.advance(level);
      continue;
    }
    ++level;
    walker.enter(level);
  }
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_WALK_H_
