// Unit tests of the relation document layer: line-end normalization, the
// document scan, the combined schema with its names and the result header,
// the shapes of odd documents, and the 64-byte block searches underneath.
#include "document/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "document/byte_scan.h"
#include "join/join.h"
#include "support/guarded_buffer.h"

namespace natjoin {
namespace {

using natjoin_test::guarded_buffer;

// The bytes of `s` as a C-like literal, so that line feeds, carriage returns
// and blanks show in failure messages.
std::string escaped(std::string_view s, std::size_t limit = 200) {
  // The surrounding quotes are part of the result, so leading and trailing blanks stay visible in
  // a message.
  std::string out = "\"";
  // This counts bytes of `s`, not characters written, so the result can be longer than `limit`:
  // one byte may take four characters, as in \x01.
  std::size_t n = 0;
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would be negative, and
  // `c >> 4` would then index `hex` out of range.
  for (unsigned char c : s) {
    // The test comes before the byte is written, so a string of exactly `limit` bytes is shown
    // whole and the mark appears only when one more byte follows. The break leaves the loop, and
    // the closing quote is still added.
    if (n++ == limit) {
      out += "...(" + std::to_string(s.size()) + " bytes)";
      break;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Control bytes and everything from 0x7f up become two hex digits, high half first: 0x1f
        // gives 1 and f, hence \x1f.
        if (c < 0x20 || c >= 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Compares two documents byte for byte and names the first differing offset.
::testing::AssertionResult same_bytes(std::string_view expected, std::string_view actual) {
  // Ends as the first differing offset, or as the length of the shorter text when one is a prefix
  // of the other.
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  // Both ends must have been reached together. Comparing "ab" with "abc" stops at 2, where only
  // the first is used up, and so counts as a difference at offset 2.
  if (i == expected.size() && i == actual.size()) return ::testing::AssertionSuccess();
  // The excerpts start up to 16 bytes before the difference, clamped at 0 because the subtraction
  // is unsigned. `from` never exceeds `i`, which never exceeds either size, so neither substr call
  // can throw. With i = 40 both excerpts start at 24.
  std::size_t from = i < 16 ? 0 : i - 16;
  return ::testing::AssertionFailure()
         << "first difference at offset " << i << " (expected " << expected.size() << " bytes, got "
         << actual.size() << ")\n  expected from " << from << ": "
         << escaped(expected.substr(from), 48) << "\n  actual   from " << from << ": "
         << escaped(actual.substr(from), 48);
}

// Makes owning copies, so that names found by the split can be compared directly with the expected
// vectors of strings in the tables.
std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// ---------------------------------------------------------------------------
// normalize_line_ends

TEST(normalize_line_ends, table) {
  // Both fields are C strings, so a row cannot hold a zero byte: the conversion to std::string
  // would stop there.
  struct case_row {
    const char* input;
    const char* expected;
  };
  // The rule is a single pass over the input, not a repetition until no pair is left. "a\r\r\nb"
  // loses one carriage return and becomes "a\r\nb", which again holds a pair, so a second run over
  // the output could change it further.
  const case_row cases[] = {
      {"", ""},
      {"no carriage return\n", "no carriage return\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\n", "\n"},
      {"\r\n\r\n\r\n", "\n\n\n"},
      {"a\rb", "a\rb"},  // a lone carriage return stays
      {"\r", "\r"},
      {"a\r", "a\r"},          // at the very end, with nothing after it
      {"a\r\r\nb", "a\r\nb"},  // only the one directly before the line feed goes
      {"\r\r\r\n", "\r\r\n"},
      {"\r\r\r", "\r\r\r"},
      {"\n\r", "\n\r"},  // a carriage return after a line feed is no pair
      {"\n\r\r\n\n", "\n\r\n\n"},
      {"R,S\r\n\r\nR(A, B)\r\n1,2\r\n", "R,S\n\nR(A, B)\n1,2\n"},
      {"x\ry\r\nz\r", "x\ry\nz\r"},
  };
  for (const case_row& c : cases) {
    // The function rewrites the bytes it is given, so it works on a copy and the row stays intact
    // for the messages.
    std::string buffer = c.input;
    std::size_t size = normalize_line_ends(buffer.data(), buffer.size());
    // Checked with ASSERT before the view below is built, since a size beyond the buffer would
    // make that view read past its end.
    ASSERT_LE(size, buffer.size()) << "input " << escaped(c.input);
    // Only the first `size` bytes are the result; whatever remains behind them in the buffer is
    // not compared.
    EXPECT_TRUE(same_bytes(c.expected, std::string_view(buffer.data(), size)))
        << "input " << escaped(c.input);
  }
}

TEST(normalize_line_ends, matches_plain_loop_on_random_buffers) {
  // The seed is fixed, and numbers are reduced with % instead of a standard distribution. The
  // generator's sequence is set by the C++ standard while distributions are not, so a failing
  // round comes back the same on other library implementations.
  std::mt19937_64 rng(7);
  // Half the alphabet is line-end bytes, so a given place starts a "\r\n" pair about once in 16,
  // and runs of carriage returns are common too.
  const char alphabet[] = {'\r', '\n', 'a', ','};
  for (int round = 0; round < 2000; ++round) {
    std::size_t length = rng() % 300;
    std::string input(length, 'a');
    for (char& c : input) c = alphabet[rng() % 4];
    std::string expected;
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Looks ahead in the input, not in the output built so far: in "\r\r\n" the first carriage
      // return is followed by another one and stays, the second is dropped. One at the very end
      // has no successor and stays as well.
      if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
      expected += input[i];
    }
    // Told where the search may start: anywhere up to the first carriage
    // return.
    const std::size_t first_cr = std::min(input.find('\r'), input.size());
    // The start is a promise that no carriage return lies before it, so any value up to `first_cr`
    // must give the same bytes. Without a carriage return find gives npos, which the min turns
    // into the buffer size. With the first one at 10, the starts tried are 0, 5 and 10.
    for (std::size_t from : {std::size_t{0}, first_cr / 2, first_cr}) {
      // A fresh copy for each start, because the previous call has already rewritten its buffer.
      std::string buffer = input;
      std::size_t size = normalize_line_ends(buffer.data(), buffer.size(), from);
      ASSERT_TRUE(same_bytes(expected, std::string_view(buffer.data(), size)))
          << "input " << escaped(input) << " from " << from;
    }
  }
}

// ---------------------------------------------------------------------------
// scan_document

TEST(scan_document, layout_table) {
  // Makes a first line far longer than one 64-byte block. Followed by a line feed that is not the
  // last byte, it announces 100000 + 1 relations, and the block after the blank line starts at
  // 100002.
  const std::string commas(100000, ',');
  // `block_starts` holds the offset just behind each blank line that opens a block. In the first
  // row below, "R,S" takes bytes 0 to 2 and the two line feeds 3 and 4, so the first block starts
  // at 5; its 17 bytes including the blank line put the second at 22.
  struct case_row {
    const char* name;
    std::string content;
    std::int64_t relation_count;
    bool has_table;
    std::vector<std::size_t> block_starts;
  };
  // A few rules recur in these rows. The last byte of a document is never examined on its own, so
  // "R,S\n" counts only its comma and has no table. A run of several line feeds is one separator,
  // with the block starting after the whole run. No more block starts are recorded than relations
  // are announced, and a start may equal the document's size.
  const std::vector<case_row> cases = {
      {"typical two relations",
       "R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n",
       2,
       true,
       {5, 22}},
      {"extra line feeds", "R,S\n\n\nR(A)\n1\n\n\n\nS(A)\n1\n", 2, true, {6, 16}},
      {"final blank line, table full", "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n2,5\n\n", 2, true, {5, 18}},
      {"final blank line, table with room", "R,S\n\nR(A)\n1\n\n", 2, true, {5, 13}},
      {"final run of three line feeds", "R,S\n\nR(A)\n1\n\n\n", 2, true, {5, 14}},
      {"more blocks than announced", "R\n\nR(A)\n1\n\nS(A)\n1\n", 1, true, {3}},
      {"empty items in the first line",
       ",,\n\nR(A)\n1\n\nS(B)\n2\n\nT(C)\n3\n",
       3,
       true,
       {4, 12, 20}},
      {"empty items, nothing after", ",,\n\n", 3, true, {4}},
      {"leading blank line", "\n\nR(A)\n1\n", 1, true, {2}},
      {"commas in later lines", "R\n\nR(A, B, C)\n1,2,3\n,,,\n", 1, true, {3}},
      {"no blank line after the first line", "R,S\nR(A)\n1\n\nS(A)\n1\n", 2, true, {12}},
      {"first line feed starts the first separator", "R\n\nX", 1, true, {3}},
      {"two line feeds only", "\n\n", 1, true, {2}},
      {"blank lines only", "\n\n\n\n\n", 1, true, {5}},
      {"one line", "R,S\n", 1, false, {}},
      {"one line without line feed", "R,S", 1, false, {}},
      {"line feed only at the end of a long line", "R,S,T,U(A, B)\n", 4, false, {}},
      {"comma then line feed", ",\n", 1, false, {}},
      {"letter then line feed", "a\n", 0, false, {}},
      {"empty document", "", 0, false, {}},
      {"one comma", ",", 0, false, {}},
      {"one line feed", "\n", 0, false, {}},
      {"one letter", "R", 0, false, {}},
      {"long first line of commas", commas + "\n\nR(A)\n1\n", 100001, true, {100002}},
      {"long first line of commas, no table", commas + "\n", 100000, false, {}},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.content));
    document_scan scan = scan_document(c.content);
    EXPECT_EQ(scan.relation_count, c.relation_count);
    EXPECT_EQ(scan.has_table, c.has_table);
    EXPECT_EQ(scan.block_starts, c.block_starts);
  }
}

// The scan against the character walk it stands for, on random documents made
// of the bytes that matter.
TEST(scan_document, matches_character_walk_on_random_documents) {
  std::mt19937_64 rng(11);
  // The line feed is listed twice, so two bytes in five are line feeds and separators of two,
  // three or more of them turn up often.
  const char alphabet[] = {'\n', '\n', ',', 'x', '('};
  for (int round = 0; round < 5000; ++round) {
    std::size_t length = rng() % 200;
    std::string content(length, 'x');
    for (char& c : content) c = alphabet[rng() % 5];

    std::int64_t count = 0;
    bool first_line = true;
    std::vector<std::size_t> starts, runs;
    // Stops one short of the end because each step looks at a pair. The bound is written as an
    // addition so that an empty document does not make an unsigned subtraction wrap around.
    for (std::size_t i = 0; i + 1 < content.size(); ++i) {
      // In the first line each comma adds one and the closing line feed adds one more, so "R,S"
      // with a line feed and more text behind it gives 2. Later commas do not count.
      if (first_line) {
        if (content[i] == '\n') {
          first_line = false;
          ++count;
        } else if (content[i] == ',') {
          ++count;
        }
      }
      // Accepts only the last pair of a run, the one with no third line feed behind it. The count
      // was updated earlier in the same step, which is what lets the line feed ending the first
      // line also open the first separator: in "R\n\nX" the count becomes 1 at offset 1 and the
      // block start 3 is taken at once.
      if (content[i] == '\n' && content[i + 1] == '\n' &&
          (i + 2 == content.size() || content[i + 2] != '\n') &&
          starts.size() < static_cast<std::size_t>(count)) {
        starts.push_back(i + 2);
        std::size_t run = i;
        while (run > 0 && content[run - 1] == '\n') --run;
        // Pushed together with the start, so both vectors have the same length and pair up by
        // index. For "R,S\n\n\nR" the start is 6 and the run begins at 3.
        runs.push_back(run);
      }
    }
    SCOPED_TRACE(escaped(content));
    document_scan scan = scan_document(content);
    ASSERT_EQ(scan.relation_count, count);
    ASSERT_EQ(scan.has_table, !first_line);
    ASSERT_EQ(scan.block_starts, starts);
    ASSERT_EQ(scan.run_starts, runs);
  }
}

// ---------------------------------------------------------------------------
// build_schema_text, split_attribute_names, next_same_name, render_result_header

// A document holding one block per header line, each with one row line.
std::string document_of(const std::vector<std::string>& headers) {
  // The first line repeats "R" because only the number of entries matters to the scan; it must
  // equal the number of headers for every block to be found. Two headers "R(A)" and "S(A)" give
  // "R,R\n\nR(A)\n1\n\nS(A)\n1\n".
  std::string doc;
  for (std::size_t i = 0; i < headers.size(); ++i) doc += i == 0 ? "R" : ",R";
  doc += "\n\n";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // The row line before it already ended in a line feed, so this one completes the blank line
    // that separates the blocks.
    if (i > 0) doc += "\n";
    doc += headers[i] + "\n1\n";
  }
  return doc;
}

TEST(schema, header_line_table) {
  // `next_same` gives, for each name, the position of the next equal name, or -1 if there is none.
  // The header lists just the positions with -1, so a repeated name shows at its last place: A, B,
  // A has 2, -1, -1 and yields "(B, A)".
  struct case_row {
    std::vector<std::string> headers;
    std::string schema_text;
    std::vector<std::string> names;
    std::vector<std::int64_t> next_same;
    std::string header;
  };
  const std::vector<case_row> cases = {
      {{"R(A, B, C)", "S(C, D)"},
       "(A, B, C, C, D)\n",
       {"A", "B", "C", "C", "D"},
       {-1, -1, 3, -1, -1},
       "(A, B, C, D)\n"},
      {{"R(A)"}, "(A)\n", {"A"}, {-1}, "(A)\n"},
      {{"R(A, A)"}, "(A, A)\n", {"A", "A"}, {1, -1}, "(A)\n"},
      {{"R(A, B)", "S(A)"}, "(A, B, A)\n", {"A", "B", "A"}, {2, -1, -1}, "(B, A)\n"},
      {{"R(A, B)", "S(B, C)", "T(C, A)"},
       "(A, B, B, C, C, A)\n",
       {"A", "B", "B", "C", "C", "A"},
       {5, 2, -1, 4, -1, -1},
       "(B, C, A)\n"},
      // Superseded positions with a chain through three relations.
      {{"R(A)", "S(A)", "T(A)"}, "(A, A, A)\n", {"A", "A", "A"}, {1, 2, -1}, "(A)\n"},
      {{"R(A, B, C)", "S(B, C, D)"},
       "(A, B, C, B, C, D)\n",
       {"A", "B", "C", "B", "C", "D"},
       {-1, 3, 4, -1, -1, -1},
       "(A, B, C, D)\n"},
      {{"R(A, B)", "S(B, A)"}, "(A, B, B, A)\n", {"A", "B", "B", "A"}, {3, 2, -1, -1}, "(B, A)\n"},
      // No blank after a ",": the character after it is dropped whatever it is.
      {{"R(A,BC)"}, "(A,BC)\n", {"A", "C"}, {-1, -1}, "(A, C)\n"},
      {{"R(A,B)"}, "(A,B)\n", {"A", ""}, {-1, -1}, "(A, )\n"},
      {{"R( A ,  B)"}, "( A ,  B)\n", {" A ", " B"}, {-1, -1}, "( A ,  B)\n"},
      // A ")" not directly before the line feed is part of the last name.
      {{"R(A, B) "}, "(A, B) )\n", {"A", "B) "}, {-1, -1}, "(A, B) )\n"},
      {{"R(A)", "S", "T(B)"}, "(A, , B)\n", {"A", "", "B"}, {-1, -1, -1}, "(A, , B)\n"},
      {{"R()"}, "()\n", {""}, {-1}, "()\n"},
      {{"R(A, B,)"}, "(A, B,)\n", {"A", "B"}, {-1, -1}, "(A, B)\n"},
      {{"R(A,,B)"}, "(A,,B)\n", {"A", "B"}, {-1, -1}, "(A, B)\n"},
      {{"R((A), B)"}, "((A), B)\n", {"(A)", "B"}, {-1, -1}, "((A), B)\n"},
      {{"R(A, (B)"}, "(A, (B)\n", {"A", "(B"}, {-1, -1}, "(A, (B)\n"},
      {{"R(A, B"}, "(A, B)\n", {"A", "B"}, {-1, -1}, "(A, B)\n"},
      {{"(A)"}, "(A)\n", {"A"}, {-1}, "(A)\n"},
      // A list ending in "," takes the blank of the separator as its skip.
      {{"R(A,)", "S(B)"}, "(A,, B)\n", {"A", " B"}, {-1, -1}, "(A,  B)\n"},
      // The empty name is a name like any other, superseded like any other.
      {{"R(A,B)", "S(C,D)"}, "(A,B, C,D)\n", {"A", "", "C", ""}, {-1, 3, -1, -1}, "(A, C, )\n"},
      // Names are compared whole: case and blanks count.
      {{"R(A, a)", "S(A , a)"},
       "(A, a, A , a)\n",
       {"A", "a", "A ", "a"},
       {-1, 3, -1, -1},
       "(A, A , a)\n"},
      {{"R(AB, A)", "S(B)"}, "(AB, A, B)\n", {"AB", "A", "B"}, {-1, -1, -1}, "(AB, A, B)\n"},
  };
  for (const case_row& c : cases) {
    const std::string doc = document_of(c.headers);
    SCOPED_TRACE("document " + escaped(doc));
    const document_scan scan = scan_document(doc);
    // Guards the rest of the row: with a block missing, the schema text would be that of another
    // document than the headers describe.
    ASSERT_EQ(scan.block_starts.size(), c.headers.size());
    const std::string schema_text = build_schema_text(doc, scan);
    EXPECT_TRUE(same_bytes(c.schema_text, schema_text));
    // The names are views into `schema_text`, which must therefore stay alive and unchanged until
    // the header has been rendered.
    const std::vector<std::string_view> names = split_attribute_names(schema_text);
    EXPECT_EQ(to_strings(names), c.names);
    for (std::string_view name : names) {
      // Catches a name pointing into a temporary or into the document, even when its characters
      // are right. The upper bound is inclusive because an empty name may sit at the very end of
      // the text.
      EXPECT_TRUE(name.data() >= schema_text.data() &&
                  name.data() + name.size() <= schema_text.data() + schema_text.size())
          << "name " << escaped(name) << " does not point into the schema text";
    }
    const std::vector<std::int64_t> next = next_same_name(names);
    EXPECT_EQ(next, c.next_same);
    // Starts non-empty to check that the header is appended and that earlier contents of `out` are
    // kept.
    std::string out = "result";
    render_result_header(names, next, out);
    EXPECT_TRUE(same_bytes("result" + c.header, out));
  }
}

// The split on schema texts that no document of whole blocks gives.
TEST(schema, split_table) {
  struct case_row {
    const char* schema_text;
    std::vector<std::string> names;
  };
  // A comma ends a name and the one character after it is skipped unseen. In "(A,, , )\n" the
  // comma after A skips the second comma, so the next name is the blank before the third; that
  // comma skips the blank behind it, and the last name is empty.
  const case_row cases[] = {
      {"(", {}},
      {"", {}},
      {"()\n", {""}},
      {"(A, , , )\n", {"A", "", "", ""}},
      {"(A,, , )\n", {"A", " ", ""}},
      {"(A,, )\n", {"A", " "}},
      {"(A, B,, C)\n", {"A", "B", " C"}},
      {"(,)\n", {""}},  // the skip after "," jumps over ")" and the line feed
  };
  for (const case_row& c : cases) {
    // The views outlive this call because the schema texts are string literals.
    EXPECT_EQ(to_strings(split_attribute_names(c.schema_text)), c.names)
        << "schema text " << escaped(c.schema_text);
  }
}

// The closing parenthesis and line feed come only with at least one name. An empty list differs
// from a list of one empty name, which gives "()" and a line feed.
TEST(schema, no_names_give_an_open_parenthesis_alone) {
  std::vector<std::string_view> names;
  std::string out = "result";
  render_result_header(names, next_same_name(names), out);
  EXPECT_EQ(out, "result(");
}

TEST(schema, next_same_name_matches_definition_on_random_lists) {
  std::mt19937_64 rng(3);
  // Six names for lists of up to 11 make repeats frequent. The pool has near misses in case, a
  // trailing blank and a shared prefix, which must not be taken for equal, and the empty name,
  // which must be matched like the others.
  const std::string_view pool[] = {"", "A", "B", "a", "A ", "AB"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string_view> names(rng() % 12);
    for (auto& n : names) n = pool[rng() % 6];
    std::vector<std::int64_t> next = next_same_name(names);
    ASSERT_EQ(next.size(), names.size());
    std::string expected_header = "(";
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The nearest later position is wanted, hence the break: for A, A, A the first entry is 1,
      // not 2.
      std::int64_t want = -1;
      for (std::size_t j = i + 1; j < names.size(); ++j) {
        if (names[j] == names[i]) {
          want = static_cast<std::int64_t>(j);
          break;
        }
      }
      std::string listing;
      for (auto n : names) listing += escaped(n) + " ";
      ASSERT_EQ(next[i], want) << "position " << i << " of " << listing;
      // A separate flag is needed for the separator. Position 0 may be superseded and print
      // nothing, and an empty first name leaves the text at "(", so neither the index nor the
      // length tells whether a name was already written: "", "A" must give "(, A)".
      if (want < 0) {
        if (!first) expected_header += ", ";
        expected_header += names[i];
        first = false;
      }
    }
    if (!names.empty()) expected_header += ")\n";
    std::string out;
    render_result_header(names, next, out);
    ASSERT_EQ(out, expected_header);
  }
}

// ---------------------------------------------------------------------------
// Documents that leave the later stages without a table or without a block
// for every relation, and last header lines without a line feed.

struct shape_row {
  const char* name;
  std::string document;
  std::string schema_text;
  std::string header;  // the result header line, without "result"
};

// Runs the stages one after another, each on the result of the one before, and then the whole join
// on the same document. Comparing the schema text and the header separately shows which stage went
// wrong. It fits only documents whose result has no rows.
void check_shapes(const std::vector<shape_row>& cases) {
  for (const shape_row& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.document));
    const document_scan scan = scan_document(c.document);
    const std::string schema_text = build_schema_text(c.document, scan);
    EXPECT_TRUE(same_bytes(c.schema_text, schema_text));
    const auto names = split_attribute_names(schema_text);
    std::string header;
    render_result_header(names, next_same_name(names), header);
    EXPECT_TRUE(same_bytes(c.header, header));
    // These documents have no rows: the output is the input, two line feeds
    // and the header line alone.
    EXPECT_TRUE(same_bytes(c.document + "\n\nresult" + c.header, output_document(c.document)));
  }
}

