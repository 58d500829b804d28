// The natural join, output-sensitive, in the order of the Cartesian product.
//
// The result is defined by three stages over the product of all relations'
// row lines: `cartesian_product` (relation 1's rows in document order, the
// last relation varying fastest), `select_equal_columns` (a product row
// remains when each superseded column equals the column at the next position
// of the same name, and, once any position is superseded, when no row with the
// same bytes came before it), and `project_superseded_columns` (the values at
// superseded positions left out). Building that product is never needed:
//
// - When every row line of a relation has the same number of values (a
//   uniform relation), each position of the schema belongs to one column of
//   one relation. A superseded position then ties a column to a column of the
//   same relation (a filter on its rows), to an earlier relation (a key of
//   this relation's index, probed with the earlier row's value), or to a
//   position past all values (the column must be empty, as a missing value
//   counts as the empty text).
// - Equal product rows then come only from equal row lines, so dropping the
//   repeated row lines of each relation (the first kept) drops exactly the
//   repeated product rows, and the first of them stays first.
// - The rows are enumerated depth first, relation 1 outermost, each further
//   relation through a hash index on its key whose chains keep document
//   order: that is the product order. Before that, each relation's rows are
//   reduced, last relation first, to those that have a partner in every later
//   relation keyed on them, so that (when each relation's key comes from one
//   earlier relation, as in chains and stars) every partial row that the
//   enumeration builds ends in at least one result row.
//
// Relations whose row lines differ in width (ragged ones) keep the positional
// rule: column k of a product row is its k-th value, whichever relation it
// came from. They take `join_ragged`, which enumerates in the same order with
// indexes per relation, row width and starting position, checks the positions
// past a row's last value at its end, and drops repeated product rows with a
// set of the rows kept when two relations could combine into equal bytes.
#include "join/join.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "document/byte_scan.h"
#include "join/hash.h"
#include "join/rows.h"

