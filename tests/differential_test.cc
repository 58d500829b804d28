// Randomized differential test: natjoin's core against the reference model.
//
// Generates thousands of small documents from a seed and compares
// natjoin::output_document with natjoin_test::reference_output_document byte
// for byte. Names come from a small alphabet so that they collide within and
// across relations, and values from a tiny one so that rows join and
// duplicates occur; products stay small because the reference builds them
// whole. The seed comes from the environment variable NATJOIN_SEED (a fixed
// default otherwise) and is printed, so a failure can be replayed. On a
// mismatch the document is shrunk greedily, by lines and then by bytes, while
// the two still disagree, and printed with its bytes escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "join/join.h"
#include "support/document_generator.h"
#include "support/options.h"
#include "support/reference_model.h"

namespace {

using natjoin_test::document_generator;
using natjoin_test::document_seed;

constexpr std::uint64_t default_seed = 20240611;
constexpr int document_count = 15000;

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("NATJOIN_SEED");
  if (text == nullptr || *text == '\0') return default_seed;
  return std::strtoull(text, nullptr, 0);
}

// The core also runs with worker threads over chunks of a single row, so
// that the threaded enumeration and its duplicate marking see every shape.
const natjoin::join_options kThreaded = natjoin_test::threaded_options(3, 1);

std::string core_output(const std::string& doc, bool threaded) {
  return threaded ? natjoin::output_document(doc, kThreaded) : natjoin::output_document(doc);
}

bool outputs_differ(const std::string& doc, bool threaded) {
  return core_output(doc, threaded) != natjoin_test::reference_output_document(doc);
}

// Greedy shrinking: drop whole lines, then single bytes, as long as the two
// outputs still differ, until no single deletion keeps the failure.
std::string shrink(std::string doc, bool threaded) {
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::size_t start = 0; start < doc.size();) {
      std::size_t end = doc.find('\n', start);
      end = end == std::string::npos ? doc.size() : end + 1;
      std::string candidate = doc.substr(0, start) + doc.substr(end);
      if (outputs_differ(candidate, threaded)) {
        doc = candidate;
        progress = true;
      } else {
        start = end;
      }
    }
    for (std::size_t at = 0; at < doc.size();) {
      std::string candidate = doc.substr(0, at) + doc.substr(at + 1);
      if (outputs_differ(candidate, threaded)) {
        doc = candidate;
        progress = true;
      } else {
        ++at;
      }
    }
  }
  return doc;
}

TEST(differential, core_matches_reference_model) {
  std::uint64_t seed = seed_from_environment();
  std::cout << "NATJOIN_SEED=" << seed << " (" << document_count << " documents)" << std::endl;
  for (int iteration = 0; iteration < document_count; ++iteration) {
    document_generator generator(document_seed(seed, static_cast<std::uint64_t>(iteration)));
    std::string doc = generator.next();
    std::string expected = natjoin_test::reference_output_document(doc);
    const bool threaded = expected == natjoin::output_document(doc);
    if (threaded && expected == core_output(doc, true)) continue;

    std::string small = shrink(doc, threaded);
    std::string small_expected = natjoin_test::reference_output_document(small);
    std::string small_actual = core_output(small, threaded);
    ADD_FAILURE() << "NATJOIN_SEED=" << seed << ", iteration " << iteration
                  << ": output differs from the reference model"
                  << (threaded ? " with worker threads" : "") << "\n  generated document: \""
                  << natjoin_test::visible_bytes(doc) << "\""
                  << "\n  shrunk document:    \"" << natjoin_test::visible_bytes(small) << "\""
                  << "\n  first difference at offset "
                  << natjoin_test::first_difference(small_expected, small_actual)
                  << "\n  expected (reference): \"" << natjoin_test::visible_bytes(small_expected)
                  << "\"\n  actual (core):        \"" << natjoin_test::visible_bytes(small_actual)
                  << "\"";
    return;
  }
}

