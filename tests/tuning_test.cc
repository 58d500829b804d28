// Every heuristic path of the join reached on small documents, with its
// threshold lowered through join_options::tune: the reduction skipped on a
// sample, the ragged search's look-ahead (its start and its cap on start
// positions) and its failure memory (its cap and its giving up), and the
// thresholds from which work goes to threads, with small pieces and
// buffers. Each variant must give the rows of the defaults and of the
// reference model.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "join/join.h"
#include "support/document_generator.h"
#include "support/options.h"
#include "support/reference_model.h"

namespace {

struct variant {
  const char* name;
  std::function<void(natjoin::tuning&)> lower;
  std::size_t threads = 1;
};

// Checks that `doc` gives the reference model's output with the defaults
// and with every variant; returns false after the first failure.
bool expect_same_rows(const std::string& doc, const std::vector<variant>& variants,
                      const std::string& what) {
  const std::string expected = natjoin_test::reference_output_document(doc);
  auto check = [&](const std::string& actual, const char* name) {
    const std::size_t at = natjoin_test::first_difference(expected, actual);
    if (at == std::string_view::npos) return true;
    ADD_FAILURE() << what << ", " << name << ": first difference at offset " << at
                  << "\n  document: \"" << natjoin_test::visible_bytes(doc) << "\"\n  expected: \""
                  << natjoin_test::visible_bytes(expected) << "\"\n  actual:   \""
                  << natjoin_test::visible_bytes(actual) << "\"";
    return false;
  };
  if (!check(natjoin::output_document(doc), "defaults")) return false;
  for (const variant& v : variants) {
    natjoin::join_options options;
    options.threads = v.threads;
    v.lower(options.tune);
    if (!check(natjoin::output_document(doc, options), v.name)) return false;
  }
  return true;
}

// R(A, B) of two rows, S(B, C) of `rows` rows, and T(C, D) holding the C
// values 0 to t_keys - 1: S is reduced by T, or the reduction is skipped
// when a sample of S's rows nearly all find a partner in T.
std::string chain_document(std::size_t rows, std::size_t s_keys, std::size_t t_keys) {
  std::string doc = "R,S,T\n\nR(A, B)\nx,0\ny,1\n\nS(B, C)\n";
  for (std::size_t i = 0; i < rows; ++i)
    doc += std::to_string(i % 2) + "," + std::to_string(i % s_keys) + "\n";
  doc += "\nT(C, D)\n";
  for (std::size_t i = 0; i < t_keys; ++i)
    doc += std::to_string(i) + ",d" + std::to_string(i) + "\n";
  return doc;
}

TEST(tuning, reduction_skipped_on_a_sample_gives_the_same_rows) {
  // A sample of 100 rows needs 400 rows of S; 98 of them must match.
  const std::vector<variant> sampled = {
      {"sample of 100", [](natjoin::tuning& t) { t.reduction_sample = 100; }},
      {"sample of 100 on threads",
       [](natjoin::tuning& t) {
         t.reduction_sample = 100;
         t.chunk_rows = 1;
       },
       3},
  };
  // Every row of S has a partner in T: skipped.
  expect_same_rows(chain_document(400, 50, 50), sampled, "all of S matches");
  // One in five has one: S is reduced.
  expect_same_rows(chain_document(400, 50, 10), sampled, "a fifth of S matches");
  // Too few rows for a sample: reduced.
  expect_same_rows(chain_document(399, 50, 50), sampled, "S below four samples");
}

// The failure memory of either walk giving up after one state that did not
// pay back, full at once, and full after `few` values.
std::vector<variant> failure_memory_variants(std::size_t few) {
  return {
      {"memory gives up",
       [](natjoin::tuning& t) {
         t.memo_trial = 1;
         t.memo_payback = 1000000;
       }},
      {"memory of no values", [](natjoin::tuning& t) { t.memo_values = 0; }},
      {"memory of a few values", [few](natjoin::tuning& t) { t.memo_values = few; }},
  };
}

TEST(tuning, ragged_look_ahead_and_failure_memory_give_the_same_rows) {
  std::vector<variant> eager = {
      // The look-ahead from the first visit, with no start position allowed
      // (every level has too many), one, and as many as there are.
      {"look ahead, no starts",
       [](natjoin::tuning& t) {
         t.lookahead_after = 1;
         t.lookahead_most_starts = 0;
       }},
      {"look ahead, one start",
       [](natjoin::tuning& t) {
         t.lookahead_after = 1;
         t.lookahead_most_starts = 1;
       }},
      {"look ahead, all starts",
       [](natjoin::tuning& t) {
         t.lookahead_after = 2;
         t.lookahead_most_starts = 1000;
       }},
      {"all at once on threads",
       [](natjoin::tuning& t) {
         t.lookahead_after = 1;
         t.lookahead_most_starts = 1;
         t.memo_trial = 2;
         t.memo_values = 16;
         t.chunk_rows = 1;
       },
       3},
  };
  for (const variant& v : failure_memory_variants(8)) eager.push_back(v);
  for (std::uint64_t i = 0; i < 300; ++i) {
    natjoin_test::document_generator generator =
        natjoin_test::document_generator::deep(natjoin_test::document_seed(20261222, i));
    if (!expect_same_rows(generator.next(), eager, "deep document " + std::to_string(i))) return;
  }
}

// The uniform join remembers failed states at levels without a key of
// their own (a product level), keyed by the values still open below.
TEST(tuning, uniform_failure_memory_gives_the_same_rows) {
  std::vector<variant> memory = failure_memory_variants(3);
  memory.push_back({"memory on no level", [](natjoin::tuning& t) { t.memo_key_values = 0; }});
  memory.push_back({"memory on threads",
                    [](natjoin::tuning& t) {
                      t.memo_trial = 2;
                      t.memo_values = 6;
                      t.chunk_rows = 1;
                    },
                    3});
  // R's A values, S a product level, T holding only some of the A values:
  // every S row fails below R's rows whose A is not in T.
  std::string doc = "R,S,T\n\nR(A, X)\n";
  for (int i = 0; i < 40; ++i) doc += std::to_string(i % 9) + "," + std::to_string(i) + "\n";
  doc += "\nS(B)\n";
  for (int i = 0; i < 5; ++i) doc += "b" + std::to_string(i) + "\n";
  doc += "\nT(A, C)\n0,c\n3,d\n3,e\n7,f\n";
  expect_same_rows(doc, memory, "a product level over a sparse relation");
  for (std::uint64_t i = 0; i < 600; ++i) {
    natjoin_test::document_generator generator =
        natjoin_test::document_generator::uniform(natjoin_test::document_seed(20261224, i));
    if (!expect_same_rows(generator.next(), memory, "document " + std::to_string(i))) return;
  }
}

TEST(tuning, work_on_threads_in_small_pieces_gives_the_same_rows) {
  auto small = [](natjoin::tuning& t) {
    t.chunk_rows = 1;
    t.blank_line_piece_bytes = 2;
  };
  const std::vector<variant> threaded = {
      // Chunks, index parts and blank-line pieces on threads; the input
      // copied beside the join; relation 1's repeats waited for before
      // relation 2's slots.
      {"threads",
       [&](natjoin::tuning& t) {
         small(t);
         t.copy_beside_bytes = 0;
         t.copy_beside_from_threads = 0;
         t.repeats_before_slots_from_rows = 0;
       },
       4},
      // Relation 1's repeats told by claims at the probes whatever its keys,
      // chunks walked again when a claim let a repeat through, held in
      // blocks or handed off from the first byte.
      {"repeats told at the probes",
       [&](natjoin::tuning& t) {
         small(t);
         t.probe_claim_sample_rows = 0;
       },
       4},
      {"repeats told at the probes, every byte handed off",
       [&](natjoin::tuning& t) {
         small(t);
         t.probe_claim_sample_rows = 0;
         t.hand_off_bytes = 1;
       },
       3},
      // The uniform join's indexes cut into as many parts as there may be.
      {"index parts of one row",
       [&](natjoin::tuning& t) {
         small(t);
         t.index_part_rows = 1;
       },
       4},
      // Chunks written straight out from their first byte, by each thread
      // once its chunk is the next to be written.
      {"hand-off of every byte",
       [&](natjoin::tuning& t) {
         small(t);
         t.hand_off_bytes = 1;
       },
       3},
      // Threads from the first chunk, one part a thread, one chunk waiting
      // a worker.
      {"threads from one chunk",
       [&](natjoin::tuning& t) {
         small(t);
         t.chunk_rows = 2;
         t.threads_from_chunks = 1;
         t.short_row_bytes = 1;
         t.parts_per_thread = 1;
         t.chunks_waiting_per_worker = 1;
       },
       3},
      // Two threads taking turns at the output with one chunk waiting a
      // thread, every chunk written straight out; the input copied first,
      // as on two threads it is whatever its size.
      {"turns at the output on two threads",
       [&](natjoin::tuning& t) {
         small(t);
         t.copy_beside_bytes = 0;
         t.hand_off_bytes = 1;
         t.chunks_waiting_per_worker = 1;
       },
       2},
      // The chunks' bytes in blocks of a byte, a pool of one block: a chunk
      // mostly waits for its turn and goes straight out, or, through a
      // deliverer, takes blocks past the bound.
      {"chunks waiting in one block of a byte",
       [&](natjoin::tuning& t) {
         small(t);
         t.waiting_chunk_bytes = 1;
         t.chunk_block_bytes = 1;
       },
       3},
      // Rows written in pieces of a byte, to the file and to chunk buffers;
      // the pool's waits without polling.
      {"pieces of one byte",
       [&](natjoin::tuning& t) {
         small(t);
         t.file_piece_bytes = 1;
         t.chunk_piece_bytes = 1;
         t.poll_waiter_microseconds = 0;
       },
       2},
      {"pieces of one byte on one thread",
       [](natjoin::tuning& t) {
         t.file_piece_bytes = 1;
         t.chunk_piece_bytes = 1;
       }},
      // Relation 1's repeated lines marked ahead on one thread once one
      // line went through the set of the check at the probes, and also two
      // (a row settled by the set, then the rest by the marks).
      {"repeats marked ahead after a line in the set",
       [](natjoin::tuning& t) { t.probe_set_lines = 0; }},
      {"repeats marked ahead after two lines in the set",
       [](natjoin::tuning& t) { t.probe_set_lines = 1; }},
      // Relation 1 too small for threads by its rows, but meeting enough
      // rows of relation 2 (a sample of two rows tells): chunks of a row or
      // a few on threads.
      {"few rows of relation 1 meeting many",
       [](natjoin::tuning& t) {
         t.chunk_rows = 64;
         t.threads_from_chunks = 1;
         t.pair_sample_rows = 2;
       },
       3},
      // Every relation large enough for threads, on one: an index whose
      // chains drop repeated lines is cut into parts all the same.
      {"index parts on one thread",
       [](natjoin::tuning& t) {
         t.chunk_rows = 1;
         t.threads_from_chunks = 1;
         t.index_part_rows = 2;
       }},
  };
  const std::uint64_t seed = 20261223;
  for (std::uint64_t i = 0; i < 600; ++i) {
    // Uniform and ragged documents alike.
    natjoin_test::document_generator generator =
        i % 2 == 0
            ? natjoin_test::document_generator(natjoin_test::document_seed(seed, i))
            : natjoin_test::document_generator::uniform(natjoin_test::document_seed(seed, i));
    if (!expect_same_rows(generator.next(), threaded, "document " + std::to_string(i))) return;
  }
  expect_same_rows(chain_document(400, 50, 50), threaded, "a chain");
  // Two relations on one key whose keys each hold several lines of R, each
  // line many times over: the claims meet other lines at once and the marks
  // settle the rest.
  std::string keyed = "R,S\n\nR(K, A)\n";
  for (std::size_t i = 0; i < 300; ++i)
    keyed += "k" + std::to_string(i % 7) + ",v" + std::to_string(i * 3 % 5) + "\n";
  keyed += "\nS(K, B)\n";
  for (std::size_t i = 0; i < 7; ++i) keyed += "k" + std::to_string(i) + ",w\n";
  expect_same_rows(keyed, threaded, "keys of several lines");
  // A few rows of R, repeated lines among them, each meeting many rows of S
  // (repeated lines too): as a product, on a key, and with T after them.
  // 300 rows of R by 300 of S make enough pairs for threads by default.
  std::string product = "R,S\n\nR(A, B)\n";
  for (std::size_t i = 0; i < 300; ++i)
    product += "a" + std::to_string(i % 290) + ",b" + std::to_string(i % 3) + "\n";
  product += "\nS(C, D)\n";
  for (std::size_t i = 0; i < 300; ++i)
    product += "c" + std::to_string(i % 280) + ",d" + std::to_string(i % 2) + "\n";
  std::vector<variant> with_defaults = threaded;
  with_defaults.push_back({"defaults on threads", [](natjoin::tuning&) {}, 3});
  expect_same_rows(product, with_defaults, "a product of few rows");
  std::string fan_out = "R,S,T\n\nR(K, A)\n";
  for (std::size_t i = 0; i < 12; ++i)
    fan_out += "k" + std::to_string(i % 3) + ",v" + std::to_string(i % 2) + "\n";
  fan_out += "\nS(K, B)\n";
  for (std::size_t i = 0; i < 240; ++i)
    fan_out += "k" + std::to_string(i % 4) + ",w" + std::to_string(i % 70) + "\n";
  fan_out += "\nT(B, C)\n";
  for (std::size_t i = 0; i < 70; i += 2) fan_out += "w" + std::to_string(i) + ",x\n";
  expect_same_rows(fan_out, threaded, "few keys of many rows");
}

// Relation 2's ragged index narrowed to the rows that relation 1's rows of
// one width may meet: at every start, at none, and on threads; on the
// generator's documents and on the key shape with rows one value longer or
// shorter, where R's short rows shift S to a start tied to S's column 1.
TEST(tuning, narrowed_ragged_index_gives_the_same_rows) {
  const std::vector<variant> variants = {
      {"narrowed always", [](natjoin::tuning& t) { t.narrowed_index_rows_per_probe = 0; }},
      {"narrowed never",
       [](natjoin::tuning& t) { t.narrowed_index_rows_per_probe = static_cast<std::size_t>(-1); }},
      {"narrowed always on threads",
       [](natjoin::tuning& t) {
         t.narrowed_index_rows_per_probe = 0;
         t.chunk_rows = 1;
         t.threads_from_chunks = 1;
       },
       3},
  };
  std::string doc = "R,S\n\nR(K, A)\n";
  for (int i = 0; i < 60; ++i) {
    const std::string k = std::to_string(i % 20);
    doc += i % 7 == 0 ? k + "\n" : i % 11 == 0 ? k + ",a,x\n" : k + ",a" + std::to_string(i) + "\n";
  }
  doc += "\nS(K, B)\n";
  for (int i = 0; i < 60; ++i) {
    const std::string k = std::to_string(i % 25);
    doc += i % 5 == 0    ? "s," + k + ",t\n"
           : i % 13 == 0 ? k + "\n"
                         : k + "," + std::to_string(i % 20) + "\n";
  }
  if (!expect_same_rows(doc, variants, "the ragged key shape")) return;
  for (std::uint64_t i = 0; i < 600; ++i) {
    natjoin_test::document_generator generator(natjoin_test::document_seed(20261225, i));
    if (!expect_same_rows(generator.next(), variants, "document " + std::to_string(i))) return;
  }
}

// The cycle engine with its values lowered: groupings and sets of one name
// kept as tables of keys rather than arrays by id, lines read one a block,
// result rows written one at a time, chunks of one row on three threads,
// every list stamped (level 2's in small batches), none stamped, no batches,
// and too few relations allowed, which hands the documents to the uniform
// join.
TEST(tuning, cycle_engine_values_give_the_same_rows) {
  auto always = [](natjoin::tuning& t) { t.cycle_engine = natjoin::tuning::cycle_choice::always; };
  const std::vector<variant> variants = {{"no arrays by id",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_ids_per_direct_row = 0;
                                            t.cycle_direct_ids = 0;
                                          }},
                                         {"blocks of a line, rows one at a time",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_block_rows = 1;
                                            t.cycle_pending_rows = 1;
                                          }},
                                         {"chunks of a row on threads",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.chunk_rows = 1;
                                            t.threads_from_chunks = 1;
                                            t.heavy_row_chunks_per_thread = 1000;
                                          },
                                          3},
                                         {"every list stamped, in batches of three rows",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_stamp_batch_rows = 3;
                                            t.cycle_stamp_per_walked = std::size_t{1} << 40;
                                            t.cycle_walk_per_stamped = std::size_t{1} << 40;
                                          }},
                                         {"no list stamped",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_stamp_per_walked = 0;
                                            t.cycle_walk_per_stamped = 0;
                                          }},
                                         {"no batches",
                                          [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_stamp_batch_rows = 0;
                                          }},
                                         {"two relations at most", [&](natjoin::tuning& t) {
                                            always(t);
                                            t.cycle_most_relations = 2;
                                          }}};
  const std::uint64_t seed = 20261221;
  for (std::uint64_t i = 0; i < 600; ++i) {
    natjoin_test::document_generator generator =
        natjoin_test::document_generator::cyclic(natjoin_test::document_seed(seed, i));
    if (!expect_same_rows(generator.next(), variants, "cyclic document " + std::to_string(i)))
      return;
  }
}

}  // namespace
