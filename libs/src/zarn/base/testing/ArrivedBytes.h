#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "zarn/base/ByteStream.h"

namespace zarn::test {

// Received bytes as a pipe or socket adapter holds them: only what has arrived and was not
// consumed yet is available. Append() is the transport delivering more.
class ArrivedBytes : public ByteInputStream {
 public:
  void Append(const std::string& bytes) { bytes_ += bytes; }
  const uint8_t* Data() override {
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + position_;
  }
  uint64_t Available() override { return bytes_.size() - position_; }
  void Skip(uint64_t count) override { position_ += std::min<uint64_t>(count, Available()); }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

}  // namespace zarn::test
