// join_options that tests use again and again.
#ifndef NATJOIN_TESTS_SUPPORT_OPTIONS_H_
#define NATJOIN_TESTS_SUPPORT_OPTIONS_H_

#include <cstddef>

#include "join/join.h"

namespace natjoin_test {

// A run on `threads` threads whose chunks hold `chunk_rows` rows of
// relation 1: chunks go to worker threads from four chunks' worth of rows.
inline natjoin::join_options threaded_options(std::size_t threads, std::size_t chunk_rows) {
  natjoin::join_options options;
  options.threads = threads;
  options.tune.chunk_rows = chunk_rows;
  return options;
}

}  // namespace natjoin_test

#endif  // NATJOIN_TESTS_SUPPORT_OPTIONS_H_
