// Hash grouping on threads, and the table of distinct lines built on it.
#include "join/line_table.h"

#include "join/engine.h"
#include "util/parallel.h"

namespace natjoin {

hash_groups group_by_hash(const big_vector<std::uint32_t>& hashes, unsigned bits,
                          std::size_t threads) {
  const std::size_t n = hashes.size();
  const std::size_t groups = std::size_t{1} << bits;
  auto group_of = [&](std::uint64_t h) { return hash_slots::part_of(h, bits); };
  std::vector<std::vector<std::size_t>> place(threads, std::vector<std::size_t>(groups, 0));
  parallel_ranges(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++place[t][group_of(hashes[i])];
  });
  // Groups one after another; within a group the threads' ranges in order,
  // so that each group keeps increasing row numbers.
  hash_groups result;
  result.start.resize(groups + 1);
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    result.start[g] = at;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t count = place[t][g];
      place[t][g] = at;
      at += count;
    }
  }
  result.start[groups] = at;
  result.rows.resize(n);
  parallel_ranges(n, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<std::size_t>& mine = place[t];
    for (std::size_t i = begin; i < end; ++i)
      result.rows[mine[group_of(hashes[i])]++] = static_cast<row_number>(i);
  });
  return result;
}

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
  const std::size_t groups = std::size_t{1} << group_bits;
  big_vector<std::uint32_t> hashes(n);
  parallel_ranges(n, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) hashes[i] = hash_slots::tag_of(hash_of(lines[i]));
  });
  // With for_find, each line's bit of the filter is set as it goes by (the
  // group's words are its own; see kWordBits).
  auto check_group = [&](hash_slots& seen, const row_number* rows, std::size_t count) {
    // A group's rows are spread over all of `hashes`: each row's hash is
    // fetched ahead of use, and so is the slot it leads to.
    // Null rows: all of them, in order (a table of one group).
    constexpr std::size_t kAhead = fixed_tuning::probe_ahead;
    auto row_at = [&](std::size_t e) -> std::size_t { return rows ? rows[e] : e; };
    for (std::size_t e = 0; e < count; ++e) {
      if (e + kAhead < count) __builtin_prefetch(&hashes[row_at(e + kAhead)]);
      if (e + kAhead / 2 < count) seen.prefetch(hashes[row_at(e + kAhead / 2)]);
      const std::size_t row = row_at(e);
      if (for_find) {
        const std::size_t bit = filter_bit(hashes[row]);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      const std::size_t slot = seen.locate(hashes[row], [&](std::size_t earlier) {
        return engine::same_bytes(data, lines[earlier], lines[row]);
      });
      if (seen.row(slot) != hash_slots::empty) {
        repeated_[row] = 1;
      } else {
        seen.set(slot, hashes[row], row);
      }
    }
  };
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
    groups_.build(hashes, group_bits, threads, check_group);
    return;
  }
  // Only the marks are wanted: each group's table is made, used and let go
  // by its thread, and the next one takes the same (warm) memory.
  const hash_groups grouped = group_by_hash(hashes, group_bits, threads);
  parallel_ranges(groups, threads,
                  [&](std::size_t, std::size_t first_group, std::size_t end_group) {
                    for (std::size_t g = first_group; g < end_group; ++g) {
                      hash_slots seen;
                      seen.reset(grouped.start[g + 1] - grouped.start[g]);
                      check_group(seen, grouped.rows.data() + grouped.start[g],
                                  grouped.start[g + 1] - grouped.start[g]);
                    }
                  });
}

std::size_t line_table::find(const span& line, std::uint64_t h) const {
  const hash_slots& seen = groups_.part_for(h);
  const std::size_t slot =
      seen.locate(h, [&](std::size_t row) { return engine::same_bytes(data_, lines_[row], line); });
  return seen.row(slot) == hash_slots::empty ? npos : seen.row(slot);
}

}  // namespace natjoin
