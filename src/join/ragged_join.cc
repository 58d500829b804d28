// The join of ragged relations, where row lines of one relation differ in
// width. The positional rule holds: column k of a product row is its k-th
// value, whichever relation it came from, so which column a position ties
// to depends on the widths of the rows before it. The enumeration is the
// product order, depth first, with indexes per relation, starting position
// and group of widths tied alike; a width that cannot reach a tied position
// is skipped as a whole, positions tied past a row's last value are checked
// at its end, and repeated product rows are dropped with a set of the rows
// kept where two relations could combine into equal bytes. A large relation 1
// is cut into chunks that walks on worker threads take, as in the uniform
// join; the rows that need the set are settled as the chunks are put in
// order, so the bytes do not depend on the threads.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document/byte_scan.h"
#include "join/engine.h"
#include "join/failure_memo.h"
#include "join/key_index.h"
#include "join/line_table.h"
#include "join/plan.h"
#include "join/projection.h"
#include "join/repeat_rule.h"
#include "join/rows.h"
#include "join/walk.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace natjoin {

namespace {

using engine::hash_values;
using engine::hash_values_at;
using engine::kKeySeed;
using engine::none;
using engine::npos;
using engine::same_bytes;

// value(i) for each i in [0, n) where keep(i) holds, in increasing order of
// i, into `out`: counted per range on `parts` threads, then put in place.
template <class Keep, class Value>
void gather_where(std::size_t n, std::size_t parts, const Keep& keep, const Value& value,
                  big_vector<row_number>& out) {
  std::vector<std::size_t> at(parts + 1, 0);
  parallel_ranges(n, parts, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += keep(i);
    at[t + 1] = count;
  });
  for (std::size_t t = 0; t < parts; ++t) at[t + 1] += at[t];
  out.clear();
  out.resize(at[parts]);
  parallel_ranges(n, parts, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::size_t to = at[t];
    for (std::size_t i = begin; i < end; ++i) {
      if (keep(i)) out[to++] = static_cast<row_number>(value(i));
    }
  });
}

// Line numbers of one relation in document order: those listed, or, when
// `all`, every line from 0 to size() - 1 with none listed. A relation
// without repeated lines keeps all of them, and so do the indexes over all
// its widths: at 10M lines a list is 40 MB.
struct row_list {
  big_vector<row_number> listed;
  std::size_t count = 0;
  bool all = false;

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  [[gnu::always_inline]] std::size_t operator[](std::size_t i) const { return all ? i : listed[i]; }
  // Starts fetching entry i, when it is listed.
  void prefetch(std::size_t i) const {
    if (!all) __builtin_prefetch(&listed[i]);
  }
  // Makes the list `rows`.
  void take(big_vector<row_number>&& rows) {
    listed = std::move(rows);
    count = listed.size();
    all = false;
  }
  // Makes the list every line from 0 to n - 1.
  void take_all(std::size_t n) {
    big_vector<row_number>().swap(listed);
    count = n;
    all = true;
  }
};

// An index over the rows of one relation of one width, on the columns that
// start at a given position and are tied to earlier positions.
struct width_index {
  std::size_t id = 0;  // in the order of making
  std::vector<std::size_t> key_columns;
  std::vector<std::size_t> key_positions;  // the earlier position of each
  row_list rows;                           // line indexes of this width, in document order
  key_index index;                         // over the entries of `rows`; chains end in none
  std::size_t relation = 0;
  // Earlier positions that must hold the empty value for any row of this
  // width here: their next position of the same name lies past the last
  // value of every product row that this width can be part of.
  std::vector<std::size_t> must_be_empty;
  // For looking ahead: the key columns in order of their earlier position.
  std::vector<std::size_t> by_position;
};

// What all walks over one join share: the rows of each relation after the
// duplicate rule, their widths, and the indexes, made once for all (under
// the mutex when walks run on several threads).
struct ragged_tables {
  explicit ragged_tables(const join_schema& schema) : planner(schema) {}
  const selection_planner planner;
  bool check_rows = false;
  std::vector<row_list> rows;                       // per relation, line indexes kept
  std::vector<big_vector<std::uint8_t>> widths_of;  // per relation and line: see width_of
  std::vector<std::vector<std::size_t>> widths;     // per relation, the widths of its rows
  // Per relation and width (in the order of `widths`), the rows kept of it.
  std::vector<std::vector<std::size_t>> width_rows;
  std::vector<std::size_t>
      widest_after;           // per relation, the widest rows of all later ones together
  std::size_t max_total = 0;  // the widest product row
  // Per relation and line, see relation_repeats::related; empty for a
  // relation with no related line.
  std::vector<std::vector<char>> related;
  std::mutex mutex;
  // Indexes by what their rows are tied to, the relation and the widths.
  std::map<std::vector<std::size_t>, std::unique_ptr<width_index>> indexes;
};

class ragged_join {
 public:
  // Walks over `lines` with the tables all walks share, as one of `walks`
  // walks side by side; the schema comes with the tables' planner.
  ragged_join(const char* data, relation_list& lines, bool dedupe, const join_options& options,
              ragged_tables& tables, std::size_t walks = 1)
      : data_(data),
        lines_(lines),
        dedupe_(dedupe),
        tune_(options.tune),
        lookahead_after_(std::max<std::size_t>(options.tune.lookahead_after, 1)),
        memo_limits_(memo_limits_for(options, walks)),
        threads_(threads_for(options)),
        kParallelEntries(options.tune.rows_for_threads()),
        t_(tables) {}

