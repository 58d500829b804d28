// Comparative test of the join's walks. Uniform documents (every relation's
// rows of one width) are joined by the uniform engine with its two-relation
// walk and without it, and by the general engine, which the positional rule
// needs only for ragged rows but which joins any document; each on one
// thread and on worker threads over chunks of one row. All must give the
// bytes of the reference model, and so of each other.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "join/join.h"
#include "support/document_generator.h"
#include "support/options.h"
#include "support/reference_model.h"

namespace {

struct walk {
  const char* name;
  natjoin::join_options options;
};

std::vector<walk> all_walks() {
  std::vector<walk> walks;
  for (std::size_t threads : {1, 3}) {
    const bool threaded = threads > 1;
    natjoin::join_options uniform = natjoin_test::threaded_options(threads, 1);
    natjoin::join_options any_count = uniform;
    any_count.tune.two_relation_walk = false;
    natjoin::join_options general = uniform;
    general.tune.general_engine_only = true;
    walks.push_back({threaded ? "uniform on threads" : "uniform", uniform});
    walks.push_back({threaded ? "uniform without the two-relation walk, on threads"
                              : "uniform without the two-relation walk",
                     any_count});
    walks.push_back({threaded ? "general on threads" : "general", general});
  }
  return walks;
}

// Checks every walk's output for `doc` against the reference model's.
void expect_walks_agree(const std::string& doc, const std::string& what) {
  const std::string expected = natjoin_test::reference_output_document(doc);
  for (const walk& w : all_walks()) {
    const std::string actual = natjoin::output_document(doc, w.options);
    const std::size_t at = natjoin_test::first_difference(expected, actual);
    if (at == std::string_view::npos) continue;
    ADD_FAILURE() << what << ", walk \"" << w.name << "\": first difference at offset " << at
                  << "\n  document: \"" << natjoin_test::visible_bytes(doc) << "\"\n  expected: \""
                  << natjoin_test::visible_bytes(expected) << "\"\n  actual:   \""
                  << natjoin_test::visible_bytes(actual) << "\"";
    return;
  }
}

TEST(engines, walks_agree_on_generated_uniform_documents) {
  const std::uint64_t seed = 20261221;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    natjoin_test::document_generator generator =
        natjoin_test::document_generator::uniform(natjoin_test::document_seed(seed, i));
    expect_walks_agree(generator.next(), "document " + std::to_string(i));
    if (HasFailure()) return;
  }
}

// Rows "k,v" of relation `name` over attributes (`key`, `value`): row i has
// key i % keys (a key once per `keys` rows) and value i.
std::string block(const std::string& name, const std::string& key, const std::string& value,
                  std::size_t rows, std::size_t keys) {
  std::string text = name + "(" + key + ", " + value + ")\n";
  for (std::size_t i = 0; i < rows; ++i)
    text += std::to_string(i % keys) + "," + std::to_string(i) + "\n";
  return text;
}

// Larger uniform shapes, as the benchmarks have them but small enough for the
// reference model: a key join, many partners to a key, a chain, a selective
// join, a product, repeated lines with a superseded column.
TEST(engines, walks_agree_on_uniform_shapes) {
  struct shape {
    const char* name;
    std::string doc;
  };
  const std::vector<shape> shapes = {
      {"key", "R,S\n\n" + block("R", "K", "A", 300, 300) + "\n" + block("S", "K", "B", 300, 300)},
      {"many", "R,S\n\n" + block("R", "K", "A", 120, 7) + "\n" + block("S", "K", "B", 90, 5)},
      {"chain", "R,S,T\n\n" + block("R", "A", "B", 60, 20) + "\n" + block("S", "B", "C", 60, 15) +
                    "\n" + block("T", "C", "D", 60, 10)},
      {"selective",
       "R,S\n\n" + block("R", "K", "A", 400, 400) + "\n" + block("S", "K", "B", 20, 20)},
      {"product", "R,S\n\n" + block("R", "A", "B", 40, 40) + "\n" + block("S", "C", "D", 30, 30)},
      {"repeats", "R,S\n\nR(K, A)\n1,1\n2,1\n1,1\n3,2\n2,1\n\nS(K, A)\n1,1\n1,1\n2,1\n3,3\n"},
      {"two keys", "R,S\n\n" + block("R", "K", "V", 150, 6) + "\n" + block("S", "K", "V", 150, 9)},
  };
  for (const shape& s : shapes) expect_walks_agree(s.doc, s.name);
}

}  // namespace
