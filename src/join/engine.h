// What the join engines share: their entry points, the chunk driver, the
// constants of row chains, and the hashing and comparing of values.
#ifndef NATJOIN_JOIN_ENGINE_H_
#define NATJOIN_JOIN_ENGINE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "join/join.h"
#include "join/rows.h"
#include "util/big_allocator.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace natjoin {

// Writes the joined rows of relations whose row lines each have one width
// per relation. `dedupe`: some position is superseded, so repeated product
// rows are dropped. `relations` is consumed.
void join_uniform(const char* data, relation_list& relations, const join_schema& schema,
                  bool dedupe, const join_options& options, row_writer& out);

// The same for relations some of whose row lines differ in width, by the
// positional rule.
void join_ragged(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
                 const join_options& options, row_writer& out);

namespace engine {

// Declared after a run's large arrays, so that it is let go before they are:
// then, when the caller leaves them to the process's end, they stay.
class end_of_run {
 public:
  explicit end_of_run(const join_options& options) : keep_(!options.release_memory_at_end) {}
  ~end_of_run() {
    if (keep_) keep_released_blocks();
  }
  end_of_run(const end_of_run&) = delete;
  end_of_run& operator=(const end_of_run&) = delete;

 private:
  bool keep_;
};

constexpr std::size_t npos = ~std::size_t{0};
constexpr std::size_t none = hash_slots::empty;  // the end of a chain
constexpr std::uint64_t kKeySeed = 0x243F6A8885A308D3ull;

// The chunk driver of every engine: walk(writer, c, begin, end) writes the
// result rows that start with relation 1's rows [begin, end) of chunk c (of
// `chunk_rows` rows each, the last one cut at `rows`) into a row_writer of
// the chunk's own; the chunks run on up to `threads` threads and reach
// `out` in chunk order, which is the product order. With `deliver`, each
// chunk's bytes pass through it as ordered_chunks says; with `stands`
// (never both), a chunk whose bytes no longer stand is walked again, as
// ordered_chunks says. An engine walks a relation 1 too small for threads
// itself, straight into `out`.
template <class Walk>
void walk_in_chunks(
    std::size_t rows, std::size_t chunk_rows, std::size_t threads, const tuning& tune,
    row_writer& out, const Walk& walk,
    const std::function<void(std::size_t, const std::string&, byte_sink&)>& deliver = nullptr,
    const std::function<bool(std::size_t)>& stands = nullptr) {
  const std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
  const std::function<void(std::size_t, byte_sink&)> produce = [&](std::size_t c, byte_sink& sink) {
    row_writer writer(sink, tune.chunk_piece_bytes);
    walk(writer, c, c * chunk_rows, std::min(rows, (c + 1) * chunk_rows));
    writer.flush();
  };
  out.flush();
  if (deliver) {
    ordered_chunks(chunks, threads, produce, deliver, out.sink(), tune);
  } else {
    ordered_chunks(chunks, threads, produce, out.sink(), tune, stands);
  }
}

// The rows of relation 1 a chunk takes where one of its `rows` rows may
// stand for much work: few enough that each of `threads` threads gets
// tune.heavy_row_chunks_per_thread chunks, at most tune.chunk_rows, at
// least one.
inline std::size_t heavy_row_chunk_rows(std::size_t rows, std::size_t threads, const tuning& tune) {
  return std::max<std::size_t>(
      1, std::min(tune.chunk_rows, rows / (tune.heavy_row_chunks_per_thread * threads) + 1));
}

// For every position, the nearest earlier position of the same name (the one
// whose next position it is), or -1: next_same read backwards.
inline std::vector<std::int64_t> previous_same_name(const std::vector<std::int64_t>& next_same) {
  std::vector<std::int64_t> previous(next_same.size(), -1);
  for (std::size_t j = 0; j < next_same.size(); ++j) {
    if (next_same[j] >= 0)
      previous[static_cast<std::size_t>(next_same[j])] = static_cast<std::int64_t>(j);
  }
  return previous;
}

// The hash of a tuple of values (spans inside `data`), as keys are hashed.
inline std::uint64_t hash_values(const char* data, const std::vector<span>& values) {
  std::uint64_t h = kKeySeed;
  for (const span& v : values) h = hash_bytes(data + v.start, v.length, h);
  return h;
}

// hash_values() of values[picks[0]], values[picks[1]], ..., without
// gathering them first.
inline std::uint64_t hash_values_at(const char* data, const std::vector<span>& values,
                                    const std::vector<std::size_t>& picks) {
  std::uint64_t h = kKeySeed;
  for (std::size_t i : picks) h = hash_bytes(data + values[i].start, values[i].length, h);
  return h;
}

// Whether the bytes of `a` and `b` (both inside `data`) are the same.
inline bool same_bytes(const char* data, span a, span b) {
  if (a.length != b.length) return false;
  const char* p = data + a.start;
  const char* q = data + b.start;
  // Keys and short rows: a loop beats the call.
  if (a.length <= 16) {
    for (std::size_t i = 0; i < a.length; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, a.length) == 0;
}

}  // namespace engine
}  // namespace natjoin

#endif  // NATJOIN_JOIN_ENGINE_H_
