// The selection planner on small schemas: for rows at a start with a width,
// in product rows no wider than a reach, the key columns with their earlier
// positions, the ties inside the row, the columns and earlier positions that
// must be empty, and the shown columns. Uniform relations start at the sum of
// the earlier widths with the whole row as reach; ragged ones at any start,
// with the widest row their width can be part of.
#include "join/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "join/join.h"

namespace {

struct plan_case {
  const char* schema;  // the header names as the schema text holds them
  std::size_t start, width, reach;
  // "key c<j" per key column, "tie i=c" per tie inside the row, "empty c" per
  // column and "before j" per earlier position that must be empty, then
  // "shown " and the mode (with the run for contiguous).
  const char* expected;
};

std::string describe(const natjoin::selection_planner& planner, const plan_case& t) {
  std::string text;
  auto add = [&](const std::string& part) { text += part + "; "; };
  planner.for_each_tie(
      t.start, t.width, t.reach,
      [&](std::size_t c, std::size_t j) {
        add("key " + std::to_string(c) + "<" + std::to_string(j));
      },
      [&](std::size_t i, std::size_t c) {
        add("tie " + std::to_string(i) + "=" + std::to_string(c));
      },
      [&](std::size_t c) { add("empty " + std::to_string(c)); });
  std::vector<std::size_t> before;
  planner.for_earlier_empty(t.start, t.reach, [&](std::size_t j) { before.push_back(j); });
  std::sort(before.begin(), before.end());
  for (std::size_t j : before) add("before " + std::to_string(j));
  const natjoin::shown_columns shown = planner.shown_of(t.start, t.width);
  switch (shown.mode) {
    case natjoin::shown_mode::all:
      return text + "shown all";
    case natjoin::shown_mode::none:
      return text + "shown none";
    case natjoin::shown_mode::contiguous:
      return text + "shown " + std::to_string(shown.first) + ".." + std::to_string(shown.last);
    case natjoin::shown_mode::scattered:
      return text + "shown scattered";
  }
  return text;
}

TEST(plan, ties_empties_and_shown_columns) {
  const plan_case cases[] = {
      // R(A, B) S(B, C): S keyed on R's B, R's B not shown.
      {"(A, B, B, C)\n", 2, 2, 4, "key 0<1; shown all"},
      {"(A, B, B, C)\n", 0, 2, 4, "shown 0..0"},
      // R(A, A, B): a tie inside the row.
      {"(A, A, B)\n", 0, 3, 3, "tie 0=1; shown 1..2"},
      // R(A, B) alone under names (A, B, A): A is tied past every row.
      {"(A, B, A)\n", 0, 2, 2, "empty 0; shown 1..1"},
      // The same reached by a wider product row: A is a key of the row there.
      {"(A, B, A)\n", 2, 1, 3, "key 0<0; shown all"},
      // A row wider than the names: its columns past them are free and shown.
      {"(A, B, A)\n", 2, 3, 5, "key 0<0; shown all"},
      // R(A, B, C) S(B): the shown columns of R are not one run.
      {"(A, B, C, B)\n", 0, 3, 4, "shown scattered"},
      {"(A, B, C, B)\n", 3, 1, 4, "key 0<1; shown all"},
      // Every value superseded.
      {"(A, B, A, B)\n", 0, 2, 4, "shown none"},
      // Ragged: a row of width 1 after one of width 1, in product rows of
      // at most 2 values: position 0's A, next at 3, can only be empty; found
      // from the earlier positions, then from those past the reach.
      {"(A, B, C, A)\n", 1, 1, 2, "before 0; shown all"},
      {"(A, B, C, D, A)\n", 3, 1, 4, "before 0; shown all"},
      // The same start with a reach that takes the tie in: a key instead.
      {"(A, B, C, A)\n", 3, 1, 4, "key 0<0; shown all"},
      // A ragged start inside a group of equal names: tied to the start's
      // own earlier neighbour, not to the first of the group.
      {"(A, A, A)\n", 1, 2, 3, "key 0<0; tie 0=1; shown 1..1"},
  };
  for (const plan_case& t : cases) {
    const natjoin::join_schema schema = natjoin::schema_of(t.schema);
    const natjoin::selection_planner planner(schema);
    EXPECT_EQ(describe(planner, t), t.expected) << "schema " << t.schema << " start " << t.start
                                                << " width " << t.width << " reach " << t.reach;
  }
}

}  // namespace