  // Reads the widths of all rows and applies the duplicate rule to each
  // relation's lines, into the shared tables; once, before any walk.
  void prepare() {
    const std::size_t n = lines_.size();
    std::size_t ragged_relations = 0;
    for (std::size_t r = 0; r < n; ++r) ragged_relations += !lines_[r].uniform;
    check_rows_ = needs_kept_rows(dedupe_, ragged_relations);
    std::size_t max_total = 0;
    std::vector<std::size_t> widest(n, 0);
    rows_.assign(n, {});
    widths_of_.assign(n, {});
    widths_.assign(n, {});
    width_rows_.assign(n, {});
    for (std::size_t r = 0; r < n; ++r) {
      const line_list& lines = lines_[r].lines;
      const std::size_t parts = lines.size() >= kParallelEntries ? threads_ : 1;
      widths_of_[r].resize(lines.size());
      parallel_ranges(lines.size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t commas =
              count_byte(data_, lines[i].start, lines[i].start + lines[i].length, ',');
          // Like row numbers, widths are 32-bit: a row line of 2^32 - 1
          // values or more (4 GiB of commas) is beyond what the indexes
          // over such rows could hold, and is reported as exhausted memory.
          if (commas >= 0xFFFFFFFEu) throw std::bad_alloc();
          widths_of_[r][i] = static_cast<std::uint8_t>(std::min<std::size_t>(commas + 1, kWideRow));
        }
      });
      // The set of rows kept needs the related lines.
      std::unique_ptr<relation_repeats> seen;
      if (dedupe_) seen = std::make_unique<relation_repeats>(data_, lines, parts, check_rows_);
      // The widths of the lines kept, in order of first appearance: each
      // thread takes a range, and the ranges are put together in order.
      std::vector<std::vector<std::size_t>> range_widths(parts);
      std::vector<std::size_t> range_widest(parts, 0);
      std::vector<std::size_t> range_kept(parts, 0);
      auto is_kept = [&](std::size_t i) { return !dedupe_ || !seen->repeated()[i]; };
      parallel_ranges(lines.size(), parts, [&](std::size_t t, std::size_t begin, std::size_t end) {
        // Found in locals: the threads' entries of range_widest share cache
        // lines, and a store there per line would bounce them between cores.
        std::vector<std::size_t> found;
        std::size_t widest_here = 0;
        std::size_t last_width = 0;
        std::size_t kept_here = 0;
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t w = width_of(r, i);
          widest_here = std::max(widest_here, w);
          if (!is_kept(i)) continue;
          ++kept_here;
          if (w != last_width && std::find(found.begin(), found.end(), w) == found.end())
            found.push_back(w);
          last_width = w;
        }
        range_widest[t] = widest_here;
        range_kept[t] = kept_here;
        range_widths[t] = std::move(found);
      });
      for (std::size_t t = 0; t < parts; ++t) {
        widest[r] = std::max(widest[r], range_widest[t]);
        for (std::size_t w : range_widths[t]) {
          if (std::find(widths_[r].begin(), widths_[r].end(), w) == widths_[r].end())
            widths_[r].push_back(w);
        }
      }
      // The lines kept, in document order.
      std::size_t kept_lines = 0;
      for (std::size_t count : range_kept) kept_lines += count;
      if (kept_lines == lines.size()) {
        rows_[r].take_all(lines.size());
      } else {
        big_vector<row_number> kept;
        gather_where(
            lines.size(), parts, is_kept, [](std::size_t i) { return i; }, kept);
        rows_[r].take(std::move(kept));
      }
      width_rows_[r] = count_by_width(r, parts);
      max_total += widest[r];
      if (check_rows_) {
        related_.resize(n);
        related_[r] = related_lines(*seen, r, parts);
      }
    }
    widest_after_.assign(n, 0);
    for (std::size_t r = n; r-- > 1;) widest_after_[r - 1] = widest_after_[r] + widest[r];
    t_.max_total = max_total;
  }

  // relation_repeats::related() for the lines kept of relation `r`, on
  // `parts` threads; empty when no line is related, as most often.
  std::vector<char> related_lines(const relation_repeats& seen, std::size_t r,
                                  std::size_t parts) const {
    std::vector<char> related;
    if (rows_[r].all) {
      big_vector<row_number> kept(rows_[r].size());
      parallel_ranges(kept.size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) kept[i] = static_cast<row_number>(i);
      });
      related = seen.related(kept, parts);
    } else {
      related = seen.related(rows_[r].listed, parts);
    }
    if (std::find(related.begin(), related.end(), 1) == related.end()) return {};
    return related;
  }

  // Width of line `idx` of relation `r`: its number of values.
  std::size_t width_of(std::size_t r, std::size_t idx) const {
    const std::size_t w = widths_of_[r][idx];
    if (w < kWideRow) return w;
    const span line = lines_[r].lines[idx];
    return count_byte(data_, line.start, line.start + line.length, ',') + 1;
  }

  // The rows kept of relation `r` of each of its widths, in the order of
  // widths_[r], counted on `parts` threads.
  std::vector<std::size_t> count_by_width(std::size_t r, std::size_t parts) const {
    const std::vector<std::size_t>& widths = widths_[r];
    std::vector<std::vector<std::size_t>> counts(parts);
    parallel_ranges(rows_[r].size(), parts, [&](std::size_t t, std::size_t begin, std::size_t end) {
      std::vector<std::size_t> mine(widths.size(), 0);
      std::size_t last_width = 0, last_at = 0;  // widths are at least 1
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t w = width_of(r, rows_[r][i]);
        if (w != last_width) {
          last_at =
              static_cast<std::size_t>(std::find(widths.begin(), widths.end(), w) - widths.begin());
          last_width = w;
        }
        ++mine[last_at];
      }
      counts[t] = std::move(mine);
    });
    std::vector<std::size_t> total(widths.size(), 0);
    for (const std::vector<std::size_t>& mine : counts) {
      for (std::size_t i = 0; i < mine.size(); ++i) total[i] += mine[i];
    }
    return total;
  }

  // The rows of relation 1 that the walks start from, in document order: at
  // position 0 no width is ruled out, so they are all the rows kept.
  const row_list& first_rows() const { return rows_[0]; }

  // Makes the indexes of relation `r` for rows starting at position `start`,
  // so that walks on worker threads find them made.
  void make_indexes_after_first(std::size_t r, std::size_t start) {
    reset_classes();
    groups_for(r, start);
  }

  // Walks the product in its order, binding each relation's candidate rows
  // by position, and writes the rows that remain: those that start with
  // first[begin, end), where `first` is first_rows(). Rows that need the set
  // of rows kept are noted in `pending` instead of looked up, when given.
  void cartesian_product(row_writer& out, const row_list& first, std::size_t begin, std::size_t end,
                         pending_rows* pending) {
    const std::size_t n = lines_.size();
    pending_ = pending;
    reset_classes();
    values_.assign(t_.max_total, span{0, 0});
    candidates_.assign(n, {});
    cursor_.assign(n, 0);
    offset_.assign(n + 1, 0);
    chosen_.assign(n, 0);

    failed_ = failure_memo(n, memo_limits_);
    memo_.assign(n, {});
    lookahead_.assign(n, {});
    active_lookaheads_.clear();
    // Relation 1 has no earlier positions to meet: its candidates are its
    // rows, of which this walk takes its share.
    end = std::min(end, first.size());
    begin = std::min(begin, end);
    candidates_[0].resize(end - begin);
    for (std::size_t i = begin; i < end; ++i) candidates_[0][i - begin] = first[i];
    cursor_[0] = 0;
    ahead_done_ = 0;
    fetch_ahead_ = n >= 2;
    value_walker walker{*this, out, fetch_ahead_};
    walk_depth_first(walker, 0, n - 1);
  }

 private:
  // The rows of the walk as walk_depth_first sees them: per level a list of
  // candidates and a cursor into it, each row's values bound by position.
  struct value_walker {
    ragged_join& join;
    row_writer& out;
    const bool fetch_ahead;  // relation 2's probes are fetched ahead of relation 1's rows

    [[gnu::always_inline]] row_state take(std::size_t level) const {
      if (level == 0 && fetch_ahead) join.fetch_ahead_of(join.cursor_[0]);
      if (join.cursor_[level] >= join.candidates_[level].size()) return row_state::none;
      const std::size_t idx = join.candidates_[level][join.cursor_[level]];
      return join.bind(level, idx) ? row_state::bound : row_state::skipped;
    }
    [[gnu::always_inline]] void advance(std::size_t level) const { ++join.cursor_[level]; }
    [[gnu::always_inline]] void enter(std::size_t level) const { join.find_candidates(level); }
    [[gnu::always_inline]] void complete() const {
      if (join.select_equal_columns(out)) join.project_superseded_columns(out);
    }
    [[gnu::always_inline]] void leave(std::size_t level) const { join.remember_if_failed(level); }
  };

  // A walk below relation `level` that passed no row at all fails again
  // whenever it starts at the same position with the same values at the
  // positions still tied to later ones: nothing else of the rows bound so far
  // is looked at below. Such states are remembered, so that relations whose
  // rows are not tied to anything (a product in the middle of a join that a
  // later relation empties) are not walked again and again.
  bool known_to_fail(std::size_t level) {
    memo_state& state = memo_[level];
    state.active = level > 0 && failed_.remembers(level);
    if (!state.active) return false;
    state.passed_before = passed_;
    state.keyed = false;
    // With nothing remembered yet there is nothing to find; the state's key
    // is made when it is to be remembered (the values it reads stay bound
    // until then).
    if (!failed_.holds_any(level)) return false;
    key_state(level);
    if (!failed_.known(data_, level, offset_[level], state.hash, state.values.data(),
                       state.values.size()))
      return false;
    state.active = false;  // already known
    return true;
  }

  // The key of the state that `level` was entered with: its start and the
  // values at positions still tied to later ones.
  void key_state(std::size_t level) {
    memo_state& state = memo_[level];
    const std::size_t offset = offset_[level];
    state.values.clear();
    std::uint64_t h = kKeySeed ^ offset;
    // In increasing order, so that equal states give equal keys.
    open_positions_.clear();
    planner_.for_earlier_tied_between(offset, offset, npos,
                                      [&](std::size_t j) { open_positions_.push_back(j); });
    std::sort(open_positions_.begin(), open_positions_.end());
    for (std::size_t j : open_positions_) {
      state.values.push_back(values_[j]);
      h = hash_bytes(data_ + values_[j].start, values_[j].length, h);
    }
    state.hash = h;
    state.keyed = true;
  }

  void remember_if_failed(std::size_t level) {
    memo_state& state = memo_[level];
    if (!state.active || passed_ != state.passed_before) return;
    if (!state.keyed) key_state(level);
    failed_.remember(level, offset_[level], state.hash, state.values.data(), state.values.size());
    state.active = false;
  }

  // No index found yet for any relation, with room for every start below
  // the widest product row, so that groups_for() does not grow the lists
  // that callers loop over.
  void reset_classes() {
    classes_.assign(lines_.size(), std::vector<std::vector<width_index*>>(t_.max_total + 1));
  }

  // What rows of one width starting at `offset` are tied to: the key columns
  // with their earlier positions, and the positions that must be empty.
  std::vector<std::size_t> signature_of(std::size_t r, std::size_t width,
                                        std::size_t offset) const {
    std::vector<std::size_t> key_columns, key_positions, must_be_empty;
    const std::size_t reach = offset + width + widest_after_[r];
    // Ties within the row and the row's own empty positions are checked as
    // each row is bound (see bind), for its own width.
    planner_.for_each_tie(
        offset, width, reach,
        [&](std::size_t c, std::size_t j) {
          key_columns.push_back(c);
          key_positions.push_back(j);
        },
        [](std::size_t, std::size_t) {}, [](std::size_t) {});
    planner_.for_earlier_empty(offset, reach, [&](std::size_t j) { must_be_empty.push_back(j); });
    std::sort(must_be_empty.begin(), must_be_empty.end());
    std::vector<std::size_t> signature;
    for (auto* part : {&key_columns, &key_positions, &must_be_empty}) {
      signature.push_back(part->size());
      signature.insert(signature.end(), part->begin(), part->end());
    }
    return signature;
  }

  // The indexes for the rows of relation `r` starting at `offset`: one for
  // each group of widths tied alike, so that a probe covers all of them.
  std::vector<width_index*>& groups_for(std::size_t r, std::size_t offset) {
    // By start in a plain vector: the walk asks twice for every row of
    // relation 1, and starts lie below the widest product row (see
    // reset_classes).
    std::vector<std::vector<width_index*>>& by_start = classes_[r];
    if (by_start.size() <= offset) by_start.resize(offset + 1);
    std::vector<width_index*>& groups = by_start[offset];
    if (!groups.empty()) return groups;
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>
        alike;  // signature, widths
    for (std::size_t w : widths_[r]) {
      std::vector<std::size_t> signature = signature_of(r, w, offset);
      auto same = std::find_if(alike.begin(), alike.end(),
                               [&](const auto& g) { return g.first == signature; });
      if (same == alike.end()) {
        alike.emplace_back(std::move(signature), std::vector<std::size_t>{w});
      } else {
        same->second.push_back(w);
      }
    }
    for (auto& [signature, widths] : alike) {
      std::vector<std::size_t> cache_key = signature;
      cache_key.push_back(r);
      cache_key.insert(cache_key.end(), widths.begin(), widths.end());
      // A narrowed index serves this start alone.
      const std::size_t narrowed_for = narrows(r, signature, widths, offset) ? offset : npos;
      if (narrowed_for != npos) {
        cache_key.push_back(npos);
        cache_key.push_back(offset);
      }
      width_index* found = nullptr;
      {
        std::lock_guard<std::mutex> lock(t_.mutex);
        auto at = t_.indexes.find(cache_key);
        if (at != t_.indexes.end()) found = at->second.get();
      }
      if (found == nullptr) {
        // Made outside the lock; should another walk have made the same one
        // meanwhile, that one is kept.
        std::unique_ptr<width_index> made = make_index(r, signature, widths, narrowed_for);
        std::lock_guard<std::mutex> lock(t_.mutex);
        std::unique_ptr<width_index>& kept = t_.indexes[cache_key];
        if (!kept) {
          made->id = t_.indexes.size() - 1;
          kept = std::move(made);
        }
        found = kept.get();
      }
      groups.push_back(found);
    }
    return groups;
  }

  // The line of entry `e` of `ix`. Keys are found again in the line when
  // compared rather than kept: a match on the hash's tag is nearly always a
  // true one, and the line is at hand then.
  span line_of(const width_index& ix, std::size_t e) const {
    return lines_[ix.relation].lines[ix.rows[e]];
  }

  // The rows kept of relation `r` whose width is one of `widths`, in
  // document order, into `out`.
  void gather_rows_of_widths(std::size_t r, const std::vector<std::size_t>& widths,
                             row_list& out) const {
    const row_list& rows = rows_[r];
    if (rows.all && widths.size() == widths_[r].size()) {
      out.take_all(rows.size());
      return;
    }
    auto wanted = [&](std::size_t i) {
      return std::find(widths.begin(), widths.end(), width_of(r, rows[i])) != widths.end();
    };
    big_vector<row_number> listed;
    gather_where(
        rows.size(), rows.size() >= kParallelEntries ? threads_ : 1, wanted,
        [&](std::size_t i) { return rows[i]; }, listed);
    out.take(std::move(listed));
  }

  // Narrowing relation 2's indexes. Relation 2 starts right after relation
  // 1's row, so its index at a start is probed only by relation 1's rows of
  // that width, all known before the walk, with values all from their own
  // line. When those rows are few beside the index's (relation 1's rare
  // width shifts relation 2 to a start where its rows are tied to other
  // columns), the index holds only the rows whose key hashes like some such
  // row's: the others could meet none of them. The hashes are kept as a
  // filter of two bits a key in one word, 16 bits or more a row of relation
  // 1, which lets through at most about one row in 70 that meets none: the
  // rows let through cost the index a few entries, and no row that meets one
  // is left out.
  bool narrows(std::size_t r, const std::vector<std::size_t>& signature,
               const std::vector<std::size_t>& widths, std::size_t offset) const {
    if (r != 1 || signature[0] == 0) return false;  // signature[0]: the key columns
    std::size_t entries = 0;
    for (std::size_t w : widths) entries += rows_of_width(1, w);
    const std::size_t per_probe = tune_.narrowed_index_rows_per_probe;
    return per_probe == 0 || rows_of_width(0, offset) <= entries / per_probe;
  }

  // The rows kept of relation `r` of width `w`.
  std::size_t rows_of_width(std::size_t r, std::size_t w) const {
    const std::vector<std::size_t>& widths = widths_[r];
    const auto at = std::find(widths.begin(), widths.end(), w);
    return at == widths.end() ? 0 : width_rows_[r][static_cast<std::size_t>(at - widths.begin())];
  }

  // The filter of key hashes that a narrowed index is made with: add() sets
  // two bits of one word for a hash, from any thread; may_hold() is true for
  // every hash added, and for others about as often as the words are full.
  class key_filter {
   public:
    // Room for `keys` hashes at 16 bits or more each.
    explicit key_filter(std::size_t keys) {
      bits_ = 6;
      while (bits_ < 40 && (std::size_t{1} << bits_) < 16 * keys) ++bits_;
      words_.reset(new std::atomic<std::uint64_t>[std::size_t{1} << (bits_ - 6)]());
    }
    void add(std::uint64_t h) {
      words_[word_of(h)].fetch_or(mask_of(h), std::memory_order_relaxed);
    }
    bool may_hold(std::uint64_t h) const {
      const std::uint64_t mask = mask_of(h);
      return (words_[word_of(h)].load(std::memory_order_relaxed) & mask) == mask;
    }
    // Starts fetching the word that may_hold(h) reads.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&words_[word_of(h)]); }

   private:
    // The word by the hash's high bits, the two bits by its low ones: the
    // index's tags are the low 32 bits, its slots spread by them.
    std::size_t word_of(std::uint64_t h) const {
      return bits_ == 6 ? 0 : static_cast<std::size_t>(h >> (64 - (bits_ - 6)));
    }
    static std::uint64_t mask_of(std::uint64_t h) {
      return (std::uint64_t{1} << (h & 63)) | (std::uint64_t{1} << ((h >> 6) & 63));
    }
    unsigned bits_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  };

  // The hash of the values of `line` at `columns`, which increase, as
  // hash_values_at() gives it for the line's values: one walk along the
  // line, with no list of its values.
  std::uint64_t key_hash_of(const span& line, const std::vector<std::size_t>& columns) const {
    value_walk walk(data_, line);
    std::uint64_t h = kKeySeed;
    for (std::size_t c : columns) {
      const span v = walk.at(c);
      h = hash_bytes(data_ + v.start, v.length, h);
    }
    return h;
  }

  // The rows kept of relation 2 whose width is one of `widths` and whose key
  // may be met by a row of relation 1 of width `offset` (see narrows), in
  // document order, into ix.rows.
  void narrow_to_probes(width_index& ix, const std::vector<std::size_t>& widths,
                        std::size_t offset) {
    const row_list& first = rows_[0];
    key_filter filter(rows_of_width(0, offset));
    parallel_ranges(first.size(), first.size() >= kParallelEntries ? threads_ : 1,
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                      std::vector<span> values;
                      for (std::size_t i = begin; i < end; ++i) {
                        const std::size_t idx = first[i];
                        if (width_of(0, idx) != offset) continue;
                        values.clear();
                        split_values(data_, lines_[0].lines[idx], offset, values);
                        filter.add(hash_values_at(data_, values, ix.key_positions));
                      }
                    });
    const row_list& rows = rows_[1];
    const std::size_t parts = rows.size() >= kParallelEntries ? threads_ : 1;
    std::vector<std::vector<row_number>> kept(parts);
    parallel_ranges(rows.size(), parts, [&](std::size_t t, std::size_t begin, std::size_t end) {
      std::vector<row_number> mine;
      // The filter takes 2 bytes or more a row of relation 1 of this width,
      // past the nearer caches from a few hundred thousand of them: each
      // batch's words are fetched before they are tested.
      constexpr std::size_t kBatch = fixed_tuning::lookup_batch;
      std::pair<row_number, std::uint64_t> batch[kBatch];
      std::size_t waiting = 0;
      auto test_batch = [&] {
        for (std::size_t b = 0; b < waiting; ++b) {
          if (filter.may_hold(batch[b].second)) mine.push_back(batch[b].first);
        }
        waiting = 0;
      };
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t idx = rows[i];
        if (std::find(widths.begin(), widths.end(), width_of(1, idx)) == widths.end()) continue;
        const std::uint64_t h = key_hash_of(lines_[1].lines[idx], ix.key_columns);
        filter.prefetch(h);
        batch[waiting++] = {static_cast<row_number>(idx), h};
        if (waiting == kBatch) test_batch();
      }
      test_batch();
      kept[t] = std::move(mine);
    });
    std::size_t count = 0;
    for (const std::vector<row_number>& mine : kept) count += mine.size();
    big_vector<row_number> narrowed(count);
    count = 0;
    for (const std::vector<row_number>& mine : kept) {
      std::copy(mine.begin(), mine.end(), narrowed.begin() + static_cast<std::ptrdiff_t>(count));
      count += mine.size();
    }
    ix.rows.take(std::move(narrowed));
  }

  // The index of relation `r`'s rows of `widths` tied as `signature` says;
  // narrowed for rows of relation 1 of width `narrowed_for` unless that is
  // npos (see narrows).
  std::unique_ptr<width_index> make_index(std::size_t r, const std::vector<std::size_t>& signature,
                                          const std::vector<std::size_t>& widths,
                                          std::size_t narrowed_for) {
    auto made = std::make_unique<width_index>();
    width_index& ix = *made;
    ix.relation = r;
    std::size_t at_part = 0;
    for (auto* part : {&ix.key_columns, &ix.key_positions, &ix.must_be_empty}) {
      const std::size_t count = signature[at_part++];
      part->assign(signature.begin() + static_cast<std::ptrdiff_t>(at_part),
                   signature.begin() + static_cast<std::ptrdiff_t>(at_part + count));
      at_part += count;
    }
    if (narrowed_for == npos) gather_rows_of_widths(r, widths, ix.rows);
    if (ix.key_columns.empty()) return made;
    const std::size_t keys = ix.key_columns.size();
    ix.by_position.resize(keys);
    for (std::size_t k = 0; k < keys; ++k) ix.by_position[k] = k;
    std::stable_sort(
        ix.by_position.begin(), ix.by_position.end(),
        [&](std::size_t a, std::size_t b) { return ix.key_positions[a] < ix.key_positions[b]; });
    if (narrowed_for != npos) narrow_to_probes(ix, widths, narrowed_for);
    const std::size_t entries = ix.rows.size();
    // The keys' hashes first, on the threads; then the entries go in by hash
    // part, each part on a thread of its own. Parts grow in number with the
    // entries, so that each part's slots stay within a thread's share of the
    // cache while it fills them.
    const std::size_t parts = entries >= kParallelEntries ? threads_ : 1;
    key_index_options options;
    options.part_bits = parts > 1 ? hash_parts::bits_for(entries, tune_.index_part_rows,
                                                         fixed_tuning::index_part_bits)
                                  : 0;
    ix.index.build(
        entries, parts, options,
        [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
          for (std::size_t e = begin; e < end; ++e)
            tags[e] = hash_slots::tag_of(key_hash_of(line_of(ix, e), ix.key_columns));
        },
        [&](std::size_t) {
          return make_key_hooks(
              admit_all{},
              [&](std::size_t head, std::size_t e) {
                // Key columns increase: one walk along each line.
                value_walk in_head(data_, line_of(ix, head));
                value_walk in_entry(data_, line_of(ix, e));
                for (std::size_t k = 0; k < keys; ++k) {
                  const std::size_t c = ix.key_columns[k];
                  if (!same_bytes(data_, in_head.at(c), in_entry.at(c))) return false;
                }
                return true;
              },
              join_all{});
        });
    return made;
  }

  // Looking ahead. A relation whose candidate search keeps coming back empty
  // (its rows ask for values or empty positions that the rows bound far
  // above it rule out) would otherwise be reached again and again through
  // every combination of the relations in between. Once that is seen, each
  // level first asks whether such a relation can fit at all: at every
  // position where it can start, given the widths of the relations between,
  // does some row of it agree with the positions already bound? If none
  // does, nothing below can pass and the level is skipped. The answer only
  // ever rules out what could not pass, so the rows written stay the same.
  struct lookahead {
    std::size_t visits = 0;
    std::size_t empty = 0;
    bool active = false;
    // Per level above the relation: where it can start, as distances from
    // that level's own start, and whether there are too many to try.
    std::vector<std::vector<std::size_t>> starts;
    std::vector<char> too_many;
  };

  void note_visit(std::size_t r, bool empty) {
    lookahead& a = lookahead_[r];
    if (a.active || r == 0) return;
    ++a.visits;
    a.empty += empty;
    if (a.visits < lookahead_after_ || a.empty * 2 < a.visits) return;
    a.active = true;
    active_lookaheads_.push_back(r);
    a.starts.assign(r, {});
    a.too_many.assign(r, 0);
    bool too_many = false;
    for (std::size_t l = r; l-- > 0;) {
      if (too_many) {
        a.too_many[l] = 1;
        continue;
      }
      std::vector<std::size_t>& starts = a.starts[l];
      for (std::size_t w : widths_[l]) {
        if (l + 1 == r) {
          starts.push_back(w);
          continue;
        }
        for (std::size_t d : a.starts[l + 1]) starts.push_back(w + d);
      }
      std::sort(starts.begin(), starts.end());
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      too_many = starts.size() > tune_.lookahead_most_starts;
      a.too_many[l] = too_many;
    }
  }

  bool later_relations_can_fit(std::size_t level) {
    for (std::size_t r : active_lookaheads_) {
      if (r <= level || lookahead_[r].too_many[level]) continue;
      if (!can_fit(r, level)) return false;
    }
    return true;
  }

  // Whether some row of relation `r` agrees with the positions bound above
  // `level`, at some position where it can start.
  bool can_fit(std::size_t r, std::size_t level) {
    const std::size_t bound = offset_[level];
    for (std::size_t d : lookahead_[r].starts[level]) {
      for (width_index* class_index : groups_for(r, bound + d)) {
        width_index& ix = *class_index;
        bool possible = true;
        for (std::size_t j : ix.must_be_empty)
          possible = possible && (j >= bound || values_[j].length == 0);
        if (!possible) continue;
        std::size_t known = 0;
        while (known < ix.by_position.size() && ix.key_positions[ix.by_position[known]] < bound)
          ++known;
        if (known == 0) return true;
        const std::vector<std::uint64_t>& hashes = prefix_hashes(ix, known);
        std::uint64_t h = kKeySeed;
        for (std::size_t k = 0; k < known; ++k) {
          const span& v = values_[ix.key_positions[ix.by_position[k]]];
          h = hash_bytes(data_ + v.start, v.length, h);
        }
        if (std::binary_search(hashes.begin(), hashes.end(), h)) return true;
      }
    }
    return false;
  }

  // The hashes of the values of the first `count` key columns (in order of
  // their earlier position) of every row of `ix`, sorted; made when first
  // asked for, by each walk for itself.
  const std::vector<std::uint64_t>& prefix_hashes(const width_index& ix, std::size_t count) {
    if (prefix_hashes_.size() <= ix.id) prefix_hashes_.resize(ix.id + 1);
    std::vector<std::vector<std::uint64_t>>& by_count = prefix_hashes_[ix.id];
    if (by_count.size() <= count) by_count.resize(count + 1);
    std::vector<std::uint64_t>& hashes = by_count[count];
    if (!hashes.empty() || ix.rows.empty()) return hashes;
    // The key columns in order of position need not increase: each line is
    // split once, up to its last key column.
    std::vector<span> values;
    for (std::size_t e = 0; e < ix.rows.size(); ++e) {
      values.clear();
      split_values(data_, line_of(ix, e), ix.key_columns.back() + 1, values);
      std::uint64_t h = kKeySeed;
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = ix.key_columns[ix.by_position[k]];
        const span v =
            c < values.size() ? values[c] : span{line_of(ix, e).start + line_of(ix, e).length, 0};
        h = hash_bytes(data_ + v.start, v.length, h);
      }
      hashes.push_back(h);
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
  }

  // The rows of relation `level` that fit the positions bound so far, in
  // document order. Out of line, so that fetch_ahead_of, which
  // cartesian_product calls for every row of relation 1, stays inlined
  // there.
  [[gnu::noinline]] void find_candidates(std::size_t level) {
    std::vector<std::size_t>& out = candidates_[level];
    out.clear();
    cursor_[level] = 0;
    // Ruled out by looking ahead is cheap to find again, so it is not
    // remembered as a failed state.
    memo_[level].active = false;
    if (!later_relations_can_fit(level)) return;
    if (known_to_fail(level)) return;
    const std::size_t offset = offset_[level];
    std::size_t classes_used = 0;
    auto gather = [&](width_index& ix, const std::uint64_t* hash) {
      for (std::size_t j : ix.must_be_empty) {
        if (values_[j].length != 0) return;
      }
      const std::size_t before = out.size();
      if (ix.key_columns.empty()) {
        const std::size_t count = ix.rows.size();
        out.resize(before + count);
        for (std::size_t e = 0; e < count; ++e) out[before + e] = ix.rows[e];
      } else {
        const std::vector<std::size_t>& positions = ix.key_positions;
        const std::size_t keys = ix.key_columns.size();
        const std::uint64_t h = hash ? *hash : hash_values_at(data_, values_, positions);
        const key_slot slot = ix.index.locate(h, [&](std::size_t head) {
          // Key columns increase: one walk along the line.
          value_walk walk(data_, line_of(ix, head));
          for (std::size_t k = 0; k < keys; ++k) {
            if (!same_bytes(data_, walk.at(ix.key_columns[k]), values_[positions[k]])) return false;
          }
          return true;
        });
        if (!slot) return;
        // Most chains are one entry long, which the slot tells without a
        // look at the chain links.
        if (ix.index.ends_in_slot(slot)) {
          out.push_back(ix.rows[slot.first()]);
        } else {
          for (std::size_t e = slot.first(); e != none; e = ix.index.next(e))
            out.push_back(ix.rows[e]);
        }
      }
      if (out.size() != before) ++classes_used;
    };
    // Relation 2 below relation 1's current row: the ring that fetched its
    // probes ahead holds its groups and their hashes, when it holds them all.
    const fetch_entry* ahead =
        level == 1 && fetch_ahead_ ? &fetch_ring_[cursor_[0] % kAhead] : nullptr;
    if (ahead != nullptr && ahead->all_groups) {
      for (std::size_t g = 0; g < ahead->groups; ++g) gather(*ahead->ix[g], &ahead->hash[g]);
    } else {
      for (width_index* ix : groups_for(level, offset)) gather(*ix, nullptr);
    }
    // Each width's rows are in document order; rows of several widths
    // interleave in the document.
    if (classes_used > 1) std::sort(out.begin(), out.end());
    // No candidate is found again as cheaply as it would be looked up.
    if (out.empty()) memo_[level].active = false;
    note_visit(level, out.empty());
  }

  // Fetching ahead. Relation 1's rows are taken one after another, and each
  // probes relation 2's indexes: a chain of cache misses (slot, entry, line,
  // its bytes) that the walk would wait for in turn. While the walk is at
  // row c, the probes of the rows a few ahead are started, each a stage
  // further the closer its row: the slot at kAhead rows, the entry it leads
  // to at half that, the line at a quarter, its bytes at an eighth. Only
  // memory is touched; what the walk finds is the same.
  static constexpr std::size_t kAhead = fixed_tuning::short_probe_ahead;
  static constexpr std::size_t kFetchGroups = fixed_tuning::fetch_groups;
  struct fetch_entry {
    std::size_t groups = 0;
    bool all_groups = false;  // ix lists every group at the row's start, all keyed
    width_index* ix[kFetchGroups];
    std::uint64_t hash[kFetchGroups];
  };

  void fetch_ahead_of(std::size_t c) {
    const std::vector<std::size_t>& rows = candidates_[0];
    const std::size_t limit = std::min(rows.size(), c + kAhead);
    for (; ahead_done_ < limit; ++ahead_done_) {
      fetch_entry& entry = fetch_ring_[ahead_done_ % kAhead];
      entry.groups = 0;
      entry.all_groups = true;
      const std::size_t idx = rows[ahead_done_];
      const std::size_t width = width_of(0, idx);
      fetch_values_.clear();
      for (width_index* ix : groups_for(1, width)) {
        if (ix->key_columns.empty() || entry.groups == kFetchGroups) {
          entry.all_groups = false;
          continue;
        }
        if (fetch_values_.empty()) {
          fetch_values_.resize(width);
          fetch_values_.resize(split_into(lines_[0].lines[idx], width, fetch_values_.data()));
        }
        // The hash find_candidates() will probe with: the values at the key
        // positions, which all lie in relation 1's row.
        const std::uint64_t h = hash_values_at(data_, fetch_values_, ix->key_positions);
        ix->index.prefetch(h);
        entry.ix[entry.groups] = ix;
        entry.hash[entry.groups] = h;
        ++entry.groups;
      }
    }
    // The entry each probe will compare first (a probe mostly ends there).
    auto first_entry = [&](const width_index& ix, std::uint64_t h) {
      return ix.index.first_by_tag(h);
    };
    for (std::size_t stage = 1; stage <= 3; ++stage) {
      const std::size_t at = c + (kAhead >> stage);
      if (at >= rows.size()) continue;
      const fetch_entry& entry = fetch_ring_[at % kAhead];
      for (std::size_t g = 0; g < entry.groups; ++g) {
        const width_index& ix = *entry.ix[g];
        if (stage == 1) {
          // The chain link only where the slot shows a longer chain: the
          // probe reads no link otherwise.
          const std::uint64_t h = entry.hash[g];
          const hash_slots& part = ix.index.part_for(h);
          const std::size_t e = part.row(ix.index.fetch_chain_link(part, h, true));
          if (e != none) ix.rows.prefetch(e);
          continue;
        }
        const std::size_t e = first_entry(ix, entry.hash[g]);
        if (e == none) continue;
        if (stage == 2) {
          // Binding the row reads its line and, when rows are checked, its
          // mark of related lines.
          const std::size_t idx = ix.rows[e];
          lines_[1].lines.prefetch(idx);
          if (check_rows_ && !related_[1].empty()) __builtin_prefetch(&related_[1][idx]);
        } else {
          __builtin_prefetch(data_ + lines_[1].lines[ix.rows[e]].start);
        }
      }
    }
  }

  // Splits `line` into its values, at most `max_values` of them, into
  // out[0], out[1], ...; returns how many. What split_values() finds, with
  // no vector to grow: the walk splits two lines a result row.
  [[gnu::always_inline]] std::size_t split_into(const span& line, std::size_t max_values,
                                                span* out) const {
    std::size_t count = 0;
    const char* p = data_ + line.start;
    const char* const end = p + line.length;
    while (count < max_values) {
      const char* comma = detail::find_comma(p, end);
      out[count++] = span{static_cast<std::size_t>(p - data_), static_cast<std::size_t>(comma - p)};
      if (comma == end) break;
      p = comma + 1;
    }
    return count;
  }

  // Puts the values of line `idx` of relation `level` at their positions and
  // checks the ties within the row. Returns false when one fails.
  bool bind(std::size_t level, std::size_t idx) {
    const span& line = lines_[level].lines[idx];
    const std::size_t offset = offset_[level];
    // Straight into place: values_ has room for the widest row of every
    // relation after the widest rows of those before it. The whole line is
    // split, which finds its width on the way, with no look at widths_of_.
    const std::size_t count = split_into(line, npos, values_.data() + offset);
    const selection_planner::position_rules rules = planner_.rules();
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t k = offset + c;
      const std::size_t j = rules.tied_to(k);
      if (j != selection_planner::npos && j >= offset && !same_bytes(data_, values_[j], values_[k]))
        return false;
    }
    chosen_[level] = idx;
    const std::size_t end = offset + count;
    offset_[level + 1] = end;
    // No product row below reaches past `widest`: a position tied to one
    // beyond it must hold the empty value, and fails now if it does not.
    // Those above this row were checked as the row was found: its width's
    // index lists them as must_be_empty for just this reach.
    const std::size_t widest = end + widest_after_[level];
    for (std::size_t j = offset; j < end && j < rules.names; ++j) {
      if (rules.empty_past(j, widest) && values_[j].length != 0) return false;
    }
    return true;
  }

  // What the selection still asks of a complete product row: no row with the
  // same bytes may have been kept before it. (That positions tied to one past
  // its last value are empty, bind() of the last relation has checked: no
  // relation follows, so the widest row still reachable is this one.)
  bool select_equal_columns(const row_writer& out) {
    ++passed_;
    bool related = false;
    for (std::size_t r = 0; r < lines_.size() && check_rows_ && !related; ++r)
      related = !related_[r].empty() && related_[r][chosen_[r]];
    if (related) {
      std::string text = row_text(data_, lines_.size(),
                                  [&](std::size_t r) { return lines_[r].lines[chosen_[r]]; });
      if (pending_ != nullptr) {
        pending_->add(out.written(), std::move(text));
        pending_end_ = true;
        return true;
      }
      if (!seen_rows_.keep(std::move(text))) return false;
    }
    return true;
  }

  // Writes the complete product row's values at positions that are not
  // superseded, joined by ",", and a line feed.
  void project_superseded_columns(row_writer& row_set) {
    bound_values values(data_, values_.data());
    bool first = true;
    write_shown_values(row_set, planner_, 0, offset_[lines_.size()], values, first);
    row_set.put('\n');
    if (pending_end_) {
      pending_->end_last(row_set.written());
      pending_end_ = false;
    }
  }

  const char* data_;
  relation_list& lines_;
  const bool dedupe_;
  const tuning& tune_;
  const std::size_t lookahead_after_;
  // This walk's share of the values that tables of failed states may keep.
  const failure_memo_limits memo_limits_;
  const std::size_t threads_;
  // Relations and indexes of at least this many rows are worked on by all
  // threads (tuning::rows_for_threads).
  const std::size_t kParallelEntries;
  ragged_tables& t_;
  bool& check_rows_ = t_.check_rows;
  const selection_planner& planner_ = t_.planner;
  std::vector<row_list>& rows_ = t_.rows;
  // Widths of lines of fewer values than this are kept in widths_of_; the
  // others, rare and long, are counted again when asked for (width_of).
  static constexpr std::size_t kWideRow = 255;
  std::vector<big_vector<std::uint8_t>>& widths_of_ = t_.widths_of;
  std::vector<std::vector<std::size_t>>& widths_ = t_.widths;
  std::vector<std::vector<std::size_t>>& width_rows_ = t_.width_rows;
  std::vector<std::size_t>& widest_after_ = t_.widest_after;
  std::vector<std::vector<char>>& related_ = t_.related;
  // Per relation and starting position, the indexes of its row widths.
  std::vector<std::vector<std::vector<width_index*>>> classes_;
  // Per index (by id) and number of key columns: see prefix_hashes.
  std::vector<std::vector<std::vector<std::uint64_t>>> prefix_hashes_;
  pending_rows* pending_ = nullptr;
  bool pending_end_ = false;  // the row being written is the last pending one
  std::vector<std::vector<std::size_t>> candidates_;
  std::vector<std::size_t> cursor_;
  std::vector<std::size_t> offset_;
  std::vector<std::size_t> chosen_;
  std::vector<std::size_t> open_positions_;  // see key_state
  std::vector<span> values_;
  fetch_entry fetch_ring_[kAhead];
  std::size_t ahead_done_ = 0;  // rows of relation 1 whose slots are fetched
  bool fetch_ahead_ = false;    // relation 2's probes are fetched ahead (see fetch_ahead_of)
  std::vector<span> fetch_values_;
  kept_rows seen_rows_;
  struct memo_state {
    bool active = false;
    bool keyed = false;  // key and hash are made (see key_state)
    std::uint64_t hash = 0;
    std::vector<span> values;  // the state's key (see key_state)
    std::size_t passed_before = 0;
  };
  std::vector<memo_state> memo_;  // per level: the state it was entered with
  failure_memo failed_{0, {}};
  std::vector<lookahead> lookahead_;
  std::vector<std::size_t> active_lookaheads_;
  std::size_t passed_ = 0;  // complete product rows that passed the ties
};

}  // namespace