namespace natjoin {

namespace {

constexpr std::size_t npos = ~std::size_t{0};
constexpr std::uint64_t kKeySeed = 0x243F6A8885A308D3ull;

// A column of an earlier relation that a key column is tied to.
struct source_ref {
  std::size_t relation;
  std::size_t column;
};

enum class kept_mode { all, none, contiguous, scattered };

// What the schema asks of one uniform relation.
struct relation_plan {
  std::size_t width = 0;
  std::size_t offset = 0;                   // its first position in a product row
  std::vector<std::size_t> key_columns;     // columns tied to earlier relations
  std::vector<source_ref> key_sources;      // the earlier column of each
  std::vector<std::size_t> key_slots;       // that column's slot among the source's exports
  std::vector<std::pair<std::size_t, std::size_t>> equal_columns;  // tied within the row
  std::vector<std::size_t> empty_columns;   // tied to a position past all values
  std::vector<std::size_t> exported;        // columns that later relations' keys read
  std::vector<bool> kept;                   // per column: shown in the result
  kept_mode mode = kept_mode::all;
  std::size_t kept_first = 0, kept_last = 0;  // the range, for kept_mode::contiguous
  bool single_source = true;                // every key column from the same relation
};

// One uniform relation's surviving rows and what the join reads of them.
struct relation_data {
  std::vector<line_span> lines;
  std::vector<span> key_values;       // key_columns.size() per row
  std::vector<std::uint64_t> key_hash;
  std::vector<span> exported_values;  // exported.size() per row
  std::vector<span> fragments;        // the shown part, for contiguous and scattered
  std::string arena;                  // fragment bytes, for scattered
  // The index on the key: slots by hash, chains in document order.
  std::unique_ptr<hash_slots> index;
  std::vector<std::size_t> chain_next;
};

bool same_bytes(const char* data, span a, const char* data_b, span b) {
  return a.length == b.length && std::memcmp(data + a.start, data_b + b.start, a.length) == 0;
}

// Drops, in place, every row line equal to an earlier one of the same list.
// `order` holds line indexes in document order.
void drop_repeated_lines(const char* data, const std::vector<line_span>& lines,
                         std::vector<std::size_t>& order) {
  hash_slots seen(order.size());
  std::size_t out = 0;
  for (std::size_t idx : order) {
    const line_span& line = lines[idx];
    std::uint64_t h = hash_bytes(data + line.start, line.length, 0);
    std::size_t at = seen.first(h);
    bool repeated = false;
    for (; seen.row(at) != hash_slots::empty; at = seen.next(at)) {
      const line_span& other = lines[seen.row(at)];
      if (seen.hash(at) == h && other.length == line.length &&
          std::memcmp(data + other.start, data + line.start, line.length) == 0) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    seen.set(at, h, idx);
    order[out++] = idx;
  }
  order.resize(out);
}

// ---------------------------------------------------------------------------
// Uniform relations.

class uniform_join {
 public:
  uniform_join(const char* data, std::vector<std::vector<line_span>>& lines,
               const join_schema& schema, bool dedupe)
      : data_(data), lines_(lines), schema_(schema), dedupe_(dedupe) {}

  void run(row_writer& out) {
    make_plans();
    for (std::size_t r = 0; r < lines_.size(); ++r) {
      if (!load_relation(r)) return;  // a relation without a surviving row: no result
    }
    if (!reduce_and_index()) return;
    enumerate(out);
  }

 private:
  void make_plans() {
    const std::size_t n = lines_.size();
    plans_.assign(n, {});
    std::size_t offset = 0;
    for (std::size_t r = 0; r < n; ++r) {
      plans_[r].width = lines_[r][0].commas + 1;
      plans_[r].offset = offset;
      offset += plans_[r].width;
    }
    const std::size_t total = offset;
    const std::size_t names = schema_.attribute_names.size();
    // Which relation and column a position < total is.
    position_relation_.resize(std::min(total, names));
    for (std::size_t r = 0, k = 0; r < n && k < position_relation_.size(); ++r) {
      for (std::size_t c = 0; c < plans_[r].width && k < position_relation_.size(); ++c, ++k) {
        position_relation_[k] = r;
      }
    }
    std::vector<std::int64_t> previous(names, -1);
    for (std::size_t j = 0; j < names; ++j) {
      if (schema_.next_same[j] >= 0) previous[static_cast<std::size_t>(schema_.next_same[j])] = static_cast<std::int64_t>(j);
    }
    for (std::size_t r = 0; r < n; ++r) {
      relation_plan& plan = plans_[r];
      plan.kept.assign(plan.width, true);
      for (std::size_t c = 0; c < plan.width; ++c) {
        const std::size_t k = plan.offset + c;
        if (k >= names) break;
        if (schema_.next_same[k] >= 0) {
          plan.kept[c] = false;
          if (static_cast<std::size_t>(schema_.next_same[k]) >= total) plan.empty_columns.push_back(c);
        }
        if (previous[k] < 0) continue;
        const std::size_t j = static_cast<std::size_t>(previous[k]);
        const std::size_t source = position_relation_[j];
        if (source == r) {
          plan.equal_columns.emplace_back(j - plan.offset, c);
        } else {
          plan.key_columns.push_back(c);
          plan.key_sources.push_back(source_ref{source, j - plans_[source].offset});
        }
      }
      for (const source_ref& s : plan.key_sources) {
        if (s.relation != plan.key_sources[0].relation) plan.single_source = false;
      }
      classify_kept(plan);
    }
    // Exported columns: what later relations' keys read of each relation.
    for (std::size_t r = 0; r < n; ++r) {
      for (const source_ref& s : plans_[r].key_sources) {
        std::vector<std::size_t>& ex = plans_[s.relation].exported;
        if (std::find(ex.begin(), ex.end(), s.column) == ex.end()) ex.push_back(s.column);
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      for (const source_ref& s : plans_[r].key_sources) {
        const std::vector<std::size_t>& ex = plans_[s.relation].exported;
        plans_[r].key_slots.push_back(
            static_cast<std::size_t>(std::find(ex.begin(), ex.end(), s.column) - ex.begin()));
      }
    }
  }

  static void classify_kept(relation_plan& plan) {
    std::size_t count = 0, first = npos, last = 0;
    for (std::size_t c = 0; c < plan.width; ++c) {
      if (!plan.kept[c]) continue;
      ++count;
      if (first == npos) first = c;
      last = c;
    }
    plan.kept_first = first;
    plan.kept_last = last;
    if (count == plan.width) {
      plan.mode = kept_mode::all;
    } else if (count == 0) {
      plan.mode = kept_mode::none;
    } else if (last - first + 1 == count) {
      plan.mode = kept_mode::contiguous;
    } else {
      plan.mode = kept_mode::scattered;
    }
  }

  // Applies the relation's own filters and the duplicate rule, and extracts
  // the values the join reads. Returns false when no row survives.
  bool load_relation(std::size_t r) {
    const relation_plan& plan = plans_[r];
    std::vector<line_span>& all = lines_[r];
    std::size_t max_column = 0;
    bool need_values = false;
    auto need = [&](std::size_t c) {
      max_column = std::max(max_column, c);
      need_values = true;
    };
    for (std::size_t c : plan.key_columns) need(c);
    for (std::size_t c : plan.exported) need(c);
    for (auto& e : plan.equal_columns) need(std::max(e.first, e.second));
    for (std::size_t c : plan.empty_columns) need(c);
    if (plan.mode == kept_mode::contiguous) need(plan.kept_last);
    if (plan.mode == kept_mode::scattered) need(plan.width - 1);

    std::vector<std::size_t> order;
    order.reserve(all.size());
    std::vector<span> values;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!plan.equal_columns.empty() || !plan.empty_columns.empty()) {
        values.clear();
        split_values(data_, all[i], max_column + 1, values);
        bool pass = true;
        for (auto& e : plan.equal_columns) {
          if (!same_bytes(data_, values[e.first], data_, values[e.second])) pass = false;
        }
        for (std::size_t c : plan.empty_columns) {
          if (values[c].length != 0) pass = false;
        }
        if (!pass) continue;
      }
      order.push_back(i);
    }
    if (dedupe_) drop_repeated_lines(data_, all, order);
    if (order.empty()) return false;

    relation_data& rel = data_of(r);
    rel.lines.reserve(order.size());
    rel.key_values.reserve(order.size() * plan.key_columns.size());
    rel.exported_values.reserve(order.size() * plan.exported.size());
    for (std::size_t idx : order) {
      const line_span& line = all[idx];
      rel.lines.push_back(line);
      if (!need_values) continue;
      values.clear();
      split_values(data_, line, max_column + 1, values);
      std::uint64_t h = kKeySeed;
      for (std::size_t c : plan.key_columns) {
        rel.key_values.push_back(values[c]);
        h = hash_bytes(data_ + values[c].start, values[c].length, h);
      }
      if (!plan.key_columns.empty()) rel.key_hash.push_back(h);
      for (std::size_t c : plan.exported) rel.exported_values.push_back(values[c]);
      if (plan.mode == kept_mode::contiguous) {
        const span& a = values[plan.kept_first];
        std::size_t end = plan.kept_last + 1 == plan.width
                              ? line.start + line.length
                              : values[plan.kept_last].start + values[plan.kept_last].length;
        rel.fragments.push_back(span{a.start, end - a.start});
      } else if (plan.mode == kept_mode::scattered) {
        // The last value may need the rest of the line.
        values.back().length = line.start + line.length - values.back().start;
        std::size_t start = rel.arena.size();
        bool first = true;
        for (std::size_t c = 0; c < plan.width; ++c) {
          if (!plan.kept[c]) continue;
          if (!first) rel.arena += ',';
          rel.arena.append(data_ + values[c].start, values[c].length);
          first = false;
        }
        rel.fragments.push_back(span{start, rel.arena.size() - start});
      }
    }
    all.clear();
    all.shrink_to_fit();
    return true;
  }

  relation_data& data_of(std::size_t r) {
    if (relations_.size() < lines_.size()) relations_.resize(lines_.size());
    return relations_[r];
  }

  // The hash of the key that the rows in `bound` (one per earlier relation)
  // offer relation `target`.
  std::uint64_t probe_hash(std::size_t target, const std::size_t* bound) const {
    const relation_plan& plan = plans_[target];
    std::uint64_t h = kKeySeed;
    for (std::size_t k = 0; k < plan.key_columns.size(); ++k) {
      span v = exported_value(plan.key_sources[k].relation, bound[plan.key_sources[k].relation], plan.key_slots[k]);
      h = hash_bytes(data_ + v.start, v.length, h);
    }
    return h;
  }

  span exported_value(std::size_t relation, std::size_t row, std::size_t slot) const {
    const relation_data& rel = relations_[relation];
    return rel.exported_values[row * plans_[relation].exported.size() + slot];
  }

  // The first row of `target` whose key equals the probe that `bound` gives,
  // or npos.
  std::size_t lookup(std::size_t target, const std::size_t* bound, std::uint64_t h) const {
    const relation_plan& plan = plans_[target];
    const relation_data& rel = relations_[target];
    const std::size_t keys = plan.key_columns.size();
    for (std::size_t at = rel.index->first(h); rel.index->row(at) != hash_slots::empty;
         at = rel.index->next(at)) {
      if (rel.index->hash(at) != h) continue;
      const std::size_t row = rel.index->row(at);
      bool equal = true;
      for (std::size_t k = 0; k < keys && equal; ++k) {
        span v = exported_value(plan.key_sources[k].relation, bound[plan.key_sources[k].relation], plan.key_slots[k]);
        equal = same_bytes(data_, rel.key_values[row * keys + k], data_, v);
      }
      if (equal) return row;
    }
    return npos;
  }

  void build_index(std::size_t r) {
    relation_data& rel = relations_[r];
    const std::size_t keys = plans_[r].key_columns.size();
    const std::size_t rows = rel.lines.size();
    rel.index = std::make_unique<hash_slots>(rows);
    rel.chain_next.assign(rows, npos);
    // Rows go in document order; each new row of a known key is linked after
    // the chain's current last row, which the slot's head chain leads to.
    std::vector<std::size_t> last_of_head(rows, npos);
    for (std::size_t row = 0; row < rows; ++row) {
      const std::uint64_t h = rel.key_hash[row];
      std::size_t at = rel.index->first(h);
      for (; rel.index->row(at) != hash_slots::empty; at = rel.index->next(at)) {
        if (rel.index->hash(at) != h) continue;
        const std::size_t head = rel.index->row(at);
        bool equal = true;
        for (std::size_t k = 0; k < keys && equal; ++k) {
          equal = same_bytes(data_, rel.key_values[head * keys + k], data_, rel.key_values[row * keys + k]);
        }
        if (equal) break;
      }
      const std::size_t head = rel.index->row(at);
      if (head == hash_slots::empty) {
        rel.index->set(at, h, row);
        last_of_head[row] = row;
      } else {
        rel.chain_next[last_of_head[head]] = row;
        last_of_head[head] = row;
      }
    }
  }

  // Reduces each relation to the rows that have a partner in every later
  // relation that is keyed on it, last relation first, and builds the indexes.
  // Relation 1 is not reduced: the enumeration starts from each of its rows
  // and a row without partners costs one probe. Returns false when a relation
  // runs out of rows.
  bool reduce_and_index() {
    const std::size_t n = lines_.size();
    std::vector<std::size_t> bound(n, 0);
    for (std::size_t b = n; b-- > 1;) {
      if (relations_[b].lines.empty()) return false;
      if (plans_[b].key_columns.empty()) continue;
      build_index(b);
      if (!plans_[b].single_source) continue;
      const std::size_t a = plans_[b].key_sources[0].relation;
      if (a == 0) continue;
      relation_data& src = relations_[a];
      std::vector<char> keep(src.lines.size(), 0);
      for (std::size_t row = 0; row < src.lines.size(); ++row) {
        bound[a] = row;
        keep[row] = lookup(b, bound.data(), probe_hash(b, bound.data())) != npos;
      }
      compact(a, keep);
      if (relations_[a].lines.empty()) return false;
    }
    return !relations_[0].lines.empty();
  }

  void compact(std::size_t r, const std::vector<char>& keep) {
    relation_data& rel = relations_[r];
    const relation_plan& plan = plans_[r];
    const std::size_t keys = plan.key_columns.size();
    const std::size_t exports = plan.exported.size();
    const bool has_fragments = !rel.fragments.empty();
    std::size_t out = 0;
    for (std::size_t row = 0; row < rel.lines.size(); ++row) {
      if (!keep[row]) continue;
      rel.lines[out] = rel.lines[row];
      for (std::size_t k = 0; k < keys; ++k) rel.key_values[out * keys + k] = rel.key_values[row * keys + k];
      if (keys != 0) rel.key_hash[out] = rel.key_hash[row];
      for (std::size_t k = 0; k < exports; ++k) {
        rel.exported_values[out * exports + k] = rel.exported_values[row * exports + k];
      }
      if (has_fragments) rel.fragments[out] = rel.fragments[row];
      ++out;
    }
    rel.lines.resize(out);
    rel.key_values.resize(out * keys);
    if (keys != 0) rel.key_hash.resize(out);
    rel.exported_values.resize(out * exports);
    if (has_fragments) rel.fragments.resize(out);
  }

  // The first row of relation `r` that fits the rows bound before it.
  std::size_t first_match(std::size_t r, const std::size_t* bound) const {
    if (plans_[r].key_columns.empty()) return 0;
    return lookup(r, bound, probe_hash(r, bound));
  }

  std::size_t next_match(std::size_t r, std::size_t row) const {
    if (plans_[r].key_columns.empty()) return row + 1 < relations_[r].lines.size() ? row + 1 : npos;
    return relations_[r].chain_next[row];
  }

  void emit(row_writer& out, const std::size_t* bound) const {
    bool first = true;
    for (std::size_t r = 0; r < plans_.size(); ++r) {
      const relation_plan& plan = plans_[r];
      const relation_data& rel = relations_[r];
      const std::size_t row = bound[r];
      switch (plan.mode) {
        case kept_mode::none:
          continue;
        case kept_mode::all:
          if (!first) out.put(',');
          out.append(data_ + rel.lines[row].start, rel.lines[row].length);
          break;
        case kept_mode::contiguous:
          if (!first) out.put(',');
          out.append(data_ + rel.fragments[row].start, rel.fragments[row].length);
          break;
        case kept_mode::scattered:
          if (!first) out.put(',');
          out.append(rel.arena.data() + rel.fragments[row].start, rel.fragments[row].length);
          break;
      }
      first = false;
    }
    out.put('\n');
  }

  void enumerate(row_writer& out) const {
    const std::size_t n = plans_.size();
    std::vector<std::size_t> bound(n, npos);
    std::size_t level = 0;
    bound[0] = 0;
    while (true) {
      if (bound[level] == npos) {
        if (level == 0) return;
        --level;
        bound[level] = next_match(level, bound[level]);
        continue;
      }
      if (level + 1 == n) {
        emit(out, bound.data());
        bound[level] = next_match(level, bound[level]);
        continue;
      }
      ++level;
      bound[level] = first_match(level, bound.data());
    }
  }

  const char* data_;
  std::vector<std::vector<line_span>>& lines_;
  const join_schema& schema_;
  const bool dedupe_;
  std::vector<relation_plan> plans_;
  std::vector<std::size_t> position_relation_;
  std::vector<relation_data> relations_;
};

// ---------------------------------------------------------------------------
// Ragged relations: the positional rule, position by position.

class ragged_join {
 public:
  ragged_join(const char* data, std::vector<std::vector<line_span>>& lines,
              const join_schema& schema, bool dedupe)
      : data_(data), lines_(lines), schema_(schema), dedupe_(dedupe) {}

