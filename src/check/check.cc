// The check of a document: natjoin's own reading of it, laid beside the
// lines it came from.
//
// The document is scanned, its schema built and its names split by the
// functions the join itself uses, so every finding describes what natjoin
// does, not what a separate parser would. Each name of the combined schema
// is traced back to the header line it came from through the place of that
// line's attribute list in the schema text. The row lines of every block are
// read once, in parts on the join's threads, for their value counts and for
// lines that repeat an earlier line of the same block; then join_rows runs
// into a sink that only counts, so the summary's rows and bytes are the
// join's own, at the join's speed without its output.
#include "check/check.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document/byte_scan.h"
#include "document/document.h"
#include "join/rows.h"
#include "util/big_allocator.h"
#include "util/parallel.h"

namespace natjoin {
namespace {

constexpr std::size_t kNone = ~std::size_t{0};

// A diagnostic before the findings are put in line order.
struct finding {
  std::size_t line;
  std::string message;
};

// Bytes in a message: in double quotes, with control bytes, DEL, the quote
// and the backslash written as \xHH, and cut after 60 bytes (then "..."
// follows the closing quote), so that a report line stays one short line.
constexpr std::size_t kQuotedBytes = 60;

void append_visible(std::string& out, std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  append_visible(out, bytes.substr(0, kQuotedBytes));
  out += '"';
  if (bytes.size() > kQuotedBytes) out += "...";
  return out;
}

// "1 value", "2 values".
std::string count_of(std::size_t n, const char* noun) {
  std::string out = std::to_string(n) + " " + noun;
  if (n != 1) out += 's';
  return out;
}

// One relation block as the join reads it.
struct relation_info {
  std::size_t start = 0;           // its header line
  std::size_t header_line = 0;     // that line's number
  std::size_t header_end = 0;      // the header line's line feed, or the content's end
  std::size_t rows_begin = kNone;  // its row lines, or kNone when it has none
  std::size_t rows_end = 0;
  std::size_t first_name = 0;  // its names in the combined schema
  std::size_t width = 0;
  // Filled by the row reading.
  std::size_t row_lines = 0;
  std::size_t ragged = 0;
  std::size_t repeated = 0;
  std::vector<finding> row_findings;
};

// Where the row lines of the block whose header line ends at `header_end`
// begin: kNone when the header line is followed by an empty line or ends
// the content (read_relations' rule).
std::size_t first_row_position(std::string_view content, std::size_t header_end) {
  const std::size_t q = header_end + 1;
  if (header_end >= content.size() || q >= content.size() || content[q] == '\n') return kNone;
  return q;
}

// A hash of data[start, start + length), a row line inside [.., limit).
std::uint64_t line_hash(const char* data, std::size_t start, std::size_t length,
                        std::size_t limit) {
  const char* p = data + start;
  std::size_t n = length;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (n != 0) {
    // Most lines end in a few bytes: one load of 8 when they lie inside the
    // block, the bytes past the line masked off.
    std::uint64_t w = 0;
    if (static_cast<std::size_t>(p - data) + 8 <= limit) {
      std::memcpy(&w, p, 8);
      w &= (std::uint64_t{1} << (8 * n)) - 1;
    } else {
      std::memcpy(&w, p, n);
    }
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

// The row lines of one block that repeat an earlier line of it, found on
// several threads at once: an open-addressing table of atomic entries, each
// a 24-bit tag of a line's hash above the line's start plus 1 (40 bits, as
// the join's own line entries). An entry always holds the earliest line of
// its bytes seen so far: a line that finds a later equal line there takes
// its place, and the later one is the repeat. So each line but the first of
// its bytes is counted exactly once, whatever order the threads take.
class repeat_table {
 public:
  // Makes room for a block of up to `lines` row lines, all forgotten; the
  // entries are cleared on `threads` threads, which also share the cost of
  // faulting in fresh pages.
  void reset(std::size_t lines, std::size_t threads) {
    std::size_t slots = 16;
    while (slots < 2 * lines) slots *= 2;
    if (slots > capacity_) {
      release();
      // From the join's allocator: a block faulted in here is handed to the
      // join's next array of its size instead of fresh memory.
      table_ = static_cast<std::atomic<std::uint64_t>*>(
          big_allocate(slots * sizeof(std::atomic<std::uint64_t>)));
      capacity_ = slots;
    }
    mask_ = slots - 1;
    parallel_ranges(slots, slots >= (std::size_t{1} << 16) ? threads : 1,
                    [this](std::size_t, std::size_t begin, std::size_t end) {
                      for (std::size_t i = begin; i < end; ++i)
                        new (&table_[i]) std::atomic<std::uint64_t>(0);
                    });
  }
  repeat_table() = default;
  repeat_table(const repeat_table&) = delete;
  repeat_table& operator=(const repeat_table&) = delete;
  ~repeat_table() { release(); }
  // Records the line data[start, start + length) of the block that ends at
  // `end`. Returns the start of the line found to be a repeat by it (this
  // one, or the later equal line it took the place of), or kNone.
  std::size_t add(const char* data, std::size_t end, std::size_t start, std::size_t length,
                  std::uint64_t hash) {
    if (start + 1 > kStartMask) throw std::bad_alloc();  // past 1 TiB, as the join
    const std::uint64_t mine = (hash >> 40 << 40) | (start + 1);
    for (std::size_t i = hash & mask_;;) {
      std::uint64_t entry = table_[i].load(std::memory_order_relaxed);
      if (entry == 0) {
        if (table_[i].compare_exchange_weak(entry, mine, std::memory_order_relaxed)) return kNone;
        continue;  // taken meanwhile: look at it again
      }
      const std::size_t seen = entry_start(entry);
      if (entry >> 40 != hash >> 40 || !same_line(data, end, seen, start, length)) {
        i = (i + 1) & mask_;
        continue;
      }
      if (seen < start) return start;
      if (table_[i].compare_exchange_weak(entry, mine, std::memory_order_relaxed)) return seen;
    }
  }
  // The start of the first line of the block equal to data[start, start +
  // length), once every line was added.
  std::size_t earliest(const char* data, std::size_t end, std::size_t start, std::size_t length,
                       std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t entry = table_[i].load(std::memory_order_relaxed);
      if (entry == 0) return start;
      if (entry >> 40 == hash >> 40 && same_line(data, end, entry_start(entry), start, length))
        return entry_start(entry);
    }
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&table_[hash & mask_], 1); }

 private:
  static constexpr std::uint64_t kStartMask = (std::uint64_t{1} << 40) - 1;
  static std::size_t entry_start(std::uint64_t entry) {
    return static_cast<std::size_t>(entry & kStartMask) - 1;
  }
  // Whether the line at `seen` is data[start, start + length): the same
  // bytes, ended by a line feed or by the block's end.
  static bool same_line(const char* data, std::size_t end, std::size_t seen, std::size_t start,
                        std::size_t length) {
    return seen + length <= end && (seen + length == end || data[seen + length] == '\n') &&
           std::memcmp(data + seen, data + start, length) == 0;
  }
  void release() {
    if (table_ != nullptr) big_release(table_, capacity_ * sizeof(std::atomic<std::uint64_t>));
    table_ = nullptr;
  }
  std::atomic<std::uint64_t>* table_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
};

// How many row lines have one kind of finding, and the starts of the first
// few of them (kShownRowFindings named, one more for where the rest begin).
struct first_few {
  std::size_t count = 0;
  std::vector<std::size_t> starts;  // increasing
  void add(std::size_t start) {
    ++count;
    if (starts.size() == kShownRowFindings + 1 && start > starts.back()) return;
    starts.insert(std::upper_bound(starts.begin(), starts.end(), start), start);
    if (starts.size() > kShownRowFindings + 1) starts.pop_back();
  }
  void merge(const first_few& other) {
    count += other.count;
    const std::size_t keep = count;
    for (std::size_t start : other.starts) add(start);
    count = keep;
  }
};

// Reads the row lines of `rel` in `parts` parts side by side: their number,
// those whose value count is not the header's width, and those that repeat
// an earlier line, the first few of each kind named in findings.
void read_rows(std::string_view content, bool dedupe, std::size_t number, std::size_t parts,
               relation_info& rel, repeat_table& repeats) {
  if (rel.rows_begin == kNone) return;
  const char* data = content.data();
  const std::size_t begin = rel.rows_begin, end = rel.rows_end;
  const std::size_t lines_at_most = count_byte(data, begin, end, '\n') + 1;
  if (lines_at_most < 4 * parts) parts = 1;
  repeats.reset(lines_at_most, parts);
  // Parts begin at line starts.
  std::vector<std::size_t> cut(parts + 1, end);
  cut[0] = begin;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t at = std::max(cut[p - 1], begin + (end - begin) / parts * p);
    const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', end - at));
    cut[p] = lf == nullptr ? end : static_cast<std::size_t>(lf - data) + 1;
  }
  std::vector<std::size_t> lines(parts, 0);
  std::vector<first_few> ragged(parts), repeated(parts);
  const std::size_t width = rel.width;
  parallel_ranges(parts, parts, [&](std::size_t p, std::size_t, std::size_t) {
    struct pending {
      std::size_t start, length, commas;
      std::uint64_t hash;
    };
    // The table's slots for a batch of lines are fetched before any of them
    // is probed: a block of millions of lines misses the cache on nearly
    // every probe.
    constexpr std::size_t kBatch = fixed_tuning::check_batch;
    pending batch[kBatch];
    std::size_t batched = 0, count = 0;
    auto settle = [&](const pending& l) {
      if (l.commas + 1 != width) ragged[p].add(l.start);
      const std::size_t repeat = repeats.add(data, end, l.start, l.length, l.hash);
      if (repeat != kNone) repeated[p].add(repeat);
    };
    for_each_line(data, cut[p], cut[p + 1], [&](const line_span& l) {
      const std::uint64_t hash = line_hash(data, l.start, l.length, end);
      repeats.prefetch(hash);
      batch[batched++] = pending{l.start, l.length, l.commas, hash};
      ++count;
      if (batched == kBatch) {
        for (const pending& b : batch) settle(b);
        batched = 0;
      }
    });
    for (std::size_t i = 0; i < batched; ++i) settle(batch[i]);
    lines[p] = count;
  });
  for (std::size_t p = 1; p < parts; ++p) {
    ragged[0].merge(ragged[p]);
    repeated[0].merge(repeated[p]);
  }
  for (std::size_t n : lines) rel.row_lines += n;
  rel.ragged = ragged[0].count;
  rel.repeated = repeated[0].count;

