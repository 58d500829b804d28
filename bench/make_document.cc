// make_document: writes one benchmark shape as a natjoin document, and on
// request also one CSV file per relation (a header row of attribute names,
// then the same row lines) for other tools to read.
//
//   make_document SHAPE OUTPUT [--rows N] [--bytes B] [--edges E] [--seed S] [--csv DIR]
//
// Shapes: scan, key, many, chain, selective, product, ragged, triangle,
// square, chord, and
// the wide shapes wide, long_row, disjoint and same_name, where --rows is
// the number of attributes or relations (see kUsage). The output is the same for the same arguments
// on every host: a seeded generator of our own, ASCII values, line feeds only.
//
// On standard output it prints what the join of the document must give, one
// "name value" pair a line; "expected_rows" is the number of result rows.
// Standard error carries errors only.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: make_document SHAPE OUTPUT [--rows N] [--bytes B] [--edges E] [--seed S] [--csv DIR]\n"
    "  scan       ~--bytes (default 1 GiB) of 16 relations without shared names; the\n"
    "             last one has no rows, so the result is the header alone\n"
    "  key        R(K, A), S(K, B), --rows each (default 1000000), 1:1 on K\n"
    "  many       R(K, A), S(K, B), --rows each (default 200000), 10 rows a key\n"
    "  chain      R(A, B), S(B, C), T(C, D), --rows each (default 1000000), 1:1\n"
    "  selective  R(A, B), S(B, C), T(C, D), --rows each (default 50000); R and S\n"
    "             match 100 rows a key, T holds 0.1% of S's C values\n"
    "  product    R(A, B), S(C, D), --rows each (default 1000), no shared name\n"
    "  ragged     the key shape with 10% of each relation's row lines one value\n"
    "             longer or shorter\n"
    "  triangle   R(A, B), S(B, C), T(C, A) over one edge list of a skewed graph\n"
    "             of about --edges edges (default 500000)\n"
    "  square     R(A, B), S(B, C), T(C, D), U(D, A) over that edge list\n"
    "  chord      the square and V(A, C)\n"
    "  wide       R and S with the same --rows attributes (default 80000), one\n"
    "             equal row each\n"
    "  long_row   R(A, B), S(B, C), two rows each, ragged; one of R's has --rows\n"
    "             values (default 320000)\n"
    "  disjoint   --rows relations (default 240000) of one row and one attribute\n"
    "             each, no shared name\n"
    "  same_name  --rows relations (default 1000000) of one row, all on attribute A\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "make_document: %s\n", message.c_str());
  std::exit(1);
}

// xoshiro256**, seeded through splitmix64: fast, and the same everywhere.
class random_bits {
 public:
  explicit random_bits(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, n), n > 0 (multiply-high; the bias is negligible here).
  std::uint64_t below(std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

template <typename T>
void shuffle(std::vector<T>& items, random_bits& rng) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[rng.below(i)]);
}

std::vector<std::uint32_t> permutation(std::size_t n, random_bits& rng) {
  std::vector<std::uint32_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i);
  shuffle(p, rng);
  return p;
}

// A buffered file: one fwrite per few megabytes.
class out_file {
 public:
  out_file() = default;
  out_file(const out_file&) = delete;
  out_file& operator=(const out_file&) = delete;
  ~out_file() { close(); }

  void open(const std::string& path) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) fail("cannot open " + path + ": " + std::strerror(errno));
    buffer_.resize(kBufferSize);
    used_ = 0;
  }
  bool is_open() const { return file_ != nullptr; }
  void put(std::string_view text) {
    if (used_ + text.size() > buffer_.size()) flush();
    if (text.size() <= 256) {
      std::memcpy(&buffer_[used_], text.data(), text.size());
      used_ += text.size();
      return;
    }
    if (text.size() > buffer_.size()) {
      write_out(text.data(), text.size());
      return;
    }
    std::memcpy(&buffer_[used_], text.data(), text.size());
    used_ += text.size();
  }
  void close() {
    if (file_ == nullptr) return;
    flush();
    if (std::fclose(file_) != 0) fail("cannot write " + path_);
    file_ = nullptr;
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 22;
  void flush() {
    write_out(buffer_.data(), used_);
    used_ = 0;
  }
  void write_out(const char* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) fail("cannot write " + path_);
  }
  std::FILE* file_ = nullptr;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// One row line under construction, values appended with a "," between them.