// None of these has a line feed before its last byte, so the scan reports no table. The schema
// text is then "()" whatever the line holds, even when it looks like a header, and splits into one
// empty name.
TEST(document_shapes, without_a_table) {
  check_shapes({
      {"empty", "", "()\n", "()\n"},
      {"one character", "R", "()\n", "()\n"},
      {"one line feed", "\n", "()\n", "()\n"},
      {"one line", "R,S\n", "()\n", "()\n"},
      {"one line without line feed", "R,S", "()\n", "()\n"},
      {"header-like single line", "R(A, B)\n", "()\n", "()\n"},
  });
}

// An announced relation without a block contributes an empty name. One missing beside A gives "(A,
// )"; with two missing the first empty name is superseded by the second, so "(, )" in the schema
// text shrinks to "()" in the header.
TEST(document_shapes, fewer_blocks_than_announced) {
  check_shapes({
      {"second block missing", "R,S\n\nR(A)\n1\n", "(A, )\n", "(A, )\n"},
      {"block start at the end", "R,S\n\nR(A)\n1\n\n", "(A, )\n", "(A, )\n"},
      {"no separator at all", "R,S\nR(A)\n1\n", "(, )\n", "()\n"},
      {"table but no block", "R\nR(A)\n1\n", "()\n", "()\n"},
      {"only the separator", ",,\n\n", "(, , )\n", "()\n"},
      {"list ending in a comma before a missing block", "R,S\n\nR(A,)\n1\n", "(A,, )\n",
       "(A,  )\n"},
  });
}

