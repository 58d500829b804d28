// The duplicate rule: once some position is superseded, a product row is
// kept only when no row with the same bytes came before it in the product
// order. The engines apply it through what is here:
//
// - exact repeats of a relation's lines: of equal lines the first is kept
//   (find_repeated_lines, line_set, repeats_in_groups, repeated_lines_beside,
//   and probe_claims on threads);
//   in a relation whose lines have one width each, equal product rows come
//   only from equal lines, so this alone is the rule (see repeat_check);
// - lines extended by ",": when lines differ in width, "1,2" + "3" and
//   "1" + "2,3" give the same row, which takes a line that is another
//   followed by "," and more (relation_repeats::related);
// - the set of complete rows kept, for rows made of such lines (kept_rows,
//   row_text);
// - the settling of rows pending at chunk edges: a walk over one chunk of
//   relation 1 notes such rows (pending_rows), and as the chunks' outputs
//   are put in chunk order, which is the product order, the later of equal
//   rows are cut out (kept_rows::settle).
#ifndef NATJOIN_JOIN_REPEAT_RULE_H_
#define NATJOIN_JOIN_REPEAT_RULE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "join/engine.h"
#include "join/line_table.h"
#include "join/rows.h"
#include "util/big_allocator.h"
#include "util/byte_sink.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace natjoin {

// How the uniform engine drops the repeated lines of one relation. Equal
// lines have equal keys, so in a relation with an index they meet in one
// chain, and rows of relation 1 that are equal probe the same slot of
// relation 2's index; there a row is compared with the first row of its
// chain (or the first row that probed the slot), and only the others go
// through a set of lines (repeats_in_groups).
enum class repeat_check : std::uint8_t {
  none,       // the rule does not apply
  all_lines,  // a set of all the relation's lines, as it is loaded
  in_chains,  // as the relation's index links its chains
  on_probe,   // relation 1, at its probes into relation 2 (or marked ahead)
};

// The check for relation `r` of `relations` (uniform), when `dedupe` (some
// position is superseded): `keyed`, whether r has key columns;
// `next_keyed`, whether relation 2 has them.
inline repeat_check repeat_check_for(bool dedupe, std::size_t r, std::size_t relations, bool keyed,
                                     bool next_keyed) {
  if (!dedupe) return repeat_check::none;
  if (keyed) return repeat_check::in_chains;
  if (r == 0 && relations > 1 && next_keyed) return repeat_check::on_probe;
  return repeat_check::all_lines;
}

// Per line of `lines` (spans inside `data`): 1 where an equal line comes
// before it, so that the first of equal lines stays unmarked. Found on
// `threads` threads.
std::vector<char> find_repeated_lines(const char* data, const line_list& lines,
                                      std::size_t threads);

// find_repeated_lines() on a pool thread, while the caller goes on with
// other work. `data` and `lines` must stay alive and unchanged until
// take() or the destructor returns.
class repeated_lines_beside {
 public:
  repeated_lines_beside(const char* data, const line_list& lines, std::size_t threads);
  // Waits for the task when a pool thread has begun it; drops it otherwise.
  ~repeated_lines_beside() = default;
  // The marks, made on the calling thread when no pool thread has taken the
  // task; rethrows what the task threw. Once only.
  std::vector<char> take();

 private:
  std::vector<char> marks_;
  task_beside task_;  // declared last: it is let go first, while marks_ lives
};

