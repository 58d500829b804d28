// Fast searches over document bytes, shared by the document scan and the join
// engine. They work on 64-byte blocks turned into bitmasks (SSE2, which every
// x86-64 processor has; plain C++ elsewhere) instead of a branch per byte.
#ifndef NATJOIN_DOCUMENT_BYTE_SCAN_H_
#define NATJOIN_DOCUMENT_BYTE_SCAN_H_

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

// Returns the smallest i in [from, size - 1) with data[i] and data[i + 1] both
// line feeds, or `size` when there is none.
std::size_t find_blank_line(const char* data, std::size_t from, std::size_t size);

// find_blank_line(data, from, size) on up to `threads` threads: a search that
// goes past its first `piece_bytes` goes on in pieces of that size that the
// threads take in order, none taking a piece past a blank line already found.
std::size_t find_blank_line_on_threads(const char* data, std::size_t from, std::size_t size,
                                       std::size_t threads, std::size_t piece_bytes);

// Counts the bytes equal to `c` in data[from, to).
std::size_t count_byte(const char* data, std::size_t from, std::size_t to, char c);

// One line of a block of row lines: where it starts, its length without the
// line feed, and how many "," it holds.
struct line_span {
  std::size_t start;
  std::size_t length;
  std::size_t commas;
};

// Calls `on_line(const line_span&)` for every line of data[from, to), in order.
// A final line without a line feed before `to` is reported too; an empty range
// reports nothing. Lines are not checked for being empty.
template <class Callback>
void for_each_line(const char* data, std::size_t from, std::size_t to, Callback&& on_line);

namespace detail {
// Bit k of the result is set when p[k] == c, for k < 64; p[0, 64) must be
// readable.
inline std::uint64_t match_mask64(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  std::uint64_t m0 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), needle)));
  std::uint64_t m1 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), needle)));
  std::uint64_t m2 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), needle)));
  std::uint64_t m3 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), needle)));
  return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
#else
  std::uint64_t m = 0;
  for (unsigned k = 0; k < 64; ++k) m |= std::uint64_t{p[k] == c} << k;
  return m;
#endif
}
// The n lowest bits set, for n from 0 to 64.
inline std::uint64_t low_bits(unsigned n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The number of set bits of x. Without the popcnt instruction in the target
// the builtin becomes a library call on every word; a few shifts and one
// multiply are faster.
inline std::size_t count_bits(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<std::size_t>(__builtin_popcountll(x));
#else
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
#endif
}
}  // namespace detail

template <class Callback>
void for_each_line(const char* data, std::size_t from, std::size_t to, Callback&& on_line) {
  std::size_t line_start = from;
  std::size_t commas = 0;
  std::size_t i = from;
  // Whole 64-byte blocks: line feeds and commas come from two bitmasks, so a
  // short line costs a few bit operations, not a call.
  while (i + 64 <= to) {
    std::uint64_t lf = detail::match_mask64(data + i, '\n');
    std::uint64_t comma = detail::match_mask64(data + i, ',');
    unsigned consumed = 0;  // bits of this block already assigned to lines
    while (lf != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctzll(lf));
      std::uint64_t taken = detail::low_bits(bit) & ~detail::low_bits(consumed);
      commas += detail::count_bits(comma & taken);
      on_line(line_span{line_start, i + bit - line_start, commas});
      line_start = i + bit + 1;
      commas = 0;
      consumed = bit + 1;
      lf &= lf - 1;
    }
    commas += detail::count_bits(comma & ~detail::low_bits(consumed));
    i += 64;
  }
  for (; i < to; ++i) {
    char c = data[i];
    if (c == '\n') {
      on_line(line_span{line_start, i - line_start, commas});
      line_start = i + 1;
      commas = 0;
    } else if (c == ',') {
      ++commas;
    }
  }
  if (line_start < to) on_line(line_span{line_start, to - line_start, commas});
}

}  // namespace natjoin

#endif  // NATJOIN_DOCUMENT_BYTE_SCAN_H_