  void run(row_writer& out) {
    const std::size_t n = lines_.size();
    const std::size_t names = schema_.attribute_names.size();
    previous_.assign(names, -1);
    for (std::size_t j = 0; j < names; ++j) {
      if (schema_.next_same[j] >= 0) previous_[static_cast<std::size_t>(schema_.next_same[j])] = static_cast<std::int64_t>(j);
    }
    std::size_t ragged_relations = 0;
    std::size_t max_total = 0;
    rows_.assign(n, {});
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<std::size_t>& order = rows_[r];
      order.resize(lines_[r].size());
      std::size_t widest = 0;
      bool ragged = false;
      for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        widest = std::max(widest, lines_[r][i].commas + 1);
        if (lines_[r][i].commas != lines_[r][0].commas) ragged = true;
      }
      if (dedupe_) drop_repeated_lines(data_, lines_[r], order);
      ragged_relations += ragged;
      max_total += widest;
    }
    // With two or more ragged relations, different row lines can form the same
    // product row ("1,2" + "3" and "1" + "2,3"); only then is a set needed.
    check_rows_ = dedupe_ && ragged_relations >= 2;
    values_.assign(max_total, span{0, 0});
    candidates_.assign(n, {});
    cursor_.assign(n, 0);
    offset_.assign(n + 1, 0);
    chosen_.assign(n, 0);