TEST(differential, deep_ragged_documents_match_reference_model) {
  std::uint64_t seed = seed_from_environment();
  for (int iteration = 0; iteration < 1000; ++iteration) {
    document_generator generator = document_generator::deep(
        document_seed(seed ^ 0xdee9, static_cast<std::uint64_t>(iteration)));
    std::string doc = generator.next();
    std::string expected = natjoin_test::reference_output_document(doc);
    // Both at once, the search as it runs on large documents and with its
    // look-ahead and forgetting reached after a few visits.
    std::string actual = natjoin::output_document(doc);
    natjoin::join_options eager;
    eager.tune.lookahead_after = 4;
    eager.tune.memo_trial = 4;
    if (expected == actual) actual = natjoin::output_document(doc, eager);
    if (expected == actual) continue;
    ADD_FAILURE() << "NATJOIN_SEED=" << seed << ", deep iteration " << iteration
                  << ": output differs from the reference model\n  document: \""
                  << natjoin_test::visible_bytes(doc) << "\"\n  first difference at offset "
                  << natjoin_test::first_difference(expected, actual);
    return;
  }
}

// Cyclic documents through the join for cycles and through the depth-first
// walk (each forced), and as the choice falls, on one thread and on three
// with chunks of a row: all must give the reference model's bytes.
TEST(differential, cyclic_documents_match_reference_model_on_both_paths) {
  using choice = natjoin::tuning::cycle_choice;
  std::uint64_t seed = seed_from_environment();
  struct variant {
    const char* name;
    natjoin::join_options options;
  };
  std::vector<variant> variants;
  for (choice c : {choice::always, choice::never, choice::automatic}) {
    for (bool threaded : {false, true}) {
      natjoin::join_options options = threaded ? kThreaded : natjoin::join_options{};
      options.tune.cycle_engine = c;
      variants.push_back({c == choice::always  ? (threaded ? "cycles, threaded" : "cycles")
                          : c == choice::never ? (threaded ? "walk, threaded" : "walk")
                                               : (threaded ? "automatic, threaded" : "automatic"),
                          options});
    }
  }
  // Cyclic documents first, then general ones, whatever their shape,
  // through the cycle engine wherever it can take them.
  for (int iteration = 0; iteration < 5000; ++iteration) {
    const bool cyclic = iteration < 3000;
    const std::uint64_t at = document_seed(seed ^ 0xc1c1e, static_cast<std::uint64_t>(iteration));
    document_generator generator = cyclic ? document_generator::cyclic(at) : document_generator(at);
    std::string doc = generator.next();
    std::string expected = natjoin_test::reference_output_document(doc);
    for (const variant& v : variants) {
      std::string actual = natjoin::output_document(doc, v.options);
      if (actual == expected) continue;
      ADD_FAILURE() << "NATJOIN_SEED=" << seed << (cyclic ? ", cyclic" : ", general")
                    << " iteration " << iteration << " (" << v.name
                    << "): output differs from the reference model\n  document: \""
                    << natjoin_test::visible_bytes(doc) << "\"\n  expected: \""
                    << natjoin_test::visible_bytes(expected) << "\"\n  actual:   \""
                    << natjoin_test::visible_bytes(actual) << "\"";
      return;
    }
  }
}

// A document of relations over one random graph with hubs, too large for
// the reference model: `shape` lists each relation's two names. The graph
// has `nodes` nodes and `edges` edges a relation, or drawn numbers of them
// where those are 0.
std::string graph_document(std::mt19937_64& random, const std::vector<std::pair<char, char>>& shape,
                           int nodes = 0, int edges = 0) {
  if (nodes == 0) nodes = std::uniform_int_distribution<int>(8, 60)(random);
  if (edges == 0) edges = std::uniform_int_distribution<int>(nodes, 6 * nodes)(random);
  std::string list, blocks;
  for (std::size_t r = 0; r < shape.size(); ++r) {
    const std::string name(1, static_cast<char>('R' + r));
    list += (r > 0 ? "," : "") + name;
    blocks += "\n" + name + "(" + shape[r].first + ", " + shape[r].second + ")\n";
    for (int e = 0; e < edges; ++e) {
      // The square of a uniform draw: low node numbers are hubs.
      auto node = [&] {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        return std::to_string(static_cast<int>(u * u * nodes));
      };
      blocks += node() + "," + node() + "\n";
    }
  }
  return list + "\n" + blocks;
}

