// The table of distinct lines: marks of repeated lines, find(), and the bit
// array that may_hold() reads, whose false answer must never be wrong.
#include "join/line_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Lines "v0" to "v{distinct - 1}", then each again, laid out in one text,
// which also holds lines "w0" to "w{absent - 1}" that are not in the list.
struct line_text {
  std::string data;
  natjoin::line_list lines;
  std::vector<natjoin::span> absent;
};

line_text make_lines(std::size_t distinct, std::size_t absent) {
  line_text t;
  std::vector<natjoin::span> spans;
  auto add = [&](const std::string& line, std::vector<natjoin::span>& to) {
    to.push_back({t.data.size(), line.size()});
    t.data += line;
    t.data += '\n';
  };
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < distinct; ++i) add("v" + std::to_string(i), spans);
  }
  for (std::size_t i = 0; i < absent; ++i) add("w" + std::to_string(i), t.absent);
  t.lines.resize(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) t.lines.set(i, spans[i]);
  return t;
}

TEST(line_table, finds_first_lines_marks_repeats_and_never_filters_out_a_line_it_holds) {
  // From the smallest bit array up to one of many words per thread's group,
  // on one thread and on several, with both ways of hashing.
  using hashing = natjoin::line_table::hashing;
  // Groups of the default size, and of a line each (as many groups as
  // there may be).
  for (std::size_t distinct : {1u, 700u, 40000u}) {
    for (std::size_t threads : {1u, 4u}) {
      for (hashing how : {hashing::whole, hashing::by_values}) {
        for (std::size_t group_rows : {natjoin::tuning{}.index_part_rows, std::size_t{1}}) {
          SCOPED_TRACE("distinct " + std::to_string(distinct) + ", threads " +
                       std::to_string(threads) +
                       (how == hashing::whole ? ", whole" : ", by values") + ", group rows " +
                       std::to_string(group_rows));
          const line_text t = make_lines(distinct, 4000);
          natjoin::line_table table(t.data.data(), t.lines, threads, true, how, group_rows);
          std::size_t wrong = 0;
          for (std::size_t i = 0; i < t.lines.size(); ++i) {
            const natjoin::span line = t.lines[i];
            const std::uint64_t h = table.hash_of(line);
            if (!table.may_hold(h) || table.find(line, h) != i % distinct ||
                table.repeated()[i] != (i >= distinct))
              ++wrong;
          }
          EXPECT_EQ(wrong, 0u);
          // Lines absent from the table are not found, and most of them do not
          // even pass the bit array.
          std::size_t passed = 0;
          for (const natjoin::span& line : t.absent) {
            const std::uint64_t h = table.hash_of(line);
            EXPECT_EQ(table.find(line, h), natjoin::line_table::npos);
            passed += table.may_hold(h);
          }
          EXPECT_LT(passed, t.absent.size() / 4);
        }
      }
    }
  }
}

// An index's parts: at least the least number asked for, more as the
// entries outgrow parts of the size asked for, and at most the cap.
TEST(hash_parts, bits_for_keeps_parts_to_their_size_between_the_bounds) {
  constexpr unsigned most = natjoin::fixed_tuning::most_index_part_bits;
  struct bits_case {
    std::size_t entries, part_entries;
    unsigned least, bits;
  };
  const bits_case cases[] = {
      {0, 1, 6, 6},                                 // nothing to split
      {std::size_t{1} << 22, 1 << 16, 6, 6},        // 64 parts of 2^16
      {(std::size_t{1} << 22) + 1, 1 << 16, 6, 6},  // about
      {std::size_t{1} << 23, 1 << 16, 6, 7},
      {std::size_t{1} << 26, 1 << 16, 6, 10},
      {std::size_t{1} << 26, 1 << 16, 8, 10},
      {std::size_t{1} << 20, 1 << 16, 8, 8},  // the least rules
      {std::size_t{1} << 32, 1 << 16, 6, most},
      {1000, 1, 6, 9},  // parts of about one entry: 1000 >> 9 is 1
      {1000, 0, 6, 9},  // size 0 is taken as 1
  };
  for (const bits_case& c : cases) {
    EXPECT_EQ(natjoin::hash_parts::bits_for(c.entries, c.part_entries, c.least), c.bits)
        << c.entries << " entries, parts of " << c.part_entries << ", at least " << c.least;
  }
}

// The hash of a line by values is found on the way along any longer line
// that starts with it and a ",": what finding the lines that are a prefix
// of others relies on.
TEST(line_table, hash_by_values_of_a_line_comes_on_the_way_along_its_extensions) {
  const std::string data = "a,bc,,d,";
  const std::vector<std::size_t> commas = {1, 4, 5, 7};
  std::uint64_t h = natjoin::line_table::kValueSeed;
  std::size_t start = 0;
  for (std::size_t comma : commas) {
    h = natjoin::line_table::hash_value(data.data(), natjoin::span{start, comma - start}, h);
    EXPECT_EQ(h, natjoin::line_table::hash_by_values(data.data(), natjoin::span{0, comma}))
        << "prefix \"" << data.substr(0, comma) << "\"";
    start = comma + 1;
  }
  // Values, not bytes alone: "a,b" and "ab" differ, and so do "a" and "a,".
  auto hash = [&](const std::string& text) {
    return natjoin::line_table::hash_by_values(text.data(), natjoin::span{0, text.size()});
  };
  EXPECT_NE(hash("a,b"), hash("ab"));
  EXPECT_NE(hash("a"), hash("a,"));
}

}  // namespace