// A fixed buffer: the generator's values are short.
class row_line {
 public:
  void clear() { size_ = 0; }
  row_line& add_uint(std::uint64_t v) {
    sep();
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) text_[size_++] = digits[--n];
    return *this;
  }
  // A price such as "123.45": never equal to an integer value.
  row_line& add_price(std::uint64_t cents) {
    add_uint(cents / 100);
    text_[size_++] = '.';
    text_[size_++] = static_cast<char>('0' + cents / 10 % 10);
    text_[size_++] = static_cast<char>('0' + cents % 10);
    return *this;
  }
  // A short pronounceable word of letters, 4 to 8 characters.
  row_line& add_word(random_bits& rng) {
    static const char kSyllables[] = "kalominerusatevobadifugohajepizo";
    sep();
    std::uint64_t bits = rng.next();
    int count = 2 + static_cast<int>(bits & 3) % 3;
    bits >>= 2;
    for (int i = 0; i < count; ++i, bits >>= 4) {
      std::memcpy(&text_[size_], &kSyllables[(bits & 15) * 2], 2);
      size_ += 2;
    }
    return *this;
  }
  // Drops the last value with its ",", if the line has more than one.
  void drop_last() {
    std::size_t at = size_;
    while (at > 0 && text_[at - 1] != ',') --at;
    if (at > 0) size_ = at - 1;
  }
  // The line with a line feed after it.
  std::string_view with_line_feed() {
    text_[size_] = '\n';
    return std::string_view(text_, size_ + 1);
  }
  std::size_t size() const { return size_; }

 private:
  void sep() {
    if (size_ != 0) text_[size_++] = ',';
  }
  char text_[256];
  std::size_t size_ = 0;
};

// The document, and the CSV files when asked for, written relation by
// relation.
class document_writer {
 public:
  document_writer(const std::string& path, const std::string& csv_dir,
                  const std::vector<std::string>& relation_names)
      : csv_dir_(csv_dir) {
    doc_.open(path);
    std::string list;
    for (std::size_t i = 0; i < relation_names.size(); ++i) {
      if (i != 0) list += ',';
      list += relation_names[i];
    }
    list += '\n';
    doc_.put(list);
  }

  // Starts a relation block: a blank line, then the header line.
  void begin_relation(const std::string& name, const std::vector<std::string>& attributes) {
    std::string header = "\n" + name + "(";
    std::string csv_header;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i != 0) {
        header += ", ";
        csv_header += ',';
      }
      header += attributes[i];
      csv_header += attributes[i];
    }
    header += ")\n";
    doc_.put(header);
    if (!csv_dir_.empty()) {
      csv_.close();
      csv_.open(csv_dir_ + "/" + name + ".csv");
      csv_.put(csv_header + "\n");
    }
  }

  void row(row_line& line) {
    std::string_view text = line.with_line_feed();
    doc_.put(text);
    if (csv_.is_open()) csv_.put(text);
  }

  // A row line given whole, without its line feed.
  void row_text(std::string_view text) {
    doc_.put(text);
    doc_.put("\n");
    if (csv_.is_open()) {
      csv_.put(text);
      csv_.put("\n");
    }
  }

  void close() {
    doc_.close();
    csv_.close();
  }

 private:
  std::string csv_dir_;
  out_file doc_;
  out_file csv_;
};

struct options {
  std::string shape;
  std::string output;
  std::string csv_dir;
  std::uint64_t rows = 0;  // 0: the shape's default
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::uint64_t edges = 500000;
  std::uint64_t seed = 1;
};

