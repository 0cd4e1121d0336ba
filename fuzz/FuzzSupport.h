#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"

// What every fuzz target shares: a check that stops the run with a message libFuzzer reports
// as a crash, the input cut into arrival pieces, and small stand-ins for the owners of a reader.

// A property of the reader that must hold for every input; a failure is a finding.
#define FUZZ_CHECK(condition)                                                    \
  do {                                                                           \
    if (!(condition)) ::zarn::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
  } while (0)

namespace zarn::fuzz {

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// Put at the top of a target's input function: what the input left in the platform stand-in's
// call journal is dropped at the end, so that each input frees what it allocated (libFuzzer
// otherwise runs its whole leak check after every input).
class InputScope {
 public:
  InputScope() = default;
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;
};

// The log component the readers log on (no sinks are attached: nothing is printed).
Logger::LogComponent& Log();

// Cuts the input into the pieces a socket would deliver: the first byte of every piece gives
// its length (1 to 256), the piece follows. Whatever is left over forms the last piece.
std::vector<std::string> SplitPieces(const uint8_t* data, size_t size);

// Received bytes as a transport holds them: only what arrived and was not consumed yet. The
// room behind the last byte is poisoned, so that a reader looking past Available() is caught by
// AddressSanitizer.
class ArrivedBytes : public ByteInputStream {
 public:
  ArrivedBytes() = default;
  ~ArrivedBytes() override;
  ArrivedBytes(const ArrivedBytes&) = delete;
  ArrivedBytes& operator=(const ArrivedBytes&) = delete;

  void Append(const std::string& bytes);
  const uint8_t* Data() override { return buffer_ + begin_; }
  uint64_t Available() override { return end_ - begin_; }
  void Skip(uint64_t count) override;
  // How many bytes were consumed.
  uint64_t Consumed() const { return consumed_; }

 private:
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // behind the last byte
  uint64_t consumed_ = 0;
};

// Collects what a reader writes back.
class StringOutput : public ByteOutputStream {
 public:
  bool Write(const void* bytes, uint64_t count) override;
  std::string bytes;
};

// Runs posted tasks on the calling thread when asked; delays are ignored.
class InlineRunner : public ThreadRunner {
 public:
  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunSync(Task task) override { task(); }
  bool IsCurrent() override { return true; }
  // Runs everything posted, including what those tasks post.
  void RunUntilIdle();

 private:
  std::deque<Task> tasks_;
};

// The frames of a byte string in the one framing of the local pipes and the cloud: varint32
// length, then the body. Stops at the first incomplete or malformed prefix.
struct Frame {
  size_t offset;    // of the prefix
  size_t prefix;    // prefix bytes
  uint64_t length;  // body bytes announced
};
std::vector<Frame> ScanFrames(const std::string& bytes, bool* complete = nullptr);

// Reads the varint32 length prefix at `offset` as the readers do (at most five bytes, bits past
// the 32nd dropped). kShort: the bytes end inside the prefix; kOverlong: five bytes, none final.
enum class PrefixRead { kOk, kShort, kOverlong };
PrefixRead ReadPrefix(const std::string& bytes, size_t offset, uint64_t& length, size_t& used);

}  // namespace zarn::fuzz