// Any number of missing relations gives the header of the schema text that
// lists every one of them.
TEST(document_shapes, many_missing_relations_give_the_header_of_all_of_them) {
  // The lists ending in a comma matter here: that comma takes the blank of the following separator
  // as its skipped character, so the first missing relation yields the name " " instead of an
  // empty one.
  for (const char* first_block : {"R(A)", "R(A,)", "R(A,B)", "R()", "R(A, B,)"}) {
    for (int missing = 1; missing <= 12; ++missing) {
      // One "R" followed by `missing` commas announces missing + 1 relations, of which only the
      // first has a block.
      std::string doc = "R" + std::string(static_cast<std::size_t>(missing), ',') + "\n\n" +
                        first_block + "\n1\n";
      // Cuts off "R(" and, below, the closing parenthesis, then adds one separator per missing
      // relation. "R(A)" with two missing becomes "(A, , )", whose names A, "" and "" give the
      // header "(A, )".
      std::string full_schema = "(" + std::string(first_block).substr(2);
      full_schema.pop_back();  // the closing ")"
      for (int i = 0; i < missing; ++i) full_schema += ", ";
      full_schema += ")\n";
      const auto full_names = split_attribute_names(full_schema);
      std::string expected;
      render_result_header(full_names, next_same_name(full_names), expected);

      const document_scan scan = scan_document(doc);
      const std::string schema_text = build_schema_text(doc, scan);
      const auto names = split_attribute_names(schema_text);
      std::string header;
      render_result_header(names, next_same_name(names), header);
      // Only the headers are compared. The schema text itself may list fewer empty names than the
      // full one, as long as the header comes out the same.
      EXPECT_EQ(header, expected) << "document " << escaped(doc) << ", full schema "
                                  << escaped(full_schema) << ", schema " << escaped(schema_text);
    }
  }
}

