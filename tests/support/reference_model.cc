// The reference model of the output document.
//
// Each function below is one stage of a run, in the order a run calls them:
// the scan of the document, the schema text, the split into names, the result
// header, the Cartesian product as a list of rows, one selection pass per
// superseded position, and the projection. Every stage walks characters the
// way the format's rules describe; nothing is indexed, hashed or filtered
// early. Where the rules leave a shape open, the model does what natjoin has
// settled on:
//   - CR LF is read as LF; a lone CR is an ordinary byte.
//   - A document without a line feed before its last character has no table
//     of blocks: its output is the input, "\n\nresult()\n", and no rows.
//   - A relation that the first line announces but whose block is missing (no
//     start, or a start at the very end of the content) has an empty
//     attribute list and no rows.
//   - A header line ended by the end of the content ends there; a ")" as the
//     content's last byte closes its list. Its block has no rows.
//   - A block without row lines has no rows, so the join has none.
//   - Duplicates are rows with exactly the same bytes as a row kept before.
//   - A projected row is its kept values joined by ",".
#include "support/reference_model.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin_test {
namespace {

constexpr char line_feed = '\n';

struct scan_result {
  long long relation_count = 0;
  bool table_made = false;
  std::vector<std::size_t> block_starts;  // the filled entries only
};

std::string normalize_line_ends(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The test looks at the raw bytes, so "\r\r\n" keeps its first CR.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == line_feed) continue;
    out += raw[i];
  }
  return out;
}

scan_result scan_document(const std::string& content) {
  scan_result scan;
  bool first_line = true;
  // Positions 0 .. size - 2: the last character is never visited on its own.
  for (std::size_t i = 0; i + 1 < content.size(); ++i) {
    if (first_line) {
      if (content[i] == line_feed) {
        first_line = false;
        scan.relation_count += 1;
        scan.table_made = true;
      }
      if (content[i] == ',') scan.relation_count += 1;
    }
    bool after_run_not_line_feed = i + 2 >= content.size() || content[i + 2] != line_feed;
    if (content[i] == line_feed && content[i + 1] == line_feed && after_run_not_line_feed) {
      if (static_cast<long long>(scan.block_starts.size()) < scan.relation_count) {
        scan.block_starts.push_back(i + 2);
      }
    }
  }
  return scan;
}

// True when relation `i` has a block whose header line starts inside the
// document's own `size` bytes (a start at `size` marks no block).
bool has_block(std::size_t size, const scan_result& scan, long long i) {
  return i < static_cast<long long>(scan.block_starts.size()) &&
         scan.block_starts[static_cast<std::size_t>(i)] < size;
}

std::string build_schema_text(const std::string& content, const scan_result& scan) {
  std::string schema_text = "(";
  for (long long i = 0; i < scan.relation_count; ++i) {
    if (has_block(content.size(), scan, i)) {
      bool list_open = false;
      bool at_close = false;
      for (std::size_t p = scan.block_starts[static_cast<std::size_t>(i)];
           p < content.size() && content[p] != line_feed; ++p) {
        char c = content[p];
        bool next_ends_line = p + 1 == content.size() || content[p + 1] == line_feed;
        if (c == ')' && next_ends_line) at_close = true;
        if (list_open && !at_close) schema_text += c;
        if (c == '(') list_open = true;
      }
    }
    if (i == scan.relation_count - 1) {
      schema_text += ")";
      schema_text += line_feed;
    } else {
      schema_text += ", ";
    }
  }
  return schema_text;
}

std::vector<std::string> split_attribute_names(const std::string& schema_text) {
  std::vector<std::string> names;
  std::string buffer;
  std::size_t index = 1;
  while (index < schema_text.size()) {
    // The closing ")" sits at size - 2; the step of 2 also skips whatever
    // follows a "," unseen, which is where the walk loses names.
    if (schema_text[index] == ',' || index + 2 == schema_text.size()) {
      names.push_back(buffer);
      buffer.clear();
      index += 2;
    } else {
      buffer += schema_text[index];
      index += 1;
    }
  }
  return names;
}

