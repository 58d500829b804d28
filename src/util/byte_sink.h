// Where output bytes go: the interface every writer of the output fills.
#ifndef NATJOIN_UTIL_BYTE_SINK_H_
#define NATJOIN_UTIL_BYTE_SINK_H_

#include <cstddef>
#include <string>

namespace natjoin {

// Receives output bytes, in order. An implementation may throw to abandon the
// run (a failed write, say); the engine lets such an exception through and
// leaves nothing behind.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // Takes `size` bytes at `data`; the bytes are only valid during the call.
  virtual void write(const char* data, std::size_t size) = 0;
};

// A sink that appends everything to a string, for tests and fuzzing.
class string_sink final : public byte_sink {
 public:
  void write(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_BYTE_SINK_H_
