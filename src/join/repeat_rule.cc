// The duplicate rule's parts that are not on a walk's hot path: marking a
// relation's repeated and related lines on threads, and settling the rows
// pending in a chunk.
#include "join/repeat_rule.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "document/byte_scan.h"

namespace natjoin {

std::vector<char> find_repeated_lines(const char* data, const line_list& lines,
                                      std::size_t threads) {
  line_table table(data, lines, threads, false);
  return std::move(table.repeated());
}

repeated_lines_beside::repeated_lines_beside(const char* data, const line_list& lines,
                                             std::size_t threads)
    : task_([this, data, &lines, threads] { marks_ = find_repeated_lines(data, lines, threads); }) {
}

std::vector<char> repeated_lines_beside::take() {
  task_.finish();
  return std::move(marks_);
}

probe_claims::probe_claims(const char* data, const line_list& lines, std::size_t chunk_rows)
    : data_(data), lines_(lines), chunk_rows_(std::max<std::size_t>(1, chunk_rows)) {
  const std::size_t chunks = (lines.size() + chunk_rows_ - 1) / chunk_rows_;
  stale_ = std::make_unique<std::atomic<unsigned char>[]>(chunks);  // all 0
  with_marks_.assign(chunks, 0);
}

const std::vector<char>& probe_claims::need_marks() {
  std::call_once(marks_once_, [this] {
    // One thread: the others walk on meanwhile, and the marks are seldom
    // needed.
    marks_ = find_repeated_lines(data_, lines_, 1);
    ready_.store(&marks_, std::memory_order_release);
  });
  return marks_;
}

bool probe_claims::stands(std::size_t c) {
  if (stale_[c].load(std::memory_order_relaxed) != 0) return false;
  // Without the marks, no row met a smaller claimant of another line, and
  // the claims tell every repeat of a chunk written after its smaller rows.
  if (with_marks_[c] || marks() == nullptr) return true;
  // Marks made since: a chunk walked by claims stands unless it holds a
  // repeated row, which a claim may have let through.
  const std::vector<char>& marks = *this->marks();
  const std::size_t begin = c * chunk_rows_;
  const std::size_t end = std::min(lines_.size(), begin + chunk_rows_);
  return std::memchr(marks.data() + begin, 1, end - begin) == nullptr;
}

relation_repeats::relation_repeats(const char* data, const line_list& lines, std::size_t threads,
                                   bool find_related)
    : data_(data),
      lines_(lines),
      // related() looks lines up by the hashes of their prefixes, which a
      // hash by values gives on the way along a line.
      table_(data, lines, threads, find_related,
             find_related ? line_table::hashing::by_values : line_table::hashing::whole),
      repeated_(std::move(table_.repeated())) {}

std::vector<char> relation_repeats::related(const big_vector<row_number>& kept,
                                            std::size_t threads) const {
  std::vector<char> related(lines_.size(), 0);
  // Each thread marks the longer lines of its own range and collects the
  // shorter ones, which any range may name, for marking afterwards.
  std::vector<std::vector<std::size_t>> shorter_lines(threads);
  // The prefixes are looked up in batches, all of a batch's slots fetched
  // before the first lookup, since each is a cache miss.
  struct prefix {
    std::size_t idx;
    span text;
    std::uint64_t hash;
  };
  constexpr std::size_t kBatch = fixed_tuning::lookup_batch;
  parallel_ranges(kept.size(), threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
    std::vector<prefix> batch;
    batch.reserve(kBatch);
    // Collected here and moved out at the end: the threads' vectors sit
    // side by side, and growing them in place would share cache lines.
    std::vector<std::size_t> shorter_here;
    // A line's prefixes go into the batch longest first, and only its
    // longest partner is looked for: a shorter one is a prefix of that
    // partner, which finds it in turn. So each line costs one pass over
    // its bytes and at most one comparison of bytes that match.
    std::size_t found_for = engine::npos;
    auto look_up = [&] {
      for (const prefix& p : batch) {
        if (p.idx == found_for) continue;
        const std::size_t shorter = table_.find(p.text, p.hash);
        if (shorter == line_table::npos) continue;
        related[p.idx] = 1;
        shorter_here.push_back(shorter);
        found_for = p.idx;
      }
      batch.clear();
    };
    // The prefixes of a few lines wait, longest first line by line, while
    // the words of the filter they read are fetched: past a few million
    // lines the filter, too, is a cache miss a prefix.
    std::vector<prefix> waiting;
    auto filter_waiting = [&] {
      for (const prefix& p : waiting) {
        if (!table_.may_hold(p.hash)) continue;
        table_.prefetch(p.hash);
        batch.push_back(p);
        if (batch.size() == kBatch) look_up();
      }
      waiting.clear();
    };
    std::vector<prefix> prefixes;
    for (std::size_t at = begin; at < end; ++at) {
      const std::size_t idx = kept[at];
      const span& line = lines_[idx];
      prefixes.clear();
      const char* p = data_ + line.start;
      const char* line_end = p + line.length;
      std::uint64_t h = line_table::kValueSeed;
      while (true) {
        const char* comma = detail::find_comma(p, line_end);
        if (comma == line_end) break;
        const std::size_t value_start = static_cast<std::size_t>(p - data_);
        const std::size_t value_end = static_cast<std::size_t>(comma - data_);
        h = line_table::hash_value(data_, span{value_start, value_end - value_start}, h);
        table_.prefetch_filter(h);
        prefixes.push_back(prefix{idx, {line.start, value_end - line.start}, h});
        p = comma + 1;
      }
      waiting.insert(waiting.end(), prefixes.rbegin(), prefixes.rend());
      if (waiting.size() >= kBatch) filter_waiting();
    }
    filter_waiting();
    look_up();
    shorter_lines[t] = std::move(shorter_here);
  });
  for (const std::vector<std::size_t>& found : shorter_lines) {
    for (std::size_t idx : found) related[idx] = 1;
  }
  return related;
}

void kept_rows::settle(pending_rows& pending, const std::string& bytes, byte_sink& sink) {
  // The pending rows are in product order: the first of equal ones stays,
  // the later ones are cut out of the chunk's bytes.
  std::size_t at = 0;
  for (pending_rows::row& row : pending.rows_) {
    if (keep(std::move(row.text))) continue;
    sink.write(bytes.data() + at, row.begin - at);
    at = row.end;
  }
  std::vector<pending_rows::row>().swap(pending.rows_);
  sink.write(bytes.data() + at, bytes.size() - at);
}

}  // namespace natjoin