  // Line numbers of the few lines named, counted in one pass.
  auto line_end = [&](std::size_t start) {
    const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', end - start));
    return lf == nullptr ? end : static_cast<std::size_t>(lf - data);
  };
  std::vector<std::size_t> named;
  std::vector<std::pair<std::size_t, std::size_t>> repeat_of;  // (line, its first)
  for (std::size_t start : repeated[0].starts) {
    const std::size_t length = line_end(start) - start;
    repeat_of.emplace_back(
        start, repeats.earliest(data, end, start, length, line_hash(data, start, length, end)));
  }
  named.insert(named.end(), ragged[0].starts.begin(), ragged[0].starts.end());
  for (const auto& [start, first] : repeat_of) {
    named.push_back(start);
    named.push_back(first);
  }
  std::sort(named.begin(), named.end());
  std::vector<std::size_t> line_numbers(named.size());
  std::size_t at = begin, line = rel.header_line + 1;
  for (std::size_t i = 0; i < named.size(); ++i) {
    line += count_byte(data, at, named[i], '\n');
    at = named[i];
    line_numbers[i] = line;
  }
  auto line_of = [&](std::size_t start) {
    return line_numbers[static_cast<std::size_t>(
        std::lower_bound(named.begin(), named.end(), start) - named.begin())];
  };

