// libFuzzer target on the core: any bytes are a document.
//
// For every input it checks what holds for all documents: the output begins
// with the input as read (a carriage return before a line feed dropped), two
// line feeds and "result"; a header line follows, and the output ends with a
// line feed; and a second run (on worker threads, when the output is held
// whole) gives the same bytes. When the output is small enough to hold, the
// whole document comes from output_document(); past that
// the run goes through write_output_document() into a sink that gives up
// after a fixed number of bytes, so that a product of a few thousand rows per
// relation costs the fuzzer milliseconds rather than gigabytes. For small
// documents the output must also equal the reference model's byte for byte.
//
// A failed check prints the input and both outputs (escaped) and aborts, so
// libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/document.h"
#include "join/join.h"

#if NATJOIN_FUZZ_DIFFERENTIAL
#include "support/options.h"
#include "support/reference_model.h"
#endif

namespace {

// Outputs up to this size are built whole by output_document().
constexpr std::uint64_t kWholeOutputLimit = std::uint64_t{1} << 20;
// Past that, the capped sink keeps this many bytes and then gives up.
constexpr std::size_t kCappedOutputLimit = std::size_t{256} << 10;
// The reference model builds the product in memory and looks for repeated
// rows among all rows kept so far: give it small documents with small
// products only.
constexpr std::size_t kReferenceInputLimit = 2048;
constexpr std::uint64_t kReferenceProductBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kReferenceRows = 2000;

// The second run of every document whose output is held whole: worker
// threads over chunks of one row, so that the threaded paths (and their
// ordering and duplicate marking) are fuzzed against the single-threaded
// run, whose bytes they must give; relation 1's repeats are told by claims
// at the probes whatever its keys, chunks walked again and the marks made
// on the way included. (Past the cap a run is abandoned, and walks on
// other threads would first finish their chunks, which for a large product
// can take long.)
const natjoin::join_options kThreaded = [] {
  natjoin::join_options options = natjoin_test::threaded_options(3, 1);
  options.tune.probe_claim_sample_rows = 0;
  return options;
}();

struct output_cap_reached {};

// Keeps the first `limit` bytes written, then abandons the run.
class capped_sink final : public natjoin::byte_sink {
 public:
  explicit capped_sink(std::size_t limit) : limit_(limit) {}
  void write(const char* data, std::size_t size) override {
    if (size > limit_ - text.size()) {
      text.append(data, limit_ - text.size());
      throw output_cap_reached{};
    }
    text.append(data, size);
  }
  std::string text;

 private:
  std::size_t limit_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// What the Cartesian product of a document can cost.
struct product_bounds {
  // No output is longer: the content, the header (no longer than the header
  // lines' bytes plus ", " per relation), and every row of the product, since
  // the join only ever drops rows and values.
  std::uint64_t output_size = 0;
  // The rows of the whole product (0 when a relation has no rows or no block).
  std::uint64_t product_rows = 0;
  // The most bytes that a join building the product relation by relation
  // holds at once: each partial product up to the first relation without
  // rows, at its rows times their length plus a string's overhead per row.
  std::uint64_t partial_product_bytes = 0;
};

// A block's row lines run from the line after its header line to the first
// empty line or the end of the content; a relation whose block is missing
// has none.
product_bounds bound_product(std::string_view content) {
  const natjoin::document_scan scan = natjoin::scan_document(content);
  product_bounds bounds;
  const std::uint64_t header =
      16 + content.size() + 2 * static_cast<std::uint64_t>(scan.relation_count);
  bounds.output_size = saturating_add(content.size(), header);
  if (!scan.has_table) return bounds;
  std::uint64_t rows = 1;
  std::uint64_t row_length = 0;
  for (std::int64_t r = 0; r < scan.relation_count && rows != 0; ++r) {
    std::uint64_t count = 0;
    std::uint64_t longest = 0;
    const std::size_t index = static_cast<std::size_t>(r);
    if (index < scan.block_starts.size() && scan.block_starts[index] < content.size()) {
      std::size_t at = content.find('\n', scan.block_starts[index]);
      while (at != std::string_view::npos && at + 1 < content.size() && content[at + 1] != '\n') {
        std::size_t end = content.find('\n', at + 1);
        if (end == std::string_view::npos) end = content.size();
        ++count;
        if (end - at - 1 > longest) longest = end - at - 1;
        at = end == content.size() ? std::string_view::npos : end;
      }
    }
    rows = saturating_mul(rows, count);
    row_length = saturating_add(row_length, longest + 1);
    const std::uint64_t bytes = saturating_mul(rows, saturating_add(row_length, 32));
    if (bytes > bounds.partial_product_bytes) bounds.partial_product_bytes = bytes;
  }
  bounds.product_rows = rows;
  bounds.output_size = saturating_add(bounds.output_size, saturating_mul(rows, row_length));
  return bounds;
}

std::string without_crlf(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  return out;
}

void print_escaped(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
  const std::size_t shown = bytes.size() < 4096 ? bytes.size() : 4096;
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      std::fputs("\\n", stderr);
    } else if (c == '\\' || c == '"') {
      std::fprintf(stderr, "\\%c", c);
    } else if (c < 0x20 || c >= 0x7f) {
      std::fprintf(stderr, "\\x%02x", c);
    } else {
      std::fputc(c, stderr);
    }
  }
  std::fputs(shown < bytes.size() ? "\"...\n" : "\"\n", stderr);
}

