// The states from which a depth-first walk wrote no row, remembered so that
// the walk is not repeated from an equal state. Both engines key a level's
// state by the values that later relations still read from the rows bound
// before it; a product of free relations in the middle of a join that a
// later relation empties then costs its size once, not once per row before
// it.
#ifndef NATJOIN_JOIN_FAILURE_MEMO_H_
#define NATJOIN_JOIN_FAILURE_MEMO_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "join/engine.h"
#include "join/join.h"
#include "join/rows.h"

namespace natjoin {

// How much a failure_memo keeps, and when one of its levels stops.
struct failure_memo_limits {
  // Values all levels together may keep (an entry counts its values and
  // one more), so that the memo stays small beside the document.
  std::size_t values = std::numeric_limits<std::size_t>::max();
  // Entries a level keeps before it checks that they pay back: at least one
  // hit for every `payback` entries kept, or the level gives up.
  std::size_t trial = std::numeric_limits<std::size_t>::max();
  std::size_t payback = 16;
};

// The limits of one of `walks` walks that run side by side under `options`:
// together they keep at most tune.memo_values values, and a level gives up
// after tune.memo_trial entries with fewer than one hit in tune.memo_payback.
inline failure_memo_limits memo_limits_for(const join_options& options, std::size_t walks) {
  const tuning& tune = options.tune;
  failure_memo_limits limits;
  limits.values = tune.memo_values / (walks == 0 ? 1 : walks);
  limits.trial = tune.memo_trial == 0 ? 1 : tune.memo_trial;
  limits.payback = tune.memo_payback;
  return limits;
}

// One walk's memory of failed states, for levels 0 to `levels` - 1. A state
// is a level, a tag (what else tells states of a level apart: the ragged
// walk's start position) and a tuple of values (spans into the document);
// the caller hashes the values. Not for sharing between threads.
class failure_memo {
 public:
  failure_memo(std::size_t levels, const failure_memo_limits& limits)
      : levels_(levels), limits_(limits) {}

  // Whether `level` still remembers: false once it has given up.
  bool remembers(std::size_t level) const { return stats_.empty() || !stats_[level].given_up; }

  // Whether `level` holds any state.
  bool holds_any(std::size_t level) const { return !stats_.empty() && stats_[level].kept > 0; }

  // Whether the state (level, tag, values[0, count)) with hash `h` was
  // remembered as failed; `data` is the document the values point into.
  bool known(const char* data, std::size_t level, std::size_t tag, std::uint64_t h,
             const span* values, std::size_t count) {
    if (entries_.empty()) return false;
    auto range = entries_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
      const entry& e = it->second;
      if (e.level != level || e.tag != tag || e.count != count) continue;
      const span* kept = values_.data() + e.at;
      bool same = true;
      for (std::size_t k = 0; k < count && same; ++k)
        same = engine::same_bytes(data, kept[k], values[k]);
      if (same) {
        level_stats& s = stats_[level];
        if (s.hits < std::numeric_limits<std::uint32_t>::max()) ++s.hits;
        return true;
      }
    }
    return false;
  }

  // Remembers the state as failed, unless that would pass the limit on
  // values. Where a level's states rarely come back the same its table only
  // grows: past `trial` entries that paid back too little, the level gives
  // up and lets go of what it holds.
  void remember(std::size_t level, std::size_t tag, std::uint64_t h, const span* values,
                std::size_t count) {
    if (kept_values_ + count > limits_.values) return;
    if (stats_.empty()) stats_.resize(levels_);
    level_stats& s = stats_[level];
    if (s.given_up) return;
    kept_values_ += count + 1;
    entries_.emplace(h, entry{level, tag, values_.size(), count});
    values_.insert(values_.end(), values, values + count);
    ++s.kept;
    if (s.kept >= limits_.trial && std::size_t{s.hits} * limits_.payback < s.kept) give_up(level);
  }

 private:
  struct entry {
    std::size_t level;
    std::size_t tag;
    std::size_t at;  // the first value in values_
    std::size_t count;
  };
  struct level_stats {
    std::uint32_t kept = 0;
    std::uint32_t hits = 0;
    bool given_up = false;
  };

  void give_up(std::size_t level) {
    level_stats& s = stats_[level];
    s.given_up = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.level != level) {
        ++it;
        continue;
      }
      kept_values_ -= it->second.count + 1;
      it = entries_.erase(it);
    }
    s.kept = 0;
    // The values of entries let go stay in values_ until they are most of
    // it; then the rest moves up.
    std::size_t live = 0;
    for (const auto& [hash, e] : entries_) live += e.count;
    if (live * 2 >= values_.size()) return;
    std::vector<span> moved;
    moved.reserve(live);
    for (auto& [hash, e] : entries_) {
      const std::size_t at = moved.size();
      moved.insert(moved.end(), values_.begin() + static_cast<std::ptrdiff_t>(e.at),
                   values_.begin() + static_cast<std::ptrdiff_t>(e.at + e.count));
      e.at = at;
    }
    values_.swap(moved);
  }

  std::size_t levels_;
  failure_memo_limits limits_;
  std::unordered_multimap<std::uint64_t, entry> entries_;
  std::vector<span> values_;
  // Per level, made when the first state is remembered: a walk that never
  // fails from a remembered level allocates nothing per level.
  std::vector<level_stats> stats_;
  std::size_t kept_values_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_FAILURE_MEMO_H_
