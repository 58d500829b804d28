// Row lines of the relation blocks and the output buffer.
#include "join/rows.h"

#include <cstring>
#include <new>

namespace natjoin {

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

}  // namespace

bool read_relations(std::string_view content, const document_scan& scan,
                    std::vector<relation_lines>& relations) {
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
  relations.assign(count, {});
  for (std::size_t r = 0; r < count; ++r) {
    // The rows end at the block's first empty line; the last block may run to
    // the content's end with or without a final line feed.
    std::size_t end = find_blank_line(data, firsts[r], size);
    // Counting first sizes the table once: growing it by doubling would touch
    // twice the fresh memory, which costs more than the count.
    std::size_t count = count_byte(data, firsts[r], end, '\n') + 1;
    if (count >= std::size_t{0xFFFFFFFF}) throw std::bad_alloc();
    relation_lines& rel = relations[r];
    rel.lines.reserve(count);
    rel.first_commas = 0;
    rel.uniform = true;
    for_each_line(data, firsts[r], end, [&](const line_span& line) {
      if (rel.lines.empty()) rel.first_commas = line.commas;
      rel.uniform = rel.uniform && line.commas == rel.first_commas;
      rel.lines.push_back(span{line.start, line.length});
    });
  }
  return true;
}

std::size_t split_values(const char* data, const span& line, std::size_t max_values,
                         std::vector<span>& out) {
  std::size_t count = 0;
  std::size_t p = line.start;
  const std::size_t end = line.start + line.length;
  while (count < max_values) {
    const char* comma = static_cast<const char*>(std::memchr(data + p, ',', end - p));
    std::size_t value_end = comma == nullptr ? end : static_cast<std::size_t>(comma - data);
    out.push_back(span{p, value_end - p});
    ++count;
    if (comma == nullptr) break;
    p = value_end + 1;
  }
  return count;
}

row_writer::row_writer(byte_sink& sink)
    : sink_(sink), capacity_(std::size_t{1} << 20), buffer_(new char[capacity_]) {}

void row_writer::flush() {
  if (used_ != 0) sink_.write(buffer_.get(), used_);
  used_ = 0;
}

}  // namespace natjoin
