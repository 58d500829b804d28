// Randomized differential test: natjoin's core against the reference model.
//
// Generates thousands of small documents from a seed and compares
// natjoin::output_document with natjoin_test::reference_output_document byte
// for byte. Names come from a small alphabet so that they collide within and
// across relations, and values from a tiny one so that rows join and
// duplicates occur; products stay small because the reference builds them
// whole. The seed comes from the environment variable NATJOIN_SEED (a fixed
// default otherwise) and is printed, so a failure can be replayed. On a
// mismatch the document is shrunk greedily, by lines and then by bytes, while
// the two still disagree, and printed with its bytes escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "join/join.h"
#include "support/reference_model.h"

namespace {

constexpr std::uint64_t default_seed = 20240611;
constexpr int document_count = 15000;

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("NATJOIN_SEED");
  if (text == nullptr || *text == '\0') return default_seed;
  return std::strtoull(text, nullptr, 0);
}

// Mixes the run's seed with the iteration, so that one document can be
// regenerated from the two numbers printed with a failure.
std::uint64_t document_seed(std::uint64_t seed, std::uint64_t iteration) {
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (iteration + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class document_generator {
 public:
  explicit document_generator(std::uint64_t seed) : random_(seed) {}

  // Deep documents: many short relations, mostly ragged, whose product of
  // some ten thousand rows is walked many times over at the deeper levels,
  // so that the join's search gives up on rows in the middle (a relation
  // further down that cannot fit) and remembers or forgets failed states.
  static document_generator deep(std::uint64_t seed) {
    document_generator generator(seed);
    generator.deep_ = true;
    return generator;
  }

  std::string next() {
    int relation_count = deep_ ? pick(7, 9) : pick(1, 5);
    // Few rows per relation when there are many relations: the reference
    // materializes the whole product.
    int max_rows = deep_ ? 3 : relation_count <= 2 ? 6 : relation_count == 3 ? 4 : 3;
    // A narrower value alphabet for some documents, so that joins of many
    // relations still keep rows (and repeat them).
    value_range_ = pick(0, 3) == 0 ? 0 : pick(0, 2) == 0 ? 9 : 3;
    std::vector<std::string> blocks;
    for (int r = 0; r < relation_count; ++r) blocks.push_back(relation_block(r, max_rows));

    std::string doc = relation_list_line(relation_count);
    // Now and then no blank line before the first block.
    doc += chance(15) ? "" : separator();
    // Odd shapes: some blocks missing at the end, or an extra one.
    int written = relation_count;
    if (chance(15)) written = pick(0, relation_count - 1);
    if (chance(15)) {
      blocks.push_back(relation_block(relation_count, max_rows));
      written = relation_count + 1;
    }
    for (int r = 0; r < written; ++r) {
      if (r > 0) doc += chance(30) ? "" : separator();
      doc += blocks[static_cast<std::size_t>(r)];
    }
    // Every block ends with its line feed; vary the ending of the document.
    int ending = pick(0, 9);
    if (ending == 0 && !doc.empty() && doc.back() == '\n') doc.pop_back();
    if (ending == 1) doc += "\n";
    if (ending == 2) doc += "\n\n";
    if (chance(15)) mutate(doc);
    return line_ends(doc);
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }

  std::string relation_list_line(int relation_count) {
    int announced = relation_count;
    if (chance(15)) announced = pick(1, relation_count + 2);
    std::string line;
    for (int r = 0; r < announced; ++r) {
      if (r > 0) line += ",";
      if (!chance(10)) line += static_cast<char>('R' + r % 8);
    }
    return line + "\n";
  }

  // The blank lines after a line feed that ends a line: usually one.
  std::string separator() {
    return chance(6) ? std::string(static_cast<std::size_t>(pick(2, 3)), '\n') : "\n";
  }

  std::string attribute_name() {
    static const char* const names[] = {"A", "B", "C", "A", "B", "D", "", " A"};
    return names[pick(0, 7)];
  }

  std::string value() {
    static const char* const values[] = {"1", "2", "1", "2", "", "11", " ", "2 ", "\r", "x"};
    // Mostly "1" and "2", so that rows join; the rest now and then.
    return values[pick(0, chance(4) ? value_range_ : std::min(value_range_, 3))];
  }

  std::string header_line(int r, int width) {
    std::string line(1, static_cast<char>('R' + r % 8));
    bool with_open = !chance(25);
    if (with_open) line += "(";
    for (int k = 0; k < width; ++k) {
      if (k > 0) line += chance(20) ? "," : ", ";
      line += attribute_name();
    }
    if (with_open && !chance(25)) line += ")";
    if (chance(40)) line += " ";
    return line + "\n";
  }

  std::string row_line(int width) {
    // Ragged rows: one value fewer or more than the header line names.
    if (chance(deep_ ? 2 : 6)) width = std::max(1, width + (chance(2) ? 1 : -1));
    std::string line;
    for (int k = 0; k < width; ++k) {
      if (k > 0) line += ",";
      line += value();
    }
    // An empty line would end the block; keep that for the rare odd shape.
    if (line.empty() && !chance(10)) line = "1";
    return line + "\n";
  }

  std::string relation_block(int r, int max_rows) {
    int width = pick(1, 3);
    std::string block = header_line(r, width);
    int rows = deep_ ? pick(2, max_rows) : chance(30) ? 0 : pick(1, max_rows);
    std::vector<std::string> lines;
    for (int i = 0; i < rows; ++i) {
      // Repeat an earlier row line now and then, for exact duplicates.
      if (!lines.empty() && chance(4)) {
        lines.push_back(
            lines[static_cast<std::size_t>(pick(0, static_cast<int>(lines.size()) - 1))]);
      } else {
        lines.push_back(row_line(width));
      }
    }
    for (const std::string& line : lines) block += line;
    return block;
  }

  // Deletes, inserts or replaces a few bytes with characters that matter to
  // the layout, for shapes the generator does not build on purpose.
  void mutate(std::string& doc) {
    static const char alphabet[] = ",()\n\r A1";
    int edits = pick(1, 3);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(doc.size()) - 1));
      char c = alphabet[pick(0, 7)];
      switch (pick(0, 2)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          doc[at] = c;
          break;
      }
    }
  }

  // Sometimes CR LF for every line end, sometimes for a few.
  std::string line_ends(const std::string& doc) {
    int style = pick(0, 7);
    if (style > 1) return doc;
    std::string out;
    for (char c : doc) {
      if (c == '\n' && (style == 0 || chance(2))) out += '\r';
      out += c;
    }
    return out;
  }

  std::mt19937_64 random_;
  int value_range_ = 3;  // values are drawn from values[0 .. value_range_]
  bool deep_ = false;
};

