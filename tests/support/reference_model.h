// A deliberately plain model of natjoin's output document, for tests only.
//
// It follows the rules of the format step by step, character walk for
// character walk, and builds the whole Cartesian product as a list of rows
// before filtering it. It shares no code with the core, so comparing the two
// on many documents checks the core's faster join against the rules. It is
// slow on purpose: call it only on small documents.
#ifndef NATJOIN_TESTS_SUPPORT_REFERENCE_MODEL_H_
#define NATJOIN_TESTS_SUPPORT_REFERENCE_MODEL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace natjoin_test {

// The output document for `raw`, the bytes of an input file: the input with
// every carriage return that directly precedes a line feed removed, two line
// feeds, "result", the result header and the joined rows. Time and memory grow
// with the size of the full Cartesian product of the document's relations.
std::string reference_output_document(std::string_view raw);

// Helpers for reporting a mismatch between two documents.

// `bytes` with line feeds, carriage returns, backslashes, quotes and other
// unprintable bytes written as C escapes, so that a document shows on one line.
std::string visible_bytes(std::string_view bytes);

// The offset of the first byte where `a` and `b` differ (the shorter one's
// size when one is a prefix of the other), or std::string_view::npos when
// they are equal.
std::size_t first_difference(std::string_view a, std::string_view b);

}  // namespace natjoin_test

#endif  // NATJOIN_TESTS_SUPPORT_REFERENCE_MODEL_H_