  const std::string which = "relation " + std::to_string(number);
  for (std::size_t i = 0; i < ragged[0].starts.size(); ++i) {
    const std::size_t start = ragged[0].starts[i];
    if (i == kShownRowFindings) {
      rel.row_findings.push_back(
          {line_of(start), "and " + count_of(rel.ragged - kShownRowFindings, "more row line") +
                               " of " + which + " with a value count other than " +
                               std::to_string(width) + ", from here on"});
      break;
    }
    const std::size_t values = count_byte(data, start, line_end(start), ',') + 1;
    rel.row_findings.push_back(
        {line_of(start), "row line has " + count_of(values, "value") +
                             " where its header line names " + std::to_string(width) +
                             ": values keep their places, so they fall under other columns"});
  }
  for (std::size_t i = 0; i < repeat_of.size(); ++i) {
    const auto [start, first] = repeat_of[i];
    if (i == kShownRowFindings) {
      rel.row_findings.push_back(
          {line_of(start),
           "and " + count_of(rel.repeated - kShownRowFindings, "more repeated row line") + " of " +
               which + ", from here on"});
      break;
    }
    rel.row_findings.push_back(
        {line_of(start), "row line repeats line " + std::to_string(line_of(first)) +
                             (dedupe ? ": its result rows repeat earlier ones and are dropped"
                                     : ": no attribute name occurs twice, so its result rows are "
                                       "written again")});
  }
}

// Counts what the join writes instead of writing it.
class counting_sink final : public byte_sink {
 public:
  void write(const char* data, std::size_t size) override {
    bytes += size;
    rows += count_byte(data, 0, size, '\n');
  }
  std::size_t bytes = 0;
  std::size_t rows = 0;
};

// Line numbers of offsets taken in increasing order.
class line_counter {
 public:
  explicit line_counter(std::string_view content) : content_(content) {}
  std::size_t line_of(std::size_t offset) {
    assert(offset >= at_);
    line_ += count_byte(content_.data(), at_, offset, '\n');
    at_ = offset;
    return line_;
  }

