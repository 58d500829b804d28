// Writing a result row's shown values: those at positions that are not
// superseded, joined by ",". The general form goes value by value, whether
// the values come from a row line (the uniform engine, one line per
// relation) or were bound position by position (the ragged engine); a line
// whose shown values are all of it, or one run of it, is written as one
// piece of bytes instead.
#ifndef NATJOIN_JOIN_PROJECTION_H_
#define NATJOIN_JOIN_PROJECTION_H_

#include <cassert>
#include <cstddef>
#include <cstring>

#include "join/plan.h"
#include "join/rows.h"

namespace natjoin {

// The values of a row line, one after another from its first.
class line_values {
 public:
  line_values(const char* data, const span& line) : p_(data + line.start), end_(p_ + line.length) {}
  // The next value's bytes: [*begin, *end). Past the last value, empty ones.
  void take(const char** begin, const char** end) {
    const char* comma =
        static_cast<const char*>(std::memchr(p_, ',', static_cast<std::size_t>(end_ - p_)));
    const char* value_end = comma == nullptr ? end_ : comma;
    *begin = p_;
    *end = value_end;
    p_ = value_end == end_ ? end_ : value_end + 1;
  }
  // Moves past the next value.
  void skip() {
    const char* begin;
    const char* end;
    take(&begin, &end);
  }

 private:
  const char* p_;
  const char* end_;
};

// The values bound at positions, one after another from a first one.
class bound_values {
 public:
  bound_values(const char* data, const span* values) : data_(data), values_(values) {}
  void take(const char** begin, const char** end) {
    *begin = data_ + values_->start;
    *end = *begin + values_->length;
    ++values_;
  }
  void skip() { ++values_; }

 private:
  const char* data_;
  const span* values_;
};

// Writes the shown ones of the `count` values that `values` gives next (a
// line_values or a bound_values: take() gives a value, skip() passes it; at
// positions from `start` on) to `out` (a row_writer, or anything with its put
// and append), each after a "," unless it is the first of the row: `first`
// says so, and is left false once a value is written.
template <class Out, class Values>
void write_shown_values(Out& out, const selection_planner& planner, std::size_t start,
                        std::size_t count, Values& values, bool& first) {
  const selection_planner::position_rules rules = planner.rules();
  for (std::size_t c = 0; c < count; ++c) {
    if (!rules.shown(start + c)) {
      values.skip();
      continue;
    }
    const char* begin;
    const char* end;
    values.take(&begin, &end);
    if (!first) out.put(',');
    out.append(begin, static_cast<std::size_t>(end - begin));
    first = false;
  }
}

// The shown values of `line`, a row line of `shown`, as one run of bytes:
// the whole line, none, or the run from its first to its last shown value.
// Not for scattered ones. Inlined, as value_of is: it runs once per row
// written, where a call costs about what the work does.
[[gnu::always_inline]] inline span shown_span(const char* data, const shown_columns& shown,
                                              const span& line) {
  assert(shown.mode != shown_mode::scattered);
  switch (shown.mode) {
    case shown_mode::all:
      return line;
    case shown_mode::contiguous: {
      const span first = value_of(data, line, shown.first);
      std::size_t end = line.start + line.length;
      if (shown.last + 1 != shown.width) {
        const span last = value_of(data, line, shown.last);
        end = last.start + last.length;
      }
      return span{first.start, end - first.start};
    }
    default:
      return span{line.start, 0};
  }
}

// Writes the shown values of `line`, a row line of `shown`, to `out`: one
// run of bytes, or value by value when they are scattered. Inlined: it runs
// once per relation of every row written.
template <class Out>
[[gnu::always_inline]] inline void write_shown(Out& out, const char* data,
                                               const selection_planner& planner,
                                               const shown_columns& shown, const span& line) {
  if (shown.mode == shown_mode::scattered) {
    line_values values(data, line);
    bool first = true;
    write_shown_values(out, planner, shown.start, shown.width, values, first);
    return;
  }
  const span run = shown_span(data, shown, line);
  out.append(data + run.start, run.length);
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PROJECTION_H_