    std::size_t level = 0;
    find_candidates(0);
    while (true) {
      if (cursor_[level] >= candidates_[level].size()) {
        if (level == 0) return;
        --level;
        ++cursor_[level];
        continue;
      }
      const std::size_t idx = candidates_[level][cursor_[level]];
      if (!bind(level, idx)) {
        ++cursor_[level];
        continue;
      }
      if (level + 1 == n) {
        finish(out);
        ++cursor_[level];
        continue;
      }
      ++level;
      find_candidates(level);
    }
  }

 private:
  // An index over the rows of one relation of one width, on the columns that
  // start at a given position and are tied to earlier positions.
  struct width_index {
    std::vector<std::size_t> key_columns;
    std::vector<std::size_t> key_positions;  // the earlier position of each
    std::vector<std::size_t> rows;           // line indexes of this width, in document order
    std::unique_ptr<hash_slots> slots;
    std::vector<std::size_t> chain_next;     // per entry of `rows`
    std::vector<span> keys;                  // per entry of `rows`
  };

  std::uint64_t key_of(const std::vector<span>& values, std::size_t count) const {
    std::uint64_t h = kKeySeed;
    for (std::size_t k = 0; k < count; ++k) h = hash_bytes(data_ + values[k].start, values[k].length, h);
    return h;
  }

