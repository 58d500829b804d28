// The join end to end: product order, selection on the superseded columns,
// the duplicate rule and the projection, as whole output documents.
//
// One table of documents with the output each must give, byte for byte. Every
// case is checked against the core and against the reference model in
// tests/support, so the table holds both to the same rules.
#include "join/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "join/cycle_join.h"
#include "join/engine.h"
#include "support/reference_model.h"
#include "util/hash.h"
#include "util/tuning.h"

namespace {

struct join_case {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// String literals with embedded bytes need explicit lengths; `sv` keeps them.
using namespace std::string_view_literals;

const join_case cases[] = {
    // Worked examples.
    {"one shared name", "R,S\n\nR(A, B)\n1,x\n2,y\n3,x\n\nS(B, C)\nx,10\nz,30\n",
     "R,S\n\nR(A, B)\n1,x\n2,y\n3,x\n\nS(B, C)\nx,10\nz,30\n\n\nresult(A, B, C)\n1,x,10\n3,x,10\n"},
    {"two shared names", "R,S\n\nR(A, B, C)\n1,2,3\n4,5,6\n\nS(B, C, D)\n2,3,x\n5,0,y\n",
     "R,S\n\nR(A, B, C)\n1,2,3\n4,5,6\n\nS(B, C, D)\n2,3,x\n5,0,y\n\n\nresult(A, B, C, D)\n"
     "1,2,3,x\n"},
    {"one relation, copied as it stands, duplicates kept", "R\n\nR(A, B)\n1,2\n3,4\n1,2\n",
     "R\n\nR(A, B)\n1,2\n3,4\n1,2\n\n\nresult(A, B)\n1,2\n3,4\n1,2\n"},
    {"three relations, product order with the last varying fastest",
     "R,S,T\n\nR(A)\n1\n2\n\nS(B)\nx\ny\n\nT(C)\np\nq\n",
     "R,S,T\n\nR(A)\n1\n2\n\nS(B)\nx\ny\n\nT(C)\np\nq\n\n\nresult(A, B, C)\n"
     "1,x,p\n1,x,q\n1,y,p\n1,y,q\n2,x,p\n2,x,q\n2,y,p\n2,y,q\n"},

    // Repeats are dropped as product rows, before the columns are left out.
    {"ragged product rows that differ show the same bytes", "R\n\nR(X, A, B, A)\np,\np\n",
     "R\n\nR(X, A, B, A)\np,\np\n\n\nresult(X, B, A)\np\np\n"},

    // Which columns are compared and which are left out.
    {"next position of the same name is the last column", "R,S\n\nR(A)\n1\n2\n\nS(A)\n1\n3\n",
     "R,S\n\nR(A)\n1\n2\n\nS(A)\n1\n3\n\n\nresult(A)\n1\n"},
    {"name repeated within one relation", "R\n\nR(A, A)\n1,1\n1,2\n",
     "R\n\nR(A, A)\n1,1\n1,2\n\n\nresult(A)\n1\n"},
    {"one name in three relations", "R,S,T\n\nR(A)\n1\n2\n\nS(A)\n1\n2\n\nT(A)\n2\n3\n",
     "R,S,T\n\nR(A)\n1\n2\n\nS(A)\n1\n2\n\nT(A)\n2\n3\n\n\nresult(A)\n2\n"},
    {"two superseded positions, passes in position order",
     "R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, A)\n2,1\n2,3\n4,5\n",
     "R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, A)\n2,1\n2,3\n4,5\n\n\nresult(B, A)\n2,1\n"},
    {"both shared names of the second relation, counted on the input row",
     "R,S\n\nR(A, B)\n1,2\n\nS(A, B, C)\n1,2,x\n1,3,y\n2,1,z\n",
     "R,S\n\nR(A, B)\n1,2\n\nS(A, B, C)\n1,2,x\n1,3,y\n2,1,z\n\n\nresult(A, B, C)\n1,2,x\n"},
    {"three relations in a cycle",
     "R,S,T\n\nR(A, B)\n1,2\n1,3\n\nS(B, C)\n2,x\n3,y\n\nT(C, A)\nx,1\ny,2\n",
     "R,S,T\n\nR(A, B)\n1,2\n1,3\n\nS(B, C)\n2,x\n3,y\n\nT(C, A)\nx,1\ny,2\n\n\n"
     "result(B, C, A)\n2,x,1\n"},
    {"superseded position 0", "R,S\n\nR(A, B)\n1,x\n2,y\n\nS(A)\n1\n3\n",
     "R,S\n\nR(A, B)\n1,x\n2,y\n\nS(A)\n1\n3\n\n\nresult(B, A)\nx,1\n"},
    {"position just before the last superseded", "R,S\n\nR(A, B, C)\n1,2,3\n1,2,4\n\nS(C)\n3\n",
     "R,S\n\nR(A, B, C)\n1,2,3\n1,2,4\n\nS(C)\n3\n\n\nresult(A, B, C)\n1,2,3\n"},
    {"the empty name is shared like any other", "R,S\n\nR()\n1\n2\n\nS()\n2\n3\n",
     "R,S\n\nR()\n1\n2\n\nS()\n2\n3\n\n\nresult()\n2\n"},
    {"no shared name: the full product, duplicates kept", "R,S\n\nR(A)\n1\n1\n\nS(B)\nx\n",
     "R,S\n\nR(A)\n1\n1\n\nS(B)\nx\n\n\nresult(A, B)\n1,x\n1,x\n"},
    {"no row passes: the header line alone", "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n3,5\n",
     "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n3,5\n\n\nresult(A, B, C)\n"},

    // Values are compared as bytes.
    {"empty values", "R,S\n\nR(A, B)\n,2\n1,\n\nS(B, C)\n2,\n,5\n",
     "R,S\n\nR(A, B)\n,2\n1,\n\nS(B, C)\n2,\n,5\n\n\nresult(A, B, C)\n,2,\n1,,5\n"},
    {"blanks belong to values; 2, \"2 \" and 02 differ",
     "R,S\n\nR(A, B)\n1,2\n3,2 \n4,02\n\nS(B, C)\n2,x\n2 ,y\n",
     "R,S\n\nR(A, B)\n1,2\n3,2 \n4,02\n\nS(B, C)\n2,x\n2 ,y\n\n\nresult(A, B, C)\n1,2,x\n3,2 ,y\n"},
    {"a line of blanks is a row line with one value", "R,S\n\nR(A)\n1\n \n\nS(B)\nx\n",
     "R,S\n\nR(A)\n1\n \n\nS(B)\nx\n\n\nresult(A, B)\n1,x\n ,x\n"},

    // The duplicate rule.
    {"a row that is the tail of a kept row stays", "R,S\n\nR(A, B)\n11,2\n1,2\n\nS(B, C)\n2,5\n",
     "R,S\n\nR(A, B)\n11,2\n1,2\n\nS(B, C)\n2,5\n\n\nresult(A, B, C)\n11,2,5\n1,2,5\n"},
    {"equal rows: the first is kept", "R,S\n\nR(A, B)\n1,2\n1,2\n\nS(B, C)\n2,5\n",
     "R,S\n\nR(A, B)\n1,2\n1,2\n\nS(B, C)\n2,5\n\n\nresult(A, B, C)\n1,2,5\n"},
    {"equal rows from different row lines of ragged relations",
     "R,S\n\nR(A, B)\n1,2\n1\n\nS(B, C)\n2,5\n2,2,5\n",
     "R,S\n\nR(A, B)\n1,2\n1\n\nS(B, C)\n2,5\n2,2,5\n\n\nresult(A, B, C)\n1,2,5\n1,2,2,5\n"},
    {"equal rows of a later relation under one row of the first",
     "R,S\n\nR(A, B)\n1,2\n3,2\n\nS(B, C)\n2,5\n2,5\n2,6\n",
     "R,S\n\nR(A, B)\n1,2\n3,2\n\nS(B, C)\n2,5\n2,5\n2,6\n\n\nresult(A, B, C)\n"
     "1,2,5\n1,2,6\n3,2,5\n3,2,6\n"},

    // Ragged rows keep the positional rule.
    {"a row with one value more than the schema keeps it",
     "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n2,5,9\n",
     "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n2,5,9\n\n\nresult(A, B, C)\n1,2,5,9\n"},
    {"a row with more values shifts the next relation's columns",
     "R,S\n\nR(A, B)\n1\n7,7\n\nS(B, C)\n7,9\n",
     "R,S\n\nR(A, B)\n1\n7,7\n\nS(B, C)\n7,9\n\n\nresult(A, B, C)\n7,7,9\n"},
    {"a row with fewer values shifts the next relation's columns",
     "R,S\n\nR(A, B)\n5\n\nS(B, C)\n5,5\n4,3\n",
     "R,S\n\nR(A, B)\n5\n\nS(B, C)\n5,5\n4,3\n\n\nresult(A, B, C)\n5,5\n"},
    {"values a row lacks compare as empty", "R,S\n\nR(A, B, C)\n1\n\nS(C)\nx\n",
     "R,S\n\nR(A, B, C)\n1\n\nS(C)\nx\n\n\nresult(A, B, C)\n1,x\n"},
    {"last value at a superseded position goes with the comma before it",
     "R,S\n\nR(A, B, C)\n1\n\nS(D, C)\nx,\n",
     "R,S\n\nR(A, B, C)\n1\n\nS(D, C)\nx,\n\n\nresult(A, B, D, C)\n1,x\n"},
    {"a row whose values are all superseded becomes an empty line", "R\n\nR(A, A, B, A)\n,\n",
     "R\n\nR(A, A, B, A)\n,\n\n\nresult(B, A)\n\n"},

    // Blocks without rows and missing blocks.
    {"second block without rows", "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n\nT(B)\n2\n",
     "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n\nT(B)\n2\n\n\nresult(A, B, C)\n"},
    {"first block without rows does not take the next header as a row",
     "R,S\n\nR(A)\n\nS(A)\nS(A)\n", "R,S\n\nR(A)\n\nS(A)\nS(A)\n\n\nresult(A)\n"},
    {"fewer blocks than announced", "R,S,T\n\nR(A)\n1\n\nS(B)\nx\n",
     "R,S,T\n\nR(A)\n1\n\nS(B)\nx\n\n\nresult(A, B, )\n"},
    {"many missing blocks: their empty names collapse", "R,,,,\n\nR(A)\n1\n",
     "R,,,,\n\nR(A)\n1\n\n\nresult(A, )\n"},
    {"a final blank line marks no block", "R,S\n\nR(A)\n1\n\n",
     "R,S\n\nR(A)\n1\n\n\n\nresult(A, )\n"},
    {"first line directly followed by a header line", "R,S\nR(A)\n1\n\nS(A)\n1\n",
     "R,S\nR(A)\n1\n\nS(A)\n1\n\n\nresult(A, )\n"},
    {"more blocks than announced: the extra ones are not read", "R\n\nR(A)\n1\n\nS(A)\n2\n",
     "R\n\nR(A)\n1\n\nS(A)\n2\n\n\nresult(A)\n1\n"},
    {"header line as the last line without a line feed", "R,S\n\nR(A)\n1\n\nS(A)",
     "R,S\n\nR(A)\n1\n\nS(A)\n\nresult(A)\n"},
    {"single header line without a line feed or closing parenthesis", "R\n\nR(A, B",
     "R\n\nR(A, B\n\nresult(A, B)\n"},
    {"no line feed before the last character: no table", "R(A)\n", "R(A)\n\n\nresult()\n"},
    {"empty document", "", "\n\nresult()\n"},

    // Line ends and layout.
    {"extra blank lines between blocks", "R,S\n\n\nR(A)\n1\n2\n\n\n\nS(A)\n2\n",
     "R,S\n\n\nR(A)\n1\n2\n\n\n\nS(A)\n2\n\n\nresult(A)\n2\n"},
    {"no final line feed after the last row", "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n2,5",
     "R,S\n\nR(A, B)\n1,2\n\nS(B, C)\n2,5\n\nresult(A, B, C)\n1,2,5\n"},
    {"CRLF line ends read as line feeds, also in the copy of the input",
     "R,S\r\n\r\nR(A, B)\r\n1,2\r\n3,4\r\n\r\nS(B, C)\r\n2,5\r\n4,6\r\n",
     "R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n"},
    {"a lone carriage return belongs to the value", "R,S\n\nR(A)\n1\r\n2\r\r\n\nS(A)\n2\r\n2\r\r\n",
     "R,S\n\nR(A)\n1\n2\r\n\nS(A)\n2\n2\r\n\n\nresult(A)\n2\r\n"},
    {"bytes beyond ASCII and NUL are ordinary value bytes",
     "R,S\n\nR(A)\n\xff\0\n\nS(A)\n\xff\0\n"sv,
     "R,S\n\nR(A)\n\xff\0\n\nS(A)\n\xff\0\n\n\nresult(A)\n\xff\0\n"sv},
};

// Checks one output against the table and says where it first goes wrong.
void expect_document(const join_case& c, const char* who, const std::string& actual) {
  std::size_t at = natjoin_test::first_difference(c.expected, actual);
  if (at == std::string_view::npos) return;
  ADD_FAILURE() << who << ", case \"" << c.name << "\": first difference at offset " << at
                << "\n  input:    \"" << natjoin_test::visible_bytes(c.input) << "\""
                << "\n  expected: \"" << natjoin_test::visible_bytes(c.expected) << "\""
                << "\n  actual:   \"" << natjoin_test::visible_bytes(actual) << "\"";
}

TEST(join, output_documents) {
  for (const join_case& c : cases) {
    expect_document(c, "natjoin::output_document", natjoin::output_document(c.input));
  }
}

TEST(join, reference_model_agrees_with_the_table) {
  for (const join_case& c : cases) {
    expect_document(c, "reference_output_document",
                    natjoin_test::reference_output_document(c.input));
  }
}

// Lines of 16 MiB and more are kept apart from short ones inside the join;
// in every engine path (a key join, a relation copied through a filter, and
// ragged rows) they must join like any other line.
TEST(join, lines_of_16_mib_and_more_join_like_short_ones) {
  const std::string long_value(std::size_t{17} << 20, 'v');
  const std::string other = long_value + "w";
  const std::string documents[] = {
      "R,S\n\nR(K, A)\n1," + long_value + "\n2,b\n1," + long_value + "\n3," + other +
          "\n\nS(K, C)\n1,c\n2," + other + "\n3,d\n",
      "R,S\n\nR(K, A, K)\n1," + long_value + ",1\n2,b,3\n3," + other + ",3\n\nS(K, C)\n1," + other +
          "\n3,e\n",
      "R,S\n\nR(K, A)\n1\n1," + long_value + "\n2,x," + other + "\n\nS(K, B)\n1,z\n1\n2," +
          long_value + "\n",
  };
  // The same on threads over chunks of one row.
  natjoin::join_options on_threads;
  on_threads.threads = 4;
  on_threads.tune.chunk_rows = 1;
  for (const std::string& input : documents) {
    const std::string expected = natjoin_test::reference_output_document(input);
    ASSERT_GT(expected.size(), input.size() + 2 * long_value.size());
    for (const natjoin::join_options& options : {natjoin::join_options{}, on_threads}) {
      const std::string actual = natjoin::output_document(input, options);
      EXPECT_TRUE(actual == expected)
          << "outputs differ in size or bytes: " << actual.size() << " against " << expected.size();
    }
  }
}

// Walked on threads, a join of two relations probes relation 2's index,
// built in parts, from chunks of relation 1. Keys here have no rows or some
// seven spread over the relation, some of them repeated lines (of a key's
// first row and of later ones), and relation 1 repeats lines too, in other
// chunks than their first: each row must still meet its partners in
// document order, with repeats dropped.
TEST(join, two_relations_on_threads_meet_every_partner_in_document_order) {
  std::string r_block, s_block;
  for (int i = 0; i < 400; ++i) {
    const int key = (i * 7919) % 61;
    if (key % 7 == 0) continue;  // keys without rows in S
    s_block += std::to_string(key) + "," + std::to_string(key % 5 == 0 ? i % 3 : i) + "\n";
  }
  for (int i = 0; i < 150; ++i) {
    r_block += std::to_string(i % 23) + "," + std::to_string(i % 2) + "\n";
  }
  const std::string input = "R,S\n\nR(K, A)\n" + r_block + "\nS(K, B)\n" + s_block;
  const std::string expected = natjoin_test::reference_output_document(input);
  natjoin::join_options alone;
  alone.threads = 1;
  ASSERT_EQ(natjoin::output_document(input, alone), expected);
  for (std::size_t threads : {2, 4, 15}) {
    for (std::size_t chunk_rows : {1, 3, 16}) {
      natjoin::join_options options;
      options.threads = threads;
      options.tune.chunk_rows = chunk_rows;
      SCOPED_TRACE("threads " + std::to_string(threads) + ", chunk rows " +
                   std::to_string(chunk_rows));
      EXPECT_EQ(natjoin::output_document(input, options), expected);
    }
  }
}

// The index keeps a 32-bit tag of each key's hash, and a probe first meets
// the row where its tag is first found. Two keys of the same tag (found by
// trying numbers) make that the other key's row for one of them, in either
// order of rows: the probe must go on to its own key's rows.
TEST(join, keys_of_the_same_tag_find_their_own_rows) {
  std::unordered_map<std::uint32_t, std::string> by_tag;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    const std::string key = std::to_string(i);
    const auto tag = natjoin::hash_slots::tag_of(
        natjoin::hash_bytes(key.data(), key.size(), natjoin::engine::kKeySeed));
    const auto [it, fresh] = by_tag.emplace(tag, key);
    if (!fresh) {
      a = it->second;
      b = key;
    }
  }
  natjoin::join_options on_threads;
  on_threads.threads = 3;
  on_threads.tune.chunk_rows = 1;
  for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    const std::string input = "R,S\n\nR(K, A)\n" + first + ",1\n" + second + ",2\n" + first +
                              ",3\n" + second + ",2\n9,4\n\nS(K, B)\n" + second + ",x\n" + first +
                              ",y\n" + second + ",z\n";
    const std::string expected = natjoin_test::reference_output_document(input);
    ASSERT_NE(expected.find("\n3," + first + ",y\n"), std::string::npos) << expected;
    for (const natjoin::join_options& options : {natjoin::join_options{}, on_threads})
      EXPECT_EQ(natjoin::output_document(input, options), expected) << "keys " << a << ", " << b;
  }
}

