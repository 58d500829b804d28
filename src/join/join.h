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
  // Rows of relation 1 per chunk of work. The enumeration runs on worker
  // threads only when relation 1 has at least four chunks' worth of rows.
  std::size_t chunk_rows = 16384;
  // The search for ragged rows: after how many visits to one relation that
  // mostly found no row every level looks ahead to it, and how many failed
  // states one level remembers before it checks that they pay back. Tests
  // lower them to reach both with small documents; the rows are the same.
  std::size_t lookahead_after = 1024;
  std::size_t memo_trial = 65536;
  // The uniform join's failure memory: a level whose failed states are
  // keyed by more than this many values remembers none, so that the keys of
  // all levels together stay in proportion to the document (a relation tied
  // to a thousand earlier ones would otherwise give every level between a
  // key of a thousand values). Tests set 0 and a large value; the rows are
  // the same.
  std::size_t memo_key_values = 64;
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