std::size_t first_difference(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view actual,
                       std::string_view expected) {
  std::fprintf(stderr, "natjoin fuzz check failed: %s\n", what);
  print_escaped("input", input);
  print_escaped("output", actual);
  if (!expected.empty()) {
    print_escaped("expected", expected);
    std::fprintf(stderr, "first difference at offset %zu\n", first_difference(actual, expected));
  }
  std::fflush(stderr);
  std::abort();
}

// The checks that hold for every output, complete or cut at a cap.
void check_shape(std::string_view input, std::string_view content, std::string_view output,
                 bool complete) {
  const std::string head = std::string(content) + "\n\nresult";
  if (output.size() < head.size() && !complete) {
    if (head.compare(0, output.size(), output) != 0) {
      fail("output cut short does not begin with the input", input, output, head);
    }
    return;
  }
  if (output.compare(0, head.size(), head) != 0) {
    fail("output does not begin with the input, two line feeds and \"result\"", input, output,
         head);
  }
  if (!complete) return;
  // The header line ends at the first line feed after "result"; the rows
  // after it are each ended by one.
  const std::size_t header_end = output.find('\n', head.size());
  if (header_end == std::string_view::npos) fail("output has no header line", input, output, {});
  if (output.back() != '\n') fail("output does not end with a line feed", input, output, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string content = without_crlf(raw);
  const product_bounds bounds = bound_product(content);

  if (bounds.output_size <= kWholeOutputLimit) {
    const std::string first = natjoin::output_document(raw);
    check_shape(raw, content, first, true);
    const std::string second = natjoin::output_document(raw, kThreaded);
    if (second != first) fail("a run on worker threads gives other bytes", raw, second, first);
#if NATJOIN_FUZZ_DIFFERENTIAL
    if (size <= kReferenceInputLimit && bounds.partial_product_bytes <= kReferenceProductBytes &&
        bounds.product_rows <= kReferenceRows) {
      const std::string expected = natjoin_test::reference_output_document(raw);
      if (first != expected) fail("output differs from the reference model", raw, first, expected);
    }
#endif
    return 0;
  }

  // A large product: run on the normalized content into capped sinks.
  std::string outputs[2];
  bool complete[2];
  for (int run = 0; run < 2; ++run) {
    capped_sink sink(kCappedOutputLimit);
    complete[run] = true;
    try {
      natjoin::write_output_document(content, sink);
    } catch (const output_cap_reached&) {
      complete[run] = false;
    }
    outputs[run] = std::move(sink.text);
  }
  check_shape(raw, content, outputs[0], complete[0]);
  if (outputs[1] != outputs[0] || complete[1] != complete[0]) {
    fail("a second run gives other bytes", raw, outputs[1], outputs[0]);
  }
  return 0;
}
