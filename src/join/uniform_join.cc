// The join of uniform relations: every row line of a relation has as many
// values as the relation's first one.
//
// Each position of the schema then belongs to one column of one relation. A
// superseded position ties a column to a column of the same relation (a
// filter on its rows), to an earlier relation (a key of this relation's
// index, probed with the earlier row's value), or to a position past all
// values (the column must be empty, as a missing value counts as the empty
// text). Equal product rows come only from equal row lines, so dropping the
// repeated row lines of each relation (the first kept) drops exactly the
// repeated product rows, and the first of them stays first.
//
// The rows are enumerated depth first, relation 1 outermost, each further
// relation through a hash index on its key whose chains keep document order:
// that is the product order. Before that, each relation's rows are reduced,
// last relation first, to those that have a partner in every later relation
// keyed on it alone, so that in chains and stars every partial row that the
// enumeration builds ends in at least one result row; a relation keyed on
// the one before it and on earlier ones (a cycle) meets it from the shorter
// side. Relation 1 is cut into chunks that worker threads enumerate, their
// outputs written in chunk order.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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
#include "util/line_allocator.h"
#include "util/parallel.h"

namespace natjoin {

namespace {

using engine::hash_values;
using engine::kKeySeed;
using engine::none;
using engine::npos;
using engine::same_bytes;

// The row bound at each level of a walk (npos: none), which its thread
// writes at every step: in lines of its own, so that the other threads'
// reads of the join's tables beside it do not lose their lines to it.
using bound_rows = line_vector<std::size_t>;

// A column of an earlier relation that a key column is tied to.
struct source_ref {
  std::size_t relation;
  std::size_t column;
};

// A run of entries in an array that the join keeps for all relations at
// once: a document may hold millions of relations, most with no entry or
// one, and a vector each would cost a heap block each.
template <class T>
class shared_run {
 public:
  shared_run() = default;
  shared_run(const T* data, std::size_t size) : data_(data), size_(size) {}
  // A view of all of `v`, valid while `v` is unchanged.
  shared_run(const std::vector<T>& v) : data_(v.data()), size_(v.size()) {}
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Entries for every relation in one array, relation after relation: each
// relation's run is added whole and closed by end_run(); once all are in,
// place() points the runs at their entries (before that the array may move).
template <class T>
class shared_runs {
 public:
  void push_back(const T& entry) { entries_.push_back(entry); }
  // The entries added since the last call, as a run for place() to point
  // at them; `run` keeps only their count until then.
  void end_run(shared_run<T>& run) {
    run = shared_run<T>(nullptr, entries_.size() - ended_);
    ended_ = entries_.size();
  }
  const T* data() const { return entries_.data(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  // Points the runs that end_run made at their entries, called with each
  // of them once in the order they were made.
  void place(shared_run<T>& run) {
    run = shared_run<T>(entries_.data() + placed_, run.size());
    placed_ += run.size();
  }

 private:
  std::vector<T> entries_;
  std::size_t ended_ = 0;   // entries in runs that end_run made
  std::size_t placed_ = 0;  // entries in runs that place() placed
};

// The chains of a relation of one row without an index: the row alone.
constexpr row_number one_row_chain_links[1] = {0};  // chain_links::stored(none)

// What few relations have (in arrays of the join, see shared_runs).
struct relation_ties {
  // With two key columns or more: their indexes by source (see
  // source_order).
  shared_run<std::size_t> probe_order;
  shared_run<std::pair<std::size_t, std::size_t>> equal_columns;  // tied within the row
  shared_run<std::size_t> empty_columns;  // tied to a position past all values
};

constexpr shared_run<std::size_t> no_entries;

// What the schema asks of one uniform relation, and its surviving rows. A
// document may hold millions of relations: what most of them lack (an
// index, ties within the row, keys of several columns) costs them a null
// pointer or an empty shared_run, and no heap block.
struct relation_plan {
  std::size_t width = 0;
  std::size_t offset = 0;  // its first position in a product row
  // Columns tied to earlier relations, increasing (in an array of the join,
  // see shared_runs), and the earlier column of each.
  shared_run<std::size_t> key_columns;
  const source_ref* key_source_entries = nullptr;
  const relation_ties* ties = nullptr;        // null: none
  std::size_t kept_first = 0, kept_last = 0;  // the shown range, for contiguous
  shown_mode mode = shown_mode::all;
  repeat_check repeats = repeat_check::none;
  bool sources_share_lines = false;  // two key columns come from one relation
  bool keep_sizes = false;           // its index keeps chain_size and dropped

  // The surviving rows: the relation's entry in the relation list, kept
  // there rather than moved into a second list per relation.
  line_list* line_entries = nullptr;
  // The index on its key columns, over its rows. Only where a meeting
  // (below) needs them, it keeps chain sizes and the rows dropped as
  // repeats. Null until build_index, and then for a relation whose rows a
  // scan searches as fast (see fixed_tuning::scan_rows_up_to).
  std::unique_ptr<key_index> ix;
  // Per row, the next row of its chain, or none: ix->chain_next, or for a
  // relation without an index (of one row) one_row_chain_links.
  chain_links chain_next{one_row_chain_links};

  shared_run<source_ref> key_sources() const {
    return shared_run<source_ref>(key_source_entries, key_columns.size());
  }
  shared_run<std::size_t> probe_order() const { return ties ? ties->probe_order : no_entries; }
  shared_run<std::pair<std::size_t, std::size_t>> equal_columns() const {
    return ties ? ties->equal_columns : shared_run<std::pair<std::size_t, std::size_t>>();
  }
  shared_run<std::size_t> empty_columns() const { return ties ? ties->empty_columns : no_entries; }
  line_list& lines() const { return *line_entries; }
  shown_columns shown() const {
    shown_columns s;
    s.start = offset;
    s.width = width;
    s.first = kept_first;
    s.last = kept_last;
    s.mode = mode;
    return s;
  }
  bool indexed() const { return ix != nullptr; }
  // Whether the index dropped `row` as a repeat (known only with keep_sizes).
  bool dropped(std::size_t row) const {
    return ix != nullptr && ix->keeps_dropped() && ix->dropped(row);
  }
};

// An index over some columns of a relation, beside its main index.
struct side_index {
  std::vector<std::size_t> columns;
  std::vector<std::size_t> order;  // increasing_order(columns)
  key_index index;  // by hash_values() of the row's values at columns, with chain sizes
};

// Relation b + 1 keyed both on relation b and on relations before it (a
// cycle such as R(A, B), S(B, C), T(C, A)): the rows of b that can go on
// are those matching the earlier rows in b's own key and having a partner in
// b + 1. Either list can be walked and the other probed, and the shorter one
// is, as a join over attributes would do; walked from b + 1's side, the rows
// of b found are put back in document order.
struct meet_plan {
  std::vector<std::size_t> from_b;              // key positions of b + 1 tied to b
  std::vector<std::size_t> from_earlier;        // key positions of b + 1 tied to earlier relations
  std::vector<std::size_t> from_earlier_order;  // from_earlier by source (see source_order)
  side_index wide;       // over b: its key columns, then its columns that b + 1 is tied to
  side_index partial;    // over b + 1: its key columns tied to earlier relations
  std::size_t slot = 0;  // which of the walk's candidate lists is b's
};

class uniform_join {
 public:
  uniform_join(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
               const join_options& options)
      : data_(data),
        dedupe_(dedupe),
        options_(options),
        threads_(threads_for(options)),
        // Several parts a thread, so that the threads even out their loads.
        parts_(threads_ > 1 ? std::max<std::size_t>(1, options.tune.parts_per_thread) * threads_
                            : 1),
        kParallelRows(options.tune.rows_for_threads()),
        memo_limits_(memo_limits_for(options, threads_)),
        planner_(schema) {
    plan_selection(relations);
  }

  ~uniform_join() { wait(); }

  // Waits for the task that start_finding_repeats may have started, when a
  // pool thread has begun it; drops it otherwise.
  void wait() { repeat_finder_.reset(); }

  void run(relation_list& relations, row_writer& out) {
    for (std::size_t r = 0; r < plans_.size(); ++r) {
      // A relation without a surviving row: no result.
      if (!load_relation(r, relations[r].lines)) return;
    }
    plan_meetings();
    reduce_bound_.assign(plans_.size(), 0);
    start_finding_repeats();
    if (!reduce_and_index()) return;
    build_meetings();
    plan_memory();
    // Relation 3's probes are fetched ahead through its index.
    chained_ = plans_.size() > 2 && plans_[2].indexed();
    write_in_chunks(out);
  }

 private:
  // The selection rule turned into ties, relation by relation: a superseded
  // position's column must equal the column at the next position of the same
  // name, which lies in the same relation (a filter on its rows), in a later
  // one (that one's key, probed with this value) or past every row's values
  // (then it must be empty). Also marks the superseded columns that
  // project_superseded_columns leaves out, and how repeated rows are dropped.
  void plan_selection(const relation_list& relations) {
    const std::size_t n = relations.size();
    plans_.resize(n);
    std::size_t offset = 0;
    for (std::size_t r = 0; r < n; ++r) {
      plans_[r].width = relations[r].first_commas + 1;
      plans_[r].offset = offset;
      offset += plans_[r].width;
    }
    const std::size_t total = offset;
    // Which relation a position below both the row width and the name count is.
    std::vector<std::size_t> position_relation(std::min(total, planner_.names()));
    for (std::size_t r = 0, k = 0; r < n && k < position_relation.size(); ++r) {
      for (std::size_t c = 0; c < plans_[r].width && k < position_relation.size(); ++c, ++k) {
        position_relation[k] = r;
      }
    }
    // Room for every key column at once (reserved, not touched), so that the
    // arrays are not copied as they grow.
    std::size_t tied = 0;
    for (std::size_t k = 0; k < position_relation.size(); ++k)
      tied += planner_.tied_to(k) != selection_planner::npos;
    key_column_runs_.reserve(tied);
    key_source_entries_.reserve(tied);
    // The relations with ties, by their entries in ties_.
    std::vector<std::size_t> tied_relations;
    // One relation's ties, gathered here and then added to the shared arrays.
    std::vector<std::size_t> key_columns, empty_columns, all_keys;
    std::vector<source_ref> key_sources;
    std::vector<std::pair<std::size_t, std::size_t>> equal_columns;
    for (std::size_t r = 0; r < n; ++r) {
      relation_plan& plan = plans_[r];
      key_columns.clear();
      key_sources.clear();
      empty_columns.clear();
      equal_columns.clear();
      planner_.for_each_tie(
          plan.offset, plan.width, total,
          [&](std::size_t c, std::size_t j) {
            const std::size_t source = position_relation[j];
            key_columns.push_back(c);
            key_sources.push_back(source_ref{source, j - plans_[source].offset});
          },
          [&](std::size_t i, std::size_t c) { equal_columns.emplace_back(i, c); },
          [&](std::size_t c) { empty_columns.push_back(c); });
      const shown_columns shown = planner_.shown_of(plan.offset, plan.width);
      plan.kept_first = shown.first;
      plan.kept_last = shown.last;
      plan.mode = shown.mode;
      if (key_columns.size() > 1) {
        all_keys.resize(key_columns.size());
        for (std::size_t k = 0; k < all_keys.size(); ++k) all_keys[k] = k;
        const std::vector<std::size_t> probe_order = source_order(key_sources, all_keys);
        for (std::size_t i = 1; i < probe_order.size(); ++i) {
          plan.sources_share_lines =
              plan.sources_share_lines ||
              key_sources[probe_order[i]].relation == key_sources[probe_order[i - 1]].relation;
        }
        for (std::size_t k : probe_order) probe_order_runs_.push_back(k);
      }
      for (std::size_t c : key_columns) key_column_runs_.push_back(c);
      key_column_runs_.end_run(plan.key_columns);
      key_source_entries_.insert(key_source_entries_.end(), key_sources.begin(), key_sources.end());
      if (key_columns.size() <= 1 && empty_columns.empty() && equal_columns.empty()) continue;
      ties_.emplace_back();
      tied_relations.push_back(r);
      for (std::size_t c : empty_columns) empty_column_runs_.push_back(c);
      for (const auto& e : equal_columns) equal_column_runs_.push_back(e);
      probe_order_runs_.end_run(ties_.back().probe_order);
      empty_column_runs_.end_run(ties_.back().empty_columns);
      equal_column_runs_.end_run(ties_.back().equal_columns);
    }
    for (relation_plan& plan : plans_) {
      key_column_runs_.place(plan.key_columns);
      plan.key_source_entries =
          key_source_entries_.data() + (plan.key_columns.begin() - key_column_runs_.data());
    }
    for (std::size_t i = 0; i < ties_.size(); ++i) {
      probe_order_runs_.place(ties_[i].probe_order);
      empty_column_runs_.place(ties_[i].empty_columns);
      equal_column_runs_.place(ties_[i].equal_columns);
      plans_[tied_relations[i]].ties = &ties_[i];
    }
    for (std::size_t r = 0; r < n; ++r) {
      plans_[r].repeats = repeat_check_for(dedupe_, r, n, !plans_[r].key_columns.empty(),
                                           n > 1 && !plans_[1].key_columns.empty());
    }
  }

  // Makes `lines` relation r's rows and keeps, in place, those that pass
  // the relation's own filters and, where no chain or probe settles it, the
  // duplicate rule. Returns false when no row survives.
  bool load_relation(std::size_t r, line_list& lines) {
    relation_plan& plan = plans_[r];
    plan.line_entries = &lines;
    const bool filtered = !plan.equal_columns().empty() || !plan.empty_columns().empty();
    std::size_t max_column = 0;
    for (auto& e : plan.equal_columns()) max_column = std::max({max_column, e.first, e.second});
    for (std::size_t c : plan.empty_columns()) max_column = std::max(max_column, c);
    if (!filtered && plan.repeats != repeat_check::all_lines) return !lines.empty();
    line_set seen(plan.repeats == repeat_check::all_lines ? lines.size() : 0);
    std::vector<span> values;
    std::size_t kept = 0;
    for (std::size_t row = 0; row < lines.size(); ++row) {
      const span line = lines[row];
      if (filtered) {
        values.clear();
        split_values(data_, line, max_column + 1, values);
        if (!passes_filters(plan, values)) continue;
      }
      if (plan.repeats == repeat_check::all_lines && seen.check_and_add(data_, line)) continue;
      lines.set(kept++, line);
    }
    lines.resize(kept);
    return kept != 0;
  }

  bool passes_filters(const relation_plan& plan, const std::vector<span>& values) const {
    for (auto& e : plan.equal_columns()) {
      if (!same_bytes(data_, values[e.first], values[e.second])) return false;
    }
    for (std::size_t c : plan.empty_columns()) {
      if (values[c].length != 0) return false;
    }
    return true;
  }

  // The key of row `row` of relation `r`: its values at the key columns,
  // which increase, so one walk along the line finds them all.
  std::uint64_t row_key_hash(std::size_t r, std::size_t row) const {
    const relation_plan& plan = plans_[r];
    std::uint64_t h = kKeySeed;
    value_walk walk(data_, plan.lines()[row]);
    for (std::size_t c : plan.key_columns) {
      span v = walk.at(c);
      h = hash_bytes(data_ + v.start, v.length, h);
    }
    return h;
  }

  // The value that the rows in `bound` offer key column k of relation r.
  // Inlined: it runs once per key column of every probe.
  [[gnu::always_inline]] span probe_value(const relation_plan& plan, std::size_t k,
                                          const std::size_t* bound) const {
    const source_ref& s = plan.key_sources()[k];
    return value_of(data_, plans_[s.relation].lines()[bound[s.relation]], s.column);
  }

  // The indexes of `picks` (indexes into `sources`, a relation's key
  // sources) in increasing order of their sources, by relation and then
  // column: the order gather_probe visits them in.
  static std::vector<std::size_t> source_order(shared_run<source_ref> sources,
                                               shared_run<std::size_t> picks) {
    std::vector<std::size_t> order(picks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const source_ref& x = sources[picks[a]];
      const source_ref& y = sources[picks[b]];
      return x.relation != y.relation ? x.relation < y.relation : x.column < y.column;
    });
    return order;
  }

  // Sets out[i] to the value that the rows in `bound` offer key column
  // pick(i) of `plan`, for each i of `order`, which holds the i by their
  // key columns' sources (see source_order). Each source line is walked
  // once, whatever the order of the key's columns there.
  template <class Pick>
  void gather_probe(const relation_plan& plan, const Pick& pick, shared_run<std::size_t> order,
                    const std::size_t* bound, span* out) const {
    std::size_t relation = npos;
    value_walk walk(data_, span{0, 0});
    for (std::size_t i : order) {
      const source_ref& s = plan.key_sources()[pick(i)];
      if (s.relation != relation) {
        relation = s.relation;
        walk = value_walk(data_, plans_[relation].lines()[bound[relation]]);
      }
      out[i] = walk.at(s.column);
    }
  }

  // Sets out[k] to the value that the rows in `bound` offer key column k of
  // `plan`, for every k.
  void probe_values(const relation_plan& plan, const std::size_t* bound, span* out) const {
    if (!plan.sources_share_lines) {
      // One value from each source line: nothing to walk on from.
      for (std::size_t k = 0; k < plan.key_columns.size(); ++k)
        out[k] = probe_value(plan, k, bound);
      return;
    }
    gather_probe(
        plan, [](std::size_t k) { return k; }, plan.probe_order(), bound, out);
  }

  // Room for the probe values of a key of `keys` columns, one per thread.
  static span* probe_scratch(std::size_t keys) {
    thread_local line_vector<span> values;
    if (values.size() < keys) values.resize(keys);
    return values.data();
  }

  // The hash of the key that the rows in `bound` (one per earlier relation)
  // offer relation `r`.
  std::uint64_t probe_hash(std::size_t r, const std::size_t* bound) const {
    const relation_plan& plan = plans_[r];
    const std::size_t keys = plan.key_columns.size();
    if (keys == 1) {
      const span v = probe_value(plan, 0, bound);
      return hash_bytes(data_ + v.start, v.length, kKeySeed);
    }
    span* values = probe_scratch(keys);
    probe_values(plan, bound, values);
    std::uint64_t h = kKeySeed;
    for (std::size_t k = 0; k < keys; ++k)
      h = hash_bytes(data_ + values[k].start, values[k].length, h);
    return h;
  }

  // Whether `line` holds values[k] at key column k of `plan`, for every k.
  bool has_key(const relation_plan& plan, const span& line, const span* values) const {
    value_walk walk(data_, line);
    for (std::size_t k = 0; k < plan.key_columns.size(); ++k) {
      if (!same_bytes(data_, walk.at(plan.key_columns[k]), values[k])) return false;
    }
    return true;
  }

  // The index entry of relation `r` whose key equals the one the rows in
  // `bound` offer (hashed to `h`), or none.
  key_slot lookup(std::size_t r, const std::size_t* bound, std::uint64_t h) {
    relation_plan& plan = plans_[r];
    if (plan.key_columns.size() != 1) return locate_key(plan, bound, h);
    const line_list& lines = plan.lines();
    return plan.ix->locate(h, [&](std::size_t row) {
      return same_bytes(data_, value_of(data_, lines[row], plan.key_columns[0]),
                        probe_value(plan, 0, bound));
    });
  }

  // lookup for a key of several columns. Out of line, so that lookup stays
  // small enough to be inlined with its one-column case.
  [[gnu::noinline]] key_slot locate_key(relation_plan& plan, const std::size_t* bound,
                                        std::uint64_t h) const {
    // Gathered at the first row whose tag matches: most probes that find
    // nothing stop at an empty slot without one.
    span* values = nullptr;
    return plan.ix->locate(h, [&](std::size_t row) {
      if (values == nullptr) {
        values = probe_scratch(plan.key_columns.size());
        probe_values(plan, bound, values);
      }
      return has_key(plan, plan.lines()[row], values);
    });
  }

  // The first row of relation `r`'s chain for the key that the rows in
  // `bound` offer, or npos; `h` is that key's probe_hash when `r` is
  // indexed (else unused: the scan needs no hash).
  std::size_t first_row(std::size_t r, const std::size_t* bound, std::uint64_t h) {
    if (!plans_[r].indexed()) return scan_for_key(r, bound);
    const key_slot found = lookup(r, bound, h);
    return found ? found.first() : npos;
  }

  // first_row for a relation without an index.
  [[gnu::noinline]] std::size_t scan_for_key(std::size_t r, const std::size_t* bound) const {
    const relation_plan& plan = plans_[r];
    span* values = probe_scratch(plan.key_columns.size());
    probe_values(plan, bound, values);
    for (std::size_t row = 0; row < plan.lines().size(); ++row) {
      if (has_key(plan, plan.lines()[row], values)) return row;
    }
    return npos;
  }

  // The hash that first_row(r, bound, h) takes: probe_hash, or nothing for
  // a relation without an index.
  std::uint64_t first_row_hash(std::size_t r, const std::size_t* bound) const {
    return plans_[r].indexed() ? probe_hash(r, bound) : 0;
  }

  bool same_key(const relation_plan& plan, const span& a, const span& b) const {
    value_walk in_a(data_, a), in_b(data_, b);
    for (std::size_t c : plan.key_columns) {
      if (!same_bytes(data_, in_a.at(c), in_b.at(c))) return false;
    }
    return true;
  }

  // The bits that split an index of `rows` rows built on threads into parts
  // (see hash_parts::bits_for).
  unsigned part_bits(std::size_t rows) const {
    return hash_parts::bits_for(rows, options_.tune.index_part_rows, fixed_tuning::index_part_bits);
  }

  // Links the rows of relation `r` into one chain per key, in document order,
  // and drops rows repeating an earlier line of their chain. A large relation
  // is split by key hash into parts built on all threads.
  void build_index(std::size_t r) {
    relation_plan& plan = plans_[r];
    const std::size_t rows = plan.lines().size();
    // Relation 2 is probed from every row of relation 1 through stages that
    // read its slots ahead (cartesian_product), and meetings need the chains'
    // sizes: those keep their index however small.
    plan.ix.reset();
    plan.chain_next = chain_links(one_row_chain_links);
    if (rows <= fixed_tuning::scan_rows_up_to && r != 1 && !plan.keep_sizes) return;
    plan.ix = std::make_unique<key_index>();
    const std::size_t threads = rows >= kParallelRows ? parts_ : 1;
    key_index_options options;
    // A chain's repeated lines are found through a set of lines made for
    // each part (see hooks): on one thread too, a large relation is cut into
    // parts, so that the set holds one part's lines, not all of them.
    const bool checks_chains = plan.repeats == repeat_check::in_chains;
    options.part_bits =
        threads > 1 || (checks_chains && rows >= kParallelRows) ? part_bits(rows) : 0;
    options.sizes = plan.keep_sizes;
    options.dropped = plan.keep_sizes;
    // The claims of relation 1's rows at their probes live in the slots.
    options.release_aux = r == 1 && claims_planned_;
    // Relation 1's repeated lines, marked beside this build, take scratch
    // of about the size of the grouping's: in a large relation they are
    // done before the slots come.
    if (r == 1 && plans_[0].lines().size() >= options_.tune.repeats_before_slots_from_rows)
      options.before_slots = [this] { finish_finding_repeats(); };
    // A row that repeats an earlier line of its chain is dropped: a chain is
    // a group of repeats_in_groups.
    struct hooks {
      const uniform_join& join;
      const relation_plan& plan;
      repeats_in_groups chain_repeats;
      bool admit(std::size_t, std::uint64_t) const { return true; }
      bool same_key(std::size_t head, std::size_t row) const {
        return join.same_key(plan, plan.lines()[head], plan.lines()[row]);
      }
      bool joins(std::size_t head, std::size_t row) {
        return plan.repeats != repeat_check::in_chains ||
               !chain_repeats.repeats(join.data_, plan.lines()[head], plan.lines()[row]);
      }
    };
    plan.ix->build(
        rows, threads, options,
        [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
          // The index keeps only each hash's tag.
          for (std::size_t row = begin; row < end; ++row)
            tags[row] = hash_slots::tag_of(row_key_hash(r, row));
        },
        [&](std::size_t count) {
          return hooks{*this, plan, repeats_in_groups(count)};
        });
    plan.chain_next = plan.ix->chain_next();
  }

  // Plans the meetings of relations b and b + 1 (see meet_plan), before the
  // indexes are built, so that b's index keeps its chain lengths.
  void plan_meetings() {
    meets_.clear();
    meets_.resize(plans_.size());
    meet_count_ = 0;
    for (std::size_t b = 1; b + 1 < plans_.size(); ++b) {
      const relation_plan& next = plans_[b + 1];
      bool from_b = false, from_earlier = false;
      for (const source_ref& s : next.key_sources()) {
        from_b = from_b || s.relation == b;
        from_earlier = from_earlier || s.relation < b;
      }
      if (!from_b || !from_earlier) continue;
      meets_[b] = std::make_unique<meet_plan>();
      meet_plan& meet = *meets_[b];
      meet.slot = meet_count_++;
      for (std::size_t k = 0; k < next.key_sources().size(); ++k) {
        if (next.key_sources()[k].relation == b) meet.from_b.push_back(k);
        if (next.key_sources()[k].relation < b) meet.from_earlier.push_back(k);
      }
      plans_[b].keep_sizes = true;
      plans_[b + 1].keep_sizes = true;
      meet.wide.columns.assign(plans_[b].key_columns.begin(), plans_[b].key_columns.end());
      for (std::size_t k : meet.from_b) meet.wide.columns.push_back(next.key_sources()[k].column);
      for (std::size_t k : meet.from_earlier) meet.partial.columns.push_back(next.key_columns[k]);
      meet.from_earlier_order = source_order(next.key_sources(), meet.from_earlier);
    }
  }

  void build_meetings() {
    for (std::size_t b = 1; b + 1 < plans_.size(); ++b) {
      if (!meets_[b]) continue;
      meet_plan& meet = *meets_[b];
      build_side_index(plans_[b], meet.wide);
      build_side_index(plans_[b + 1], meet.partial);
    }
  }

  // Whether `line` holds values[i] at columns[i] for every i; `order` is
  // increasing_order(columns).
  bool line_has_values(const span& line, const std::vector<std::size_t>& columns,
                       const std::vector<std::size_t>& order,
                       const std::vector<span>& values) const {
    value_walk walk(data_, line);
    for (std::size_t i : order) {
      if (!same_bytes(data_, walk.at(columns[i]), values[i])) return false;
    }
    return true;
  }

  // Sets `values` to the values of `line` at `columns`, found in `order`
  // (increasing_order(columns)) in one walk along the line.
  void values_at(const span& line, const std::vector<std::size_t>& columns,
                 const std::vector<std::size_t>& order, std::vector<span>& values) const {
    values.resize(columns.size());
    value_walk walk(data_, line);
    for (std::size_t i : order) values[i] = walk.at(columns[i]);
  }

  // Links the rows of `plan` that are not dropped into one chain of `ix`
  // per tuple of values at ix.columns, in document order. A large relation
  // is split by hash into parts built on all threads, each part's rows in
  // document order, so the chains are the same on any number of threads.
  void build_side_index(const relation_plan& plan, side_index& ix) const {
    const std::size_t rows = plan.lines().size();
    ix.order = increasing_order(ix.columns);
    const std::size_t threads = rows >= kParallelRows ? parts_ : 1;
    key_index_options options;
    options.part_bits = threads > 1 ? part_bits(rows) : 0;
    options.sizes = true;
    // The rows dropped by the main index stay out. A row's own values are
    // walked for only when a tag matches, once.
    struct hooks {
      const uniform_join& join;
      const relation_plan& plan;
      const side_index& ix;
      std::vector<span> values;
      std::size_t walked = none;  // the row that `values` are of
      bool admit(std::size_t row, std::uint64_t) const { return !plan.dropped(row); }
      bool same_key(std::size_t head, std::size_t row) {
        if (walked != row) {
          join.values_at(plan.lines()[row], ix.columns, ix.order, values);
          walked = row;
        }
        return join.line_has_values(plan.lines()[head], ix.columns, ix.order, values);
      }
      bool joins(std::size_t, std::size_t) const { return true; }
    };
    ix.index.build(
        rows, threads, options,
        [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
          std::vector<span> values;
          for (std::size_t row = begin; row < end; ++row) {
            values_at(plan.lines()[row], ix.columns, ix.order, values);
            tags[row] = hash_slots::tag_of(hash_values(data_, values));
          }
        },
        [&](std::size_t) {
          return hooks{*this, plan, ix, {}, none};
        });
  }

  // The first row of the chain of `ix` whose values equal `values`, or none.
  std::size_t side_lookup(const relation_plan& plan, const side_index& ix,
                          const std::vector<span>& values) const {
    return ix.index.find(hash_values(data_, values), [&](std::size_t row) {
      return line_has_values(plan.lines()[row], ix.columns, ix.order, values);
    });
  }

  // Per-thread state of one depth-first walk: the candidate rows of levels
  // with a meeting, and the failure memory.
  // The arrays written at every row are line_vectors, as bound_rows is.
  struct walk_state {
    // Per meeting (by meet_plan::slot); position is set as a level with a
    // meeting is entered.
    std::vector<line_vector<std::size_t>> candidates;
    line_vector<std::size_t> position;
    std::vector<span> values, probe;
    // Failure memory of levels whose relation is tied to nothing before it
    // (see known_to_fail): per level, from big_allocator, as a walk of
    // millions of levels keeps tens of MB here.
    struct level_memo {
      std::uint64_t hash;
      std::size_t passed_before;
      bool active;
    };
    big_vector<level_memo> memo;
    // The values that a memory level's walk started with, at the level's
    // open_sources() entries (from key_at()).
    line_vector<span> keys;
    // The states of memory levels that wrote no row.
    failure_memo failed{0, {}};
    std::size_t passed = 0;  // result rows written by this walk
  };

  // An empty walk state for this join.
  walk_state new_walk() const {
    walk_state w;
    w.candidates.resize(meet_count_);
    w.position.resize(meet_count_);
    w.memo.resize(plans_.size());
    for (walk_state::level_memo& m : w.memo) m = walk_state::level_memo{0, 0, false};
    w.keys.resize(open_source_entries_.size());
    w.failed = failure_memo(plans_.size(), memo_limits_);
    return w;
  }

  // Where level r's key values start in walk_state::keys.
  std::size_t key_at(std::size_t r) const { return open_ends_[r + 1]; }

  // A walk from a level whose relation has no key goes through all of its
  // rows and those of the relations after it, and what it finds depends only
  // on the values that later relations' keys take from the rows bound before
  // it. When such a walk writes no row, those values are remembered, and the
  // walk is not repeated for them: a product of free relations in the middle
  // of a join that a later relation empties costs its size once, not once per
  // row before it.
  bool known_to_fail(std::size_t r, const bound_rows& bound, walk_state& w) const {
    if (!memo_levels_[r]) return false;
    walk_state::level_memo& m = w.memo[r];
    const shared_run<source_ref> sources = open_sources(r);
    span* key = w.keys.data() + key_at(r);
    // The level goes into the hash: all levels share one table.
    std::uint64_t h = hash_mix(kKeySeed ^ r, 0x9E3779B97F4A7C15ull);
    std::size_t relation = npos;
    value_walk walk(data_, span{0, 0});
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const source_ref& s = sources[k];
      if (s.relation != relation) {
        relation = s.relation;
        walk = value_walk(data_, plans_[relation].lines()[bound[relation]]);
      }
      const span v = walk.at(s.column);
      key[k] = v;
      h = hash_bytes(data_ + v.start, v.length, h);
    }
    m.hash = h;
    if (w.failed.known(data_, r, 0, h, key, sources.size())) {
      m.active = false;
      return true;
    }
    m.active = w.failed.remembers(r);
    m.passed_before = w.passed;
    return false;
  }