// Relation 1's repeated lines told at its probes into relation 2 while
// chunks of its rows are walked on several threads at once, in any order
// (see ordered_chunks). Equal rows have equal keys and probe the same chain
// of relation 2, whose slot in its index holds a claim: the smallest row of
// relation 1 that probed it so far. A row that meets a smaller claimant
// with the same line repeats it. A row that takes the claim from a larger
// row with the same line makes that one a repeat after its chunk may have
// been walked: that chunk no longer stands, and is walked again at its turn
// to be written, when every smaller row has claimed. So a claim only ever
// passes between rows of one line. A row that meets a claimant with
// another line (a key of several lines, met once both lines have probed)
// cannot tell on its own: the marks of all repeated lines are made then,
// settle it and the rest of its chunk, and decide which chunks walked
// without them still stand. For relations whose keys are mostly each on
// one line, where the marks are then seldom made.
class probe_claims {
 public:
  // For relation 1's `lines` (spans inside `data`, which must outlive
  // this), in chunks of `chunk_rows` rows.
  probe_claims(const char* data, const line_list& lines, std::size_t chunk_rows);
  enum class verdict : std::uint8_t {
    first,   // no smaller row with the same line has probed, so far
    repeat,  // a smaller row with the same line came before
    unsure,  // take the marks (need_marks) instead
  };
  // Claims for relation 1's `row` the chain at slot `at` of `chains`, a part
  // of relation 2's index whose caller numbers hold the claims (`empty`
  // before the first; see key_index_options::release_aux).
  verdict claim(hash_slots& chains, std::size_t at, std::size_t row) {
    // Seen: the claim before this row's (none, or a larger row), or the
    // smaller one that kept it; the row's own when its chunk is walked again.
    const std::size_t seen = chains.lower_aux(at, row);
    if (seen == hash_slots::empty || seen == row) return verdict::first;
    const bool same = engine::same_bytes(data_, lines_[seen], lines_[row]);
    if (!same) return verdict::unsure;
    if (seen < row) return verdict::repeat;
    stale_[seen / chunk_rows_].store(1, std::memory_order_relaxed);
    return verdict::first;
  }
  // The marks of relation 1's repeated lines, once made; null before.
  const std::vector<char>* marks() const { return ready_.load(std::memory_order_acquire); }
  // The marks, made on this thread when no other has made them; other
  // threads that need them meanwhile wait.
  const std::vector<char>& need_marks();
  // Notes that the chunk starting at `begin` is being walked, with the
  // marks or by claims.
  void walking(std::size_t begin, bool with_marks) {
    with_marks_[begin / chunk_rows_] = with_marks;
  }
  // Whether chunk c's rows, as walked, still stand. Asked on the thread that
  // writes, once every chunk before c is written.
  bool stands(std::size_t c);

 private:
  const char* data_;
  const line_list& lines_;
  std::size_t chunk_rows_;
  std::unique_ptr<std::atomic<unsigned char>[]> stale_;  // by chunk
  std::vector<char> with_marks_;                         // by chunk, its walker's
  std::once_flag marks_once_;
  std::vector<char> marks_;
  std::atomic<const std::vector<char>*> ready_{nullptr};
};

// A set of row lines, made only when first needed.
class line_set {
 public:
  explicit line_set(std::size_t capacity) : capacity_(capacity) {}
  // True when a line with the same bytes was added before; else adds `line`.
  bool check_and_add(const char* data, const span& line) {
    if (!slots_) slots_ = std::make_unique<hash_slots>(capacity_);
    const std::uint64_t h = hash_bytes(data + line.start, line.length, 0);
    const std::size_t at = slots_->locate(
        h, [&](std::size_t added) { return engine::same_bytes(data, lines_[added], line); });
    if (slots_->row(at) != hash_slots::empty) return true;
    slots_->set(at, h, lines_.size());
    lines_.push_back(line);
    return false;
  }
  // The lines added.
  std::size_t size() const { return lines_.size(); }

 private:
  std::size_t capacity_;
  std::unique_ptr<hash_slots> slots_;
  big_vector<span> lines_;
};