// The cycle engine's dictionary tells values apart by their part (the
// hash's top bits), the low half of the hash, their first 8 bytes and their
// length, and compares the bytes only of longer values: two values of more
// than 8 bytes that agree in all of those must still get ids of their own,
// whichever comes first, on one thread and on several.
TEST(join, cycle_values_alike_but_for_their_later_bytes_keep_their_own_ids) {
  constexpr unsigned part_bits = natjoin::fixed_tuning::index_part_bits;
  auto alike = [](const std::string& value) {
    const std::uint64_t h =
        natjoin::hash_bytes(value.data(), value.size(), natjoin::engine::kKeySeed);
    return (h >> (64 - part_bits)) << 32 | (h & 0xFFFFFFFFull);
  };
  std::unordered_map<std::uint64_t, std::string> by_bits;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    const std::string value = "shared::" + std::to_string(i);
    const auto [it, fresh] = by_bits.emplace(alike(value), value);
    if (!fresh) {
      a = it->second;
      b = value;
    }
  }
  natjoin::join_options cycles;
  cycles.tune.cycle_engine = natjoin::tuning::cycle_choice::always;
  natjoin::join_options on_threads = cycles;
  on_threads.threads = 3;
  on_threads.tune.chunk_rows = 1;
  on_threads.tune.threads_from_chunks = 1;
  for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    // Only (first, z, 1) closes its triangle; with the two values taken
    // for one, (second, x, 1) would close one too.
    const std::string input = "R,S,T\n\nR(A, B)\n" + second + ",x\n" + first +
                              ",z\n\nS(B, C)\nx,1\nz,1\n\nT(C, A)\n1," + first + "\n";
    const std::string expected = natjoin_test::reference_output_document(input);
    ASSERT_NE(expected.find("\nz,1," + first + "\n"), std::string::npos) << expected;
    ASSERT_EQ(expected.find("\nx,1,"), std::string::npos) << expected;
    for (const natjoin::join_options& options : {cycles, on_threads})
      EXPECT_EQ(natjoin::output_document(input, options), expected) << "values " << a << ", " << b;
  }
}

