// Generated relation documents for the tests that compare the core with
// another reading of the same document (the reference model, the check's
// summary).
//
// Names come from a small alphabet so that they collide within and across
// relations, and values from a tiny one so that rows join and duplicates
// occur; products stay small enough for the reference model, which builds
// them whole. Every odd shape the format leaves open turns up now and then:
// missing and extra blocks, no blank line after the first line, blocks
// without rows, ragged rows, header lines without "(" or ")", CR LF line
// ends, and a few bytes mutated at random.
#ifndef NATJOIN_TESTS_SUPPORT_DOCUMENT_GENERATOR_H_
#define NATJOIN_TESTS_SUPPORT_DOCUMENT_GENERATOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace natjoin_test {

// Mixes the run's seed with the iteration, so that one document can be
// regenerated from the two numbers printed with a failure.
inline std::uint64_t document_seed(std::uint64_t seed, std::uint64_t iteration) {
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (iteration + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Documents drawn from one seed: the same seed gives the same documents.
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

  // Uniform documents: every relation's row lines have the width its header
  // line gives, and no bytes are mutated, so that the uniform join takes
  // them; the other odd shapes still turn up.
  static document_generator uniform(std::uint64_t seed) {
    document_generator generator(seed);
    generator.uniform_ = true;
    return generator;
  }

  // Cyclic documents: three to five relations whose shared names close a
  // ring (R(A, B), S(B, C), T(C, A) and longer), now and then with a chord,
  // as the six pairs of four names (a clique), with names free or repeated
  // inside a relation, relation names repeated, and repeated row lines; the
  // relations in shuffled order and each row line as wide as its header.
  static document_generator cyclic(std::uint64_t seed) {
    document_generator generator(seed);
    generator.cyclic_ = true;
    return generator;
  }

  // The next document, as the bytes of an input file.
  std::string next() {
    if (cyclic_) return next_cyclic();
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
    if (!uniform_ && chance(15)) mutate(doc);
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
    if (!uniform_ && chance(deep_ ? 2 : 6)) width = std::max(1, width + (chance(2) ? 1 : -1));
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

  std::string next_cyclic() {
    static const char* const ring_names[] = {"A", "B", "C", "D", "E"};
    const int k = pick(3, 5);
    std::vector<std::vector<std::string>> relations;
    if (k == 4 && chance(5)) {
      for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) relations.push_back({ring_names[i], ring_names[j]});
      }
    } else {
      for (int i = 0; i < k; ++i) relations.push_back({ring_names[i], ring_names[(i + 1) % k]});
      if (k > 3 && chance(3)) relations.push_back({ring_names[0], ring_names[2]});
      if (chance(4)) relations[0].push_back(ring_names[pick(0, k - 1)]);
    }
    for (auto& names : relations) {
      if (chance(2)) std::swap(names[0], names[1]);
      // A name of its own, or one that repeats inside the relation.
      if (chance(4)) names.insert(names.begin() + pick(0, 2), "F");
      if (chance(6)) names.push_back(names[static_cast<std::size_t>(pick(0, 1))]);
    }
    for (std::size_t i = relations.size(); i > 1; --i)
      std::swap(relations[i - 1],
                relations[static_cast<std::size_t>(pick(0, static_cast<int>(i) - 1))]);
    const int max_rows = relations.size() <= 3 ? 6 : relations.size() <= 5 ? 4 : 3;
    static const char* const values[] = {"1", "2", "3", "1", "2", "", "11"};
    const int value_range = pick(0, 1) == 0 ? 2 : 6;
    std::string doc;
    std::string blocks;
    for (std::size_t r = 0; r < relations.size(); ++r) {
      const std::string name(1, chance(5) ? 'R' : static_cast<char>('R' + r));
      doc += (r > 0 ? "," : "") + name;
      blocks += "\n" + name + "(";
      for (std::size_t c = 0; c < relations[r].size(); ++c)
        blocks += (c > 0 ? ", " : "") + relations[r][c];
      blocks += ")\n";
      std::vector<std::string> lines;
      const int rows = pick(1, max_rows);
      for (int i = 0; i < rows; ++i) {
        if (!lines.empty() && chance(5)) {
          lines.push_back(
              lines[static_cast<std::size_t>(pick(0, static_cast<int>(lines.size()) - 1))]);
          continue;
        }
        std::string line;
        for (std::size_t c = 0; c < relations[r].size(); ++c)
          line += (c > 0 ? "," : "") + std::string(values[pick(0, value_range)]);
        if (line.empty()) line = "1";
        lines.push_back(line + "\n");
      }
      for (const std::string& line : lines) blocks += line;
    }
    return doc + "\n" + blocks;
  }

  std::mt19937_64 random_;
  int value_range_ = 3;  // values are drawn from values[0 .. value_range_]
  bool deep_ = false;
  bool uniform_ = false;
  bool cyclic_ = false;
};

}  // namespace natjoin_test

#endif  // NATJOIN_TESTS_SUPPORT_DOCUMENT_GENERATOR_H_