// The end of the document stands in for the line feed: a ")" in the last byte closes the list and
// is not part of the last name, and the schema text gets its closing parenthesis and line feed
// even where the header has none.
TEST(document_shapes, last_header_line_without_line_feed) {
  check_shapes({
      {"closed by the last byte", "R\n\nR(A, B)", "(A, B)\n", "(A, B)\n"},
      {"not closed", "R\n\nR(A, B", "(A, B)\n", "(A, B)\n"},
      {"open parenthesis last", "R\n\nR(", "()\n", "()\n"},
      {"no parenthesis", "R\n\nR", "()\n", "()\n"},
      {"second block", "R,S\n\nR(A)\n1\n\nS(B)", "(A, B)\n", "(A, B)\n"},
      {"second block sharing a name", "R,S\n\nR(A)\n1\n\nS(A)", "(A, A)\n", "(A)\n"},
  });
}

// The two relations share no name, so the result is their product, which is empty as soon as one
// side has no rows, whatever the other holds.
TEST(document_shapes, block_without_rows_gives_no_rows) {
  check_shapes({
      {"header line then the next block", "R,S\n\nR(A)\n\nS(B)\n1\n", "(A, B)\n", "(A, B)\n"},
      {"last block header only", "R,S\n\nR(A)\n1\n\nS(B)\n", "(A, B)\n", "(A, B)\n"},
  });
}