// The last block's rows end at its first empty line, which threads look for
// in slices of their own; wherever it falls among them, nothing after it is
// read, and the output is the one made on one thread.
TEST(join, last_block_ends_at_its_first_empty_line_in_any_slice) {
  natjoin::join_options on_threads;
  on_threads.threads = 4;
  on_threads.tune.chunk_rows = 1;  // blocks from 256 bytes on are split
  natjoin::join_options alone;
  alone.threads = 1;
  for (std::size_t rows = 40; rows < 56; ++rows) {
    for (std::size_t tail = 0; tail < 24; ++tail) {
      std::string input = "R,S\n\nR(A)\nx\ny\n\nS(A, B)\n";
      for (std::size_t i = 0; i < rows; ++i)
        input += (i % 2 == 0 ? "x," : "y,") + std::to_string(i) + "\n";
      input += "\nx," + std::string(tail, 'z') + "\n\nx,after\n" + std::string(200, 'w') +
               "\n\nx,more\n";
      SCOPED_TRACE("rows " + std::to_string(rows) + ", tail " + std::to_string(tail));
      const std::string expected = natjoin::output_document(input, alone);
      ASSERT_EQ(expected, natjoin_test::reference_output_document(input));
      ASSERT_EQ(natjoin::output_document(input, on_threads), expected);
    }
  }
}

