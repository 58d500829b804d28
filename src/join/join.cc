// The natural join, output-sensitive, in the order of the Cartesian product.
//
// The result is defined by three stages over the product of all relations'
// row lines: `cartesian_product` (relation 1's rows in document order, the
// last relation varying fastest), `select_equal_columns` (a product row
// remains when each superseded column equals the column at the next position
// of the same name, and, once any position is superseded, when no row with the
// same bytes came before it), and `project_superseded_columns` (the values at
// superseded positions left out). Building that product is never needed: the
// engines enumerate just the rows that remain, through indexes, in product
// order: each has its cartesian_product walk over a range of relation 1's
// rows and its project_superseded_columns writer, and row_set receives the
// rows. The uniform engine carries the selection out through the plan it
// makes first (plan_selection); the ragged one, whose ties depend on each
// row's widths, checks what is left of it at each complete product row
// (select_equal_columns).
// Uniform relations (one width each) take join_uniform; relations with row
// lines of different widths keep the positional rule in join_ragged.
#include "join/join.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "join/cycle_join.h"
#include "join/engine.h"
#include "join/rows.h"
#include "util/parallel.h"

namespace natjoin {

void join_rows(std::string_view content, const document_scan& scan, const join_schema& schema,
               byte_sink& out, const join_options& options) {
  relation_list relations;
  const std::size_t threads = threads_for(options);
  // A block worth splitting holds about as many bytes as the rows worth
  // threads, if short.
  const tuning& tune = options.tune;
  const std::size_t parallel_bytes = tune.rows_for_threads() * tune.short_row_bytes;
  const std::size_t parts =
      threads > 1 ? std::max<std::size_t>(1, tune.parts_per_thread) * threads : 1;
  if (!read_relations(content, scan, relations, parts, parallel_bytes, tune.blank_line_piece_bytes))
    return;
  bool dedupe = false;
  for (std::int64_t m : schema.next_same) dedupe = dedupe || m >= 0;
  bool uniform = true;
  for (const relation_lines& rel : relations) uniform = uniform && rel.uniform;
  row_writer row_set(out, tune.file_piece_bytes);
  if (uniform && !tune.general_engine_only && takes_cycles(relations, schema, options)) {
    join_cycles(content.data(), relations, schema, dedupe, options, row_set);
  } else if (uniform && !tune.general_engine_only) {
    join_uniform(content.data(), relations, schema, dedupe, options, row_set);
  } else {
    join_ragged(content.data(), relations, schema, dedupe, options, row_set);
  }
  row_set.flush();
}

std::size_t threads_for(const join_options& options) {
  return options.threads == 0 ? worker_count() : options.threads;
}

join_schema schema_of(std::string_view schema_text) {
  join_schema schema;
  schema.attribute_names = split_attribute_names(schema_text);
  schema.next_same = next_same_name(schema.attribute_names);
  return schema;
}

namespace {

// Writes the copy of the input and the header on a pool thread while the
// join reads the relations and builds its indexes; the first row waits for
// it, so the bytes reach the sink in order and from one thread at a time.
class copy_first_sink final : public byte_sink {
 public:
  copy_first_sink(byte_sink& out, std::string_view content, std::string_view head,
                  std::size_t copy_beside_bytes)
      : out_(out), content_(content), head_(head) {
    if (content.size() < copy_beside_bytes) {
      copy();  // not worth a thread
      return;
    }
    copier_.reset(new task_beside([this] { copy(); }));
  }
  void write(const char* data, std::size_t size) override {
    finish();
    out_.write(data, size);
  }
  // Waits for the copy; rethrows what it threw.
  void finish() {
    if (copier_ == nullptr) return;
    std::unique_ptr<task_beside> copier = std::move(copier_);
    copier->finish();
  }

 private:
  void copy() {
    out_.write(content_.data(), content_.size());
    out_.write(head_.data(), head_.size());
  }
  byte_sink& out_;
  std::string_view content_, head_;
  std::unique_ptr<task_beside> copier_;
};

}  // namespace

void write_output_document(std::string_view content, byte_sink& out, const join_options& options) {
  std::string head = "\n\nresult";
  const std::size_t threads = threads_for(options);
  const document_scan scan = scan_document(content, threads, options.tune.blank_line_piece_bytes);
  const std::string schema_text = build_schema_text(content, scan);
  const join_schema schema = schema_of(schema_text);
  render_result_header(schema.attribute_names, schema.next_same, head);
  // With few threads the copy would hold the pool's only thread through the
  // reading and the indexes, which then run on one: it is made first.
  const std::size_t copy_beside_bytes = threads >= options.tune.copy_beside_from_threads
                                            ? options.tune.copy_beside_bytes
                                            : std::numeric_limits<std::size_t>::max();
  copy_first_sink rows_out(out, content, head, copy_beside_bytes);
  join_rows(content, scan, schema, rows_out, options);
  rows_out.finish();
}

std::string output_document(std::string_view raw, const join_options& options) {
  std::string content(raw);
  content.resize(normalize_line_ends(content.data(), content.size()));
  string_sink sink;
  write_output_document(content, sink, options);
  return std::move(sink.text);
}

}  // namespace natjoin