void report(const char* name, std::uint64_t value) {
  std::printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

// ---- the shapes ----

void make_scan(const options& opt, random_bits& rng) {
  constexpr int kRelations = 16;
  std::vector<std::string> names;
  for (int i = 1; i <= kRelations; ++i) names.push_back("R" + std::to_string(i));
  document_writer doc(opt.output, opt.csv_dir, names);
  const std::uint64_t per_block = opt.bytes / (kRelations - 1);
  row_line line;
  std::uint64_t id = 0;
  for (int i = 1; i <= kRelations; ++i) {
    std::string n = std::to_string(i);
    doc.begin_relation(names[i - 1], {"A" + n, "B" + n, "C" + n});
    if (i == kRelations) break;
    for (std::uint64_t written = 0; written < per_block;) {
      line.clear();
      line.add_uint(id++).add_word(rng).add_price(rng.below(1000000));
      doc.row(line);
      written += line.size() + 1;
    }
  }
  doc.close();
  report("expected_rows", 0);
}

// The key join, and with `ragged` its variant where a tenth of each
// relation's row lines carry one value more or less. An R line with a value
// more puts a word where S's key should stand in the product row, and one
// with a value less puts S's price there: neither matches, while S's ragged
// lines still match on their first value.
void make_key(const options& opt, random_bits& rng, bool ragged) {
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 1000000;
  document_writer doc(opt.output, opt.csv_dir, {"R", "S"});
  row_line line;
  std::uint64_t matching = 0;
  for (int rel = 0; rel < 2; ++rel) {
    std::vector<std::uint32_t> keys = permutation(n, rng);
    doc.begin_relation(rel == 0 ? "R" : "S", {"K", rel == 0 ? "A" : "B"});
    for (std::uint64_t i = 0; i < n; ++i) {
      line.clear();
      line.add_uint(keys[i]);
      if (rel == 0) {
        line.add_word(rng);
      } else {
        line.add_price(rng.below(10000000));
      }
      bool plain = true;
      if (ragged && rng.below(10) == 0) {
        plain = false;
        if (rng.below(2) == 0) {
          line.add_word(rng);
        } else {
          line.drop_last();
        }
      }
      if (rel == 0 && plain) ++matching;
      doc.row(line);
    }
  }
  doc.close();
  report("expected_rows", matching);
}

void make_many(const options& opt, random_bits& rng) {
  constexpr std::uint64_t kPerKey = 10;
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 200000;
  const std::uint64_t keys = std::max<std::uint64_t>(1, n / kPerKey);
  document_writer doc(opt.output, opt.csv_dir, {"R", "S"});
  row_line line;
  std::vector<std::uint64_t> count(keys, 0);
  std::uint64_t expected = 0;
  for (int rel = 0; rel < 2; ++rel) {
    // Row ids are unique, so no two row lines are equal.
    std::vector<std::uint32_t> ids = permutation(n, rng);
    doc.begin_relation(rel == 0 ? "R" : "S", {"K", rel == 0 ? "A" : "B"});
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t key = ids[i] % keys;
      line.clear();
      line.add_uint(key + 1000);
      if (rel == 0) {
        line.add_uint(ids[i]);
        ++count[key];
      } else {
        line.add_price(ids[i]);
        expected += count[key];
      }
      doc.row(line);
    }
  }
  doc.close();
  report("expected_rows", expected);
}