// ---------------------------------------------------------------------------
// byte_scan: the 64-byte block searches against plain loops

struct density {
  // Both are shares of 1000 and together must not exceed it; the remainder is the share of filler
  // bytes.
  unsigned line_feed_per_mille;
  unsigned comma_per_mille;
};

void fill(char* data, std::size_t size, density d, std::mt19937_64& rng) {
  for (std::size_t i = 0; i < size; ++i) {
    // One draw from 0 to 999 decides the byte. With shares 400 and 300, draws 0 to 399 give a line
    // feed, 400 to 699 a comma and the rest 'v'.
    unsigned r = static_cast<unsigned>(rng() % 1000);
    data[i] = r < d.line_feed_per_mille                       ? '\n'
              : r < d.line_feed_per_mille + d.comma_per_mille ? ','
                                                              : 'v';
  }
}

// Returns the offset of the first line feed of the pair, or `size` if there is none. Both bytes
// must lie inside the range, so a line feed in the last byte never matches by itself.
std::size_t plain_find_blank_line(const char* data, std::size_t from, std::size_t size) {
  for (std::size_t i = from; i + 1 < size; ++i) {
    if (data[i] == '\n' && data[i + 1] == '\n') return i;
  }
  return size;
}

// The lengths leave out the line feed. For "a,b\n\nc" the spans are {0,3,1}, {4,0,0} and {5,1,0}:
// an empty line counts as a line.
std::vector<line_span> plain_lines(const char* data, std::size_t from, std::size_t to) {
  std::vector<line_span> lines;
  std::size_t start = from;
  std::size_t commas = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (data[i] == '\n') {
      lines.push_back({start, i - start, commas});
      start = i + 1;
      commas = 0;
    } else if (data[i] == ',') {
      ++commas;
    }
  }
  // A last line without a line feed is reported only if it has bytes, so a range ending in a line
  // feed gets no extra empty line.
  if (start < to) lines.push_back({start, to - start, commas});
  return lines;
}

