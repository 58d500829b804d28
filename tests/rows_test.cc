// Unit tests of the row helpers under the join's walks: finding a value in a
// row line a word at a time, walking a line for many values, and the short
// copies of the row writer, against plain loops, with the bytes ending right
// before a guard page.
#include "join/rows.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "document/byte_scan.h"
#include "support/guarded_buffer.h"

namespace natjoin {
namespace {

using natjoin_test::guarded_buffer;

// The values of data[0, size) split at every ",", as value_of numbers them.
std::vector<span> plain_values(const char* data, std::size_t size) {
  std::vector<span> values;
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == ',') {
      values.push_back(span{start, i - start});
      start = i + 1;
    }
  }
  values.push_back(span{start, size - start});
  return values;
}

// Lines up to a few words long, around the word size, the 32 bytes searched
// before memchr takes over, and past them; commas from none to all.
TEST(rows, value_of_matches_a_plain_split) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(11);
  for (std::size_t size = 0; size <= 90; ++size) {
    for (unsigned comma_per_mille : {0u, 30u, 150u, 500u, 1000u}) {
      for (int trial = 0; trial < 4; ++trial) {
        char* data = buffer.ending_at_guard(size);
        for (std::size_t i = 0; i < size; ++i)
          data[i] = rng() % 1000 < comma_per_mille ? ',' : static_cast<char>('a' + rng() % 26);
        const std::vector<span> values = plain_values(data, size);
        for (std::size_t column = 0; column <= values.size() + 1; ++column) {
          const span want = column < values.size() ? values[column] : span{size, 0};
          const span got = value_of(data, span{0, size}, column);
          ASSERT_TRUE(got.start == want.start && got.length == want.length)
              << "line \"" << std::string(data, size) << "\" column " << column << ": got {"
              << got.start << ", " << got.length << "}, want {" << want.start << ", " << want.length
              << "}";
        }
      }
    }
  }
}

// A walk along a line answers each column as value_of does, whatever the
// order of the columns asked for: increasing (the walk goes on), repeated,
// past the last value, and back again (it starts over).
TEST(rows, value_walk_matches_value_of_in_any_order_of_columns) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(12);
  const std::vector<std::string> lines = {
      "",    ",",          "a",
      "a,",  ",b",         "a,b,c",
      ",,,", "abc,,de,f,", std::string(40, 'x') + "," + std::string(3, 'y') + ","};
  for (const std::string& text : lines) {
    char* data = buffer.ending_at_guard(text.size());
    text.copy(data, text.size());
    const std::size_t values = plain_values(data, text.size()).size();
    std::vector<std::vector<std::size_t>> orders(4);
    for (std::size_t c = 0; c <= values + 1; ++c) {
      orders[0].push_back(c);
      orders[1].insert(orders[1].begin(), c);
      orders[2].push_back(c / 2);
    }
    for (int i = 0; i < 40; ++i) orders[3].push_back(rng() % (values + 3));
    for (const std::vector<std::size_t>& order : orders) {
      value_walk walk(data, span{0, text.size()});
      for (std::size_t column : order) {
        const span want = value_of(data, span{0, text.size()}, column);
        const span got = walk.at(column);
        ASSERT_TRUE(got.start == want.start && got.length == want.length)
            << "line \"" << text << "\" column " << column << ": got {" << got.start << ", "
            << got.length << "}, want {" << want.start << ", " << want.length << "}";
      }
    }
  }
}

// increasing_order visits columns in increasing order, equal ones as given.
TEST(rows, increasing_order_table) {
  const struct {
    std::vector<std::size_t> columns, order;
  } cases[] = {
      {{}, {}},
      {{5}, {0}},
      {{0, 1, 2}, {0, 1, 2}},
      {{2, 1, 0}, {2, 1, 0}},
      {{3, 0, 3, 1}, {1, 3, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(increasing_order(c.columns), c.order);
}

TEST(rows, copy_bytes_copies_exactly_the_bytes_asked_for) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(12);
  constexpr std::size_t kMargin = 40;
  for (std::size_t n = 0; n <= 100; ++n) {
    char* source = buffer.ending_at_guard(n);
    for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<char>(rng());
    std::string target(n + 2 * kMargin, '#');
    char* end = detail::copy_bytes(&target[kMargin], source, n);
    ASSERT_EQ(end, &target[kMargin + n]) << "length " << n;
    EXPECT_EQ(target,
              std::string(kMargin, '#') + std::string(source, n) + std::string(kMargin, '#'))
        << "length " << n;
  }
}

// The search for a blank line on threads, over a few MiB with single line
// feeds about, against the search on one thread: blank lines at and around
// the MiB pieces' edges, none, and two where the later piece's thread may
// finish first.
TEST(rows, blank_line_on_threads_is_the_first_one) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t size = 6 * kMiB + 123;
  std::string base(size, 'v');
  for (std::size_t i = 7; i < size; i += 101) base[i] = '\n';
  const std::vector<std::vector<std::size_t>> placements = {
      {},
      {0},
      {kMiB - 1},
      {kMiB},
      {kMiB + 1},
      {2 * kMiB - 1},
      {3 * kMiB + kMiB / 2},
      {size - 2},
      {5 * kMiB + 9, 2 * kMiB + 500},
      {kMiB + 3, 4 * kMiB},
  };
  for (const std::vector<std::size_t>& blanks : placements) {
    std::string data = base;
    for (std::size_t at : blanks) data[at] = data[at + 1] = '\n';
    for (std::size_t from : {std::size_t{0}, std::size_t{5}, kMiB + 2, size - 1}) {
      const std::size_t want = find_blank_line(data.data(), from, size);
      // Pieces of a MiB, as runs use them, and of a few KiB, many of which
      // the threads take in turn.
      for (std::size_t piece : {kMiB, std::size_t{4096}}) {
        for (std::size_t threads : {1, 2, 4, 16}) {
          ASSERT_EQ(find_blank_line_on_threads(data.data(), from, size, threads, piece), want)
              << "blank lines at "
              << (blanks.empty() ? std::string("none") : std::to_string(blanks[0]))
              << (blanks.size() > 1 ? " and " + std::to_string(blanks[1]) : std::string())
              << ", from " << from << ", threads " << threads << ", pieces of " << piece;
        }
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
