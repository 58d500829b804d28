// Every tuning value of natjoin in one place: thresholds, sample sizes,
// buffer sizes, poll times and read-ahead distances. None of them changes the
// bytes of a result, only the work and the memory that lead to them. The
// values a test may lower sit in `tuning`, which join_options carries (and
// the driver hands to src/platform); a threshold that no test can lower is a
// path that no test reaches. The few that must stay compile-time constants
// (the sizes of arrays on the stack in inner loops, and values that a
// layout or a rule of the code depends on) sit in fixed_tuning.
// bench/notes.md keeps the measurements behind the values.
#ifndef NATJOIN_UTIL_TUNING_H_
#define NATJOIN_UTIL_TUNING_H_

#include <cstddef>

namespace natjoin {

struct tuning {
  // --- Work on threads

  // Rows of relation 1 per chunk of the enumeration.
  std::size_t chunk_rows = 16384;
  // The enumeration (and the building of a relation's index, its
  // reductions) runs on worker threads only for relations of at least this
  // many chunks' worth of rows: below that the threads cost more than they
  // save...
  std::size_t threads_from_chunks = 4;
  // ...and a block is read on threads from as many bytes as that many rows
  // of this size (short rows): 1 MiB at the defaults, which takes one thread
  // about a millisecond to read, far more than handing out its parts.
  std::size_t short_row_bytes = 16;
  // The rows from which a relation's work goes to threads: as many rows as
  // threads_from_chunks chunks.
  std::size_t rows_for_threads() const {
    return threads_from_chunks * (chunk_rows > 0 ? chunk_rows : 1);
  }
  // Work on threads is cut into this many parts a thread, so that threads
  // slowed by other work on the machine take fewer of them.
  std::size_t parts_per_thread = 4;
  // Where one row of relation 1 may stand for much work (a hub of a graph
  // with thousands of cycles through it, a row of a product), relation 1 is
  // cut into chunks small enough for this many a thread.
  std::size_t heavy_row_chunks_per_thread = 16;
  // A relation 1 too small for threads by its rows still goes to them when
  // this many of its rows, spread over it, meet enough rows of relation 2
  // that all of its rows would meet rows_for_threads() or more: a product,
  // or keys that each hold many rows. 0: by its rows alone.
  std::size_t pair_sample_rows = 256;
  // The uniform and ragged joins' indexes built on threads are cut by hash
  // into parts of at most about this many rows (see hash_parts::bits_for): a
  // part's slots, 18 bytes a row, then stay within a thread's share of the
  // last-level cache while it fills them, whatever the relation's size.
  // Tables of distinct lines take the default for their groups.
  std::size_t index_part_rows = std::size_t{1} << 16;
  // From this many rows of relation 1 on, the marks of its repeated lines,
  // made beside relation 2's index, are waited for before that index's
  // slots are made, so that the two builds' scratch does not peak together;
  // below, the wait costs more of the run than the memory is worth.
  std::size_t repeats_before_slots_from_rows = std::size_t{1} << 23;
  // At most this many chunks a thread wait unwritten: enough to keep the
  // threads busy while the output catches up.
  std::size_t chunks_waiting_per_worker = 3;
  // The chunks taken and not yet written hold at most this many bytes, in
  // blocks of one pool: a chunk that finds no block waits for one or for its
  // turn to be written, and a thread takes a chunk only while one more, at
  // the most bytes a chunk has held, fits. So memory follows this, not the
  // threads: room for 15 chunks of 4 MB, which keep 15 threads busy.
  std::size_t waiting_chunk_bytes = std::size_t{64} << 20;
  // The size of those blocks: each goes out in one write call.
  std::size_t chunk_block_bytes = std::size_t{256} << 10;
  // A chunk's bytes past this size are handed to the output piece by piece
  // while it is made, so that one chunk leaves blocks for the others.
  std::size_t hand_off_bytes = std::size_t{4} << 20;
  // How long (microseconds) a thread that waits on another one polls before
  // it sleeps: waking a halted core of a virtual machine goes through the
  // host, which can take milliseconds; most waits here are shorter. The
  // wait for the last chunks to be written takes it from the run's tuning,
  // the pool's waits from set_pool_tuning (process-wide).
  std::size_t poll_waiter_microseconds = 2000;
  // The same for the pool's idle threads between jobs, which follow each
  // other within a millisecond or so. Process-wide: see set_pool_tuning.
  std::size_t poll_idle_microseconds = 1000;
  // Inputs from this size on are copied to the output on a pool thread while
  // the join builds its indexes; below, a thread costs more than the copy.
  std::size_t copy_beside_bytes = std::size_t{4} << 20;
  // ...when the run has at least this many threads: with fewer, the copy
  // would hold the pool's only thread while the reading and the indexes run
  // on the other one, and it costs less made first.
  std::size_t copy_beside_from_threads = 3;
  // The threaded search for a blank line looks through the first piece on
  // the calling thread (most blank lines are found there), then hands pieces
  // of this size to the threads.
  std::size_t blank_line_piece_bytes = std::size_t{1} << 20;

  // --- Heuristics of the walks