// Turns the spans into text, so that they can be compared without an operator for line_span and a
// failure prints the numbers.
std::string describe(const std::vector<line_span>& lines) {
  std::string s;
  for (const line_span& l : lines) {
    s += "{" + std::to_string(l.start) + "," + std::to_string(l.length) + "," +
         std::to_string(l.commas) + "} ";
  }
  return s;
}

// From no match at all to nothing but matches. The sparse {3, 3} has about one line feed in 333
// bytes, so searches and lines run across several 64-byte blocks, while {998, 1} breaks long runs
// only rarely.
const density kDensities[] = {
    {0, 0}, {1000, 0}, {0, 1000}, {500, 500}, {400, 300}, {100, 100}, {20, 50}, {3, 3}, {998, 1},
};

// Lengths around every multiple of 64 up to a few blocks, and some longer.
std::vector<std::size_t> lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 200; ++n) out.push_back(n);
  for (std::size_t n : {255, 256, 257, 319, 320, 321, 511, 512, 513, 1000, 4095, 4096, 4097, 9000})
    out.push_back(n);
  return out;
}

TEST(byte_scan, find_blank_line_matches_plain_loop) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(1);
  for (std::size_t size : lengths()) {
    for (const density& d : kDensities) {
      for (int trial = 0; trial < 3; ++trial) {
        char* data = buffer.ending_at_guard(size);
        fill(data, size, d, rng);
        // Starts on both sides of the first block edge, a random one, the last byte and the end
        // itself. The modulus is size + 1, which allows from == size and avoids a division by zero
        // for empty data; `size - (size > 0)` stays 0 there instead of wrapping.
        const std::size_t froms[] = {
            0,   1, 63, 64, 65, static_cast<std::size_t>(rng() % (size + 1)), size - (size > 0),
            size};
        for (std::size_t from : froms) {
          // The fixed starts can lie beyond short data, which is outside the range the search is
          // called with.
          if (from > size) continue;
          ASSERT_EQ(find_blank_line(data, from, size), plain_find_blank_line(data, from, size))
              << "size " << size << " from " << from << " data "
              << escaped(std::string_view(data, size), 400);
        }
      }
    }
  }
}

