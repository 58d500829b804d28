// The check of a document: each diagnostic on a small document that has it
// (and none on documents without it), and the summary's figures against the
// output document the join itself writes, on generated documents.
#include "check/check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "join/join.h"
#include "support/document_generator.h"
#include "support/options.h"
#include "support/reference_model.h"

namespace {

// The diagnostic lines of a report: everything before its empty line.
std::string diagnostics_of(const std::string& text) {
  // The match begins at the line feed of the empty line itself, so the part returned keeps the
  // last diagnostic's own line feed. A report without diagnostics begins with that empty line: the
  // match is at 0 and the result is "". Text without a summary comes back whole.
  const std::size_t end = text.find("\nsummary of ");
  return end == std::string::npos ? text : text.substr(0, end);
}

// The value of the summary line "key: value".
std::string summary_value(const std::string& text, const std::string& key) {
  // Later searches start here, so a diagnostic that happens to contain the key's text is not taken
  // for its summary line. The bracketed texts returned on a miss equal no expected figure, and so
  // name what is absent in the failure message.
  const std::size_t summary = text.find("\nsummary of ");
  if (summary == std::string::npos) return "<no summary>";
  // The leading line feed ties the key to the start of a line: "bytes" would not match inside
  // "result bytes: 0".
  const std::size_t at = text.find("\n" + key + ": ", summary);
  if (at == std::string::npos) return "<no " + key + ">";
  // The 3 are the line feed before the key and the ": " after it. For "diagnostics" (11 bytes) the
  // value begins 14 bytes past the match.
  const std::size_t begin = at + key.size() + 3;
  // On a last line without a line feed, find gives npos; the length is then still larger than what
  // is left, and substr cuts it to the end of the text.
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Bytes as a report shows them: control bytes, DEL, '"' and '\\' as \xHH.
std::string shown_bytes(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte from 0x80 on is negative and would pass the test for control
    // bytes below, then index hex out of range. As unsigned char it is 128 or more and is copied
    // unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      // High half first, two digits in all cases: a tab (0x09) gives \x09 and a quote (0x22) gives
      // \x22.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

struct diagnostic_case {
  const char* label;
  // Made from a literal, the view's length runs to the first NUL byte, so a case with a NUL inside
  // needs its length given. The literals live as long as the program, so the table may hold views
  // of them.
  std::string_view document;
  // The exact diagnostic lines, each ended by a line feed; empty for none.
  const char* expected;
};

// A clean join of two relations on B, for the cases to spoil.
constexpr char kClean[] = "R,S\n\nR(A, B)\n1,x\n2,y\n\nS(B, C)\nx,10\n";

const diagnostic_case kDiagnosticCases[] = {
    {"clean document", kClean, ""},
    {"one relation", "R\n\nR(A)\n1\n2\n", ""},
    {"carriage returns before line feeds", "R,S\r\n\r\nR(A, B)\r\n1,x\n\nS(B, C)\nx,10\n",
     "in:1: carriage return before a line feed: 3 line ends like this are read as line feeds, and "
     "the output's copy of the input has line feeds only\n"},
    {"a lone carriage return is a byte", "R\n\nR(A)\n1\r2\n", ""},
    {"no line feed before the last byte", "R,S\n",
     "in:1: no line feed before the document's last byte: it holds no relation blocks, and the "
     "result is \"result()\" without rows\n"},
    {"empty relation list line", "\n\nR(A)\n1\n",
     "in:1: the relation list line is empty: it announces one relation\n"},
    {"no empty line after the relation list line", "R,S\nR(A)\n1\n\nS(A)\n1\n",
     "in:1: the relation list line announces 2 relations but the document holds 1 block: a "
     "missing relation has no rows, so the result has none\n"
     "in:2: no empty line follows the relation list line: lines 2 to 3 are not read, as a block "
     "begins only after an empty line\n"},
    {"no empty line at all after the relation list line", "R\nR(A)\n1",
     "in:1: the relation list line announces 1 relation but the document holds 0 blocks: a "
     "missing relation has no rows, so the result has none\n"
     "in:2: no empty line follows the relation list line: lines 2 to 3 are not read, as a block "
     "begins only after an empty line\n"},
    {"missing blocks", "R,S,T\n\nR(A)\n1\n",
     "in:1: the relation list line announces 3 relations but the document holds 1 block: a "
     "missing relation has no rows, so the result has none\n"},
    {"a final empty line is no block", "R,S\n\nR(A)\n1\n\n",
     "in:1: the relation list line announces 2 relations but the document holds 1 block: a "
     "missing relation has no rows, so the result has none\n"},
    {"one block beyond the announced", "R\n\nR(A)\n1\n\nS(A)\n1\n",
     "in:6: this block lies beyond the 1 relation the relation list line announces, and is "
     "ignored\n"},
    {"blocks beyond the announced after a row-less block", "R\n\nR(A)\n\n\nS(A)\n\nT(B)\n1\n",
     "in:3: the block of relation 1 has no row lines: the result has no rows\n"
     "in:6: this block and the 1 after it lie beyond the 1 relation the relation list line "
     "announces, and are ignored\n"},
    {"block without row lines", "R,S\n\nR(A, B)\n\nS(B, C)\nx,10\n",
     "in:3: the block of relation 1 has no row lines: the result has no rows\n"},
    {"last header line without a line feed", "R,S\n\nR(A, B)\n1,x\n\nS(B, C)",
     "in:6: the block of relation 2 has no row lines: the result has no rows\n"
     "in:6: the last line has no line feed: it is read as if it had one, and the output's copy "
     "of the input ends with it, so one empty line, not two, comes before the result\n"},
    {"last row line without a line feed", "R,S\n\nR(A, B)\n1,x\n\nS(B, C)\nx,10",
     "in:7: the last line has no line feed: it is read as if it had one, and the output's copy "
     "of the input ends with it, so one empty line, not two, comes before the result\n"},
    {"a relation that shares no name with the others",
     "R,S,T\n\nR(A, B)\n1,x\n\nS(B, C)\nx,10\n\nT(D)\np\nq\n",
     "in:9: relation 3 shares no attribute name with another relation: the result pairs every "
     "row the others give with each of its 2 row lines (a product)\n"},
    {"header line without (", "R,S\n\nR A, B\n1,x\n\nS(B, C)\nx,10\n",
     "in:1: no attribute name occurs twice: the result is the Cartesian product of all "
     "relations, repeated rows included\n"
     "in:3: header line has no \"(\": its attribute list is empty\n"
     "in:3: the header line gives 1 empty attribute name\n"
     "in:4: row line has 2 values where its header line names 1: values keep their places, so "
     "they fall under other columns\n"},
    {"header line ending in a blank", "R\n\nR(A, B) \n1,x\n",
     "in:3: header line ends in \" \", not \")\": all of it after its \"(\" is the attribute "
     "list\n"},
    {"header line ending in its (", "R\n\nR(\n1\n",
     "in:3: header line ends in \"(\", not \")\": all of it after its \"(\" is the attribute "
     "list\n"
     "in:3: the header line gives 1 empty attribute name\n"},
    {"no blank after a comma", "R\n\nR(A,BC,DE)\n1,2,3\n",
     "in:3: a \",\" in the header line is followed by \"B\", not a blank: the byte after each "
     "\",\" is dropped (2 such)\n"},
    {"empty names", "R\n\nR(A, , B)\n1,2,3\n",
     "in:3: the header line gives 1 empty attribute name\n"},
    {"a name twice in one header line", "R\n\nR(A, B, A)\n1,2,1\n",
     "in:3: name \"A\" occurs 2 times in the header line: those columns must hold equal values\n"},
    {"names that differ in blanks or case", "R,S\n\nR(A, B)\n1,x\n\nS( b, C)\nx,10\n",
     "in:1: no attribute name occurs twice: the result is the Cartesian product of all "
     "relations, repeated rows included\n"
     "in:6: name \" b\" differs from \"B\" of line 3 only in blanks or letter case: names are "
     "compared byte for byte\n"},
    {"names with control bytes and quotes are shown escaped",
     "R,S\n\nR(A\t\"\\)\n1\n\nS(a\t\"\\)\n1\n",
     "in:1: no attribute name occurs twice: the result is the Cartesian product of all "
     "relations, repeated rows included\n"
     "in:6: name \"a\\x09\\x22\\x5C\" differs from \"A\\x09\\x22\\x5C\" of line 3 only in blanks "
     "or letter case: names are compared byte for byte\n"},
    {"ragged rows, the first three named", "R\n\nR(A, B)\n1\n1,2,3\n1,2\n,\n4\n5,6,7,8\n9\n",
     "in:4: row line has 1 value where its header line names 2: values keep their places, so "
     "they fall under other columns\n"
     "in:5: row line has 3 values where its header line names 2: values keep their places, so "
     "they fall under other columns\n"
     "in:8: row line has 1 value where its header line names 2: values keep their places, so "
     "they fall under other columns\n"
     "in:9: and 2 more row lines of relation 1 with a value count other than 2, from here on\n"},
    {"repeated row lines dropped when a name is shared",
     "R,S\n\nR(A, B)\n1,x\n2,x\n1,x\n\nS(B)\nx\nx\n",
     "in:6: row line repeats line 4: its result rows repeat earlier ones and are dropped\n"
     "in:10: row line repeats line 9: its result rows repeat earlier ones and are dropped\n"},
    {"repeated row lines kept without a shared name", "R,S\n\nR(A)\n1\n2\n1\n2\n2\n2\n\nS(B)\nx\n",
     "in:1: no attribute name occurs twice: the result is the Cartesian product of all "
     "relations, repeated rows included\n"
     "in:6: row line repeats line 4: no attribute name occurs twice, so its result rows are "
     "written again\n"
     "in:7: row line repeats line 5: no attribute name occurs twice, so its result rows are "
     "written again\n"
     "in:8: row line repeats line 5: no attribute name occurs twice, so its result rows are "
     "written again\n"
     "in:9: and 1 more repeated row line of relation 1, from here on\n"},
    {"a line that only begins like an earlier one is no repeat", "R\n\nR(A)\n1\n12\n1 \n", ""},
};

TEST(check, each_diagnostic_on_a_document_that_has_it) {
  for (const diagnostic_case& c : kDiagnosticCases) {
    const natjoin::check_report report = natjoin::check_document(c.document, "in");
    // A std::string, so that the comparison is of contents and the loop below can walk its bytes.
    const std::string expected = std::string(c.expected);
    EXPECT_EQ(diagnostics_of(report.text), expected)
        << c.label << "\n  document: \"" << natjoin_test::visible_bytes(c.document) << "\"";
    // A diagnostic takes one line, so the line feeds expected give the count. A closing "and 2
    // more" line counts once, whatever it stands for: five ragged rows make 4 diagnostics.
    std::size_t lines = 0;
    for (char ch : expected) lines += ch == '\n';
    EXPECT_EQ(report.diagnostics, lines) << c.label;
    // The printed figure is checked besides the report's field, since the two could drift apart.
    EXPECT_EQ(summary_value(report.text, "diagnostics"), std::to_string(lines)) << c.label;
  }
}

TEST(check, summary_describes_each_relation) {
  const natjoin::check_report report =
      natjoin::check_document("R,S,T\n\nR(A, B)\n1,x\n1,x\n2\n\nS(B, C)\nx,10\n", "doc.txt");
  // Compared to the end of the text, so an added, dropped or reordered summary line fails here.
  // Without a summary, substr throws on npos, which fails the test as well.
  EXPECT_EQ(report.text.substr(report.text.find("\nsummary of ")),
            "\nsummary of doc.txt\n"
            "relations announced: 3\n"
            "relation 1: line 3, 3 row lines (1 with another value count, 1 repeated), "
            "attributes \"A\", \"B\"\n"
            "relation 2: line 8, 1 row line (0 with another value count, 0 repeated), "
            "attributes \"B\", \"C\"\n"
            "relation 3: no block\n"
            "joined on: \"B\"\n"
            "result header: result(A, B, C, )\n"
            "result rows: 0\n"
            "result bytes: 0\n"
            "output bytes: 59\n"
            "diagnostics: 3\n");
}

// The summary's result figures are those of the output document that the
// join writes for the same bytes: its size, its result header, and the rows
// and bytes after that header.
void expect_summary_matches_output(const std::string& doc, const natjoin::join_options& options,
                                   const std::string& label) {
  // The check gets the document as generated, carriage returns included, just as the join does
  // below; only the copy that locates the header is normalized.
  const natjoin::check_report report = natjoin::check_document(doc, "in", options);
  const std::string output = natjoin::output_document(doc, options);
  std::string content = doc;
  // The line ends are rewritten in place and the new length is returned; without the resize, stale
  // bytes at the end would shift header_at past the header.
  content.resize(natjoin::normalize_line_ends(content.data(), content.size()));
  // The output: the input as read, "\n\n", "result", the header (ended by
  // a line feed unless it is "(" alone), the rows.
  const std::size_t header_at = content.size() + 2;
  // The search starts at the header, since the copied input before it is full of line feeds. A
  // start past the end is harmless: find gives npos.
  const std::size_t header_end = output.find('\n', header_at);
  // A header without a line feed leaves rows_from at the end, so both rows and result bytes come
  // out as 0.
  const std::size_t rows_from = header_end == std::string::npos ? output.size() : header_end + 1;
  std::size_t rows = 0;
  for (std::size_t i = rows_from; i < output.size(); ++i) rows += output[i] == '\n';
  const std::string where =
      label + "\n  document: \"" + natjoin_test::visible_bytes(doc) + "\"\n" + report.text;
  // Must come before the substr below, which throws when its start lies past the end, and whose
  // length would wrap around. It leaves only this function, not the calling test.
  ASSERT_LE(header_at, output.size()) << where;
  const std::string header = output.substr(
      header_at, (header_end == std::string::npos ? output.size() : header_end) - header_at);
  // Names may hold control bytes or quotes, which the report escapes and the output does not, so
  // the output's header is escaped before they are compared.
  EXPECT_EQ(summary_value(report.text, "result header"), shown_bytes(header)) << where;
  EXPECT_EQ(summary_value(report.text, "result rows"), std::to_string(rows)) << where;
  // Result bytes leave out the header and its line feed; output bytes take in the whole document.
  EXPECT_EQ(summary_value(report.text, "result bytes"), std::to_string(output.size() - rows_from))
      << where;
  EXPECT_EQ(summary_value(report.text, "output bytes"), std::to_string(output.size())) << where;
}

TEST(check, summary_figures_match_the_joins_output_on_generated_documents) {
  // Fixed, so document i is the same in each run, and the number in a failure's label is enough to
  // make it again.
  const std::uint64_t seed = 20261221;
  const natjoin::join_options threaded = natjoin_test::threaded_options(3, 1);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    // A new generator per document, seeded from i, makes a document independent of those before
    // it.
    natjoin_test::document_generator generator(natjoin_test::document_seed(seed, i));
    const std::string doc = generator.next();
    expect_summary_matches_output(doc, {}, "document " + std::to_string(i));
    expect_summary_matches_output(doc, threaded,
                                  "document " + std::to_string(i) + " with worker threads");
    // Failures inside the helper do not end this loop; stopping at the first failing document
    // keeps the log to one document's messages.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(check, summary_figures_match_on_a_join_of_many_rows) {
  // Relation 1 large enough to be walked in chunks on worker threads, with
  // repeated keys on both sides and repeated lines dropped.
  std::string doc = "R,S\n\nR(A, B)\n";
  for (int i = 0; i < 20000; ++i)
    doc += std::to_string(i % 977) + "," + std::to_string(i % 13) + "\n";
  doc += "\nS(B, C)\n";
  // All 40 lines differ. Keys 0 to 5 come three times and 6 to 16 twice, and 13 to 16 meet no row
  // of R. The result thus has 977 * (6 * 3 + 7 * 2) = 31264 rows.
  for (int i = 0; i < 40; ++i) doc += std::to_string(i % 17) + "," + std::to_string(i % 3) + "\n";
  expect_summary_matches_output(doc, {}, "many rows");
  expect_summary_matches_output(doc, natjoin_test::threaded_options(4, 64), "many rows on threads");
  const natjoin::check_report report = natjoin::check_document(doc, "in");
  // The comparisons above would also hold for an empty result; this makes sure that the document
  // really joins.
  EXPECT_NE(summary_value(report.text, "result rows"), "0");
}

// Row lines read in parts on several threads give the same findings as on
// one: each repeat counted once, the first ones named with the line they
// repeat, whichever thread saw which line first.
TEST(check, row_findings_do_not_depend_on_threads) {
  // 20000 lines of 12701 different ones (977 * 13 pairs), every line after
  // the 12701st repeating one; every 1000th line ragged.
  std::string doc = "R\n\nR(A, B)\n";
  for (int i = 0; i < 20000; ++i) {
    doc += std::to_string(i % 977) + "," + std::to_string(i % 13);
    // 20 rows, i = 999 to 19999, get a third value and so differ from the plain line of the same
    // pair. Of the 7299 rows from 12701 on, 8 are ragged themselves and 7 have a ragged row as
    // their earlier partner, which leaves the 7284 repeats expected below.
    if (i % 1000 == 999) doc += ",x";
    doc += "\n";
  }
  // The report on one thread is checked against known figures first, so that the comparisons below
  // are with a result known to be right.
  const natjoin::check_report one = natjoin::check_document(doc, "in", natjoin::join_options{1});
  EXPECT_NE(one.text.find("relation 1: line 3, 20000 row lines (20 with another value count, "
                          "7284 repeated)"),
            std::string::npos)
      << one.text;
  // Line 12705 holds row 12701, the first repeat (of row 0, line 4).
  EXPECT_NE(one.text.find("in:12705: row line repeats line 4:"), std::string::npos) << one.text;
  for (std::size_t threads : {2, 3, 4, 7}) {
    const natjoin::check_report many =
        natjoin::check_document(doc, "in", natjoin::join_options{threads});
    // The whole text is compared, so the named lines, their order and the totals must all agree,
    // not only the counts.
    EXPECT_EQ(many.text, one.text) << threads << " threads";
  }
}

}  // namespace