  // The uniform join skips reducing a relation by the next one when this
  // many rows spread over it (it must hold four times as many) nearly all
  // (98 in 100) have a partner: the reduction would cost a probe a row to
  // save the few probes of rows without one.
  std::size_t reduction_sample = 4096;
  // ...nearly all meaning this many in 100 (of whole hundreds of the
  // sample): the probes saved on the rest would not pay for the reduction.
  std::size_t reduction_skip_percent = 98;
  // On one thread the uniform join tells relation 1's repeated lines at its
  // probes into relation 2 (a row against the first row that probed its
  // slot), and rows unlike that first one go through a set of lines. Once
  // the set holds more than this many, the rest are marked ahead by a table
  // of all the relation's lines, as on threads: a set of most of the lines
  // (most rows sharing their key with other lines) costs more time and
  // memory than the table.
  std::size_t probe_set_lines = 4096;
  // On threads, the walk of two relations on one key tells relation 1's
  // repeated lines at its probes (probe_claims) rather than by marks made
  // beside relation 2's index, unless this many of its rows, spread over
  // it, show a key on two of them: keys of several lines would soon need
  // the marks anyway, made then on one thread. 0: no sample, the probes.
  std::size_t probe_claim_sample_rows = 4096;
  // The uniform join's failure memory: a level whose failed states are
  // keyed by more than this many values remembers none, so that the keys of
  // all levels stay in proportion to the document.
  std::size_t memo_key_values = 64;
  // The search for ragged rows: after this many visits to a relation that
  // mostly found no row, every level looks ahead to it...
  std::size_t lookahead_after = 1024;
  // ...unless the rows that may start there are more than this many, where
  // a look-ahead costs more probes than the states it would cut.
  std::size_t lookahead_most_starts = 64;
  // The ragged join's index of relation 2 at a start position holds only
  // the rows that some row of relation 1 there may meet, when it would hold
  // at least this many rows per such row: below, the filter's pass over the
  // rows costs about what leaving them out of the index saves.
  std::size_t narrowed_index_rows_per_probe = 4;
  // Both walks' failure memory (failure_memo): a level that remembered this
  // many failed states checks that they pay back...
  std::size_t memo_trial = 65536;
  // ...that is, at least one hit for this many states kept; else it gives
  // up remembering.
  std::size_t memo_payback = 16;
  // The values all levels of all walks of one run may remember together, so
  // that the memory stays small beside the document's.
  std::size_t memo_values = std::size_t{1} << 22;

  // --- Buffers and memory

  // The output collects rows in pieces of this size for a file (fewer
  // system calls)...
  std::size_t file_piece_bytes = std::size_t{1} << 20;
  // ...and of this size for a chunk buffer in memory, which is copied again
  // and stays in cache.
  std::size_t chunk_piece_bytes = std::size_t{64} << 10;
  // Blocks from this size on are advised to use huge pages: every block of
  // its own mapping (fixed_tuning::own_mapping_bytes). On a virtual machine
  // the first touch of a 4 KiB page costs a fault that more threads touching
  // at once hardly speed up, and a run's arrays of a few MiB then hold up the
  // threads that fill them more than the zeroing of a huge page by the one
  // thread that touches it first.
  std::size_t huge_pages_from = std::size_t{2} << 20;
  // Released blocks kept for reuse, at most this many bytes in all: a kept
  // block is memory already faulted in, and unmapping interrupts every core.
  // This and huge_pages_from are process-wide: see set_big_block_tuning.
  std::size_t kept_block_bytes = std::size_t{32} << 20;

  // --- Files (read by src/platform, handed there by the driver)

  // Regular files at least this large are mapped; smaller ones are read
  // faster than their pages are mapped.
  std::size_t mapping_from = std::size_t{8} << 20;
  // Reads of files at least this large are split into slices read on
  // threads, and their buffer's pages are first touched on threads.
  std::size_t threaded_read_from = std::size_t{8} << 20;
  // The most one write call hands the kernel: the page cache takes pages as
  // large as the write, which come from whole free blocks that a virtual
  // machine's host has often taken back; smaller pieces come from smaller
  // free pages, at a small cost in write speed.
  std::size_t write_piece_bytes = std::size_t{256} << 10;
  // A stream of unknown size is read first into a block this large.
  std::size_t first_stream_block_bytes = std::size_t{1} << 20;
  // glibc's malloc maps blocks from this size on afresh (fresh pages to
  // fault in) and gives back free memory past this much at once (a system
  // call per buffer): the output's chunk buffers of a few MiB, which worker
  // threads fill and the main thread frees, stay below both.
  std::size_t malloc_map_from = std::size_t{32} << 20;
  std::size_t malloc_trim_from = std::size_t{256} << 20;

  // --- Engines (for tests that compare them; the bytes are the same)