// The same search at every alignment of the data, and with the bytes past
// `size` being line feeds that must not be looked at.
TEST(byte_scan, find_blank_line_ignores_bytes_past_the_end_at_every_alignment) {
  std::mt19937_64 rng(2);
  std::vector<char> storage(9000 + 128);
  // Whatever the alignment of the storage itself, 64 consecutive offsets reach every remainder
  // modulo 64.
  for (std::size_t align = 0; align < 64; ++align) {
    for (std::size_t size : {0, 1, 2, 63, 64, 65, 66, 127, 128, 129, 130, 300, 1000}) {
      for (const density& d : kDensities) {
        char* data = storage.data() + align;
        fill(data, size, d, rng);
        // If the data ends in a line feed, the first byte behind it would complete a pair at size
        // - 1. A search that let it count would return that offset where the plain loop goes on to
        // return `size`.
        for (std::size_t k = size; k < size + 64; ++k) data[k] = '\n';
        std::size_t from = static_cast<std::size_t>(rng() % (size + 1));
        ASSERT_EQ(find_blank_line(data, from, size), plain_find_blank_line(data, from, size))
            << "align " << align << " size " << size << " from " << from << " data "
            << escaped(std::string_view(data, size), 400);
      }
    }
  }
}

TEST(byte_scan, count_byte_matches_plain_loop) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(5);
  for (std::size_t size : lengths()) {
    for (const density& d : kDensities) {
      char* data = buffer.ending_at_guard(size);
      fill(data, size, d, rng);
      for (int trial = 0; trial < 4; ++trial) {
        std::size_t a = static_cast<std::size_t>(rng() % (size + 1));
        std::size_t b = static_cast<std::size_t>(rng() % (size + 1));
        // The first trial takes the whole data, the others a random part. Ordering the two draws
        // keeps from <= to, and equal draws test the empty range.
        std::size_t from = trial == 0 ? 0 : std::min(a, b);
        std::size_t to = trial == 0 ? size : std::max(a, b);
        // `fill` never writes 'x', so its count must be 0, and 'v' covers the filler, the densest
        // byte in the sparse data.
        for (char c : {'\n', ',', 'v', 'x'}) {
          std::size_t expected = 0;
          for (std::size_t i = from; i < to; ++i) expected += data[i] == c;
          ASSERT_EQ(count_byte(data, from, to, c), expected)
              << "byte " << escaped(std::string_view(&c, 1)) << " range [" << from << ", " << to
              << ") of size " << size << " data " << escaped(std::string_view(data, size), 400);
        }
      }
    }
  }
}

