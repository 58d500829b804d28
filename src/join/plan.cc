/*
 * Inverts the schema's same-name links once, then classes a row's shown columns so that unbroken
 * runs can be written as one piece.
 */
#include "join/plan.h"

#include "join/engine.h"

namespace natjoin {

selection_planner::selection_planner(const join_schema& schema)
    : next_same_(schema.next_same), previous_(engine::previous_same_name(schema.next_same)) {}

shown_columns selection_planner::shown_of(std::size_t start, std::size_t width) const {
  shown_columns s;
  s.start = start;
  s.width = width;
  std::size_t count = 0, first = npos, last = 0;
  for (std::size_t c = 0; c < width; ++c) {
    if (!shown(start + c)) continue;
    ++count;
    if (first == npos) first = c;
    last = c;
  }
  s.first = first;
  s.last = last;
  // Tested first, so a width of 0 counts as all, with first left at npos.
  if (count == width) {
    s.mode = shown_mode::all;
  } else if (count == 0) {
    s.mode = shown_mode::none;
  } else if (last - first + 1 == count) {
    // Columns 1 and 2 span 2 and count 2; columns 1 and 3 span 3 but count 2, so they are
    // scattered.
    s.mode = shown_mode::contiguous;
  } else {
    s.mode = shown_mode::scattered;
  }
  return s;
}

}  // namespace natjoin