// The repeats among lines that come in groups where equal lines always share
// one group (lines of equal keys: a chain of an index, or the slot that
// rows of equal keys probe), each group's lines in document order. A line
// is compared with its group's first line, and only lines unlike their
// group's first go through a set, which stays empty when no group holds
// two different lines. `capacity`: about how many lines may reach the set.
class repeats_in_groups {
 public:
  explicit repeats_in_groups(std::size_t capacity) : others_(capacity) {}
  // Whether `line`, a later line of the group whose first line is `first`,
  // repeats an earlier line of the group; when it does not, it is noted.
  bool repeats(const char* data, span first, span line) {
    return engine::same_bytes(data, first, line) || others_.check_and_add(data, line);
  }
  // The lines noted in the set: those unlike their group's first.
  std::size_t noted() const { return others_.size(); }

 private:
  line_set others_;
};

// The duplicate rule's view of one relation whose lines differ in width.
class relation_repeats {
 public:
  // Finds the lines of `lines` (spans inside `data`, which both must outlive
  // this) that repeat an earlier line, on `threads` threads. With
  // `find_related`, keeps what related() needs.
  relation_repeats(const char* data, const line_list& lines, std::size_t threads,
                   bool find_related);
  // Per line: 1 where an equal line comes before it.
  const std::vector<char>& repeated() const { return repeated_; }
  // Per line: 1 where the line is another line of the relation followed by
  // "," and more, or another line is it followed by "," and more. Two
  // different choices of lines give the same product row only if, at the
  // first relation where they differ, the two lines are related, so a row
  // made only of unrelated lines needs no set of rows kept. `kept`: the
  // lines not repeated, in document order; only they are marked. Only when
  // made with find_related; on `threads` threads.
  std::vector<char> related(const big_vector<row_number>& kept, std::size_t threads) const;

 private:
  const char* data_;
  const line_list& lines_;
  line_table table_;
  std::vector<char> repeated_;  // taken from table_
};

// Whether the product of relations of which `ragged_relations` have lines
// that differ in width needs the set of complete rows kept, when `dedupe`
// (some position is superseded). Only with two or more such relations can
// different lines form the same row ("1,2" + "3" and "1" + "2,3"); else
// dropping each relation's repeated lines is the whole rule.
inline bool needs_kept_rows(bool dedupe, std::size_t ragged_relations) {
  return dedupe && ragged_relations >= 2;
}

// The text by which complete rows are told apart: the lines the row is made
// of, joined by ",". line_of(r) gives the line (a span inside `data`) of
// relation r, for r in [0, relations).
template <class LineOf>
std::string row_text(const char* data, std::size_t relations, const LineOf& line_of) {
  std::string text;
  for (std::size_t r = 0; r < relations; ++r) {
    if (r != 0) text += ',';
    const span line = line_of(r);
    text.append(data + line.start, line.length);
  }
  return text;
}

// Rows that a walk over one chunk of relation 1 writes without knowing
// whether an equal row came in an earlier chunk, with the place of their
// bytes in the chunk's output; kept_rows::settle decides on them.
class pending_rows {
 public:
  // Notes a row told apart by `text` (see row_text), whose bytes start at
  // `begin` of the chunk's output; its end follows with end_last().
  void add(std::size_t begin, std::string text) { rows_.push_back(row{begin, 0, std::move(text)}); }
  // The end of the bytes of the row added last.
  void end_last(std::size_t end) { rows_.back().end = end; }

 private:
  friend class kept_rows;
  struct row {
    std::size_t begin, end;
    std::string text;
  };
  std::vector<row> rows_;  // in the order of their bytes
};

// The set of complete rows kept, by their row_text().
class kept_rows {
 public:
  // Whether no row with `text` was kept before; if so, it is kept now.
  bool keep(std::string text) { return texts_.insert(std::move(text)).second; }
  // Writes `bytes`, a chunk's output with the rows of `pending` noted in it,
  // to `sink`, without the pending rows whose text was kept before (in an
  // earlier chunk or earlier in this one); the others are kept. Chunks are
  // to come in chunk order, so that of equal rows the first in the product
  // is the one written. Empties `pending`, memory and all.
  void settle(pending_rows& pending, const std::string& bytes, byte_sink& sink);

 private:
  std::unordered_set<std::string> texts_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_REPEAT_RULE_H_
