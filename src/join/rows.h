// Reading the row lines of the relation blocks, splitting rows into values,
// and the buffered writer that the join engine emits rows through.
#ifndef NATJOIN_JOIN_ROWS_H_
#define NATJOIN_JOIN_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "document/byte_scan.h"
#include "document/document.h"
#include "join/join.h"
#include "util/big_allocator.h"

namespace natjoin {

// A run of bytes inside the content (or inside an arena, where said).
struct span {
  std::size_t start;
  std::size_t length;
};

// A list of lines inside the content, 8 bytes a line: the start in the
// high 40 bits and the length in the low 24. The rare line of 16 MiB or more
// keeps its length in a side table. Relations hold millions of lines, and
// every byte a line costs is fresh memory to fault in, and cache and TLB
// reach lost when the join looks lines up at random. A list of one line
// keeps it inside the list, with no block of its own: a document may hold
// millions of one-row relations.
class line_list {
 public:
  line_list() = default;
  line_list(line_list&& other) noexcept { take(other); }
  line_list& operator=(line_list&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  line_list(const line_list&) = delete;
  line_list& operator=(const line_list&) = delete;
  ~line_list() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // New lines are unset: the caller sets every one. The lines kept stay.
  void resize(std::size_t n);
  void swap(line_list& other) {
    line_list held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }

  [[gnu::always_inline]] span operator[](std::size_t i) const {
    const std::uint64_t v = entries_[i];
    const std::size_t length = static_cast<std::size_t>(v & kLongLine);
    if (length == kLongLine)
      return span{static_cast<std::size_t>(v >> kLengthBits), long_length(i)};
    return span{static_cast<std::size_t>(v >> kLengthBits), length};
  }
  // Whether set(i, line) may run on several threads at once (for different
  // i): when the line is shorter than 16 MiB - 1; longer ones go to the side
  // table, one thread at a time.
  static bool settable_at_once(const span& line) { return line.length < kLongLine; }
  // Makes line i `line`. Throws std::bad_alloc for a start at 1 TiB or more,
  // beyond any content that fits in memory.
  void set(std::size_t i, const span& line) {
    if (line.start >= std::size_t{1} << (64 - kLengthBits)) throw std::bad_alloc();
    const std::uint64_t start = static_cast<std::uint64_t>(line.start) << kLengthBits;
    if (line.length < kLongLine) {
      entries_[i] = start | line.length;
      return;
    }
    entries_[i] = start | kLongLine;
    set_long_length(i, line.length);
  }
  // Starts fetching line i's entry into the cache.
  void prefetch(std::size_t i) const { __builtin_prefetch(&entries_[i]); }

 private:
  static constexpr unsigned kLengthBits = 24;
  static constexpr std::uint64_t kLongLine = (std::uint64_t{1} << kLengthBits) - 1;
  std::size_t long_length(std::size_t i) const;
  void set_long_length(std::size_t i, std::size_t length);
  // Takes the lines of `other`, which is left empty; this holds none.
  void take(line_list& other) noexcept;
  // Gives back the block, if any, leaving the list empty.
  void release() noexcept;

  // &one_, or a block of capacity_ entries from big_allocate.
  std::uint64_t* entries_ = &one_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // 0: the entry is one_
  std::uint64_t one_ = 0;
  // Lengths of the long lines, by index; an entry whose line was set short
  // again since is stale and never read. Made for the first long line: most
  // lists have none, and a document may hold millions of lists.
  std::unique_ptr<std::vector<std::pair<std::size_t, std::size_t>>> long_lengths_;
};

// The row lines of one relation block.
struct relation_lines {
  line_list lines;           // each without its line feed, never empty
  std::size_t first_commas;  // the number of "," in the first line
  bool uniform;              // every line has as many "," as the first
};

// The relations of a document, one entry each. From big_allocator: a
// document may hold millions of relations, whose entries then take many MB
// that huge pages fault in with far fewer interruptions.
using relation_list = big_vector<relation_lines>;

// The row lines of every announced relation, in block order: the lines after
// each block's header line up to its first empty line or the content's end.
// Returns false, leaving `relations` unspecified, when some relation has no
// row line or no block at all: then the join has no rows. Blocks of at least
// `parallel_bytes` are split into `parts` parts read on several threads; the
// end of the last one is searched for in pieces of `piece_bytes`
// (find_blank_line_on_threads).
// Throws std::bad_alloc for a relation of 2^32 - 1 row lines or more.
bool read_relations(std::string_view content, const document_scan& scan, relation_list& relations,
                    std::size_t parts, std::size_t parallel_bytes, std::size_t piece_bytes);

// Splits `line` into its values (separated by ","), stopping after
// `max_values` of them; appends their spans to `out` and returns how many.
std::size_t split_values(const char* data, const span& line, std::size_t max_values,
                         std::vector<span>& out);

namespace detail {
// The first "," in [p, end), or end. Values are mostly short: they are
// searched a word of 8 bytes at a time, and only a long one goes to memchr.
[[gnu::always_inline]] inline const char* find_comma(const char* p, const char* end) {
  const char* quick_end = end - p > 32 ? p + 32 : end;
  while (quick_end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // A byte of x is zero where v holds a ","; the lowest such byte is the
    // lowest set bit of `found` (the borrow it may cause only marks bytes
    // above it).
    const std::uint64_t x = v ^ 0x2C2C2C2C2C2C2C2Cull;
    const std::uint64_t found = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    if (found != 0) return p + (__builtin_ctzll(found) >> 3);
    p += 8;
  }
  for (; p < quick_end; ++p) {
    if (*p == ',') return p;
  }
  if (p == end) return end;
  const char* comma =
      static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
  return comma == nullptr ? end : comma;
}

// Copies n bytes, from W to 2 W of them, from s to d as two loads and two
// stores of W bytes that may overlap.
template <std::size_t W>
inline void copy_both_ends(char* d, const char* s, std::size_t n) {
  char head[W], tail[W];
  std::memcpy(head, s, W);
  std::memcpy(tail, s + n - W, W);
  std::memcpy(d, head, W);
  std::memcpy(d + n - W, tail, W);
}

// Copies n bytes from s to d (apart) and returns d + n. Values and rows are
// mostly short, where loads and stores of fixed size beat a library call.
inline char* copy_bytes(char* d, const char* s, std::size_t n) {
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    copy_both_ends<16>(d, s, n);
  } else if (n >= 8) {
    copy_both_ends<8>(d, s, n);
  } else if (n >= 4) {
    copy_both_ends<4>(d, s, n);
  } else if (n != 0) {
    const char first = s[0], middle = s[n >> 1], last = s[n - 1];
    d[0] = first;
    d[n >> 1] = middle;
    d[n - 1] = last;
  }
  return d + n;
}
}  // namespace detail

// Value `column` of `line` (counted from 0); an empty span when the line has
// fewer values.
[[gnu::always_inline]] inline span value_of(const char* data, const span& line,
                                            std::size_t column) {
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

// The values of one line found left to right: at(column) walks on from the
// value asked for last, so columns asked for in increasing order cost one
// pass along the line however many there are, where value_of() would start
// from the line's start each time. An earlier column starts the walk again.
// Each at() gives what value_of(data, line, column) gives.
class value_walk {
 public:
  value_walk(const char* data, const span& line)
      : data_(data), line_start_(data + line.start), end_(line_start_ + line.length) {
    restart();
  }

  // Inlined, as value_of is: a call per key column costs more than the
  // search for a short value.
  [[gnu::always_inline]] span at(std::size_t column) {
    if (column < column_) restart();
    while (column_ < column) {
      if (value_end_ == nullptr) value_end_ = detail::find_comma(p_, end_);
      if (value_end_ == end_) return span{static_cast<std::size_t>(end_ - data_), 0};
      p_ = value_end_ + 1;
      value_end_ = nullptr;
      ++column_;
    }
    if (value_end_ == nullptr) value_end_ = detail::find_comma(p_, end_);
    return span{static_cast<std::size_t>(p_ - data_), static_cast<std::size_t>(value_end_ - p_)};
  }

 private:
  void restart() {
    p_ = line_start_;
    value_end_ = nullptr;
    column_ = 0;
  }
  const char* data_;
  const char* line_start_;
  const char* end_;
  const char* p_;          // where value `column_` starts
  const char* value_end_;  // where it ends, once found; else null
  std::size_t column_;
};

// The order in which to visit `columns` so that they increase: the indexes
// of `columns`, sorted by their column (equal ones in index order).
std::vector<std::size_t> increasing_order(const std::vector<std::size_t>& columns);

// Collects output bytes in a fixed buffer and hands them to the sink in large
// pieces. flush() must be called at the end.
class row_writer {
 public:
  // Bytes are handed to `sink` in pieces of up to `capacity` bytes: large
  // for a file (fewer system calls), small for a chunk buffer in memory,
  // where the pieces are copied again and a small buffer stays in cache.
  // (tuning::file_piece_bytes and chunk_piece_bytes).
  row_writer(byte_sink& sink, std::size_t capacity);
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
  // Room for `n` more bytes, flushing first when the buffer lacks it; null
  // when `n` exceeds the whole buffer (append() the pieces then). Bytes
  // written there count once commit() is called.
  char* reserve(std::size_t n) {
    if (n > capacity_ - used_) {
      flush();
      if (n > capacity_) return nullptr;
    }
    return buffer_.get() + used_;
  }
  // Counts the `n` bytes written at reserve()'s pointer.
  void commit(std::size_t n) { used_ += n; }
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
