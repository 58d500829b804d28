// What the selection asks of a relation's rows and which of their values the
// projection shows, worked out from the schema's names for rows that take
// positions [start, start + width) of product rows no wider than a reach.
// Both walk engines plan from here: the uniform one once per relation (its
// start is the sum of the earlier widths, its reach the whole row), the
// ragged one per start position and width, the reach then being the widest
// product row that a row of that width can be part of.
//
// A position tied to an earlier one (the nearest earlier position of the same
// name) is a key column when that position lies before `start`, a tie inside
// the row otherwise. A position whose next position of the same name lies at
// or past the reach must hold the empty value, as a missing value counts as
// the empty text.
#ifndef NATJOIN_JOIN_PLAN_H_
#define NATJOIN_JOIN_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "join/join.h"

namespace natjoin {

// Which of a row's values the projection shows.
enum class shown_mode : std::uint8_t {
  all,         // every value: the whole line
  none,        // no value
  contiguous,  // the run from column `first` to column `last`, every one shown
  scattered,   // some, not in one run: shown one by one
};

// The shown values of rows of `width` values starting at `start`.
struct shown_columns {
  std::size_t start = 0;
  std::size_t width = 0;
  std::size_t first = 0;  // the first shown column (contiguous)
  std::size_t last = 0;   // the last shown column (contiguous)
  shown_mode mode = shown_mode::all;
};

class selection_planner {
 public:
  static constexpr std::size_t npos = ~std::size_t{0};

  // Plans for `schema`, which must outlive the planner.
  explicit selection_planner(const join_schema& schema);

  // The number of named positions: past them nothing is tied or superseded.
  std::size_t names() const { return next_same_.size(); }

  // The rules for single positions, in a copy of the planner's tables that
  // a loop over the positions of every row bound or written keeps in
  // registers, where it would read the planner's again after each store of
  // bytes that might, for all the compiler knows, alias them. Valid while
  // the planner is.
  struct position_rules {
    const std::int64_t* next_same;
    const std::int64_t* previous;
    std::size_t names;

    // The earlier position that position k is tied to (the nearest earlier
    // one of the same name), or npos.
    std::size_t tied_to(std::size_t k) const {
      return k < names && previous[k] >= 0 ? static_cast<std::size_t>(previous[k]) : npos;
    }
    // Whether position k is shown: no later position has its name.
    bool shown(std::size_t k) const { return k >= names || next_same[k] < 0; }
    // Whether position k must hold the empty value in product rows that end
    // before `reach`: its next position of the same name lies at or past it.
    bool empty_past(std::size_t k, std::size_t reach) const {
      return k < names && next_same[k] >= 0 && static_cast<std::size_t>(next_same[k]) >= reach;
    }
  };
  position_rules rules() const {
    return position_rules{next_same_.data(), previous_.data(), next_same_.size()};
  }

  // rules().tied_to(k), rules().shown(k), rules().empty_past(k, reach).
  std::size_t tied_to(std::size_t k) const { return rules().tied_to(k); }
  bool shown(std::size_t k) const { return rules().shown(k); }
  bool empty_past(std::size_t k, std::size_t reach) const { return rules().empty_past(k, reach); }

  // The ties of rows of `width` values starting at `start`, in increasing
  // column order: key(c, j) for column c tied to position j before `start`,
  // within(i, c) for column c tied to column i (< c) of the same row, and
  // empty(c) for column c that must be empty within `reach`.
  template <class Key, class Within, class Empty>
  void for_each_tie(std::size_t start, std::size_t width, std::size_t reach, const Key& key,
                    const Within& within, const Empty& empty) const {
    const std::size_t names = next_same_.size();
    for (std::size_t c = 0; c < width && start + c < names; ++c) {
      const std::size_t k = start + c;
      if (empty_past(k, reach)) empty(c);
      const std::size_t j = tied_to(k);
      if (j == npos) continue;
      if (j < start) {
        key(c, j);
      } else {
        within(j - start, c);
      }
    }
  }

  // Calls visit(j) for every position j before `start` that must be empty
  // within `reach`, in no particular order (see for_earlier_tied_between).
  template <class Visit>
  void for_earlier_empty(std::size_t start, std::size_t reach, const Visit& visit) const {
    for_earlier_tied_between(start, reach, npos, visit);
  }

  // Calls visit(j) for every position j before `start` whose next position
  // of the same name lies in [from, to), in no particular order: found from
  // the positions before `start` or from those in [from, to), whichever are
  // fewer, so that a walk many relations deep does not go over all the
  // positions above it at every level.
  template <class Visit>
  void for_earlier_tied_between(std::size_t start, std::size_t from, std::size_t to,
                                const Visit& visit) const {
    const std::size_t names = next_same_.size();
    to = to < names ? to : names;
    if (from >= to) return;
    if (to - from < start) {
      for (std::size_t m = from; m < to; ++m) {
        const std::int64_t j = previous_[m];
        if (j >= 0 && static_cast<std::size_t>(j) < start) visit(static_cast<std::size_t>(j));
      }
      return;
    }
    for (std::size_t j = 0; j < start && j < names; ++j) {
      const std::int64_t m = next_same_[j];
      if (m >= 0 && static_cast<std::size_t>(m) >= from && static_cast<std::size_t>(m) < to)
        visit(j);
    }
  }

  // The shown values of rows of `width` values starting at `start`.
  shown_columns shown_of(std::size_t start, std::size_t width) const;

 private:
  const std::vector<std::int64_t>& next_same_;
  std::vector<std::int64_t> previous_;  // next_same_ read backwards
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PLAN_H_