TEST(byte_scan, for_each_line_matches_plain_loop) {
  guarded_buffer buffer;
  ASSERT_TRUE(buffer.ok());
  std::mt19937_64 rng(9);
  for (std::size_t size : lengths()) {
    for (const density& d : kDensities) {
      char* data = buffer.ending_at_guard(size);
      fill(data, size, d, rng);
      for (int trial = 0; trial < 4; ++trial) {
        std::size_t a = static_cast<std::size_t>(rng() % (size + 1));
        std::size_t b = static_cast<std::size_t>(rng() % (size + 1));
        std::size_t from = trial == 0 ? 0 : std::min(a, b);
        std::size_t to = trial == 0 ? size : std::max(a, b);
        // The spans are kept in the order of the calls, so the comparison also fails if lines are
        // reported out of order or twice.
        std::vector<line_span> got;
        for_each_line(data, from, to, [&](const line_span& l) { got.push_back(l); });
        // A range may begin in the middle of a line. The first span then starts at `from`, and
        // commas before it do not count.
        const std::vector<line_span> want = plain_lines(data, from, to);
        ASSERT_EQ(describe(got), describe(want))
            << "range [" << from << ", " << to << ") of size " << size << " data "
            << escaped(std::string_view(data, size), 400);
      }
    }
  }
}

// for_each_line with its range ending inside the data: bytes at and past `to`
// are line feeds and commas that must not count.
TEST(byte_scan, for_each_line_ignores_bytes_past_the_range_at_every_alignment) {
  std::mt19937_64 rng(4);
  std::vector<char> storage(2000 + 256);
  for (std::size_t align = 0; align < 64; ++align) {
    for (std::size_t size : {0, 1, 63, 64, 65, 127, 128, 129, 200, 1000}) {
      for (const density& d : kDensities) {
        char* data = storage.data() + align;
        fill(data, size, d, rng);
        // Written after `fill`, in alternation: a comma let in from here would raise the count of
        // an unfinished last line, and a line feed would add or lengthen a line.
        for (std::size_t k = size; k < size + 128; ++k) data[k] = k % 2 ? '\n' : ',';
        std::size_t from = static_cast<std::size_t>(rng() % (size + 1));
        std::vector<line_span> got;
        for_each_line(data, from, size, [&](const line_span& l) { got.push_back(l); });
        ASSERT_EQ(describe(got), describe(plain_lines(data, from, size)))
            << "align " << align << " range [" << from << ", " << size << ") data "
            << escaped(std::string_view(data, size), 400);
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