  // Every document goes through the general engine (join_ragged), also one
  // whose relations each have one width.
  bool general_engine_only = false;
  // The uniform join walks two relations joined on one column with a walk
  // of their own (cartesian_product_on_one_key); false gives them the walk
  // of any number of relations.
  bool two_relation_walk = true;
  // Uniform relations whose shared names close a cycle take the cycle
  // engine (join_cycles): `automatic` does so, `always` gives it every
  // uniform document it can take, `never` gives them the uniform join.
  enum class cycle_choice : unsigned char { automatic, always, never };
  cycle_choice cycle_engine = cycle_choice::automatic;

  // --- The cycle engine

  // Documents of more relations take the uniform join: the cycle engine
  // keeps a plan for each pair of relations sharing a name.
  std::size_t cycle_most_relations = 64;
  // Lines are split, hashed and given ids this many at a time: the ids are
  // given part of the dictionary by part, so a block should hold a
  // relation of hundreds of thousands of lines whole (each part's slots
  // then come into the cache once a relation, not once a block), while the
  // values in flight stay at about 40 bytes a value.
  std::size_t cycle_block_rows = std::size_t{1} << 19;
  // Result rows are written this many at a time, their lines fetched first.
  std::size_t cycle_pending_rows = 64;
  // A grouping or set of one name is an array over all ids when the ids are
  // at most this many a row of it, plus cycle_direct_ids; else a table of
  // keys, so that many relations do not each hold an array of all ids.
  std::size_t cycle_ids_per_direct_row = 8;
  std::size_t cycle_direct_ids = 4096;
  // Relation 1's rows have their candidates at level 2 found this many at
  // a time, grouped by the list each probes (0: one row at a time, by
  // galloping alone)...
  std::size_t cycle_stamp_batch_rows = 16384;
  // ...and a list probed is stamped once for its group (an array by id)
  // when it is at most this many times as long as the elements walked
  // against it: stamping costs its length, galloping a search per element.
  std::size_t cycle_stamp_per_walked = 4;
  // Deeper down, a later relation's list met again right after it was met
  // (one of relation 1's rows meeting the same list at every candidate) is
  // stamped once and this level's list walked against the stamps, when
  // that list is at most this many times as long as the stamped one: past
  // that, galloping through it from the shorter side costs less (0: none).
  std::size_t cycle_walk_per_stamped = 4;
};

// Tuning that stays compile-time, each for a reason given with it. First the
// sizes of the rings of probes that inner loops keep on the stack (fetching
// that many rows ahead keeps enough cache misses in flight): powers of two,
// so that a ring index is a mask; a distance read at run time costs the
// walks a division a row (bench/notes.md, "Tuning values").
namespace fixed_tuning {
// The uniform join's index building and row enumeration, the line table.
inline constexpr std::size_t probe_ahead = 32;
// The uniform join's reductions, the ragged join's indexes and walks, the
// scan of header lines.
inline constexpr std::size_t short_probe_ahead = 16;
// The ragged join's look-ups in batches of this many rows.
inline constexpr std::size_t lookup_batch = 32;
// The ragged walk fetches the slots of up to this many index groups ahead.
inline constexpr std::size_t fetch_groups = 4;
// Relations of at most this many rows (beyond relation 2) get no index in
// the uniform join: one comparison settles a probe into one row, while an
// index costs more memory than the row, for maybe millions of relations. At
// most 1: such a relation's chain is one_row_chain, and a scan of several
// rows would have to drop repeated lines, which the index does on the way.
inline constexpr std::size_t scan_rows_up_to = 1;
// Indexes built on threads are cut into at least 2^this parts by hash:
// several parts a thread even out their loads. Larger relations get more
// (tuning::index_part_rows). The cycle engine's parts are always this many:
// its per-row partitioning folds the constant (bench/notes.md, "Tuning
// values").
inline constexpr unsigned index_part_bits = 6;
// The table of distinct lines splits its lines into at least 2^this groups
// for several threads, enough for them to even out their loads; the
// filter's layout follows from the number.
inline constexpr unsigned line_table_group_bits = 8;
// Parts (and groups) at most 2^this: grouping rows by part writes to that
// many places at once on each thread, which stay in its cache up to here.
inline constexpr unsigned most_index_part_bits = 12;
// Worker threads at most, whatever the cores: past a handful of threads the
// join waits on memory, not on work.
inline constexpr std::size_t most_workers = 16;
// Threads that fault in or read the input at most: past that many, the
// reads wait on the page cache's locks.
inline constexpr std::size_t most_reading_threads = 8;
// A waiting thread checks its condition this many times, with a pause
// between, before it looks at the clock again.
inline constexpr int poll_spins = 64;
// The check's look-ups in batches of this many rows.
inline constexpr std::size_t check_batch = 16;
// The bytes of a cache line on the machines natjoin runs on (x86-64 and
// arm64 cores): what line_allocator rounds its blocks to.
inline constexpr std::size_t cache_line_bytes = 64;
// Blocks from this size on get a mapping of their own (big_allocator),
// rounded up to a multiple of it (a huge page); smaller ones come from
// operator new. Fixed, since a block's release must see the rule its
// allocation saw.
inline constexpr std::size_t own_mapping_bytes = std::size_t{2} << 20;
}  // namespace fixed_tuning

}  // namespace natjoin

#endif  // NATJOIN_UTIL_TUNING_H_