  width_index& index_for(std::size_t r, std::size_t width, std::size_t offset) {
    auto key = std::make_tuple(r, width, offset);
    auto found = indexes_.find(key);
    if (found != indexes_.end()) return *found->second;
    auto made = std::make_unique<width_index>();
    width_index& ix = *made;
    for (std::size_t c = 0; c < width; ++c) {
      const std::size_t k = offset + c;
      if (k >= previous_.size() || previous_[k] < 0) continue;
      const std::size_t j = static_cast<std::size_t>(previous_[k]);
      if (j >= offset) continue;  // tied within the row: checked when bound
      ix.key_columns.push_back(c);
      ix.key_positions.push_back(j);
    }
    for (std::size_t idx : rows_[r]) {
      if (lines_[r][idx].commas + 1 == width) ix.rows.push_back(idx);
    }
    if (!ix.key_columns.empty()) {
      const std::size_t keys = ix.key_columns.size();
      const std::size_t max_column = ix.key_columns.back();
      ix.slots = std::make_unique<hash_slots>(ix.rows.size());
      ix.chain_next.assign(ix.rows.size(), npos);
      std::vector<std::size_t> last(ix.rows.size(), npos);
      std::vector<span> values, key;
      for (std::size_t e = 0; e < ix.rows.size(); ++e) {
        values.clear();
        split_values(data_, lines_[r][ix.rows[e]], max_column + 1, values);
        key.clear();
        for (std::size_t c : ix.key_columns) key.push_back(values[c]);
        for (const span& v : key) ix.keys.push_back(v);
        const std::uint64_t h = key_of(key, keys);
        std::size_t at = ix.slots->first(h);
        for (; ix.slots->row(at) != hash_slots::empty; at = ix.slots->next(at)) {
          if (ix.slots->hash(at) != h) continue;
          const std::size_t head = ix.slots->row(at);
          bool equal = true;
          for (std::size_t k = 0; k < keys && equal; ++k) equal = same_bytes(data_, ix.keys[head * keys + k], data_, key[k]);
          if (equal) break;
        }
        const std::size_t head = ix.slots->row(at);
        if (head == hash_slots::empty) {
          ix.slots->set(at, h, e);
          last[e] = e;
        } else {
          ix.chain_next[last[head]] = e;
          last[head] = e;
        }
      }
    }
    indexes_.emplace(key, std::move(made));
    return ix;
  }

