#include "join/plan.h"

namespace natjoin {

selection_planner::selection_planner(const join_schema& schema)
    : next_same_(schema.next_same), previous_(schema.next_same.size(), -1) {
  for (std::size_t j = 0; j < next_same_.size(); ++j) {
    if (next_same_[j] >= 0)
      previous_[static_cast<std::size_t>(next_same_[j])] = static_cast<std::int64_t>(j);
  }
}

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
  if (count == width) {
    s.mode = shown_mode::all;
  } else if (count == 0) {
    s.mode = shown_mode::none;
  } else if (last - first + 1 == count) {
    s.mode = shown_mode::contiguous;
  } else {
    s.mode = shown_mode::scattered;
  }
  return s;
}

}  // namespace natjoin