  void remember_if_failed(std::size_t r, walk_state& w) const {
    if (!memo_levels_[r]) return;
    walk_state::level_memo& m = w.memo[r];
    if (m.active && w.passed == m.passed_before) {
      w.failed.remember(r, 0, m.hash, w.keys.data() + key_at(r), open_sources(r).size());
    }
    m.active = false;
  }

  // Which levels keep a failure memory, and the earlier columns that the
  // keys of their own and later relations read.
  void plan_memory() {
    const std::size_t n = plans_.size();
    memo_levels_.assign(n, false);
    open_ends_.clear();
    open_ends_.resize(n + 1);
    open_ends_[n] = 0;
    open_source_entries_.clear();
    // The earlier columns read by relations r and later, with r going down:
    // those of relation r leave as r is passed, those that relation r reads
    // join. Ordered by relation and column, so that known_to_fail reads each
    // line in one walk. Nodes that leave are used again for those that join:
    // with millions of relations, that is a heap block less for each.
    using open_set = std::set<std::pair<std::size_t, std::size_t>>;
    open_set open;
    std::vector<open_set::node_type> spare;
    for (std::size_t r = n; r-- > 1;) {
      while (!open.empty() && std::prev(open.end())->first >= r)
        spare.push_back(open.extract(std::prev(open.end())));
      for (const source_ref& s : plans_[r].key_sources()) {
        if (spare.empty()) {
          open.emplace(s.relation, s.column);
          continue;
        }
        open_set::node_type node = std::move(spare.back());
        spare.pop_back();
        node.value() = {s.relation, s.column};
        open_set::insert_return_type put = open.insert(std::move(node));
        if (!put.inserted) spare.push_back(std::move(put.node));
      }
      open_ends_[r] = open_source_entries_.size();
      if (r + 1 >= n || !plans_[r].key_columns.empty() || meets_[r]) continue;
      if (open.size() > options_.tune.memo_key_values) continue;
      memo_levels_[r] = true;
      for (const auto& [relation, column] : open)
        open_source_entries_.push_back(source_ref{relation, column});
      open_ends_[r] = open_source_entries_.size();
    }
  }