// Documents of many attributes or many relations and few rows, where the
// join must walk each line once for all its key columns and keep little per
// relation: keys of many columns in other orders than their sources',
// meetings of several columns, many one-row relations (free, chained on one
// name, or ragged), and a long ragged row among two ragged relations.
// Small enough for the reference model, whose output each must give.
std::string relation_block(const std::string& name, const std::vector<std::string>& attributes,
                           const std::vector<std::string>& rows) {
  std::string block = "\n" + name + "(";
  for (std::size_t i = 0; i < attributes.size(); ++i) block += (i ? ", " : "") + attributes[i];
  block += ")\n";
  for (const std::string& row : rows) block += row + "\n";
  return block;
}

std::string document_of(const std::vector<std::string>& blocks) {
  std::string list;
  for (std::size_t i = 0; i < blocks.size(); ++i) list += (i ? ",R" : "R") + std::to_string(i);
  std::string doc = list + "\n";
  for (const std::string& block : blocks) doc += block;
  return doc;
}

std::vector<std::string> names(const char* prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Row r of a relation on `attributes`: for each name, "1" when `varied` is
// false, else one of two values picked by the name and r, so that rows of
// equal r agree on every name they share.
std::string values_row(const std::vector<std::string>& attributes, std::size_t r, bool varied) {
  std::string row;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const std::size_t pick = (std::hash<std::string>()(attributes[i]) >> 3) + r;
    row += (i ? "," : "") + std::to_string(varied ? pick % 2 : 1);
  }
  return row;
}