  // The rows of relation `level` that fit the positions bound so far, in
  // document order.
  void find_candidates(std::size_t level) {
    std::vector<std::size_t>& out = candidates_[level];
    out.clear();
    cursor_[level] = 0;
    const std::size_t offset = offset_[level];
    if (widths_.size() <= level) widths_.resize(lines_.size());
    if (widths_[level].empty()) {
      for (std::size_t idx : rows_[level]) {
        std::size_t w = lines_[level][idx].commas + 1;
        if (std::find(widths_[level].begin(), widths_[level].end(), w) == widths_[level].end()) widths_[level].push_back(w);
      }
    }
    std::size_t classes_used = 0;
    for (std::size_t w : widths_[level]) {
      width_index& ix = index_for(level, w, offset);
      const std::size_t before = out.size();
      if (ix.key_columns.empty()) {
        out.insert(out.end(), ix.rows.begin(), ix.rows.end());
      } else {
        probe_.clear();
        for (std::size_t j : ix.key_positions) probe_.push_back(values_[j]);
        const std::size_t keys = ix.key_columns.size();
        const std::uint64_t h = key_of(probe_, keys);
        for (std::size_t at = ix.slots->first(h); ix.slots->row(at) != hash_slots::empty; at = ix.slots->next(at)) {
          if (ix.slots->hash(at) != h) continue;
          std::size_t e = ix.slots->row(at);
          bool equal = true;
          for (std::size_t k = 0; k < keys && equal; ++k) equal = same_bytes(data_, ix.keys[e * keys + k], data_, probe_[k]);
          if (!equal) continue;
          for (; e != npos; e = ix.chain_next[e]) out.push_back(ix.rows[e]);
          break;
        }
      }
      if (out.size() != before) ++classes_used;
    }
    // Each width's rows are in document order; rows of several widths
    // interleave in the document.
    if (classes_used > 1) std::sort(out.begin(), out.end());
  }