  // The earlier columns that memory level r reads (see plan_memory).
  shared_run<source_ref> open_sources(std::size_t r) const {
    return shared_run<source_ref>(open_source_entries_.data() + open_ends_[r + 1],
                                  open_ends_[r] - open_ends_[r + 1]);
  }

  // Collects, in document order, the rows of relation b that match the rows
  // bound before it and have a partner in relation b + 1; `head` is the first
  // row of b's own chain (npos: none).
  void meet(std::size_t b, const std::size_t* bound, std::size_t head, walk_state& w) const {
    line_vector<std::size_t>& out = w.candidates[meets_[b]->slot];
    out.clear();
    const relation_plan& plan = plans_[b];
    const relation_plan& next = plans_[b + 1];
    const meet_plan& m = *meets_[b];
    const bool keyed = !plan.key_columns.empty();
    if (keyed && head == npos) return;
    const std::size_t own = keyed ? plan.ix->chain_size(head) : plan.lines().size();
    w.values.resize(m.from_earlier.size());
    gather_probe(
        next, [&](std::size_t i) { return m.from_earlier[i]; }, m.from_earlier_order, bound,
        w.values.data());
    const std::size_t other = side_lookup(next, m.partial, w.values);
    if (other == none) return;
    if (own <= m.partial.index.chain_size(other)) {
      for (std::size_t row = keyed ? head : 0; row != npos; row = next_match(b, row))
        out.push_back(row);
      return;
    }
    const std::size_t own_keys = plan.key_columns.size();
    w.probe.resize(own_keys);
    if (own_keys != 0) probe_values(plan, bound, w.probe.data());
    for (std::size_t t = other; t != none; t = m.partial.index.next(t)) {
      w.probe.resize(own_keys);
      // from_b and the key columns both increase: one walk along the line.
      value_walk walk(data_, next.lines()[t]);
      for (std::size_t k : m.from_b) w.probe.push_back(walk.at(next.key_columns[k]));
      for (std::size_t row = side_lookup(plan, m.wide, w.probe); row != none;
           row = m.wide.index.next(row)) {
        out.push_back(row);
      }
    }
    // Partners of b + 1 with equal values lead to the same rows of b.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  // Binds level `r` to its first row that fits the rows bound before it;
  // `head`, when not npos, is the first row of its chain, already found.
  void enter(std::size_t r, bound_rows& bound, walk_state& w, std::size_t head, bool found) {
    if (known_to_fail(r, bound, w)) {
      bound[r] = npos;
      return;
    }
    if (!meets_[r]) {
      bound[r] = found ? head : first_match(r, bound.data());
      return;
    }
    if (!found) head = first_match(r, bound.data());
    meet(r, bound.data(), head, w);
    const std::size_t slot = meets_[r]->slot;
    w.position[slot] = 0;
    bound[r] = w.candidates[slot].empty() ? npos : w.candidates[slot][0];
  }

  void advance(std::size_t r, bound_rows& bound, walk_state& w) const {
    if (!meets_[r]) {
      bound[r] = next_match(r, bound[r]);
      return;
    }
    const std::size_t slot = meets_[r]->slot;
    const std::size_t at = ++w.position[slot];
    bound[r] = at < w.candidates[slot].size() ? w.candidates[slot][at] : npos;
  }

  // Reduces each relation to the rows that have a partner in every later
  // relation keyed on it (by the part of the key tied to it, when the key also
  // comes from other relations), last relation first, and builds the indexes.
  // Relation 1 is not reduced by relation 2: the walk probes relation 2 from
  // each of its rows anyway. Returns false when a relation runs out of rows.
  bool reduce_and_index() {
    const std::size_t n = plans_.size();
    // The relations b is keyed on, each once (in any order: each reduction
    // filters its own relation alone); made once for all b, as a vector
    // each would be a heap block per relation.
    std::vector<std::size_t> sources;
    for (std::size_t b = n; b-- > 1;) {
      if (plans_[b].key_columns.empty()) continue;
      build_index(b);
      sources.clear();
      for (const source_ref& s : plans_[b].key_sources()) sources.push_back(s.relation);
      std::sort(sources.begin(), sources.end());
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      // For a key from several relations: the key table, and the key
      // columns tied to each source, made for the first reduction by part.
      big_vector<span> key_values;
      std::vector<std::vector<std::size_t>> picks_of;
      for (std::size_t a : sources) {
        // The walk probes relation 2 from every row of relation 1 anyway.
        if (a == 0 && b == 1) continue;
        if (sources.size() == 1) {
          if (nearly_all_match(a, b)) continue;
          keep_rows_where(
              a,
              [&](std::size_t* bound, std::uint64_t h) { return first_row(b, bound, h) != npos; },
              b);
        } else {
          if (key_values.empty()) {
            key_values = key_table(b);
            picks_of.assign(sources.size(), {});
            for (std::size_t k = 0; k < plans_[b].key_sources().size(); ++k) {
              const std::size_t relation = plans_[b].key_sources()[k].relation;
              picks_of[static_cast<std::size_t>(
                           std::lower_bound(sources.begin(), sources.end(), relation) -
                           sources.begin())]
                  .push_back(k);
            }
          }
          const std::size_t i = static_cast<std::size_t>(
              std::lower_bound(sources.begin(), sources.end(), a) - sources.begin());
          reduce_by_part_of_key(a, b, key_values, picks_of[i]);
        }
        if (plans_[a].lines().empty()) return false;
      }
    }
    return true;
  }

  // Keeps the lines whose mark in `keep` is set, in their order.
  static void keep_marked_lines(line_list& lines, const std::vector<char>& keep) {
    std::size_t kept = 0;
    for (std::size_t row = 0; row < lines.size(); ++row) {
      if (keep[row]) lines.set(kept++, lines[row]);
    }
    lines.resize(kept);
  }

  // Keeps the rows of `a` for which keep(bound, h) holds, where bound[a] is
  // the row and h its probe hash into `b`; on all threads, with the probes'
  // slots fetched ahead.
  template <class Keep>
  void keep_rows_where(std::size_t a, const Keep& keep_row, std::size_t b) {
    const std::size_t n = plans_.size();
    line_list& lines = plans_[a].lines();
    // Kept for the next call: most calls are for relations of a row or few.
    std::vector<char>& keep = keep_marks_;
    keep.assign(lines.size(), 0);
    const std::size_t threads = lines.size() >= kParallelRows ? parts_ : 1;
    parallel_ranges(lines.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      // One row per relation: on one thread the join's own, since one made
      // afresh for each of many small relations would cost their number
      // squared.
      bound_rows own(threads > 1 ? n : 0, 0);
      std::size_t* const bound = threads > 1 ? own.data() : reduce_bound_.data();
      constexpr std::size_t kAhead = fixed_tuning::short_probe_ahead;
      std::uint64_t ring[kAhead];
      for (std::size_t row = begin; row < end && row < begin + kAhead; ++row) {
        bound[a] = row;
        ring[row % kAhead] = first_row_hash(b, bound);
      }
      for (std::size_t row = begin; row < end; ++row) {
        const std::uint64_t h = ring[row % kAhead];
        if (row + kAhead < end) {
          bound[a] = row + kAhead;
          ring[row % kAhead] = first_row_hash(b, bound);
          if (plans_[b].indexed()) plans_[b].ix->prefetch(ring[row % kAhead]);
        }
        bound[a] = row;
        keep[row] = keep_row(bound, h);
      }
    });
    keep_marked_lines(lines, keep);
  }

