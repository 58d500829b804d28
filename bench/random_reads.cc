// random_reads: what one read at a random place of memory costs as the
// memory read at random grows, with the reads fetched ahead as the join's
// walks fetch their probes.
//
//   random_reads [--threads N] [--reads R] [--small-pages] [--in-order] MIB...
//
// For each size, a block of MIB MiB from big_allocator (huge pages, as the
// join's large arrays get; with --small-pages none, as for the parts of a
// mapped input that the page cache holds in 4 KiB pages) is filled on N
// threads (default: all workers), then each thread reads R bytes (default
// 20 million) at random places of all of it, each fetched
// fixed_tuning::probe_ahead reads ahead. Prints a line per size: the MiB and
// the nanoseconds of wall time a read costs each thread, and the
// milliseconds of wall time the fill took a MiB: the first touch of fresh
// memory, which a virtual machine's host may have to back anew (see
// bench/notes.md, "Relation 1's repeats told at the probes on threads").
// Where a size's figure stands well above a smaller size's, the reads wait
// for more than the cache misses: on this kind of machine, for translations
// of pages that no longer fit in the processor's TLB.
// With --in-order each thread reads its own share of the block from start to
// end instead, a byte of each 64-byte line, round again when it gets to its
// end: the memory's speed for a pass such as reading the input. Run with 1
// and with 2 threads under taskset, either figure tells how much a second
// core can add to work of that kind on the machine at that moment.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/big_allocator.h"
#include "util/parallel.h"
#include "util/tuning.h"

namespace {

constexpr char kUsage[] =
    "usage: random_reads [--threads N] [--reads R] [--small-pages] [--in-order] MIB...\n";

bool parse_count(const char* text, std::size_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

// A 64-bit linear congruential step: enough spread for places to read.
std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 11;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = natjoin::worker_count();
  std::size_t reads = 20000000;
  bool small_pages = false;
  bool in_order = false;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--threads" || arg == "--reads") && i + 1 < argc) {
      if (!parse_count(argv[++i], arg == "--threads" ? threads : reads)) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (arg == "--small-pages") {
      small_pages = true;
    } else if (arg == "--in-order") {
      in_order = true;
    } else {
      std::size_t mib = 0;
      if (!parse_count(argv[i], mib)) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      sizes.push_back(mib);
    }
  }
  if (sizes.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  natjoin::tuning tune;
  if (small_pages) tune.huge_pages_from = static_cast<std::size_t>(-1);
  natjoin::set_big_block_tuning(tune);
  constexpr std::size_t kAhead = natjoin::fixed_tuning::probe_ahead;
  for (std::size_t mib : sizes) {
    const std::size_t bytes = mib << 20;
    natjoin::big_vector<unsigned char> block(bytes);
    const auto fill_start = std::chrono::steady_clock::now();
    natjoin::parallel_ranges(bytes, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::memset(block.data() + begin, 1, end - begin);
    });
    const double fill_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();
    std::vector<std::uint64_t> sums(threads);
    const auto start = std::chrono::steady_clock::now();
    natjoin::parallel_ranges(threads, threads, [&](std::size_t, std::size_t first, std::size_t) {
      if (in_order) {
        constexpr std::size_t kLine = 64;
        const std::size_t share = bytes / threads / kLine * kLine;
        const unsigned char* from = block.data() + share * first;
        std::uint64_t sum = 0;
        std::size_t at = 0;
        for (std::size_t r = 0; r < reads; ++r) {
          sum += from[at];
          at += kLine;
          if (at >= share) at = 0;
        }
        sums[first] = sum;
        return;
      }
      std::uint64_t state = 0x9E3779B97F4A7C15ull * (first + 1);
      std::size_t ring[kAhead];
      for (std::size_t k = 0; k < kAhead; ++k) {
        ring[k] = next_random(state) % bytes;
        __builtin_prefetch(block.data() + ring[k]);
      }
      std::uint64_t sum = 0;
      for (std::size_t r = 0; r < reads; ++r) {
        std::size_t& at = ring[r % kAhead];
        sum += block[at];
        at = next_random(state) % bytes;
        __builtin_prefetch(block.data() + at);
      }
      sums[first] = sum;
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t total = 0;
    for (std::uint64_t s : sums) total += s;
    std::printf(
        "%zu MiB: %.1f ns a read (%zu threads, %s pages, %s, first touch %.2f ms a MiB, "
        "checksum %llu)\n",
        mib, seconds * 1e9 / static_cast<double>(reads), threads, small_pages ? "small" : "huge",
        in_order ? "in order" : "at random", fill_seconds * 1e3 / static_cast<double>(mib),
        static_cast<unsigned long long>(total));
  }
  return 0;
}
