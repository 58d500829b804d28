// The relation document: its layout, the scan that finds the relation blocks,
// and the combined schema of all relations with the result's header line.
//
// Everything here works on the document as one byte string in memory; nothing
// opens a file or prints. Offsets are zero-based and 64-bit.
#ifndef NATJOIN_DOCUMENT_DOCUMENT_H_
#define NATJOIN_DOCUMENT_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/tuning.h"

namespace natjoin {

// Turns every carriage return that directly precedes a line feed into nothing,
// in place, as a Windows text-mode stream delivers such a document. A lone
// carriage return stays. Returns the new size (never larger than `size`).
// The caller may say that data[0, from) holds no carriage return (a search
// for one already made, on several threads); the search starts at `from`.
std::size_t normalize_line_ends(char* data, std::size_t size, std::size_t from = 0);

// What one pass over the document finds.
struct document_scan {
  // The commas of the relation list line, plus 1 once the scan has met the
  // first line feed. A document without a line feed before its last character
  // keeps the commas alone.
  std::int64_t relation_count = 0;
  // True once the first line feed was met before the last character: only
  // then does the document have a table of block starts at all.
  bool has_table = false;
  // Offsets of the blocks' header lines, in document order, at most
  // `relation_count` of them. Entries the document does not supply are simply
  // absent; an entry equal to the content's size marks no block.
  std::vector<std::size_t> block_starts;
  // For each entry of block_starts, where the run of line feeds before it
  // begins: the first empty line after the block before it, where that
  // block's row lines end.
  std::vector<std::size_t> run_starts;
};

// The single pass over `content` that counts the relations announced by the
// first line and records where each block begins: the offset just past every
// maximal run of two or more line feeds, the content's last character never
// being looked at on its own. Stops as soon as `relation_count` starts are
// known. The blank lines are found on up to `threads` threads
// (find_blank_line_on_threads, in pieces of `piece_bytes`).
document_scan scan_document(std::string_view content, std::size_t threads = 1,
                            std::size_t piece_bytes = tuning{}.blank_line_piece_bytes);

// The header line of each announced relation, its attribute list copied
// between "(" and a ")" that closes the line, joined by ", ", in "(" and ")"
// plus a line feed. A relation whose block is missing contributes an empty
// attribute list (at most three of them are listed: more only add empty names
// that the header shows once anyway). A document without a table gives "()"
// and a line feed, the schema of no relation. The end of `content` counts as
// a line feed.
std::string build_schema_text(std::string_view content, const document_scan& scan);

// Splits `schema_text` into attribute names by the character walk of the
// format: a "," or the closing ")" ends a name, and the one character after
// it is skipped unseen. Returned views point into `schema_text`, which must
// outlive them. Their number is `attribute_count`.
std::vector<std::string_view> split_attribute_names(std::string_view schema_text);

// For every position i of `names`: the nearest later position holding an
// equal name, or -1 when there is none. A position with a later equal name is
// superseded; of each group of equal names only the last is not.
std::vector<std::int64_t> next_same_name(const std::vector<std::string_view>& names);

// Appends the result header to `out`: "(", the names of the positions that are
// not superseded in position order joined by ", ", ")" and a line feed. With
// no names at all it appends "(" alone. `next_same` is next_same_name(names).
void render_result_header(const std::vector<std::string_view>& names,
                          const std::vector<std::int64_t>& next_same, std::string& out);

}  // namespace natjoin

#endif  // NATJOIN_DOCUMENT_DOCUMENT_H_
