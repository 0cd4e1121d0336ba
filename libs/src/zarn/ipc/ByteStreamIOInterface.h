#pragma once

#include "zarn/base/ByteStream.h"

namespace zarn {

// One end of a framed-message pipe: the owner attaches the pipe's write side (or detaches it
// with null) and hands it every batch of received bytes.
class ByteStreamIOInterface {
 public:
  virtual ~ByteStreamIOInterface() = default;
  virtual void SetOutput(ByteOutputStream* output) = 0;
  // Handles every complete framed message and leaves a partial one in the stream.
  virtual bool Consume(ByteInputStream* input) = 0;
};

}  // namespace zarn
