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

}  // namespace
