// Blank-line search and byte counting over 64-byte bitmask blocks.
#include "document/byte_scan.h"

#include <algorithm>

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

}  // namespace natjoin