std::vector<std::string> wide_documents() {
  std::vector<std::string> docs;
  const std::size_t n = 300;
  std::vector<std::string> a = names("A", n), reversed(a.rbegin(), a.rend());
  std::vector<std::string> shuffled = a;
  std::mt19937 rng(5);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Two and three relations sharing every attribute, in orders of their own.
  for (const auto& second : {a, reversed, shuffled}) {
    docs.push_back(document_of({relation_block("R", a, {values_row(a, 0, false)}),
                                relation_block("S", second, {values_row(second, 0, false)})}));
    docs.push_back(document_of(
        {relation_block("R", a, {values_row(a, 0, true), values_row(a, 1, true)}),
         relation_block("S", second,
                        {values_row(second, 1, true), values_row(second, 2, true),
                         values_row(second, 0, true)}),
         relation_block("T", reversed,
                        {values_row(reversed, 0, true), values_row(reversed, 1, true)})}));
  }
  // A cycle whose relations meet on several columns, in shuffled orders.
  {
    std::vector<std::string> x = names("X", 6), y = names("Y", 6), z = names("Z", 6);
    auto joined = [](std::vector<std::string> p, const std::vector<std::string>& q,
                     std::mt19937& g) {
      p.insert(p.end(), q.begin(), q.end());
      std::shuffle(p.begin(), p.end(), g);
      return p;
    };
    std::vector<std::string> blocks;
    for (const auto& [p, q] : {std::pair(x, y), std::pair(y, z), std::pair(z, x)}) {
      const std::vector<std::string> attributes = joined(p, q, rng);
      std::vector<std::string> rows;
      for (std::size_t r = 0; r < 4; ++r) rows.push_back(values_row(attributes, r, true));
      blocks.push_back(relation_block("R", attributes, rows));
    }
    docs.push_back(document_of(blocks));
  }
  // Many one-row relations: on names of their own, chained on one name, one
  // of them with two rows of different widths, or one that does not match.
  const std::size_t many = 400;
  for (int variant = 0; variant < 5; ++variant) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < many; ++i) {
      const bool own_name = variant == 0 || variant == 2;
      const std::string attribute = own_name ? "A" + std::to_string(i) : "A";
      std::vector<std::string> rows = {variant == 4 && i == many / 2 ? "2" : "1"};
      if (variant >= 2 && i == 0) rows.push_back("1,2");
      blocks.push_back(relation_block("R", {attribute}, rows));
    }
    docs.push_back(document_of(blocks));
  }
  // A star: one relation keyed on many one-row relations, whose levels
  // between would remember failed states by keys of up to all their values,
  // with the last of them matching or not.
  for (const char* last : {"1", "2"}) {
    std::vector<std::string> blocks, attributes;
    for (std::size_t i = 0; i < 200; ++i) {
      attributes.push_back("A" + std::to_string(i));
      blocks.push_back(relation_block("R", {attributes.back()}, {"1"}));
    }
    std::string row = values_row(attributes, 0, false);
    row.back() = last[0];
    blocks.push_back(relation_block("S", attributes, {row, values_row(attributes, 0, false)}));
    docs.push_back(document_of(blocks));
  }
  // A long ragged row, with two ragged relations so that equal product rows
  // are looked for.
  {
    std::string long_row = "1,x,x";
    for (std::size_t i = 3; i < 3000; ++i) long_row += "," + std::to_string(i % 10);
    docs.push_back(document_of({relation_block("R", {"A", "B"}, {"1,x", long_row, "1,x,x,3"}),
                                relation_block("S", {"B", "C"}, {"x,1", "x", "3"})}));
  }
  return docs;
}