// The join for cycles against the depth-first walk on graphs of hundreds of
// edges, where both sides of the intersection get walked, on one thread (also
// with every list of level 2 stamped and every list met twice stamped deeper
// down, and with none found in batches) and on
// three with small chunks.
TEST(differential, cycle_engine_matches_walk_on_graphs) {
  using choice = natjoin::tuning::cycle_choice;
  const std::vector<std::vector<std::pair<char, char>>> shapes = {
      {{'A', 'B'}, {'B', 'C'}, {'C', 'A'}},
      {{'A', 'B'}, {'B', 'C'}, {'C', 'D'}, {'D', 'A'}},
      {{'A', 'B'}, {'B', 'C'}, {'C', 'D'}, {'D', 'A'}, {'A', 'C'}},
      {{'C', 'A'}, {'A', 'B'}, {'B', 'C'}},
      {{'A', 'B'}, {'A', 'C'}, {'A', 'D'}, {'B', 'C'}, {'B', 'D'}, {'C', 'D'}},
  };
  std::mt19937_64 random(seed_from_environment());
  for (int iteration = 0; iteration < 100; ++iteration) {
    const auto& shape = shapes[static_cast<std::size_t>(iteration) % shapes.size()];
    const std::string doc = graph_document(random, shape);
    natjoin::join_options walk;
    walk.tune.cycle_engine = choice::never;
    const std::string expected = natjoin::output_document(doc, walk);
    natjoin::join_options cycles;
    cycles.tune.cycle_engine = choice::always;
    natjoin::join_options threaded = natjoin_test::threaded_options(3, 7);
    threaded.tune.cycle_engine = choice::always;
    natjoin::join_options stamped = cycles;
    stamped.tune.cycle_stamp_per_walked = std::size_t{1} << 40;
    stamped.tune.cycle_walk_per_stamped = std::size_t{1} << 40;
    natjoin::join_options galloped = cycles;
    galloped.tune.cycle_stamp_batch_rows = 0;
    ASSERT_EQ(natjoin::output_document(doc, cycles), expected) << "iteration " << iteration;
    ASSERT_EQ(natjoin::output_document(doc, stamped), expected) << "iteration " << iteration;
    ASSERT_EQ(natjoin::output_document(doc, galloped), expected) << "iteration " << iteration;
    ASSERT_EQ(natjoin::output_document(doc, threaded), expected) << "iteration " << iteration;
  }
}

// Level 2 of the cycle walk takes relation 1's rows in batches of thousands,
// sorted by the list each probes in passes of a counting sort by digits of
// the list's number: a graph of thousands of edges in one batch and in
// batches of some 2,000 rows, against the depth-first walk.
TEST(differential, cycle_engine_batches_of_thousands_of_rows_match_walk) {
  using choice = natjoin::tuning::cycle_choice;
  std::mt19937_64 random(seed_from_environment() ^ 0xba7c4);
  const std::string doc = graph_document(random, {{'A', 'B'}, {'B', 'C'}, {'C', 'A'}}, 3000, 6000);
  natjoin::join_options walk;
  walk.tune.cycle_engine = choice::never;
  const std::string expected = natjoin::output_document(doc, walk);
  for (std::size_t batch : {16384, 2500}) {
    natjoin::join_options cycles;
    cycles.tune.cycle_engine = choice::always;
    cycles.tune.cycle_stamp_batch_rows = batch;
    EXPECT_EQ(natjoin::output_document(doc, cycles), expected) << "batches of " << batch;
  }
}

}  // namespace
