// Blank-line search and byte counting over 64-byte bitmask blocks.
#include "document/byte_scan.h"

#include <algorithm>
#include <atomic>

#include "util/parallel.h"

namespace natjoin {

std::size_t find_blank_line(const char* data, std::size_t from, std::size_t size) {
  if (size < 2 || from >= size - 1) return size;
  std::size_t i = from;
  // A blank line at i is a line feed at i and at i + 1: the block's mask
  // shifted by one, with the first bit of the next block carried in.
  while (i + 65 <= size) {
    std::uint64_t here = detail::match_mask64(data + i, '\n');
    if (here != 0) {
      std::uint64_t next = (here >> 1) | (std::uint64_t{data[i + 64] == '\n'} << 63);
      std::uint64_t both = here & next;
      if (both != 0) return i + static_cast<unsigned>(__builtin_ctzll(both));
    }
    i += 64;
  }
  for (; i + 1 < size; ++i) {
    if (data[i] == '\n' && data[i + 1] == '\n') return i;
  }
  return size;
}

std::size_t count_byte(const char* data, std::size_t from, std::size_t to, char c) {
  std::size_t n = 0;
  std::size_t i = from;
  for (; i + 64 <= to; i += 64) n += detail::count_bits(detail::match_mask64(data + i, c));
  return n + static_cast<std::size_t>(std::count(data + i, data + to, c));
}

std::size_t find_blank_line_on_threads(const char* data, std::size_t from, std::size_t size,
                                       std::size_t threads, std::size_t piece_bytes) {
  const std::size_t kPiece = std::max<std::size_t>(1, piece_bytes);
  if (threads <= 1 || size - from <= kPiece) return find_blank_line(data, from, size);
  // Each search runs one byte past its piece: a blank line may start at a
  // piece's last byte. Most are found within the first piece.
  const std::size_t begin = from + kPiece;
  const std::size_t at = find_blank_line(data, from, begin + 1);
  if (at != begin + 1) return at;
  const std::size_t pieces = (size - begin + kPiece - 1) / kPiece;
  std::atomic<std::size_t> next{0}, found{size};
  parallel_ranges(threads, threads, [&](std::size_t, std::size_t, std::size_t) {
    while (true) {
      const std::size_t p = next.fetch_add(1);
      if (p >= pieces) return;
      const std::size_t piece_begin = begin + p * kPiece;
      // Pieces are taken in order, so past one at or after a blank line
      // already found, all are.
      if (piece_begin >= found.load()) return;
      const std::size_t stop = std::min(size, piece_begin + kPiece + 1);
      const std::size_t here = find_blank_line(data, piece_begin, stop);
      if (here == stop) continue;
      std::size_t seen = found.load();
      while (here < seen && !found.compare_exchange_weak(seen, here)) {
      }
      return;
    }
  });
  return found.load();
}

}  // namespace natjoin