TEST(join, wide_documents_match_the_reference_model) {
  natjoin::join_options on_threads;
  on_threads.threads = 4;
  on_threads.tune.chunk_rows = 1;
  for (const std::string& doc : wide_documents()) {
    const std::string expected = natjoin_test::reference_output_document(doc);
    const std::size_t at = natjoin_test::first_difference(expected, natjoin::output_document(doc));
    EXPECT_EQ(at, std::string_view::npos)
        << "document of " << doc.size() << " bytes starting \""
        << natjoin_test::visible_bytes(doc.substr(0, 200)) << "\"";
    EXPECT_EQ(natjoin::output_document(doc, on_threads), expected);
    // Failure memory on every level and on none.
    for (std::size_t values : {0u, 100000u}) {
      natjoin::join_options memory;
      memory.tune.memo_key_values = values;
      EXPECT_EQ(natjoin::output_document(doc, memory), expected) << "memo_key_values " << values;
    }
  }
}

// Cycles, where the reductions by parts of a key, the key table and the
// meetings' side indexes each work on all threads once a relation reaches
// four chunks of rows: triangles, and a cycle whose last relation takes two
// of its key columns from relation 1. Mostly few values, so that keys have
// long chains and some lines repeat (dropped rows, which the side indexes
// leave out). Every thread count must give the bytes of one thread, which the
// reference model gives too.
TEST(join, cycles_on_threads_give_the_bytes_of_one_thread) {
  auto rows = [](int count, int seed, int mod_a, int mod_b, int mod_c) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const int x = (i * 7919 + seed) % 1009;
      std::string row = std::to_string(x % mod_a) + "," + std::to_string((x / 3) % mod_b);
      if (mod_c != 0) row += "," + std::to_string((x / 7) % mod_c);
      out.push_back(row);
    }
    return out;
  };
  const std::vector<std::string> docs = {
      document_of({relation_block("R", {"A", "B"}, rows(60, 1, 9, 7, 0)),
                   relation_block("S", {"B", "C"}, rows(50, 2, 7, 8, 0)),
                   relation_block("T", {"C", "A"}, rows(70, 3, 8, 9, 0))}),
      // Values of A mostly of one row each, many of R's not in T: the
      // reductions drop rows, and a value left out would drop a result row.
      document_of({relation_block("R", {"A", "B"}, rows(90, 7, 100, 12, 0)),
                   relation_block("S", {"B", "C"}, rows(50, 8, 12, 10, 0)),
                   relation_block("T", {"C", "A"}, rows(70, 9, 10, 100, 0))}),
      document_of({relation_block("R", {"A", "B", "X"}, rows(60, 4, 5, 6, 3)),
                   relation_block("S", {"B", "C"}, rows(40, 5, 6, 5, 0)),
                   relation_block("T", {"C", "A", "X"}, rows(80, 6, 5, 5, 3))}),
  };
  natjoin::join_options alone;
  alone.threads = 1;
  for (const std::string& doc : docs) {
    const std::string expected = natjoin::output_document(doc, alone);
    ASSERT_EQ(expected, natjoin_test::reference_output_document(doc));
    for (std::size_t threads : {2, 4, 15}) {
      for (std::size_t chunk_rows : {1, 3}) {
        natjoin::join_options options;
        options.threads = threads;
        options.tune.chunk_rows = chunk_rows;
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunk rows " +
                     std::to_string(chunk_rows));
        EXPECT_EQ(natjoin::output_document(doc, options), expected);
      }
    }
  }
}

