// The join engine: the rows of the natural join of all relations of a
// document, in the order of their Cartesian product, written to a sink.
#ifndef NATJOIN_JOIN_JOIN_H_
#define NATJOIN_JOIN_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "util/byte_sink.h"
#include "util/tuning.h"

namespace natjoin {

// What the join needs to know of the document's schema.
struct join_schema {
  std::vector<std::string_view> attribute_names;
  // next_same_name(attribute_names): for a superseded position, the next
  // position of the same name; -1 otherwise.
  std::vector<std::int64_t> next_same;
};

// The schema the join needs, from build_schema_text's text: its names (views
// into `schema_text`, which must outlive them) and next_same_name of them.
join_schema schema_of(std::string_view schema_text);

// How the join may use the machine. The result's bytes never depend on it.
struct join_options {
  // Worker threads for the enumeration; 0 picks one per core (up to 16).
  std::size_t threads = 0;
  // Thresholds, sample sizes and buffer sizes (see tuning). Tests lower them
  // to reach each path with small documents; the rows are the same.
  tuning tune{};
  // Whether the run's large arrays are given back as it ends. A caller whose
  // process ends with the run sets false, and they are left to the process's
  // end (see keep_released_blocks), which is faster; no large array of the
  // process is given back after that.
  bool release_memory_at_end = true;
};

// The threads a run with `options` works on: options.threads, or one per
// usable core (worker_count()) when that is 0.
std::size_t threads_for(const join_options& options);

// Writes the joined rows to `out`: the rows of the product of all relations'
// row lines (relation 1 varying slowest) whose equally named columns agree,
// each without its values at superseded positions, joined by "," and ended by
// a line feed. When any position is superseded, of rows of the product with
// the same bytes only the first remains. A relation without rows, or one that
// the document announces but does not hold, gives no rows at all.
// `content` is the document as read (line ends normalized), without anything
// appended; `scan` is scan_document(content).
void join_rows(std::string_view content, const document_scan& scan, const join_schema& schema,
               byte_sink& out, const join_options& options = {});

// Writes the whole output document for `content` (line ends already
// normalized): the content, two line feeds, "result", the result header and
// the joined rows.
void write_output_document(std::string_view content, byte_sink& out,
                           const join_options& options = {});

// The output document for a document as a file holds it: line ends are
// normalized first. For tests and fuzz targets.
std::string output_document(std::string_view raw, const join_options& options = {});

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOIN_H_
