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
#include "join/join.h"

namespace natjoin {

// A run of bytes inside the content (or inside an arena, where said).
struct span {
  std::size_t start;
  std::size_t length;
};

// The row lines of every announced relation, in block order: the lines after
// each block's header line up to its first empty line or the content's end.
// Returns false, leaving `relations` unspecified, when some relation has no
// row line or no block at all: then the join has no rows.
bool read_relations(std::string_view content, const document_scan& scan,
                    std::vector<std::vector<line_span>>& relations);

// Splits `line` into its values (separated by ","), stopping after
// `max_values` of them; appends their spans to `out` and returns how many.
std::size_t split_values(const char* data, const line_span& line, std::size_t max_values,
                         std::vector<span>& out);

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

 private:
  byte_sink& sink_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_ROWS_H_