void join_ragged(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
                 const join_options& options, row_writer& out) {
  ragged_tables tables(schema);
  ragged_join whole(data, relations, dedupe, options, tables);
  const engine::end_of_run end(options);
  whole.prepare();
  const row_list& first = whole.first_rows();
  const std::size_t rows = first.size();
  const std::size_t chunk_rows = std::max<std::size_t>(1, options.tune.chunk_rows);
  const std::size_t threads = threads_for(options);
  if (relations.size() < 2 || threads <= 1 || rows < options.tune.rows_for_threads()) {
    whole.cartesian_product(out, first, 0, rows, nullptr);
    return;
  }
  // As the uniform join does: relation 1's rows in chunks that worker threads
  // walk, the outputs put in chunk order. Relation 2's indexes at each
  // position where it can start are made first, side by side.
  const std::vector<std::size_t> starts = tables.widths[0];
  parallel_ranges(starts.size(), std::min(threads, starts.size()),
                  [&](std::size_t, std::size_t begin, std::size_t end) {
                    ragged_join maker(data, relations, dedupe, options, tables);
                    for (std::size_t i = begin; i < end; ++i)
                      maker.make_indexes_after_first(1, starts[i]);
                  });
  const std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
  std::vector<pending_rows> pending(tables.check_rows ? chunks : 0);
  kept_rows kept;
  auto walk_chunk = [&](row_writer& writer, std::size_t c, std::size_t begin, std::size_t end) {
    ragged_join walk(data, relations, dedupe, options, tables, threads);
    walk.cartesian_product(writer, first, begin, end, tables.check_rows ? &pending[c] : nullptr);
  };
  if (!tables.check_rows) {
    // Nothing to settle between chunks: their bytes go out as they are,
    // and a chunk of many bytes is written while it is made.
    engine::walk_in_chunks(rows, chunk_rows, threads, options.tune, out, walk_chunk);
    return;
  }
  engine::walk_in_chunks(rows, chunk_rows, threads, options.tune, out, walk_chunk,
                         [&](std::size_t c, const std::string& bytes, byte_sink& sink) {
                           kept.settle(pending[c], bytes, sink);
                         });
}

}  // namespace natjoin