  // Puts the values of line `idx` of relation `level` at their positions and
  // checks the ties within the row. Returns false when one fails.
  bool bind(std::size_t level, std::size_t idx) {
    const line_span& line = lines_[level][idx];
    const std::size_t offset = offset_[level];
    scratch_.clear();
    split_values(data_, line, line.commas + 1, scratch_);
    for (std::size_t c = 0; c < scratch_.size(); ++c) values_[offset + c] = scratch_[c];
    for (std::size_t c = 0; c < scratch_.size(); ++c) {
      const std::size_t k = offset + c;
      if (k >= previous_.size() || previous_[k] < 0) continue;
      const std::size_t j = static_cast<std::size_t>(previous_[k]);
      if (j >= offset && !same_bytes(data_, values_[j], data_, values_[k])) return false;
    }
    chosen_[level] = idx;
    offset_[level + 1] = offset + scratch_.size();
    return true;
  }

  // A complete product row: positions tied to a position past its last value
  // must be empty; then the duplicate rule and the projection.
  void finish(row_writer& out) {
    const std::size_t total = offset_[lines_.size()];
    const std::size_t names = schema_.next_same.size();
    const std::size_t limit = std::min(total, names);
    for (std::size_t j = 0; j < limit; ++j) {
      const std::int64_t m = schema_.next_same[j];
      if (m >= 0 && static_cast<std::size_t>(m) >= total && values_[j].length != 0) return;
    }
    if (check_rows_) {
      std::string text;
      for (std::size_t r = 0; r < lines_.size(); ++r) {
        if (r != 0) text += ',';
        const line_span& line = lines_[r][chosen_[r]];
        text.append(data_ + line.start, line.length);
      }
      if (!seen_rows_.insert(std::move(text)).second) return;
    }
    bool first = true;
    for (std::size_t k = 0; k < total; ++k) {
      if (k < names && schema_.next_same[k] >= 0) continue;
      if (!first) out.put(',');
      out.append(data_ + values_[k].start, values_[k].length);
      first = false;
    }
    out.put('\n');
  }