// Cycles whose result rows take their values from the ids of shared names
// rather than from lines: values of every length a row may copy in one
// piece or not (empty, short, exactly 7, 8 or 16 bytes, longer), relations with a
// shown column of a name of their own (read from their lines) beside
// relations without one, and a relation whose shown columns of shared
// names have a superseded one between them. The cycle engine on one thread
// and on threads must give the reference model's bytes.
TEST(join, cycle_rows_written_from_ids_keep_every_value_s_bytes) {
  struct value_set {
    const char* name;
    std::vector<std::string> values;
  };
  const value_set value_sets[] = {
      {"values of up to 7 bytes", {"", "7", "abcdefg", "x y", "ab"}},
      {"values of up to 8 bytes", {"", "7", "abcdefgh", "x y", "ab"}},
      {"values of up to 16 bytes", {"", "7", "0123456789abcdef", "x y", "ab"}},
      {"values past 16 bytes",
       {"", "q", "0123456789abcdefg", "a value well past the sixteen bytes of one copy", "zz"}},
  };
  struct shape {
    const char* name;
    // Per relation its names; "X" is a name of its own, whose values are
    // the row's number or empty.
    std::vector<std::vector<std::string>> relations;
    std::size_t values;  // how many of a value set's values it takes
  };
  const shape shapes[] = {
      {"triangle", {{"A", "B"}, {"B", "C"}, {"C", "A"}}, 5},
      {"a name of its own in the last relation", {{"A", "B"}, {"B", "C"}, {"C", "A", "X"}}, 5},
      {"a name of its own in the middle relation", {{"A", "B"}, {"B", "X", "C"}, {"C", "A"}}, 5},
      // Few values: the reference model builds the product of four.
      {"shared names shown around a superseded one",
       {{"D", "A"}, {"A", "B"}, {"B", "C", "D"}, {"C", "A"}},
       4},
  };
  for (const shape& s : shapes) {
    for (const value_set& v : value_sets) {
      std::vector<std::string> blocks;
      for (std::size_t r = 0; r < s.relations.size(); ++r) {
        const std::vector<std::string>& attributes = s.relations[r];
        // Rows of the value tuples that a rule of the relation's own keeps,
        // so that some cycles close and others do not.
        std::vector<std::string> rows;
        const std::size_t n = s.values;
        std::size_t tuples = 1;
        for (const std::string& a : attributes) tuples *= a == "X" ? 1 : n;
        for (std::size_t t = 0; t < tuples; ++t) {
          std::string row;
          std::size_t rest = t, weight = 0;
          for (std::size_t c = 0; c < attributes.size(); ++c) {
            if (attributes[c] == "X") {
              row += (c ? "," : "") + (t % 3 == 0 ? std::string() : std::to_string(t));
              continue;
            }
            weight += (rest % n) * (r + c + 1);
            row += (c ? "," : "") + v.values[rest % n];
            rest /= n;
          }
          if (weight % 3 != 0) rows.push_back(row);
        }
        blocks.push_back(relation_block("R", attributes, rows));
      }
      const std::string doc = document_of(blocks);
      const std::string expected = natjoin_test::reference_output_document(doc);
      ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'),
                std::count(doc.begin(), doc.end(), '\n') + 5)
          << s.name << ", " << v.name << ": too few result rows";
      for (std::size_t threads : {1, 4}) {
        natjoin::join_options options;
        options.threads = threads;
        options.tune.chunk_rows = 1;
        options.tune.cycle_engine = natjoin::tuning::cycle_choice::always;
        SCOPED_TRACE(std::string(s.name) + ", " + v.name + ", threads " + std::to_string(threads));
        EXPECT_EQ(natjoin::output_document(doc, options), expected);
      }
    }
  }
}

