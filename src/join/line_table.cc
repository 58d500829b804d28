// The table of distinct lines, a key index whose keys are the lines.
#include "join/line_table.h"

#include "join/engine.h"
#include "util/parallel.h"

namespace natjoin {

std::uint64_t line_table::hash_by_values(const char* data, const span& line) {
  std::uint64_t h = kValueSeed;
  const char* p = data + line.start;
  const char* end = p + line.length;
  while (true) {
    const char* comma = detail::find_comma(p, end);
    h = hash_value(
        data, span{static_cast<std::size_t>(p - data), static_cast<std::size_t>(comma - p)}, h);
    if (comma == end) return h;
    p = comma + 1;
  }
}

line_table::line_table(const char* data, const line_list& lines, std::size_t threads, bool for_find,
                       hashing how, std::size_t group_rows)
    : data_(data), lines_(lines), how_(how), repeated_(lines.size(), 0) {
  const std::size_t n = lines.size();
  const unsigned group_bits = threads > 1 ? hash_parts::bits_for(n, group_rows, kGroupBits) : 0;
  if (for_find) {
    // About 8 bits a line: a line absent from the table passes may_hold()
    // about one time in eight.
    filter_bits_ = group_bits + kWordBits;
    while (filter_bits_ < 32 && (std::size_t{1} << filter_bits_) < 8 * n) ++filter_bits_;
    const std::size_t words = (std::size_t{1} << filter_bits_) / 64;
    filter_.resize(words);
    parallel_ranges(words, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::fill(filter_.begin() + begin, filter_.begin() + end, 0);
    });
  }
  // A set of each line's first occurrence: the later ones are marked
  // repeated rather than chained. With for_find, each line's bit of the
  // filter is set as it goes by (the group's words are its own; see
  // kWordBits). Without, only the marks are wanted, and the slots live only
  // while their group is checked.
  struct hooks {
    line_table& table;
    bool for_find;
    bool admit(std::size_t, std::uint64_t tag) const {
      if (for_find) {
        const std::size_t bit = table.filter_bit(tag);
        table.filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      return true;
    }
    bool same_key(std::size_t earlier, std::size_t row) const {
      return engine::same_bytes(table.data_, table.lines_[earlier], table.lines_[row]);
    }
    bool joins(std::size_t, std::size_t row) const {
      table.repeated_[row] = 1;
      return false;
    }
  };
  key_index_options options;
  options.part_bits = group_bits;
  options.chains = false;
  options.keep_slots = for_find;
  table_.build(
      n, threads, options,
      [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
        for (std::size_t i = begin; i < end; ++i) tags[i] = hash_slots::tag_of(hash_of(lines[i]));
      },
      [&](std::size_t) {
        return hooks{*this, for_find};
      });
}

std::size_t line_table::find(const span& line, std::uint64_t h) const {
  const std::size_t row =
      table_.find(h, [&](std::size_t row) { return engine::same_bytes(data_, lines_[row], line); });
  return row == key_index::none ? npos : row;
}

}  // namespace natjoin