  const char* data_;
  std::vector<std::vector<line_span>>& lines_;
  const join_schema& schema_;
  const bool dedupe_;
  bool check_rows_ = false;
  std::vector<std::int64_t> previous_;
  std::vector<std::vector<std::size_t>> rows_;  // per relation, line indexes after the duplicate rule
  std::vector<std::vector<std::size_t>> widths_;
  std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::unique_ptr<width_index>> indexes_;
  std::vector<std::vector<std::size_t>> candidates_;
  std::vector<std::size_t> cursor_;
  std::vector<std::size_t> offset_;
  std::vector<std::size_t> chosen_;
  std::vector<span> values_;
  std::vector<span> scratch_;
  std::vector<span> probe_;
  std::unordered_set<std::string> seen_rows_;
};

}  // namespace

void join_rows(std::string_view content, const document_scan& scan, const join_schema& schema,
               byte_sink& out) {
  std::vector<std::vector<line_span>> relations;
  if (!read_relations(content, scan, relations)) return;
  bool dedupe = false;
  for (std::int64_t m : schema.next_same) dedupe = dedupe || m >= 0;
  bool uniform = true;
  for (const std::vector<line_span>& lines : relations) {
    for (const line_span& line : lines) uniform = uniform && line.commas == lines[0].commas;
  }
  row_writer writer(out);
  if (uniform) {
    uniform_join(content.data(), relations, schema, dedupe).run(writer);
  } else {
    ragged_join(content.data(), relations, schema, dedupe).run(writer);
  }
  writer.flush();
}

void write_output_document(std::string_view content, byte_sink& out) {
  out.write(content.data(), content.size());
  std::string head = "\n\nresult";
  const document_scan scan = scan_document(content);
  const std::string schema_text = build_schema_text(content, scan);
  join_schema schema;
  schema.attribute_names = split_attribute_names(schema_text);
  schema.next_same = next_same_name(schema.attribute_names);
  render_result_header(schema.attribute_names, schema.next_same, head);
  out.write(head.data(), head.size());
  join_rows(content, scan, schema, out);
}

std::string output_document(std::string_view raw) {
  std::string content(raw);
  content.resize(normalize_line_ends(content.data(), content.size()));
  string_sink sink;
  write_output_document(content, sink);
  return std::move(sink.text);
}

}  // namespace natjoin