// Rows of a relation written from its lines (it shows a name of its own)
// once some of its lines are dropped, as repeats or for a tie within the
// row that fails: its row numbers are then no longer its line numbers.
TEST(join, cycle_rows_read_from_lines_skip_the_lines_dropped) {
  const char* const documents[] = {
      // A repeated line between kept ones, in relation 1.
      "R,S,T\n\nR(A, B, X)\n1,2,x\n1,2,x\n3,4,y\n1,2,z\n\nS(B, C)\n2,5\n4,6\n\n"
      "T(C, A)\n5,1\n6,3\n",
      // A line whose tie fails, in relation 1.
      "R,S,T\n\nR(A, B, X, A)\n1,2,x,9\n1,2,x,1\n3,4,y,3\n\nS(B, C)\n2,5\n4,6\n\n"
      "T(C, A)\n5,1\n6,3\n",
      // A repeated line in the middle relation and in the last one.
      "R,S,T\n\nR(A, B)\n1,2\n3,4\n\nS(B, X, C)\n2,a,5\n2,a,5\n4,b,6\n\n"
      "T(C, A, Y)\n5,1,p\n5,1,p\n6,3,q\n5,1,r\n",
  };
  for (const char* doc : documents) {
    const std::string expected = natjoin_test::reference_output_document(doc);
    for (std::size_t threads : {1, 4}) {
      natjoin::join_options options;
      options.threads = threads;
      options.tune.chunk_rows = 1;
      options.tune.cycle_engine = natjoin::tuning::cycle_choice::always;
      SCOPED_TRACE(std::string(doc) + ", threads " + std::to_string(threads));
      EXPECT_EQ(natjoin::output_document(doc, options), expected);
    }
  }
}

}  // namespace

// Which documents the cycle engine takes when left to choose: those whose
// shared names close a cycle, never a chain, a star or a tree of relations,
// which the walk joins without rows that go nowhere.
TEST(join, cycle_engine_takes_cyclic_documents_alone) {
  struct shape {
    const char* name;
    std::string_view document;
    bool cyclic;
  };
  const shape shapes[] = {
      {"triangle", "R,S,T\n\nR(A, B)\n1,2\n\nS(B, C)\n2,3\n\nT(C, A)\n3,1\n", true},
      {"square", "R,S,T,U\n\nR(A, B)\n1,2\n\nS(B, C)\n2,3\n\nT(C, D)\n3,4\n\nU(D, A)\n4,1\n", true},
      {"chain", "R,S,T\n\nR(A, B)\n1,2\n\nS(B, C)\n2,3\n\nT(C, D)\n3,4\n", false},
      {"long chain", "R,S,T,U\n\nR(A, B)\n1,2\n\nS(B, C)\n2,3\n\nT(C, D)\n3,4\n\nU(D, E)\n4,5\n",
       false},
      {"star", "R,S,T\n\nR(K, A)\n1,2\n\nS(K, B)\n1,3\n\nT(K, C)\n1,4\n", false},
      {"tree", "R,S,T,U\n\nR(A, B)\n1,2\n\nS(B, C)\n2,3\n\nT(B, D)\n2,4\n\nU(D, E)\n4,5\n", false},
      {"covered cycle", "R,S,T\n\nR(A, B, C)\n1,2,3\n\nS(A, B)\n1,2\n\nT(B, C)\n2,3\n", false},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const natjoin::document_scan scan = natjoin::scan_document(s.document);
    const std::string schema_text = natjoin::build_schema_text(s.document, scan);
    const natjoin::join_schema schema = natjoin::schema_of(schema_text);
    natjoin::relation_list relations;
    ASSERT_TRUE(natjoin::read_relations(s.document, scan, relations, 1, ~std::size_t{0},
                                        std::size_t{1} << 20));
    EXPECT_EQ(natjoin::takes_cycles(relations, schema, natjoin::join_options{}), s.cyclic);
  }
}