bool is_superseded(const std::vector<std::string>& names, std::size_t i) {
  for (std::size_t j = i + 1; j < names.size(); ++j) {
    if (names[j] == names[i]) return true;
  }
  return false;
}

std::string render_result_header(const std::vector<std::string>& names) {
  std::string header = "(";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k + 1 == names.size()) {
      header += names[k];
      header += ")";
      header += line_feed;
    } else if (!is_superseded(names, k)) {
      header += names[k];
      header += ", ";
    }
  }
  return header;
}

// The row lines of relation `i`: the non-empty lines after its header line
// up to the first empty line. `content` already carries the two appended line
// feeds, so the walk always meets an empty line.
std::vector<std::string> relation_row_lines(const std::string& content, std::size_t original_size,
                                            const scan_result& scan, long long i) {
  std::vector<std::string> lines;
  if (!has_block(original_size, scan, i)) return lines;
  std::size_t p = scan.block_starts[static_cast<std::size_t>(i)];
  while (content[p] != line_feed) ++p;
  // A header line ended by the end of the content has its line feed among
  // the appended ones, so no row line follows it.
  if (p >= original_size) return lines;
  ++p;
  std::string line;
  while (content[p] != line_feed) {
    while (content[p] != line_feed) line += content[p++];
    lines.push_back(line);
    line.clear();
    ++p;
  }
  return lines;
}

std::vector<std::string> cartesian_product(const std::string& content, std::size_t original_size,
                                           const scan_result& scan) {
  std::vector<std::string> rows;  // row texts without their line feed
  for (long long i = 0; i < scan.relation_count; ++i) {
    std::vector<std::string> lines = relation_row_lines(content, original_size, scan, i);
    if (i == 0) {
      rows = lines;
      continue;
    }
    std::vector<std::string> next;
    for (const std::string& old_row : rows) {
      for (const std::string& line : lines) next.push_back(old_row + "," + line);
    }
    rows = next;
  }
  return rows;
}

std::vector<std::string> values_of(const std::string& row) {
  std::vector<std::string> values(1);
  for (char c : row) {
    if (c == ',') {
      values.emplace_back();
    } else {
      values.back() += c;
    }
  }
  return values;
}

std::string value_at(const std::string& row, std::size_t k) {
  std::vector<std::string> values = values_of(row);
  return k < values.size() ? values[k] : std::string();
}

std::vector<std::string> select_equal_columns(std::vector<std::string> rows,
                                              const std::vector<std::string>& names) {
  for (std::size_t j = 0; j + 1 < names.size(); ++j) {
    std::size_t m = j + 1;
    while (m < names.size() && names[m] != names[j]) ++m;
    if (m == names.size()) continue;
    std::vector<std::string> kept;
    for (const std::string& row : rows) {
      if (value_at(row, j) != value_at(row, m)) continue;
      bool seen = false;
      for (const std::string& earlier : kept) {
        if (earlier == row) seen = true;
      }
      if (!seen) kept.push_back(row);
    }
    rows = kept;
  }
  return rows;
}

std::string project_superseded_columns(const std::vector<std::string>& rows,
                                       const std::vector<std::string>& names) {
  std::string row_set;
  for (const std::string& row : rows) {
    std::vector<std::string> values = values_of(row);
    bool first = true;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k < names.size() && is_superseded(names, k)) continue;
      if (!first) row_set += ",";
      row_set += values[k];
      first = false;
    }
    row_set += line_feed;
  }
  return row_set;
}

}  // namespace

std::string reference_output_document(std::string_view raw) {
  std::string content = normalize_line_ends(raw);
  std::string result_text = content + "\n\nresult";
  scan_result scan = scan_document(content);
  if (!scan.table_made) return result_text + "()\n";
  std::string schema_text = build_schema_text(content, scan);
  std::size_t original_size = content.size();
  content += "\n\n";
  std::vector<std::string> rows = cartesian_product(content, original_size, scan);
  std::vector<std::string> names = split_attribute_names(schema_text);
  result_text += render_result_header(names);
  rows = select_equal_columns(rows, names);
  result_text += project_superseded_columns(rows, names);
  return result_text;
}

std::string visible_bytes(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t first_difference(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? std::string_view::npos : n;
}

}  // namespace natjoin_test
