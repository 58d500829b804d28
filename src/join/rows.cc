// Row lines of the relation blocks and the output buffer.
#include "join/rows.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "util/parallel.h"

namespace natjoin {

std::size_t line_list::long_length(std::size_t i) const {
  for (const auto& [at, length] : *long_lengths_) {
    if (at == i) return length;
  }
  assert(false);
  return 0;
}

void line_list::resize(std::size_t n) {
  if (n <= std::max<std::size_t>(capacity_, 1)) {
    size_ = n;
    return;
  }
  auto* grown = static_cast<std::uint64_t*>(big_allocate(n * sizeof(std::uint64_t)));
  std::copy(entries_, entries_ + size_, grown);
  release();
  entries_ = grown;
  capacity_ = n;
  size_ = n;
}

void line_list::take(line_list& other) noexcept {
  size_ = other.size_;
  capacity_ = other.capacity_;
  one_ = other.one_;
  entries_ = capacity_ == 0 ? &one_ : other.entries_;
  long_lengths_ = std::move(other.long_lengths_);
  other.entries_ = &other.one_;
  other.size_ = 0;
  other.capacity_ = 0;
}

void line_list::release() noexcept {
  if (capacity_ != 0) big_release(entries_, capacity_ * sizeof(std::uint64_t));
  entries_ = &one_;
  capacity_ = 0;
  size_ = 0;
}

void line_list::set_long_length(std::size_t i, std::size_t length) {
  // A line of 16 MiB or more each: the table stays short.
  if (!long_lengths_)
    long_lengths_ = std::make_unique<std::vector<std::pair<std::size_t, std::size_t>>>();
  for (auto& [at, known] : *long_lengths_) {
    if (at == i) {
      known = length;
      return;
    }
  }
  long_lengths_->emplace_back(i, length);
}

namespace {

// Where the row lines of the block that starts at `start` begin, or npos when
// the block has none (its header line is followed by an empty line or is the
// content's last line).
constexpr std::size_t no_rows = ~std::size_t{0};

std::size_t first_row_position(const char* data, std::size_t size, std::size_t start) {
  if (start >= size) return no_rows;
  const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
  if (lf == nullptr) return no_rows;
  std::size_t q = static_cast<std::size_t>(lf - data) + 1;
  if (q >= size || data[q] == '\n') return no_rows;
  return q;
}

// Row numbers of a relation are 32-bit; one of 2^32 - 1 row lines would
// need more memory than its indexes could be given anyway.
void check_line_count(std::size_t count) {
  if (count >= std::size_t{0xFFFFFFFF}) throw std::bad_alloc();
}

// read_lines on this thread alone, with nothing allocated beyond the lines:
// documents may hold millions of small relations.
void read_lines_here(const char* data, std::size_t begin, std::size_t end, relation_lines& rel) {
  std::size_t count = count_byte(data, begin, end, '\n');
  if (begin < end && data[end - 1] != '\n') ++count;
  check_line_count(count);
  rel.lines.resize(count);
  rel.first_commas = 0;
  rel.uniform = true;
  std::size_t at = 0;
  for_each_line(data, begin, end, [&](const line_span& line) {
    if (at == 0) rel.first_commas = line.commas;
    rel.uniform = rel.uniform && line.commas == rel.first_commas;
    rel.lines.set(at++, span{line.start, line.length});
  });
  assert(at == count);
}

// The lines of data[begin, end), which holds whole lines, the last one
// without its line feed, split into `parts` ranges at line starts that
// threads count and then fill in side by side.
void read_lines(const char* data, std::size_t begin, std::size_t end, std::size_t parts,
                relation_lines& rel) {
  if (parts <= 1) {
    read_lines_here(data, begin, end, rel);
    return;
  }
  std::vector<std::size_t> cut(parts + 1, end);
  cut[0] = begin;
  for (std::size_t p = 1; p < parts; ++p) {
    std::size_t at = begin + (end - begin) / parts * p;
    if (at < cut[p - 1]) at = cut[p - 1];
    const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', end - at));
    cut[p] = lf == nullptr ? end : static_cast<std::size_t>(lf - data) + 1;
  }
  // A range holds a line per line feed, and one more when it does not end
  // with one (the block's last line, unless the content ends there).
  std::vector<std::size_t> first_line(parts + 1, 0);
  parallel_ranges(parts, parts, [&](std::size_t p, std::size_t, std::size_t) {
    std::size_t lines = count_byte(data, cut[p], cut[p + 1], '\n');
    if (cut[p] < cut[p + 1] && data[cut[p + 1] - 1] != '\n') ++lines;
    first_line[p + 1] = lines;
  });
  for (std::size_t p = 0; p < parts; ++p) first_line[p + 1] += first_line[p];
  const std::size_t count = first_line[parts];
  check_line_count(count);
  rel.lines.resize(count);
  std::vector<std::size_t> first_commas(parts, 0);
  std::vector<char> uniform(parts, 1), empty(parts, 1);
  // Lines too long to be set side by side wait for the threads to finish.
  std::vector<std::vector<std::pair<std::size_t, span>>> long_lines(parts);
  parallel_ranges(parts, parts, [&](std::size_t p, std::size_t, std::size_t) {
    std::size_t at = first_line[p];
    assert(at <= count);
    // Kept in locals while the lines go by: the parts' entries share cache
    // lines, and a store there per line would bounce them between cores.
    bool part_empty = true, part_uniform = true;
    std::size_t part_commas = 0;
    for_each_line(data, cut[p], cut[p + 1], [&](const line_span& line) {
      if (part_empty) {
        part_commas = line.commas;
        part_empty = false;
      }
      part_uniform = part_uniform && line.commas == part_commas;
      const span whole{line.start, line.length};
      if (line_list::settable_at_once(whole)) {
        rel.lines.set(at, whole);
      } else {
        long_lines[p].emplace_back(at, whole);
      }
      ++at;
    });
    assert(at == first_line[p + 1]);
    first_commas[p] = part_commas;
    empty[p] = part_empty;
    uniform[p] = part_uniform;
  });
  for (const auto& part : long_lines) {
    for (const auto& [at, line] : part) rel.lines.set(at, line);
  }
  rel.first_commas = first_commas[0];
  rel.uniform = true;
  for (std::size_t p = 0; p < parts; ++p) {
    if (!uniform[p] || (!empty[p] && first_commas[p] != rel.first_commas)) rel.uniform = false;
  }
}

}  // namespace

bool read_relations(std::string_view content, const document_scan& scan, relation_list& relations,
                    std::size_t parts, std::size_t parallel_bytes, std::size_t piece_bytes) {
  if (!scan.has_table) return false;
  const std::size_t count = static_cast<std::size_t>(scan.relation_count);
  if (count > scan.block_starts.size()) return false;
  const char* data = content.data();
  const std::size_t size = content.size();
  // First make sure every relation has rows, so that a row-less relation late
  // in a large document costs nothing.
  std::vector<std::size_t> firsts(count);
  for (std::size_t r = 0; r < count; ++r) {
    firsts[r] = first_row_position(data, size, scan.block_starts[r]);
    if (firsts[r] == no_rows) return false;
  }
  relations.clear();
  relations.resize(count);  // read_lines sets every field
  for (std::size_t r = 0; r < count; ++r) {
    // The rows end at the block's first empty line, which the scan found
    // before the next block; the last block's is looked for, and it may run
    // to the content's end with or without a final line feed.
    const std::size_t begin = firsts[r];
    const std::size_t end =
        r + 1 < count
            ? scan.run_starts[r + 1]
            : find_blank_line_on_threads(data, begin, size,
                                         size - begin >= parallel_bytes ? parts : 1, piece_bytes);
    read_lines(data, begin, end, end - begin >= parallel_bytes ? parts : 1, relations[r]);
  }
  return true;
}

std::size_t split_values(const char* data, const span& line, std::size_t max_values,
                         std::vector<span>& out) {
  std::size_t count = 0;
  std::size_t p = line.start;
  const std::size_t end = line.start + line.length;
  // Values are mostly short: detail::find_comma looks at a word at a time
  // and hands only a long value to memchr, whose call costs more than the
  // search for a short one.
  while (count < max_values) {
    const char* comma = detail::find_comma(data + p, data + end);
    const std::size_t value_end = static_cast<std::size_t>(comma - data);
    out.push_back(span{p, value_end - p});
    ++count;
    if (value_end == end) break;
    p = value_end + 1;
  }
  return count;
}

std::vector<std::size_t> increasing_order(const std::vector<std::size_t>& columns) {
  std::vector<std::size_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  return order;
}

row_writer::row_writer(byte_sink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity), buffer_(new char[capacity_]) {}

void row_writer::flush() {
  if (used_ != 0) sink_.write(buffer_.get(), used_);
  handed_ += used_;
  used_ = 0;
}

}  // namespace natjoin
