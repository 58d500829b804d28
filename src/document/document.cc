// The document scan, the combined schema and the result header.
//
// The scan visits the content once: the commas of the first line give the
// relation count, and every maximal run of two or more line feeds gives one
// block start, the offset just past the run. The schema is then read from
// each block's header line, and the names are taken from it by the format's
// own character walk, whose quirks (the one character after a "," is skipped
// unseen) decide the names of odd header lines.
#include "document/document.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>

#include "document/byte_scan.h"

namespace natjoin {

std::size_t normalize_line_ends(char* data, std::size_t size, std::size_t from) {
  if (from >= size) return size;
  char* end = data + size;
  char* cr = static_cast<char*>(std::memchr(data + from, '\r', size - from));
  if (cr == nullptr) return size;
  // Compact from the first carriage return on; bytes before it stay put.
  char* out = cr;
  const char* in = cr;
  while (in < end) {
    const char* next_cr =
        static_cast<const char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    const char* stop = next_cr == nullptr ? end : next_cr;
    std::size_t n = static_cast<std::size_t>(stop - in);
    std::memmove(out, in, n);
    out += n;
    if (next_cr == nullptr) break;
    if (next_cr + 1 < end && next_cr[1] == '\n') {
      in = next_cr + 1;  // the line feed is copied with the next run
    } else {
      *out++ = '\r';
      in = next_cr + 1;
    }
  }
  return static_cast<std::size_t>(out - data);
}

document_scan scan_document(std::string_view content, std::size_t threads,
                            std::size_t piece_bytes) {
  document_scan scan;
  const std::size_t size = content.size();
  const char* data = content.data();
  if (size < 2) return scan;
  // The last character is never looked at on its own, so a line feed there
  // does not end the relation list line.
  const char* first_lf = static_cast<const char*>(std::memchr(data, '\n', size - 1));
  if (first_lf == nullptr) {
    scan.relation_count = static_cast<std::int64_t>(count_byte(data, 0, size - 1, ','));
    return scan;
  }
  const std::size_t f = static_cast<std::size_t>(first_lf - data);
  scan.relation_count = static_cast<std::int64_t>(count_byte(data, 0, f, ',')) + 1;
  scan.has_table = true;

  const std::size_t wanted = static_cast<std::size_t>(scan.relation_count);
  std::size_t i = f;
  while (scan.block_starts.size() < wanted) {
    i = find_blank_line_on_threads(data, i, size, threads, piece_bytes);
    if (i >= size) break;
    std::size_t run_end = i + 2;
    while (run_end < size && data[run_end] == '\n') ++run_end;
    scan.block_starts.push_back(run_end);
    scan.run_starts.push_back(i);
    i = run_end;
  }
  return scan;
}

namespace {

// Appends the attribute list of the header line that starts at `p`.
void append_attribute_list(std::string_view content, std::size_t p, std::string& out) {
  const std::size_t size = content.size();
  const char* data = content.data();
  const char* lf = static_cast<const char*>(std::memchr(data + p, '\n', size - p));
  const std::size_t line_end = lf == nullptr ? size : static_cast<std::size_t>(lf - data);
  const char* open = static_cast<const char*>(std::memchr(data + p, '(', line_end - p));
  if (open == nullptr) return;
  std::size_t list_start = static_cast<std::size_t>(open - data) + 1;
  std::size_t list_end = line_end;
  // Only a ")" directly before the line's end closes the list; any other ")"
  // belongs to a name.
  if (list_end > list_start && data[list_end - 1] == ')') --list_end;
  out.append(data + list_start, list_end - list_start);
}

}  // namespace

std::string build_schema_text(std::string_view content, const document_scan& scan) {
  if (!scan.has_table) return "()\n";
  std::string schema = "(";
  const std::size_t filled = scan.block_starts.size();
  const std::uint64_t announced = static_cast<std::uint64_t>(scan.relation_count);
  // Relations past the filled entries have no block and so an empty attribute
  // list. Each adds one ", " and, from the second on, only another empty name,
  // which the header shows once whatever their number; three of them stand for
  // any larger number, so a first line of millions of commas stays cheap.
  const std::uint64_t missing = announced - filled;
  const std::uint64_t total = filled + (missing > 3 ? 3 : missing);
  for (std::uint64_t r = 0; r < total; ++r) {
    if (r < filled && scan.block_starts[r] < content.size()) {
      append_attribute_list(content, scan.block_starts[r], schema);
    }
    schema += (r + 1 == total) ? ")\n" : ", ";
  }
  return schema;
}

std::vector<std::string_view> split_attribute_names(std::string_view schema_text) {
  std::vector<std::string_view> names;
  const std::size_t size = schema_text.size();
  if (size < 2) return names;
  names.reserve(count_byte(schema_text.data(), 0, size, ',') + 1);
  std::size_t name_start = 1;
  std::size_t i = 1;
  while (i < size) {
    if (schema_text[i] == ',' || i == size - 2) {
      names.push_back(schema_text.substr(name_start, i - name_start));
      i += 2;  // the character after the "," (or the final line feed) is skipped unseen
      name_start = i;
    } else {
      ++i;
    }
  }
  return names;
}

std::vector<std::int64_t> next_same_name(const std::vector<std::string_view>& names) {
  const std::size_t n = names.size();
  std::vector<std::int64_t> next(n, -1);
  // An open-addressing table, at most half full, of the nearest later
  // position of each name seen so far: one probe a name, and no allocation
  // per name, for documents of a million attributes. Beside each position,
  // the top bits of its name's hash, so that a probe passes other names
  // without reading them; the slots of names a few positions on are fetched
  // ahead, as each probe of a large table is a cache miss.
  std::size_t size = 1;
  while (size < 2 * n) size <<= 1;
  std::vector<std::int64_t> later(size, -1);
  std::vector<std::uint32_t> tags(size);
  const std::hash<std::string_view> hash_of;
  constexpr std::size_t kAhead = fixed_tuning::short_probe_ahead;
  std::size_t ring[kAhead];
  auto fetch = [&](std::size_t i) {
    const std::size_t h = hash_of(names[i]);
    ring[i % kAhead] = h;
    __builtin_prefetch(&later[h & (size - 1)]);
    __builtin_prefetch(&tags[h & (size - 1)]);
  };
  for (std::size_t i = n; i-- > 0 && i + kAhead >= n;) fetch(i);
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t h = ring[i % kAhead];
    if (i >= kAhead) fetch(i - kAhead);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = h & (size - 1);
    while (later[at] >= 0 &&
           (tags[at] != tag || names[static_cast<std::size_t>(later[at])] != names[i]))
      at = (at + 1) & (size - 1);
    next[i] = later[at];
    later[at] = static_cast<std::int64_t>(i);
    tags[at] = tag;
  }
  return next;
}

void render_result_header(const std::vector<std::string_view>& names,
                          const std::vector<std::int64_t>& next_same, std::string& out) {
  assert(names.size() == next_same.size());
  out += '(';
  if (names.empty()) return;
  bool first = true;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (next_same[k] >= 0) continue;
    if (!first) out += ", ";
    out += names[k];
    first = false;
  }
  out += ")\n";
}

}  // namespace natjoin
