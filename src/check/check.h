// Checking a relation document: the spots where natjoin's reading of it may
// not be what its writer meant (the odd shapes the format leaves open), and
// a summary of what the join makes of it, without writing the output.
//
// Everything here works on the document's bytes in memory; nothing opens a
// file or prints.
#ifndef NATJOIN_CHECK_CHECK_H_
#define NATJOIN_CHECK_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "join/join.h"

namespace natjoin {

// What check_document finds.
struct check_report {
  // One line "NAME:LINE: message" per diagnostic, in line order, then an
  // empty line and the summary: lines "key: value" from "summary of NAME"
  // to "diagnostics: N". Line numbers count from 1 in the document as read.
  std::string text;
  // The number of diagnostic lines at the start of `text`.
  std::size_t diagnostics = 0;
};

// How many row lines of one relation are named one by one for each kind of
// finding (a value count other than the header's, a repeated line); the
// rest of that kind are given as one count.
inline constexpr std::size_t kShownRowFindings = 3;

// Checks `raw`, the bytes of an input file, named `name` in the report. The
// document is read as natjoin reads it (a carriage return before a line
// feed dropped, the relation blocks found by scan_document, the names by
// split_attribute_names), and the summary's result rows and bytes are
// counted from join_rows itself, run with `options`, so they are the rows
// natjoin would write. Throws std::bad_alloc when memory runs out.
check_report check_document(std::string_view raw, std::string_view name,
                            const join_options& options = {});

}  // namespace natjoin

#endif  // NATJOIN_CHECK_CHECK_H_