  // The values of every row of relation `b` at its key columns, row after
  // row, each line walked once: what the reductions by parts of b's key
  // compare with, however many relations the key ties b to.
  big_vector<span> key_table(std::size_t b) const {
    const relation_plan& plan = plans_[b];
    const std::size_t keys = plan.key_columns.size();
    const std::size_t rows = plan.lines().size();
    big_vector<span> table(rows * keys);
    const std::size_t threads = rows >= kParallelRows ? parts_ : 1;
    parallel_ranges(rows, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        value_walk walk(data_, plan.lines()[row]);
        for (std::size_t k = 0; k < keys; ++k) table[row * keys + k] = walk.at(plan.key_columns[k]);
      }
    });
    return table;
  }

  // Relation `b` keyed on `a` and on other relations too: a row of `a` can
  // only take part when some row of `b` holds its values in the key columns
  // tied to `a`, which are `picks` (indexes of b's key columns, in
  // increasing order). `key_values` is key_table(b). Whether a row stays
  // depends on the row alone, so large relations are worked on by all
  // threads: the distinct values of b split by hash into parts, and a's rows
  // into ranges.
  void reduce_by_part_of_key(std::size_t a, std::size_t b, const big_vector<span>& key_values,
                             const std::vector<std::size_t>& picks) {
    const relation_plan& plan = plans_[b];
    const std::size_t keys = plan.key_columns.size();
    std::vector<std::size_t> source_columns;
    for (std::size_t k : picks) source_columns.push_back(plan.key_sources()[k].column);
    auto value_of_row = [&](std::size_t row, std::size_t j) {
      return key_values[row * keys + picks[j]];
    };
    // The distinct values of b's rows at the picked columns.
    const std::size_t rows = plan.lines().size();
    const std::size_t b_threads = rows >= kParallelRows ? parts_ : 1;
    key_index_options options;
    options.part_bits = b_threads > 1 ? part_bits(rows) : 0;
    options.chains = false;
    // A set of the first row of each tuple of values, without the rows that
    // b's own index dropped.
    auto hooks =
        make_key_hooks([&](std::size_t row, std::uint64_t) { return !plan.dropped(row); },
                       [&](std::size_t head, std::size_t row) {
                         for (std::size_t j = 0; j < picks.size(); ++j) {
                           if (!same_bytes(data_, value_of_row(head, j), value_of_row(row, j)))
                             return false;
                         }
                         return true;
                       },
                       join_all{});
    key_index held;
    held.build(
        rows, b_threads, options,
        [&](std::size_t begin, std::size_t end, std::uint32_t* tags) {
          for (std::size_t row = begin; row < end; ++row) {
            std::uint64_t h = kKeySeed;
            for (std::size_t j = 0; j < picks.size(); ++j) {
              const span v = value_of_row(row, j);
              h = hash_bytes(data_ + v.start, v.length, h);
            }
            tags[row] = hash_slots::tag_of(h);
          }
        },
        [&](std::size_t) { return hooks; });
    const std::vector<std::size_t> source_order = increasing_order(source_columns);
    line_list& lines = plans_[a].lines();
    std::vector<char>& keep = keep_marks_;
    keep.resize(lines.size());
    const std::size_t a_threads = lines.size() >= kParallelRows ? parts_ : 1;
    parallel_ranges(lines.size(), a_threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::vector<span> values;
      for (std::size_t row = begin; row < end; ++row) {
        values_at(lines[row], source_columns, source_order, values);
        keep[row] = held.find(hash_values(data_, values), [&](std::size_t head) {
          for (std::size_t j = 0; j < picks.size(); ++j) {
            if (!same_bytes(data_, value_of_row(head, j), values[j])) return false;
          }
          return true;
        }) != key_index::none;
      }
    });
    keep_marked_lines(lines, keep);
  }

