// The duplicate rule's own parts: which lines of a relation repeat or are
// related, the texts that tell complete rows apart, and the settling of
// rows pending in chunks as the chunks come in order.
#include "join/repeat_rule.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/byte_sink.h"

namespace {

// Lines laid out in one text, one after another.
struct line_text {
  std::string data;
  natjoin::line_list lines;
};

line_text make_lines(const std::vector<std::string>& lines) {
  line_text t;
  t.lines.resize(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    t.lines.set(i, natjoin::span{t.data.size(), lines[i].size()});
    t.data += lines[i];
    t.data += '\n';
  }
  return t;
}

std::string marks(const std::vector<char>& m) {
  std::string s;
  for (char c : m) s += c ? '1' : '0';
  return s;
}

TEST(repeat_rule, marks_repeated_lines_and_lines_extended_by_a_comma) {
  // Per line, whether it repeats an earlier line and whether it is related:
  // another line followed by "," and more, or the start of such a line.
  // Only lines not repeated are marked related.
  static const struct {
    std::vector<std::string> lines;
    const char* repeated;
    const char* related;
  } cases[] = {
      {{"1,2", "3", "1", "2,3"}, "0000", "1010"},
      {{"1", "1,2", "1,2,3", "12", "1,2", "x"}, "000010", "111000"},
      // "1,2,3" meets "1,2" first, its longest partner, and "1" through it.
      {{"1,2,3", "1", "1,2"}, "000", "111"},
      // Not prefixes by values: "1" and "12", "1,2" and "1,23".
      {{"12", "1"}, "00", "00"},
      {{"1,2", "1,23"}, "00", "00"},
      // The empty line is the start of a line whose first value is empty.
      {{"", ",", ",,", "a,"}, "0000", "1110"},
      {{"a", "a", "a,b", "a,b"}, "0101", "1010"},
  };
  for (const auto& c : cases) {
    for (std::size_t threads : {1u, 3u}) {
      const line_text t = make_lines(c.lines);
      SCOPED_TRACE(t.data + "threads " + std::to_string(threads));
      natjoin::relation_repeats lines(t.data.data(), t.lines, threads, true);
      EXPECT_EQ(marks(lines.repeated()), c.repeated);
      natjoin::big_vector<natjoin::row_number> kept;
      for (std::size_t i = 0; i < t.lines.size(); ++i) {
        if (!lines.repeated()[i]) kept.push_back(static_cast<natjoin::row_number>(i));
      }
      EXPECT_EQ(marks(lines.related(kept, threads)), c.related);
      // Without related lines to find, the repeats are the same.
      natjoin::relation_repeats exact(t.data.data(), t.lines, threads, false);
      EXPECT_EQ(marks(exact.repeated()), c.repeated);
      EXPECT_EQ(marks(natjoin::find_repeated_lines(t.data.data(), t.lines, threads)), c.repeated);
    }
  }
}

TEST(repeat_rule, claims_at_the_probes_tell_repeats_in_any_order_of_the_chunks) {
  // Chunks of one row each, their rows probing in the order given, as
  // threads may walk them; the slots of relation 2's chains: 0 for key "k",
  // 1 for "j". A row meeting a smaller claimant of its line repeats it; one that
  // takes the claim from a larger row of its line leaves that row's chunk
  // standing no more; a row meeting another line of its key is unsure, and
  // with the marks made then, a chunk walked by claims stands only without
  // a repeated row.
  using verdict = natjoin::probe_claims::verdict;
  const line_text t = make_lines({"k,a", "j,b", "k,a", "k,c", "k,a", "j,b"});
  natjoin::probe_claims claims(t.data.data(), t.lines, 1);
  natjoin::hash_slots chains(2);
  const struct {
    std::size_t slot, row;
    verdict expected;
  } probes[] = {
      {0, 2, verdict::first},   // chunk 2 walked first
      {1, 5, verdict::first},   // chunk 5
      {0, 0, verdict::first},   // takes row 2's claim: chunk 2 stands no more
      {0, 4, verdict::repeat},  // row 0 came before, with the same line
      {1, 1, verdict::first},   // takes row 5's: chunk 5 stands no more
      {0, 2, verdict::repeat},  // chunk 2 walked again at its turn
  };
  for (const auto& p : probes) {
    claims.walking(p.row, false);
    EXPECT_EQ(claims.claim(chains, p.slot, p.row), p.expected) << "row " << p.row;
  }
  const bool standing[] = {true, true, false, true, true, false};
  for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(claims.stands(c), standing[c]) << "chunk " << c;
  EXPECT_EQ(claims.marks(), nullptr);
  // Row 3, another line of key "k": only the marks tell it.
  EXPECT_EQ(claims.claim(chains, 0, 3), verdict::unsure);
  EXPECT_EQ(marks(claims.need_marks()), "001011");
  ASSERT_NE(claims.marks(), nullptr);
  // Chunks 2, 4 and 5 hold repeated rows: walked by claims, they no longer
  // stand; chunk 4 walked again with the marks does.
  const bool with_marks[] = {true, true, false, true, false, false};
  for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(claims.stands(c), with_marks[c]) << "chunk " << c;
  claims.walking(4, true);
  EXPECT_TRUE(claims.stands(4));
  // Another line that takes the claim from a larger row is unsure too.
  natjoin::probe_claims fresh(t.data.data(), t.lines, 1);
  natjoin::hash_slots fresh_chains(2);
  EXPECT_EQ(fresh.claim(fresh_chains, 0, 3), verdict::first);
  EXPECT_EQ(fresh.claim(fresh_chains, 0, 0), verdict::unsure);
}

TEST(repeat_rule, rows_of_different_lines_with_the_same_bytes_are_one_row) {
  // "1,2" + "3" and "1" + "2,3"; "1" + "2,3" + "" and "1,2" + "3" + "".
  const line_text t = make_lines({"1,2", "3", "1", "2,3", ""});
  auto text = [&](std::vector<std::size_t> chosen) {
    return natjoin::row_text(t.data.data(), chosen.size(),
                             [&](std::size_t r) { return t.lines[chosen[r]]; });
  };
  natjoin::kept_rows kept;
  EXPECT_TRUE(kept.keep(text({0, 1})));
  EXPECT_FALSE(kept.keep(text({2, 3})));
  EXPECT_TRUE(kept.keep(text({2, 3, 4})));
  EXPECT_FALSE(kept.keep(text({0, 1, 4})));
  // The empty line's "," stays: "1,2,3" and "1,2,3," differ.
  EXPECT_EQ(text({2, 3, 4}), "1,2,3,");
}

TEST(repeat_rule, settles_pending_rows_in_chunk_order) {
  // Each chunk's output as rows: its bytes and, for a pending row, its text
  // (empty: not pending). Equal texts in one chunk, across chunk edges and
  // over several chunks: only the first in chunk order stays.
  struct row {
    std::string bytes, text;
  };
  static const struct {
    const char* name;
    std::vector<std::vector<row>> chunks;
    const char* expected;
  } cases[] = {
      {"no pending rows", {{{"a\n", ""}, {"b\n", ""}}, {{"c\n", ""}}}, "a\nb\nc\n"},
      {"repeats in one chunk",
       {{{"a\n", "x"}, {"b\n", ""}, {"c\n", "x"}, {"d\n", "y"}, {"e\n", "x"}}},
       "a\nb\nd\n"},
      {"pending at both edges of every chunk",
       {{{"a\n", "x"}, {"b\n", ""}, {"c\n", "y"}},
        {{"d\n", "y"}, {"e\n", ""}, {"f\n", "x"}},
        {{"g\n", "z"}, {"h\n", "x"}}},
       "a\nb\nc\ne\ng\n"},
      {"a chunk cut to nothing, then an empty chunk",
       {{{"a\n", "x"}}, {{"b\n", "x"}, {"c\n", "x"}}, {}, {{"d\n", "y"}, {"e\n", "x"}}},
       "a\nd\n"},
      {"the first of a text in a later chunk",
       {{{"a\n", ""}}, {{"b\n", "x"}}, {{"c\n", "x"}, {"d\n", "w"}}},
       "a\nb\nd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<natjoin::pending_rows> pending(c.chunks.size());
    std::vector<std::string> bytes(c.chunks.size());
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      for (const row& r : c.chunks[k]) {
        if (!r.text.empty()) pending[k].add(bytes[k].size(), r.text);
        bytes[k] += r.bytes;
        if (!r.text.empty()) pending[k].end_last(bytes[k].size());
      }
    }
    natjoin::kept_rows kept;
    natjoin::string_sink out;
    for (std::size_t k = 0; k < c.chunks.size(); ++k) kept.settle(pending[k], bytes[k], out);
    EXPECT_EQ(out.text, c.expected);
  }
}

}  // namespace