 private:
  std::string_view content_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

// Blanks and tabs off both ends, ASCII letters in lower case: two names
// equal this way but not byte for byte are likely meant to be one.
std::string folded(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && (name[b] == ' ' || name[b] == '\t')) ++b;
  while (e > b && (name[e - 1] == ' ' || name[e - 1] == '\t')) --e;
  std::string out(name.substr(b, e - b));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The header line's findings: its parentheses, the bytes dropped after its
// commas, and its names (empty, repeated, or near another relation's).
void check_header(
    std::string_view content, std::string_view schema_text,
    const std::vector<std::string_view>& names, const relation_info& rel,
    std::unordered_map<std::string, std::pair<std::string_view, std::size_t>>& by_fold,
    std::unordered_set<std::string_view>& near_reported, std::vector<finding>& findings) {
  const char* data = content.data();
  const std::size_t line = rel.header_line;
  const char* open =
      static_cast<const char*>(std::memchr(data + rel.start, '(', rel.header_end - rel.start));
  if (open == nullptr) {
    findings.push_back({line, "header line has no \"(\": its attribute list is empty"});
  } else {
    const std::size_t list_start = static_cast<std::size_t>(open - data) + 1;
    if (!(rel.header_end > list_start && data[rel.header_end - 1] == ')')) {
      const std::string last =
          rel.header_end > list_start ? quoted(content.substr(rel.header_end - 1, 1)) : "\"(\"";
      findings.push_back(
          {line, "header line ends in " + last +
                     ", not \")\": all of it after its \"(\" is the attribute list"});
    }
  }
  std::size_t dropped = 0;
  std::string first_dropped;
  std::size_t empty = 0;
  std::unordered_map<std::string_view, std::size_t> seen_here;
  std::vector<std::string_view> repeated_here;
  for (std::size_t k = rel.first_name; k < rel.first_name + rel.width; ++k) {
    const std::string_view name = names[k];
    const std::size_t end =
        static_cast<std::size_t>(name.data() - schema_text.data()) + name.size();
    if (end + 1 < schema_text.size() && schema_text[end] == ',' && schema_text[end + 1] != ' ') {
      if (dropped++ == 0) first_dropped = quoted(schema_text.substr(end + 1, 1));
    }
    if (name.empty()) ++empty;
    if (++seen_here[name] == 2) repeated_here.push_back(name);
    const std::string fold = folded(name);
    auto [it, fresh] = by_fold.try_emplace(fold, name, line);
    if (!fresh && it->second.first != name && near_reported.insert(name).second) {
      findings.push_back({line, "name " + quoted(name) + " differs from " +
                                    quoted(it->second.first) + " of line " +
                                    std::to_string(it->second.second) +
                                    " only in blanks or letter case: names are compared byte "
                                    "for byte"});
    }
  }
  if (dropped != 0) {
    findings.push_back({line, "a \",\" in the header line is followed by " + first_dropped +
                                  ", not a blank: the byte after each \",\" is dropped" +
                                  (dropped > 1 ? " (" + std::to_string(dropped) + " such)" : "")});
  }
  if (empty != 0) {
    findings.push_back({line, "the header line gives " + count_of(empty, "empty attribute name")});
  }
  for (std::string_view name : repeated_here) {
    findings.push_back({line, "name " + quoted(name) + " occurs " +
                                  std::to_string(seen_here[name]) +
                                  " times in the header line: those columns must hold equal "
                                  "values"});
  }
}

}  // namespace

check_report check_document(std::string_view raw, std::string_view name,
                            const join_options& options) {
  // The document as read: a carriage return before a line feed dropped.
  // Line feeds are all kept, so line numbers are those of the file.
  std::string normalized;
  std::string_view content = raw;
  std::size_t crlf = 0, first_crlf = kNone;
  for (std::size_t i = raw.find('\r'); i != std::string_view::npos; i = raw.find('\r', i + 1)) {
    if (i + 1 < raw.size() && raw[i + 1] == '\n') {
      first_crlf = i;
      break;
    }
  }
  if (first_crlf != kNone) {
    normalized.assign(raw);
    normalized.resize(normalize_line_ends(normalized.data(), normalized.size(), first_crlf));
    content = normalized;
    crlf = raw.size() - normalized.size();
  }
  const char* data = content.data();
  const std::size_t size = content.size();

  const std::size_t threads = threads_for(options);
  const document_scan scan = scan_document(content, threads, options.tune.blank_line_piece_bytes);
  const std::string schema_text = build_schema_text(content, scan);
  const join_schema schema = schema_of(schema_text);
  const std::vector<std::string_view>& names = schema.attribute_names;
  bool dedupe = false;
  for (std::int64_t m : schema.next_same) dedupe = dedupe || m >= 0;
  std::string head = "\n\nresult";
  render_result_header(names, schema.next_same, head);

  std::vector<finding> findings;
  if (crlf != 0) {
    findings.push_back({1 + count_byte(data, 0, first_crlf, '\n'),
                        "carriage return before a line feed: " + count_of(crlf, "line end") +
                            " like this are read as line feeds, and the output's copy of the "
                            "input has line feeds only"});
  }

  // The relation blocks that the document holds: an entry at the content's
  // end (a final empty line) marks none.
  std::vector<relation_info> relations;
  line_counter lines(content);
  for (std::size_t r = 0; r < scan.block_starts.size() && scan.block_starts[r] < size; ++r) {
    relation_info rel;
    rel.start = scan.block_starts[r];
    rel.header_line = lines.line_of(rel.start);
    const char* lf =
        static_cast<const char*>(std::memchr(data + rel.start, '\n', size - rel.start));
    rel.header_end = lf == nullptr ? size : static_cast<std::size_t>(lf - data);
    rel.rows_begin = first_row_position(content, rel.header_end);
    if (rel.rows_begin != kNone) {
      rel.rows_end = r + 1 < scan.block_starts.size() ? scan.run_starts[r + 1]
                                                      : find_blank_line(data, rel.rows_begin, size);
    }
    relations.push_back(std::move(rel));
  }
  const std::size_t held = relations.size();
  const std::size_t announced = static_cast<std::size_t>(scan.relation_count);

  // Each name's relation, by where its bytes lie in the schema text: "(",
  // then each relation's attribute list followed by two bytes (", " or ")"
  // and the line feed). A relation's list is what build_schema_text gives
  // for that block alone, less its "(" and ")\n".
  if (scan.has_table) {
    // Counted as the schema text counts them: an entry at the content's end
    // is a relation with an empty list there, not one of the missing ones,
    // of which at most three are listed.
    const std::size_t filled = scan.block_starts.size();
    const std::size_t listed = filled + std::min<std::size_t>(announced - filled, 3);
    std::vector<std::size_t> segment(listed);
    std::size_t at = 1;
    for (std::size_t r = 0; r < listed; ++r) {
      segment[r] = at;
      std::size_t length = 0;
      if (r < held) {
        document_scan alone;
        alone.relation_count = 1;
        alone.has_table = true;
        alone.block_starts.push_back(relations[r].start);
        length = build_schema_text(content, alone).size() - 3;
      }
      at += length + 2;
    }
    assert(at == schema_text.size());
    std::size_t k = 0;
    for (std::size_t r = 0; r < held; ++r) {
      relations[r].first_name = k;
      const std::size_t next = r + 1 < listed ? segment[r + 1] : schema_text.size();
      while (k < names.size() &&
             static_cast<std::size_t>(names[k].data() - schema_text.data()) < next) {
        ++k;
      }
      relations[r].width = k - relations[r].first_name;
    }
  }

  // The row lines are read before the join, on as many threads.
  {
    repeat_table repeats;
    for (std::size_t r = 0; r < held; ++r)
      read_rows(content, dedupe, r + 1, threads, relations[r], repeats);
  }
  counting_sink counted;
  join_rows(content, scan, schema, counted, options);

  if (!scan.has_table) {
    findings.push_back({1,
                        "no line feed before the document's last byte: it holds no relation "
                        "blocks, and the result is \"result()\" without rows"});
  } else {
    const std::size_t first_lf =
        static_cast<std::size_t>(static_cast<const char*>(std::memchr(data, '\n', size)) - data);
    if (first_lf == 0) {
      findings.push_back({1, "the relation list line is empty: it announces one relation"});
    }
    if (data[first_lf + 1] != '\n') {
      // Lines up to the first empty line are no block's.
      const std::size_t last_unread =
          scan.run_starts.empty()
              ? 1 + count_byte(data, 0, size, '\n') - (data[size - 1] == '\n' ? 1 : 0)
              : 1 + count_byte(data, 0, scan.run_starts[0], '\n');
      findings.push_back(
          {2, "no empty line follows the relation list line: " +
                  (last_unread == 2 ? std::string("line 2 is")
                                    : "lines 2 to " + std::to_string(last_unread) + " are") +
                  " not read, as a block begins only after an empty line"});
    }
    if (held < announced) {
      findings.push_back({1, "the relation list line announces " + count_of(announced, "relation") +
                                 " but the document holds " + count_of(held, "block") +
                                 ": a missing relation has no rows, so the result has none"});
    } else if (held > 0) {
      // Blocks past the announced ones, after the last one's rows.
      const relation_info& last = relations.back();
      std::size_t p = last.rows_begin != kNone ? last.rows_end : last.header_end;
      std::size_t extra = 0, first_extra = 0;
      while (p < size) {
        const std::size_t run = find_blank_line(data, p, size);
        if (run >= size) break;
        p = run + 2;
        while (p < size && data[p] == '\n') ++p;
        if (p >= size) break;
        if (extra++ == 0) first_extra = p;
      }
      if (extra != 0) {
        findings.push_back(
            {lines.line_of(first_extra),
             (extra == 1 ? std::string("this block lies")
                         : "this block and the " + std::to_string(extra - 1) + " after it lie") +
                 " beyond the " + count_of(announced, "relation") +
                 " the relation list line announces, and " + (extra == 1 ? "is" : "are") +
                 " ignored"});
      }
    }
    if (announced >= 2 && held == announced && !dedupe) {
      findings.push_back({1,
                          "no attribute name occurs twice: the result is the Cartesian product "
                          "of all relations, repeated rows included"});
    }
  }
  if (dedupe && held >= 2) {
    // A relation none of whose names stands in another relation multiplies
    // the join of the others by its rows.
    std::unordered_map<std::string_view, std::size_t> relations_of_name;
    for (std::size_t r = 0; r < held; ++r) {
      std::unordered_set<std::string_view> own;
      for (std::size_t k = relations[r].first_name;
           k < relations[r].first_name + relations[r].width; ++k) {
        if (own.insert(names[k]).second) ++relations_of_name[names[k]];
      }
    }
    for (std::size_t r = 0; r < held; ++r) {
      const relation_info& rel = relations[r];
      bool shares = false;
      for (std::size_t k = rel.first_name; k < rel.first_name + rel.width && !shares; ++k)
        shares = relations_of_name[names[k]] > 1;
      if (shares || rel.rows_begin == kNone) continue;
      findings.push_back(
          {rel.header_line, "relation " + std::to_string(r + 1) +
                                " shares no attribute name with another relation: the result "
                                "pairs every row the others give with each of its " +
                                count_of(rel.row_lines, "row line") + " (a product)"});
    }
  }
  std::unordered_map<std::string, std::pair<std::string_view, std::size_t>> by_fold;
  std::unordered_set<std::string_view> near_reported;
  for (std::size_t r = 0; r < held; ++r) {
    const relation_info& rel = relations[r];
    check_header(content, schema_text, names, rel, by_fold, near_reported, findings);
    if (rel.rows_begin == kNone) {
      findings.push_back({rel.header_line, "the block of relation " + std::to_string(r + 1) +
                                               " has no row lines: the result has no rows"});
    }
    findings.insert(findings.end(), rel.row_findings.begin(), rel.row_findings.end());
  }
  if (held > 0 && data[size - 1] != '\n') {
    // Only a last line that belongs to a block is read; others are no
    // block's and were reported as such.
    const relation_info& last = relations[held - 1];
    if ((last.rows_begin != kNone ? last.rows_end : last.header_end) >= size) {
      findings.push_back({lines.line_of(size - 1),
                          "the last line has no line feed: it is read as if it had one, and the "
                          "output's copy of the input ends with it, so one empty line, not two, "
                          "comes before the result"});
    }
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const finding& a, const finding& b) { return a.line < b.line; });