  // Whether rows of `a` spread over the whole relation nearly all have a
  // partner in `b`. Then reducing `a` by `b` would cost a probe per row to
  // save the enumeration the few probes of rows without one, and is skipped;
  // whether it runs never changes the result, only the work.
  bool nearly_all_match(std::size_t a, std::size_t b) {
    const std::size_t rows = plans_[a].lines().size();
    const std::size_t sample = std::max<std::size_t>(1, options_.tune.reduction_sample);
    if (rows < 4 * sample) return false;
    std::vector<std::size_t> bound(plans_.size(), 0);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < sample; ++i) {
      bound[a] = rows / sample * i;
      matched += first_row(b, bound.data(), first_row_hash(b, bound.data())) != npos;
    }
    // In whole numbers: a sample below 100 rows asks for its share too.
    return matched * 100 >= sample * options_.tune.reduction_skip_percent;
  }

  // The first row of relation `r` that fits the rows bound before it.
  std::size_t first_match(std::size_t r, const std::size_t* bound) {
    const relation_plan& plan = plans_[r];
    if (plan.key_columns.empty()) return 0;
    if (!plan.indexed()) return scan_for_key(r, bound);
    const key_slot found = lookup(r, bound, probe_hash(r, bound));
    return found ? found.first() : npos;
  }

  std::size_t next_match(std::size_t r, std::size_t row) const {
    const relation_plan& plan = plans_[r];
    if (plan.key_columns.empty()) return row + 1 < plan.lines().size() ? row + 1 : npos;
    const std::size_t next = plan.chain_next[row];
    return next == none ? npos : next;
  }

  // Writes the result row of the product row that `bound` names (a row of
  // each relation): the values at positions that are not superseded, joined
  // by ",", and a line feed.
  void project_superseded_columns(row_writer& row_set, const std::size_t* bound) const {
    bool first = true;
    for (std::size_t r = 0; r < plans_.size(); ++r) {
      const relation_plan& plan = plans_[r];
      if (plan.mode == shown_mode::none) continue;
      if (!first) row_set.put(',');
      write_shown(row_set, data_, planner_, plan.shown(), plan.lines()[bound[r]]);
      first = false;
    }
    row_set.put('\n');
  }

  // All rows that extend the rows bound at levels below `base`, starting with
  // `first` (the first row of its chain) at level `base`, depth first: the
  // product order.
  void descend(row_writer& out, bound_rows& bound, std::size_t base, std::size_t first,
               walk_state& w) {
    enter(base, bound, w, first, true);
    line_walker walker{*this, out, bound, w};
    walk_depth_first(walker, base, plans_.size() - 1);
  }

  // The rows of the walk as walk_depth_first sees them: a row line per
  // level, found by enter() and advance() (npos: none left).
  struct line_walker {
    uniform_join& join;
    row_writer& out;
    bound_rows& bound;
    walk_state& w;

    [[gnu::always_inline]] row_state take(std::size_t level) const {
      return bound[level] != npos ? row_state::bound : row_state::none;
    }
    [[gnu::always_inline]] void advance(std::size_t level) const { join.advance(level, bound, w); }
    [[gnu::always_inline]] void enter(std::size_t level) const {
      join.enter(level, bound, w, npos, false);
    }
    [[gnu::always_inline]] void complete() const {
      join.project_superseded_columns(out, bound.data());
      ++w.passed;
    }
    [[gnu::always_inline]] void leave(std::size_t level) const {
      join.remember_if_failed(level, w);
    }
  };

  // Walks the product of all relations' rows in its order (relation 1's rows
  // in document order, the last relation varying fastest), visiting only rows
  // that pass the selection. Relation 1's rows drive the walk, in chunks that
  // worker threads take in turn; their outputs are written in chunk order,
  // which is the product order. A small relation 1 runs on the calling thread,
  // unless its rows lead to many rows of relation 2 (leads_to_many_pairs):
  // then its chunks are small, so that every thread gets several.
  void write_in_chunks(row_writer& out) {
    const std::size_t rows = plans_[0].lines().size();
    std::size_t chunk_rows = std::max<std::size_t>(1, options_.tune.chunk_rows);
    std::size_t threads = rows >= kParallelRows ? threads_ : 1;
    if (threads <= 1 && threads_ > 1 && rows > 1 && leads_to_many_pairs()) {
      threads = threads_;
      chunk_rows = engine::heavy_row_chunk_rows(rows, threads_, options_.tune);
    }
    if (threads <= 1) {
      cartesian_product(out, 0, rows, nullptr);
      return;
    }
    // Equal rows of relation 1 may fall into different chunks, so which of
    // them is first is settled by marks made before the chunks run, or by
    // claims at the probes, a chunk that a claim let a repeat through being
    // walked again before it is written (see probe_claims).
    std::unique_ptr<probe_claims> claims;
    std::function<bool(std::size_t)> stands;
    std::vector<char> repeated;
    if (claims_planned_) {
      claims = std::make_unique<probe_claims>(data_, plans_[0].lines(), chunk_rows);
      stands = [&](std::size_t c) { return claims->stands(c); };
    } else {
      finish_finding_repeats();
      repeated = std::move(relation1_repeated_);
      if (repeated.empty() && plans_[0].repeats == repeat_check::on_probe)
        repeated = find_repeated_lines(data_, plans_[0].lines(), parts_);
    }
    engine::walk_in_chunks(
        rows, chunk_rows, threads, options_.tune, out,
        [&](row_writer& writer, std::size_t, std::size_t begin, std::size_t end) {
          const std::vector<char>* marks = repeated.empty() ? nullptr : &repeated;
          if (claims != nullptr) {
            marks = claims->marks();
            claims->walking(begin, marks != nullptr);
          }
          cartesian_product(writer, begin, end, marks, claims.get());
        },
        nullptr, stands);
  }

  // Whether relation 1's rows, too few for threads, meet so many rows of
  // relation 2 that the walk is worth them: rows spread over relation 1
  // (tuning::pair_sample_rows) stand for all of them, and the rows of
  // relation 2 they meet are counted only until they stand for
  // rows_for_threads(). A pair is a result row or the start of a deeper
  // walk, as much work as a row of relation 1 probing alone.
  bool leads_to_many_pairs() {
    if (plans_.size() < 2 || plans_[1].lines().empty()) return false;
    const std::size_t rows = plans_[0].lines().size();
    const std::size_t sample = std::min(rows, options_.tune.pair_sample_rows);
    bound_rows bound(plans_.size(), npos);
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < sample; ++i) {
      bound[0] = i * rows / sample;
      for (std::size_t r = first_match(1, bound.data()); r != npos; r = next_match(1, r)) {
        if (++pairs * rows >= kParallelRows * sample) return true;
      }
    }
    return false;
  }

  // Whether the walk is that of two relations on one key
  // (cartesian_product_on_one_key), once relation 2 has key columns.
  bool walks_on_one_key() const {
    return plans_.size() == 2 && plans_[1].key_columns.size() == 1 &&
           options_.tune.two_relation_walk;
  }

  // Relation 1 is reduced only by relations past relation 2 keyed on it, so
  // without such a relation it keeps all its rows until the walk, and its
  // repeated lines can be marked on a pool thread while the indexes are
  // built, when the walk will run on worker threads.
  void start_finding_repeats() {
    const std::size_t rows = plans_[0].lines().size();
    if (plans_.size() < 2 || plans_[0].repeats != repeat_check::on_probe ||
        plans_[1].key_columns.empty() || rows < kParallelRows || threads_ <= 1)
      return;
    for (std::size_t b = 2; b < plans_.size(); ++b) {
      for (const source_ref& s : plans_[b].key_sources())
        if (s.relation == 0) return;
    }
    // The walk of two relations on one key tells them at its probes
    // instead, unless keys of several lines are to be expected.
    if (walks_on_one_key() && !sample_shares_keys()) {
      claims_planned_ = true;
      return;
    }
    // When no pool thread has taken it by then, finish_finding_repeats
    // runs it on the calling thread.
    repeat_finder_ = std::make_unique<repeated_lines_beside>(data_, plans_[0].lines(), parts_);
  }

  // Whether options_.tune.probe_claim_sample_rows rows spread over relation
  // 1 show a key of relation 2's index on two of them (by hash), in a
  // document of two relations joined on one key.
  bool sample_shares_keys() const {
    const std::size_t want = options_.tune.probe_claim_sample_rows;
    if (want == 0) return false;
    const std::size_t rows = plans_[0].lines().size();
    const std::size_t count = std::min(want, rows);
    std::vector<std::uint64_t> hashes(count);
    std::size_t bound[2] = {0, npos};
    for (std::size_t i = 0; i < count; ++i) {
      bound[0] = i * rows / count;
      hashes[i] = probe_hash(1, bound);
    }
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
  }

  // Waits for the marks of start_finding_repeats, if it started, and keeps
  // them in relation1_repeated_; rethrows what the task threw.
  void finish_finding_repeats() {
    if (repeat_finder_ == nullptr) return;
    std::unique_ptr<repeated_lines_beside> finder = std::move(repeat_finder_);
    relation1_repeated_ = finder->take();
  }

  // The middle stage of fetching a probe into `inner` (hashed to `h`, in
  // its part `index`) ahead: the line entry of the row its slot holds, and
  // that row's chain link unless `only_longer` and the chain is known to end
  // there (see key_index::ends_in_slot). Returns the slot, which locate_tag
  // gives.
  static std::size_t fetch_candidate(const relation_plan& inner, const hash_slots& index,
                                     std::uint64_t h, bool only_longer) {
    const std::size_t at = inner.ix->fetch_chain_link(index, h, only_longer);
    const std::size_t candidate = index.row(at);
    if (candidate != hash_slots::empty) inner.lines().prefetch(candidate);
    return at;
  }

  // Notes, in the slot that row `row` of relation 1 found in relation 2's
  // index, the first row of relation 1 to probe it; returns whether `row`
  // repeats an earlier row: equal rows probe the same slot, which makes the
  // rows that probe a slot a group of repeats_in_groups.
  bool repeats_on_probe(const key_slot& slot, std::size_t row, repeats_in_groups& repeats) const {
    hash_slots& index = *slot.part;
    const std::size_t at = slot.at;
    const line_list& lines = plans_[0].lines();
    const std::size_t earlier = index.aux(at);
    if (earlier == hash_slots::empty) {
      index.set_aux(at, row);
      return false;
    }
    return repeats.repeats(data_, lines[earlier], lines[row]);
  }

  // The room of the set of relation 1's lines checked at its probes (with
  // `check`, over `rows` rows): it holds at most probe_set_lines before the
  // rest are marked ahead.
  std::size_t probe_set_capacity(bool check, std::size_t rows) const {
    return check ? std::min(rows, options_.tune.probe_set_lines + 1) : 0;
  }

  // Once the set of the check at the probes holds more than probe_set_lines
  // lines (most rows share their key with an earlier, different line), the
  // rest of relation 1 is checked by marks of all its repeated lines, made
  // into `marks` here, as a walk on threads is: `repeated` then points at
  // them and `check` is off. The rows walked so far were settled by the set
  // alike, the first of equal lines kept.
  void mark_ahead_when_crowded(const repeats_in_groups& set, std::vector<char>& marks,
                               const std::vector<char>*& repeated, bool& check) const {
    if (set.noted() <= options_.tune.probe_set_lines) return;
    marks = find_repeated_lines(data_, plans_[0].lines(), 1);
    repeated = &marks;
    check = false;
  }

  // A writer of a product row of two relations: relation 1's shown bytes,
  // worked out once a row, then relation 2's for each partner.
  struct pair_rows {
    const uniform_join& join;
    const relation_plan& inner;
    const shown_columns inner_shown;  // inner.shown(), read once
    const bool separator;             // both relations show values
    const char* outer_bytes = nullptr;
    std::size_t outer_length = 0;

    void write(row_writer& out, std::size_t row) const {
      const span line = inner.lines()[row];
      if (inner_shown.mode != shown_mode::scattered) {
        const span shown = shown_span(join.data_, inner_shown, line);
        const std::size_t n = outer_length + separator + shown.length + 1;
        if (char* d = out.reserve(n)) {
          d = detail::copy_bytes(d, outer_bytes, outer_length);
          if (separator) *d++ = ',';
          d = detail::copy_bytes(d, join.data_ + shown.start, shown.length);
          *d = '\n';
          out.commit(n);
          return;
        }
      }
      out.append(outer_bytes, outer_length);
      if (separator) out.put(',');
      write_shown(out, join.data_, join.planner_, inner_shown, line);
      out.put('\n');
    }
  };

  // Appends to a string what write_shown writes.
  struct string_out {
    std::string& text;
    void put(char c) { text.push_back(c); }
    void append(const char* p, std::size_t n) { text.append(p, n); }
  };

  // cartesian_product for two relations joined on one column, the depth-first
  // walk (walk_depth_first) with its two levels written out: each row of
  // relation 1 is read once, when its probe is hashed ahead, for the key
  // that the probe then compares, and once more for its shown bytes, which
  // every partner's row repeats. Kept out of cartesian_product, whose own
  // inlining it would crowd out.
  // With `claims`, on threads, relation 1's repeats are told through them
  // until `repeated` is given or made.
  [[gnu::noinline]] void cartesian_product_on_one_key(row_writer& out, std::size_t begin,
                                                      std::size_t end,
                                                      const std::vector<char>* repeated,
                                                      probe_claims* claims = nullptr) {
    const relation_plan& outer = plans_[0];
    relation_plan& inner = plans_[1];
    const std::size_t outer_column = inner.key_sources()[0].column;
    const std::size_t inner_column = inner.key_columns[0];
    // Read through locals: the plan's pointers would be read again after
    // every store of output bytes, which may alias them.
    const chain_links chain_next = inner.chain_next;
    key_index& inner_index = *inner.ix;
    const line_list& outer_lines = outer.lines();
    const line_list& inner_lines = inner.lines();
    // A probe on its way through the stages: its key and hash, then the part
    // and slot where its tag is first found (or the empty slot that ends its
    // search) and the row there.
    struct probe {
      std::uint64_t hash;
      span key;
      hash_slots* part;
      std::size_t at;
      std::size_t candidate;
    };
    constexpr std::size_t kAhead = fixed_tuning::probe_ahead;  // staged as in cartesian_product
    probe ring[kAhead];
    auto prepare = [&](std::size_t row) {
      const span key = value_of(data_, outer_lines[row], outer_column);
      const std::uint64_t h = hash_bytes(data_ + key.start, key.length, kKeySeed);
      hash_slots& part = inner_index.part_for(h);
      ring[row % kAhead] = probe{h, key, &part, 0, hash_slots::empty};
      part.prefetch(h);
    };
    bool check_on_probe =
        outer.repeats == repeat_check::on_probe && repeated == nullptr && claims == nullptr;
    auto find_candidate = [&](probe& p) {
      p.at = fetch_candidate(inner, *p.part, p.hash, true);
      p.candidate = p.part->row(p.at);
    };
    for (std::size_t row = begin; row < end && row < begin + kAhead; ++row) {
      prepare(row);
      // The first rows skip the stages they start past.
      if (row - begin < kAhead / 2) find_candidate(ring[row % kAhead]);
    }
    if (check_on_probe) inner_index.release_aux();
    repeats_in_groups probe_repeats(probe_set_capacity(check_on_probe, end - begin));
    std::vector<char> marks;  // see mark_ahead_when_crowded
    pair_rows rows{*this, inner, inner.shown(),
                   outer.mode != shown_mode::none && inner.mode != shown_mode::none};
    const shown_columns outer_shown = outer.shown();
    std::string scattered;
    for (std::size_t row = begin; row < end; ++row) {
      const probe p = ring[row % kAhead];
      if (row + kAhead < end) prepare(row + kAhead);
      if (row + kAhead / 2 < end) find_candidate(ring[(row + kAhead / 2) % kAhead]);
      if (row + kAhead / 4 < end) {
        const std::size_t candidate = ring[(row + kAhead / 4) % kAhead].candidate;
        if (candidate != hash_slots::empty)
          __builtin_prefetch(data_ + inner_lines[candidate].start);
      }
      if (repeated != nullptr && (*repeated)[row]) continue;
      // The empty slot that ends the tag's search, or the row found there
      // when it holds the key, settles the probe; past a row of the same tag
      // but another key, the search goes on.
      if (p.candidate == hash_slots::empty) continue;
      auto holds_key = [&](std::size_t candidate) {
        return same_bytes(data_, value_of(data_, inner_lines[candidate], inner_column), p.key);
      };
      hash_slots& index = *p.part;
      const std::size_t at = holds_key(p.candidate) ? p.at : index.locate(p.hash, holds_key);
      const std::size_t first = index.row(at);
      if (first == hash_slots::empty) continue;
      if (check_on_probe) {
        if (repeats_on_probe(key_slot{&index, at}, row, probe_repeats)) continue;
        mark_ahead_when_crowded(probe_repeats, marks, repeated, check_on_probe);
      } else if (claims != nullptr && repeated == nullptr) {
        const probe_claims::verdict verdict = claims->claim(index, at, row);
        if (verdict == probe_claims::verdict::repeat) continue;
        if (verdict == probe_claims::verdict::unsure) {
          repeated = &claims->need_marks();
          if ((*repeated)[row]) continue;
        }
      }
      const span line = outer_lines[row];
      if (outer_shown.mode == shown_mode::scattered) {
        scattered.clear();
        string_out text{scattered};
        write_shown(text, data_, planner_, outer_shown, line);
        rows.outer_bytes = scattered.data();
        rows.outer_length = scattered.size();
      } else {
        const span shown = shown_span(data_, outer_shown, line);
        rows.outer_bytes = data_ + shown.start;
        rows.outer_length = shown.length;
      }
      if (inner_index.ends_in_slot(index, at)) {
        rows.write(out, first);  // a chain of one row
        continue;
      }
      for (std::size_t r = first; r != none; r = chain_next[r]) rows.write(out, r);
    }
  }

  // The result rows that start with relation 1's rows [begin, end). Their
  // probes into relation 2 are hashed a few rows ahead and the index slots
  // and rows they lead to are fetched before use: a probe is a cache miss,
  // and misses overlap only when issued before they are needed. `repeated`,
  // when given, marks the rows of relation 1 that repeat an earlier one;
  // without it they are found on the way: on one thread, or on threads
  // through `claims` in the walk of two relations on one key.
  void cartesian_product(row_writer& out, std::size_t begin, std::size_t end,
                         const std::vector<char>* repeated, probe_claims* claims = nullptr) {
    const std::size_t n = plans_.size();
    const relation_plan& outer = plans_[0];
    bound_rows bound(n, npos);
    walk_state walk = new_walk();
    if (n == 1 || plans_[1].key_columns.empty()) {
      for (std::size_t row = begin; row < end; ++row) {
        bound[0] = row;
        if (n == 1) {
          project_superseded_columns(out, bound.data());
        } else {
          descend(out, bound, 1, 0, walk);
        }
      }
      return;
    }
    relation_plan& inner = plans_[1];
    if (walks_on_one_key()) {
      cartesian_product_on_one_key(out, begin, end, repeated, claims);
      return;
    }
    // Read through locals, as in cartesian_product_on_one_key.
    const chain_links chain_next = inner.chain_next;
    key_index& inner_index = *inner.ix;
    const line_list& inner_lines = inner.lines();
    // Slots are fetched kAhead rows ahead, the rows they lead to half as far,
    // and those rows' bytes a quarter as far; in a chain, three eighths as
    // far, since relation 3's probe reads them (see below).
    constexpr std::size_t kAhead = fixed_tuning::probe_ahead;
    const std::size_t bytes_ahead = chained_ ? kAhead / 8 * 3 : kAhead / 4;
    bool check_on_probe = outer.repeats == repeat_check::on_probe && repeated == nullptr;
    // The check needs the slots' caller numbers for itself; it runs on one
    // thread only, in the single call of this function.
    if (check_on_probe) inner_index.release_aux();
    // A probe on its way through the stages: its hash and the index part
    // that holds it, then the row its slot leads to, each found once and
    // read by the later stages.
    struct probe {
      std::uint64_t hash = 0;
      const hash_slots* part = nullptr;
      std::size_t candidate = hash_slots::empty;
    };
    probe ring[kAhead];
    probe third_ring[kAhead];
    auto prepare = [&](std::size_t row) {
      bound[0] = row;
      const std::uint64_t h = probe_hash(1, bound.data());
      const hash_slots& part = inner_index.part_for(h);
      part.prefetch(h);
      ring[row % kAhead] = probe{h, &part, hash_slots::empty};
    };
    // With three relations or more, descend reads relation 2's chain link
    // whatever the slot says: it is fetched for every partner.
    auto find_candidate = [&](probe& p) {
      p.candidate = p.part->row(fetch_candidate(inner, *p.part, p.hash, n == 2));
    };
    for (std::size_t row = begin; row < end && row < begin + kAhead; ++row) {
      prepare(row);
      // The first rows skip the stages they start past.
      if (row - begin < kAhead / 2) find_candidate(ring[row % kAhead]);
    }
    repeats_in_groups probe_repeats(probe_set_capacity(check_on_probe, end - begin));
    std::vector<char> marks;  // see mark_ahead_when_crowded
    for (std::size_t row = begin; row < end; ++row) {
      const std::uint64_t h = ring[row % kAhead].hash;
      if (row + kAhead < end) prepare(row + kAhead);
      if (row + kAhead / 2 < end) find_candidate(ring[(row + kAhead / 2) % kAhead]);
      if (row + bytes_ahead < end) {
        const std::size_t candidate = ring[(row + bytes_ahead) % kAhead].candidate;
        if (candidate != hash_slots::empty)
          __builtin_prefetch(data_ + inner_lines[candidate].start);
      }
      // In a chain of three or more, the first partner's own probe into
      // relation 3 goes through the same stages, closer in: hashed from the
      // partner's bytes once they have been fetched, its slot a quarter of
      // kAhead ahead, the row it leads to (line entry and chain link) an
      // eighth and that row's bytes a sixteenth.
      if (n > 2 && chained_) {
        const relation_plan& third = plans_[2];
        const key_index& third_index = *third.ix;
        const line_list& third_lines = third.lines();
        if (row + kAhead / 4 < end) {
          const std::size_t ahead = row + kAhead / 4;
          const std::size_t candidate = ring[ahead % kAhead].candidate;
          probe next;
          if (candidate != hash_slots::empty) {
            bound[0] = ahead;
            bound[1] = candidate;
            next.hash = probe_hash(2, bound.data());
            next.part = &third_index.part_for(next.hash);
            next.part->prefetch(next.hash);
          }
          third_ring[ahead % kAhead] = next;
        }
        if (row + kAhead / 8 < end) {
          probe& next = third_ring[(row + kAhead / 8) % kAhead];
          if (next.part != nullptr) {
            next.candidate = next.part->row(next.part->locate_tag(next.hash));
            if (next.candidate != hash_slots::empty) {
              third_lines.prefetch(next.candidate);
              // Read when the walk moves on from the row.
              third_index.prefetch_next(next.candidate);
            }
          }
        }
        if (row + kAhead / 16 < end) {
          const std::size_t candidate = third_ring[(row + kAhead / 16) % kAhead].candidate;
          if (candidate != hash_slots::empty)
            __builtin_prefetch(data_ + third_lines[candidate].start);
        }
      }
      if (repeated != nullptr && (*repeated)[row]) continue;
      bound[0] = row;
      const key_slot found = lookup(1, bound.data(), h);
      if (!found) continue;
      if (check_on_probe) {
        if (repeats_on_probe(found, row, probe_repeats)) continue;
        mark_ahead_when_crowded(probe_repeats, marks, repeated, check_on_probe);
      }
      const std::size_t first = found.first();
      if (n == 2) {
        if (inner_index.ends_in_slot(found)) {
          bound[1] = first;  // a chain of one row
          project_superseded_columns(out, bound.data());
          continue;
        }
        for (std::size_t r = first; r != none; r = chain_next[r]) {
          bound[1] = r;
          project_superseded_columns(out, bound.data());
        }
      } else {
        descend(out, bound, 1, first, walk);
      }
    }
  }

  const char* data_;
  const bool dedupe_;
  const join_options options_;
  const std::size_t threads_;
  const std::size_t parts_;
  // Relations at least this long are worked on by all threads.
  const std::size_t kParallelRows;
  // Each walk's share of what tables of failed states may keep.
  const failure_memo_limits memo_limits_;
  const selection_planner planner_;
  // From big_allocator: with millions of relations this is hundreds of MB,
  // which huge pages fault in with far fewer interruptions.
  big_vector<relation_plan> plans_;
  // Per relation b: its meeting with b + 1, or null when it has none (most
  // have none, and documents may hold millions of relations).
  std::vector<std::unique_ptr<meet_plan>> meets_;
  std::vector<bool> memo_levels_;  // per relation: see known_to_fail
  // The open sources of the memory levels (see plan_memory), last level
  // first: those of level r end at open_ends_[r] and start where those of
  // r + 1 end. open_ends_ is per relation, from big_allocator like plans_.
  std::vector<source_ref> open_source_entries_;
  big_vector<std::size_t> open_ends_;
  std::size_t meet_count_ = 0;             // the meetings planned, numbered by meet_plan::slot
  std::vector<std::size_t> reduce_bound_;  // see keep_rows_where
  std::vector<char> keep_marks_;           // see keep_rows_where
  // What the plans' shared_run fields and pointers point into.
  shared_runs<std::size_t> key_column_runs_, probe_order_runs_, empty_column_runs_;
  std::vector<source_ref> key_source_entries_;  // beside key_column_runs_'s entries
  std::vector<relation_ties> ties_;
  shared_runs<std::pair<std::size_t, std::size_t>> equal_column_runs_;
  bool chained_ = false;  // relation 3 has an index on earlier ones
  // See start_finding_repeats.
  std::unique_ptr<repeated_lines_beside> repeat_finder_;
  // Per line of relation 1, 1 where an equal line comes before it, once
  // finish_finding_repeats has them (empty when none were looked for).
  std::vector<char> relation1_repeated_;
  // Relation 1's repeats are to be told at the probes on threads
  // (probe_claims), not marked: see start_finding_repeats.
  bool claims_planned_ = false;
};

}  // namespace

void join_uniform(const char* data, relation_list& relations, const join_schema& schema,
                  bool dedupe, const join_options& options, row_writer& out) {
  auto join = std::make_unique<uniform_join>(data, relations, schema, dedupe, options);
  const engine::end_of_run end(options);
  join->run(relations, out);
  if (!options.release_memory_at_end) {
    // The process ends with the run and frees everything at once: the
    // join's small tables, millions of them with millions of relations,
    // are left to it rather than freed one by one. Kept reachable, so that
    // a leak checker does not count them.
    join->wait();
    static auto* const left = new std::vector<std::unique_ptr<uniform_join>>();
    left->push_back(std::move(join));
  }
}

}  // namespace natjoin
