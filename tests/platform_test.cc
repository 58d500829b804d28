// The input and output files under lowered tuning: a small input mapped
// (mapping_from), or read in slices on threads or into memory first touched
// on threads (threaded_read_from), an
// output written in pieces of a few bytes (write_piece_bytes). The bytes
// are those of the file in every case, as they are of a pipe read into a
// first block of a few bytes (first_stream_block_bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/input_file.h"
#include "platform/output_file.h"
#include "util/tuning.h"

namespace {

std::filesystem::path scratch_path(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("natjoin_platform_test_" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" + name);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Row lines, without carriage returns.
std::string some_rows(int rows) {
  std::string text = "R\n\nR(A, B)\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  return text;
}

TEST(platform, input_is_the_file_mapped_or_read_on_threads) {
  const std::string text = some_rows(40000);
  const std::filesystem::path path = scratch_path("input");
  std::ofstream(path, std::ios::binary) << text;
  struct way {
    const char* name;
    std::size_t mapping_from, threaded_read_from;
    bool mapped;
  };
  const way ways[] = {
      {"read (defaults)", natjoin::tuning{}.mapping_from, natjoin::tuning{}.threaded_read_from,
       false},
      {"mapped", 1, natjoin::tuning{}.threaded_read_from, true},
      {"read in slices on threads", std::size_t{1} << 40, 1, false},
      // Read whole, as the file is below the threshold, into a buffer of
      // whole 2 MiB pages, which is not: touched on threads first.
      {"read into memory touched on threads", std::size_t{1} << 40, std::size_t{2} << 20, false},
  };
  for (const way& w : ways) {
    natjoin::tuning tune;
    tune.mapping_from = w.mapping_from;
    tune.threaded_read_from = w.threaded_read_from;
    natjoin::input_file in;
    ASSERT_TRUE(in.open(path.string().c_str())) << w.name;
    ASSERT_TRUE(in.load(tune)) << w.name;
    EXPECT_EQ(std::string(in.data(), in.size()), text) << w.name;
#ifndef _WIN32
    // A mapped input was searched for carriage returns as its pages came
    // in (it has none); a read one was not. Without a read lease (a file
    // system that has none) nothing is mapped.
    if (w.mapped) {
      EXPECT_EQ(in.carriage_return_search_from(), text.size()) << w.name;
    } else {
      EXPECT_EQ(in.carriage_return_search_from(), 0u) << w.name;
    }
#endif
  }
  std::filesystem::remove(path);
}

#ifndef _WIN32
TEST(platform, stream_input_grows_from_its_first_block) {
  // A writer left without its reader fails its writes rather than ends the
  // test.
  std::signal(SIGPIPE, SIG_IGN);
  // A few MiB: past the whole huge page a buffer is first given, so that a
  // first block below it, or one past all of the stream, is grown or not.
  const std::string text = some_rows(400000);
  for (std::size_t first_block : {std::size_t{1}, std::size_t{3} << 20, std::size_t{16} << 20}) {
    const std::filesystem::path path = scratch_path("fifo");
    ASSERT_EQ(mkfifo(path.string().c_str(), 0600), 0);
    // The writer in pieces, so that reads end short of the block as well.
    std::thread writer([&] {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t at = 0; at < text.size(); at += 100000) {
        out << text.substr(at, 100000);
        out.flush();
      }
    });
    natjoin::tuning tune;
    tune.first_stream_block_bytes = first_block;
    std::string got;
    {
      natjoin::input_file in;
      if (in.open(path.string().c_str()) && in.load(tune)) got.assign(in.data(), in.size());
    }
    // Closed before the writer is waited for, which a short read would
    // leave waiting for a reader.
    writer.join();
    std::filesystem::remove(path);
    // Compared whole: a failing EXPECT_EQ of texts this long would diff them.
    EXPECT_TRUE(got == text) << "first block of " << first_block << ": " << got.size()
                             << " bytes read of " << text.size();
  }
}
#endif

TEST(platform, output_written_in_small_pieces_holds_every_byte) {
  const std::string text = some_rows(2000);
  const std::filesystem::path input_path = scratch_path("source");
  std::ofstream(input_path, std::ios::binary) << "R\n";
  natjoin::input_file in;
  ASSERT_TRUE(in.open(input_path.string().c_str()));
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    natjoin::tuning tune;
    tune.write_piece_bytes = piece;
    const std::filesystem::path path = scratch_path("output");
    natjoin::output_file out;
    ASSERT_TRUE(out.open(path.string().c_str(), in.identity(), tune)) << piece;
    // Writes larger and smaller than the piece.
    const std::size_t half = text.size() / 2;
    ASSERT_TRUE(out.write(text.data(), 5)) << piece;
    ASSERT_TRUE(out.write(text.data() + 5, half - 5)) << piece;
    ASSERT_TRUE(out.write(text.data() + half, text.size() - half)) << piece;
    ASSERT_TRUE(out.commit()) << piece;
    EXPECT_EQ(file_bytes(path), text) << "pieces of " << piece;
    std::filesystem::remove(path);
  }
  std::filesystem::remove(input_path);
}

}  // namespace
