// Reading the row lines of the relation blocks, splitting rows into values,
// and the buffered writer that the join engine emits rows through.
#ifndef NATJOIN_JOIN_ROWS_H_
#define NATJOIN_JOIN_ROWS_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "document/byte_scan.h"
#include "document/document.h"
#include "join/big_allocator.h"
#include "join/join.h"

namespace natjoin {

// A run of bytes inside the content (or inside an arena, where said).
struct span {
  std::size_t start;
  std::size_t length;
};

// The row lines of one relation block.
struct relation_lines {
  big_vector<span> lines;    // each without its line feed, never empty
  std::size_t first_commas;  // the number of "," in the first line
  bool uniform;              // every line has as many "," as the first
};

// The row lines of every announced relation, in block order: the lines after
// each block's header line up to its first empty line or the content's end.
// Returns false, leaving `relations` unspecified, when some relation has no
// row line or no block at all: then the join has no rows. Blocks of at least
// `parallel_bytes` are split into `parts` parts read on several threads.
// Throws std::bad_alloc for a relation of 2^32 - 1 row lines or more.
bool read_relations(std::string_view content, const document_scan& scan,
                    std::vector<relation_lines>& relations, std::size_t parts,
                    std::size_t parallel_bytes);

// Splits `line` into its values (separated by ","), stopping after
// `max_values` of them; appends their spans to `out` and returns how many.
std::size_t split_values(const char* data, const span& line, std::size_t max_values,
                         std::vector<span>& out);

namespace detail {
// The first "," in [p, end), or end. Values are mostly short, where a plain
// loop beats a library call; a long value goes to memchr.
inline const char* find_comma(const char* p, const char* end) {
  const char* quick_end = end - p > 16 ? p + 16 : end;
  for (; p < quick_end; ++p) {
    if (*p == ',') return p;
  }
  if (p == end) return end;
  const char* comma =
      static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
  return comma == nullptr ? end : comma;
}
}  // namespace detail

// Value `column` of `line` (counted from 0); an empty span when the line has
// fewer values.
inline span value_of(const char* data, const span& line, std::size_t column) {
  const char* p = data + line.start;
  const char* end = p + line.length;
  for (; column > 0; --column) {
    const char* comma = detail::find_comma(p, end);
    if (comma == end) return span{line.start + line.length, 0};
    p = comma + 1;
  }
  const char* value_end = detail::find_comma(p, end);
  return span{static_cast<std::size_t>(p - data), static_cast<std::size_t>(value_end - p)};
}

// Collects output bytes in a fixed buffer and hands them to the sink in large
// pieces. flush() must be called at the end.
class row_writer {
 public:
  explicit row_writer(byte_sink& sink);
  void append(const char* p, std::size_t n) {
    if (n > capacity_ - used_) {
      flush();
      if (n > capacity_) {
        sink_.write(p, n);
        handed_ += n;
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, p, n);
    used_ += n;
  }
  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }
  void flush();
  // The sink the writer hands its bytes to.
  byte_sink& sink() { return sink_; }
  // The bytes written so far, handed on or not.
  std::size_t written() const { return handed_ + used_; }

 private:
  byte_sink& sink_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t handed_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_ROWS_H_