// The core also runs with worker threads over chunks of a single row, so
// that the threaded enumeration and its duplicate marking see every shape.
const natjoin::join_options kThreaded{3, 1};

std::string core_output(const std::string& doc, bool threaded) {
  return threaded ? natjoin::output_document(doc, kThreaded) : natjoin::output_document(doc);
}

bool outputs_differ(const std::string& doc, bool threaded) {
  return core_output(doc, threaded) != natjoin_test::reference_output_document(doc);
}

// Greedy shrinking: drop whole lines, then single bytes, as long as the two
// outputs still differ, until no single deletion keeps the failure.
std::string shrink(std::string doc, bool threaded) {
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::size_t start = 0; start < doc.size();) {
      std::size_t end = doc.find('\n', start);
      end = end == std::string::npos ? doc.size() : end + 1;
      std::string candidate = doc.substr(0, start) + doc.substr(end);
      if (outputs_differ(candidate, threaded)) {
        doc = candidate;
        progress = true;
      } else {
        start = end;
      }
    }
    for (std::size_t at = 0; at < doc.size();) {
      std::string candidate = doc.substr(0, at) + doc.substr(at + 1);
      if (outputs_differ(candidate, threaded)) {
        doc = candidate;
        progress = true;
      } else {
        ++at;
      }
    }
  }
  return doc;
}

TEST(differential, core_matches_reference_model) {
  std::uint64_t seed = seed_from_environment();
  std::cout << "NATJOIN_SEED=" << seed << " (" << document_count << " documents)" << std::endl;
  for (int iteration = 0; iteration < document_count; ++iteration) {
    document_generator generator(document_seed(seed, static_cast<std::uint64_t>(iteration)));
    std::string doc = generator.next();
    std::string expected = natjoin_test::reference_output_document(doc);
    const bool threaded = expected == natjoin::output_document(doc);
    if (threaded && expected == core_output(doc, true)) continue;

    std::string small = shrink(doc, threaded);
    std::string small_expected = natjoin_test::reference_output_document(small);
    std::string small_actual = core_output(small, threaded);
    ADD_FAILURE() << "NATJOIN_SEED=" << seed << ", iteration " << iteration
                  << ": output differs from the reference model"
                  << (threaded ? " with worker threads" : "") << "\n  generated document: \""
                  << natjoin_test::visible_bytes(doc) << "\""
                  << "\n  shrunk document:    \"" << natjoin_test::visible_bytes(small) << "\""
                  << "\n  first difference at offset "
                  << natjoin_test::first_difference(small_expected, small_actual)
                  << "\n  expected (reference): \"" << natjoin_test::visible_bytes(small_expected)
                  << "\"\n  actual (core):        \"" << natjoin_test::visible_bytes(small_actual)
                  << "\"";
    return;
  }
}

TEST(differential, deep_ragged_documents_match_reference_model) {
  std::uint64_t seed = seed_from_environment();
  for (int iteration = 0; iteration < 1000; ++iteration) {
    document_generator generator = document_generator::deep(
        document_seed(seed ^ 0xdee9, static_cast<std::uint64_t>(iteration)));
    std::string doc = generator.next();
    std::string expected = natjoin_test::reference_output_document(doc);
    // Both at once, the search as it runs on large documents and with its
    // look-ahead and forgetting reached after a few visits.
    std::string actual = natjoin::output_document(doc);
    natjoin::join_options eager;
    eager.lookahead_after = 4;
    eager.memo_trial = 4;
    if (expected == actual) actual = natjoin::output_document(doc, eager);
    if (expected == actual) continue;
    ADD_FAILURE() << "NATJOIN_SEED=" << seed << ", deep iteration " << iteration
                  << ": output differs from the reference model\n  document: \""
                  << natjoin_test::visible_bytes(doc) << "\"\n  first difference at offset "
                  << natjoin_test::first_difference(expected, actual);
    return;
  }
}

}  // namespace