void make_chain(const options& opt, random_bits& rng) {
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 1000000;
  document_writer doc(opt.output, opt.csv_dir, {"R", "S", "T"});
  row_line line;
  std::vector<std::uint32_t> first = permutation(n, rng);
  std::vector<std::uint32_t> second = permutation(n, rng);
  doc.begin_relation("R", {"A", "B"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(i + 1).add_uint(first[i]);
    doc.row(line);
  }
  // S maps each B to one C; its rows in an order of their own.
  std::vector<std::uint32_t> order = permutation(n, rng);
  doc.begin_relation("S", {"B", "C"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(order[i]).add_uint(second[order[i]] + 5000000);
    doc.row(line);
  }
  order = permutation(n, rng);
  doc.begin_relation("T", {"C", "D"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(order[i] + 5000000).add_word(rng);
    doc.row(line);
  }
  doc.close();
  report("expected_rows", n);
}

void make_selective(const options& opt, random_bits& rng) {
  constexpr std::uint64_t kPerKey = 100;
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 50000;
  const std::uint64_t keys = std::max<std::uint64_t>(1, n / kPerKey);
  const std::uint64_t kept = std::max<std::uint64_t>(1, n / 1000);
  document_writer doc(opt.output, opt.csv_dir, {"R", "S", "T"});
  row_line line;
  std::vector<std::uint64_t> r_count(keys, 0);
  std::vector<std::uint32_t> ids = permutation(n, rng);
  doc.begin_relation("R", {"A", "B"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(ids[i]).add_uint(ids[i] % keys);
    ++r_count[ids[i] % keys];
    doc.row(line);
  }
  // S row ids[i] has key ids[i] % keys and C value ids[i]; T holds the C
  // values of `kept` S rows and n - kept values that S does not have.
  ids = permutation(n, rng);
  std::vector<std::uint64_t> key_of_c(n);
  std::uint64_t pairs = 0;
  doc.begin_relation("S", {"B", "C"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(ids[i] % keys).add_uint(ids[i] + 1000000);
    key_of_c[ids[i]] = ids[i] % keys;
    pairs += r_count[ids[i] % keys];
    doc.row(line);
  }
  std::vector<std::uint64_t> t_values(n);
  std::vector<std::uint32_t> chosen = permutation(n, rng);
  std::uint64_t expected = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i < kept) {
      t_values[i] = chosen[i] + 1000000;
      expected += r_count[key_of_c[chosen[i]]];
    } else {
      t_values[i] = 1000000 + n + i;
    }
  }
  shuffle(t_values, rng);
  doc.begin_relation("T", {"C", "D"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(t_values[i]).add_word(rng);
    doc.row(line);
  }
  doc.close();
  report("expected_rows", expected);
  report("r_join_s_rows", pairs);
}

void make_product(const options& opt, random_bits& rng) {
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 1000;
  document_writer doc(opt.output, opt.csv_dir, {"R", "S"});
  row_line line;
  doc.begin_relation("R", {"A", "B"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(i).add_word(rng);
    doc.row(line);
  }
  doc.begin_relation("S", {"C", "D"});
  for (std::uint64_t i = 0; i < n; ++i) {
    line.clear();
    line.add_uint(i).add_price(rng.below(100000));
    doc.row(line);
  }
  doc.close();
  report("expected_rows", n * n);
}

// A Chung-Lu graph: both ends of each edge drawn with probability following
// a power law over the nodes, so a few hubs carry many edges (and most
// 2-paths), as in social and web graphs. Self-loops and repeated edges are
// dropped, so the edge count comes out a little below the target.
// Writes relations `names` with `attributes`, each of them the edge list
// `edges` (source, target).
void write_edge_relations(const options& opt, const std::vector<std::string>& names,
                          const std::vector<std::vector<std::string>>& attributes,
                          const std::vector<std::uint64_t>& edges) {
  document_writer doc(opt.output, opt.csv_dir, names);
  row_line line;
  for (std::size_t rel = 0; rel < names.size(); ++rel) {
    doc.begin_relation(names[rel], attributes[rel]);
    for (std::uint64_t e : edges) {
      line.clear();
      line.add_uint(e >> 32).add_uint(e & 0xFFFFFFFFu);
      doc.row(line);
    }
  }
  doc.close();
}

// The square R(A, B), S(B, C), T(C, D), U(D, A) and, for "chord", with
// V(A, C) besides, each relation the edge list (shuffled).
void write_longer_cycle(const options& opt, random_bits& rng, std::vector<std::uint64_t>& edges) {
  shuffle(edges, rng);
  std::vector<std::string> names = {"R", "S", "T", "U"};
  std::vector<std::vector<std::string>> attributes = {
      {"A", "B"}, {"B", "C"}, {"C", "D"}, {"D", "A"}};
  if (opt.shape == "chord") {
    names.push_back("V");
    attributes.push_back({"A", "C"});
  }
  write_edge_relations(opt, names, attributes, edges);
  report("edges", edges.size());
}

void make_triangle(const options& opt, random_bits& rng) {
  const std::uint64_t target = opt.edges;
  const std::uint64_t nodes = std::max<std::uint64_t>(16, target);
  // Weight of node i is (i + offset)^-alpha: alpha sets the skew, the offset
  // caps the largest hub.
  // Tuned so that 500,000 edges give about 100 million 2-paths and 300,000
  // directed triangles.
  const double alpha = 0.9, offset = 5.5;
  std::vector<double> cumulative(nodes);
  double total = 0;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    total += std::pow(static_cast<double>(i) + offset, -alpha);
    cumulative[i] = total;
  }
  // Node ids are permuted so that the hubs do not have the smallest ids.
  std::vector<std::uint32_t> label = permutation(nodes, rng);
  auto draw = [&]() {
    double u = rng.unit() * total;
    std::size_t i = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
    return label[std::min<std::size_t>(i, nodes - 1)];
  };
  std::vector<std::uint64_t> edges;
  edges.reserve(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    std::uint64_t a = draw(), b = draw();
    if (a != b) edges.push_back(a << 32 | b);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  if (opt.shape != "triangle") {
    write_longer_cycle(opt, rng, edges);
    return;
  }

  // What the join gives: the 2-paths a->b->c that R join S builds, and the
  // rows (a, b, c) with a->b, b->c and c->a, three for each directed cycle.
  std::vector<std::uint64_t> out_start(nodes + 1, 0), in_degree(nodes, 0);
  for (std::uint64_t e : edges) {
    ++out_start[(e >> 32) + 1];
    ++in_degree[e & 0xFFFFFFFFu];
  }
  for (std::uint64_t i = 0; i < nodes; ++i) out_start[i + 1] += out_start[i];
  std::vector<std::uint32_t> out_target(edges.size());  // edges are sorted by source
  for (std::size_t i = 0; i < edges.size(); ++i) out_target[i] = edges[i] & 0xFFFFFFFFu;
  std::vector<std::vector<std::uint32_t>> in_sources(nodes);
  for (std::uint64_t e : edges) in_sources[e & 0xFFFFFFFFu].push_back(e >> 32);
  std::uint64_t two_paths = 0, triangle_rows = 0;
  for (std::uint64_t b = 0; b < nodes; ++b)
    two_paths += in_degree[b] * (out_start[b + 1] - out_start[b]);
  std::vector<char> points_to_a(nodes, 0);
  for (std::uint64_t a = 0; a < nodes; ++a) {
    for (std::uint32_t c : in_sources[a]) points_to_a[c] = 1;
    for (std::uint64_t i = out_start[a]; i < out_start[a + 1]; ++i) {
      std::uint32_t b = out_target[i];
      for (std::uint64_t j = out_start[b]; j < out_start[b + 1]; ++j)
        triangle_rows += points_to_a[out_target[j]];
    }
    for (std::uint32_t c : in_sources[a]) points_to_a[c] = 0;
  }

  shuffle(edges, rng);
  write_edge_relations(opt, {"R", "S", "T"}, {{"A", "B"}, {"B", "C"}, {"C", "A"}}, edges);
  report("expected_rows", triangle_rows);
  report("edges", edges.size());
  report("nodes", nodes);
  report("two_paths", two_paths);
  report("directed_triangles", triangle_rows / 3);
}

// The shapes of few rows and many attributes or relations: the document's
// bytes grow with the names, and the join must grow with them alone.

// "1,1,...,1" of n values.
std::string ones(std::uint64_t n) {
  std::string text;
  text.reserve(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) text += i == 0 ? "1" : ",1";
  return text;
}

void make_wide(const options& opt) {
  const std::uint64_t n = opt.rows != 0 ? opt.rows : 80000;
  std::vector<std::string> attributes;
  for (std::uint64_t i = 0; i < n; ++i) attributes.push_back("A" + std::to_string(i));
  document_writer doc(opt.output, opt.csv_dir, {"R", "S"});
  for (const char* name : {"R", "S"}) {
    doc.begin_relation(name, attributes);
    doc.row_text(ones(n));
  }
  doc.close();
  report("expected_rows", 1);
}

// R(A, B) with the rows "1,x" and "1,x,x,3,4,...", n values; S(B, C) with
// "x,1" and "x". Every pair matches on B, the long row through its third
// value; with two ragged relations, repeated product rows are looked for.
void make_long_row(const options& opt) {
  const std::uint64_t n = std::max<std::uint64_t>(opt.rows != 0 ? opt.rows : 320000, 3);
  document_writer doc(opt.output, opt.csv_dir, {"R", "S"});
  doc.begin_relation("R", {"A", "B"});
  doc.row_text("1,x");
  std::string text = "1,x,x";
  for (std::uint64_t i = 3; i < n; ++i) text += "," + std::to_string(i % 1000);
  doc.row_text(text);
  doc.begin_relation("S", {"B", "C"});
  doc.row_text("x,1");
  doc.row_text("x");
  doc.close();
  report("expected_rows", 4);
}

// n relations of one row "1": each on an attribute of its own (disjoint), or
// all on A (same_name).
void make_one_row_relations(const options& opt, bool same_name) {
  const std::uint64_t n = opt.rows != 0 ? opt.rows : same_name ? 1000000 : 240000;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < n; ++i) names.push_back("R" + std::to_string(i));
  document_writer doc(opt.output, opt.csv_dir, names);
  for (std::uint64_t i = 0; i < n; ++i) {
    doc.begin_relation(names[i], {same_name ? std::string("A") : "A" + std::to_string(i)});
    doc.row_text("1");
  }
  doc.close();
  report("expected_rows", 1);
}

std::uint64_t parse_count(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0')
    fail(std::string("bad number for ") + flag + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--rows") {
      opt.rows = parse_count("--rows", value());
    } else if (arg == "--bytes") {
      opt.bytes = parse_count("--bytes", value());
    } else if (arg == "--edges") {
      opt.edges = parse_count("--edges", value());
    } else if (arg == "--seed") {
      opt.seed = parse_count("--seed", value());
    } else if (arg == "--csv") {
      opt.csv_dir = value();
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      fail("unknown option " + arg + "\n" + kUsage);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) fail(std::string("need SHAPE and OUTPUT\n") + kUsage);
  opt.shape = positional[0];
  opt.output = positional[1];

  random_bits rng(opt.seed);
  if (opt.shape == "scan") {
    make_scan(opt, rng);
  } else if (opt.shape == "key") {
    make_key(opt, rng, false);
  } else if (opt.shape == "ragged") {
    make_key(opt, rng, true);
  } else if (opt.shape == "many") {
    make_many(opt, rng);
  } else if (opt.shape == "chain") {
    make_chain(opt, rng);
  } else if (opt.shape == "selective") {
    make_selective(opt, rng);
  } else if (opt.shape == "product") {
    make_product(opt, rng);
  } else if (opt.shape == "triangle" || opt.shape == "square" || opt.shape == "chord") {
    make_triangle(opt, rng);
  } else if (opt.shape == "wide") {
    make_wide(opt);
  } else if (opt.shape == "long_row") {
    make_long_row(opt);
  } else if (opt.shape == "disjoint") {
    make_one_row_relations(opt, false);
  } else if (opt.shape == "same_name") {
    make_one_row_relations(opt, true);
  } else {
    fail("unknown shape " + opt.shape + "\n" + kUsage);
  }
  return 0;
}