  check_report report;
  report.diagnostics = findings.size();
  std::string& out = report.text;
  for (const finding& f : findings) {
    out.append(name);
    out += ':' + std::to_string(f.line) + ": " + f.message + '\n';
  }
  out += "\nsummary of ";
  out.append(name);
  out += "\nrelations announced: " + std::to_string(scan.has_table ? announced : 0) + '\n';
  for (std::size_t r = 0; r < held; ++r) {
    const relation_info& rel = relations[r];
    out += "relation " + std::to_string(r + 1) + ": line " + std::to_string(rel.header_line) +
           ", " + count_of(rel.row_lines, "row line") + " (" + std::to_string(rel.ragged) +
           " with another value count, " + std::to_string(rel.repeated) + " repeated), attributes";
    for (std::size_t k = rel.first_name; k < rel.first_name + rel.width; ++k) {
      out += (k == rel.first_name ? " " : ", ") + quoted(names[k]);
    }
    out += '\n';
  }
  if (scan.has_table && held < announced) {
    out += held + 1 == announced
               ? "relation " + std::to_string(announced)
               : "relations " + std::to_string(held + 1) + " to " + std::to_string(announced);
    out += ": no block\n";
  }
  out += "joined on:";
  std::unordered_set<std::string_view> shared;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (schema.next_same[k] >= 0 && shared.insert(names[k]).second) {
      out += (shared.size() == 1 ? " " : ", ") + quoted(names[k]);
    }
  }
  if (shared.empty()) out += " nothing";
  out += "\nresult header: ";
  append_visible(out, std::string_view(head).substr(2, head.size() - 2 - (head.back() == '\n')));
  out += "\nresult rows: " + std::to_string(counted.rows);
  out += "\nresult bytes: " + std::to_string(counted.bytes);
  out += "\noutput bytes: " + std::to_string(size + head.size() + counted.bytes);
  out += "\ndiagnostics: " + std::to_string(report.diagnostics) + '\n';
  return report;
}

}  // namespace natjoin
