#pragma once

// Pieces the session-control tests share: a stream that records each write, and the parsing of
// what it recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/base/ByteStream.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Logger.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/protocol/messages/control.pb.h"

namespace zarn::test {

// Collects what a stream is given, write by write.
class WriteRecorder : public ByteOutputStream {
 public:
  bool Write(const void* bytes, uint64_t count) override {
    writes.emplace_back(static_cast<const char*>(bytes), count);
    return result;
  }
  std::vector<std::string> writes;
  bool result = true;
};

// The framed ControlPeers in `bytes`, in order; every byte must belong to a whole frame.
inline std::vector<rtcproto::ControlPeer> ParseFrames(const std::string& bytes) {
  std::vector<rtcproto::ControlPeer> messages;
  StaticMemoryStream in(static_cast<const void*>(bytes.data()), bytes.size());
  auto log = Logger::Instance()->CreateComponent("test", {});
  while (in.Available() > 0) {
    rtcproto::ControlPeer message;
    if (!ReadDelimitedMessage(*log, in, message)) break;
    messages.push_back(message);
  }
  EXPECT_EQ(in.Available(), 0u);
  return messages;
}

inline std::string Frame(const rtcproto::ControlPeer& message) {
  struct Sink : ByteOutputStream {
    std::string bytes;
    bool Write(const void* data, uint64_t count) override {
      bytes.append(static_cast<const char*>(data), count);
      return true;
    }
  } sink;
  EXPECT_TRUE(WriteDelimitedMessage(sink, message));
  return sink.bytes;
}

}  // namespace zarn::test
