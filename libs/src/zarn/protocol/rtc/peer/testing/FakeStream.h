#pragma once

// An in-memory data-channel stream for the tunnel and server tests: the test feeds what it reads,
// limits how much it takes before blocking, and waits for what was written to it.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"
#include "zarn/base/Event.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"

namespace zarn::test {

class FakeStream : public ConnectStreamInterface {
 public:
  static rtc::scoped_refptr<FakeStream> Create(rtc::StreamState state = rtc::SS_OPEN) {
    rtc::scoped_refptr<FakeStream> stream(new rtc::RefCountedObject<FakeStream>());
    stream->state = state;
    return stream;
  }

  rtc::StreamState GetState() const override { return state; }
  rtc::StreamResult Read(void* buffer, size_t length, size_t* read, int* error) override {
    if (readError) {
      *error = readError;
      return rtc::SR_ERROR;
    }
    if (input.empty()) return state == rtc::SS_OPEN ? rtc::SR_BLOCK : rtc::SR_EOS;
    const size_t n = std::min(length, input.size());
    std::memcpy(buffer, input.data(), n);
    input.erase(0, n);
    *read = n;
    return rtc::SR_SUCCESS;
  }
  rtc::StreamResult Write(const void* data, size_t length, size_t* written, int* error) override {
    if (writeError) {
      *error = writeError;
      return rtc::SR_ERROR;
    }
    const size_t n = std::min(length, room);
    if (n == 0) return rtc::SR_BLOCK;
    room -= n;
    {
      std::lock_guard lock(mutex);
      output.append(static_cast<const char*>(data), n);
      if (output.size() >= expected) written_.Set();
    }
    *written = n;
    return rtc::SR_SUCCESS;
  }
  void Close() override {
    state = rtc::SS_CLOSED;
    ++closes;
    closed.Set();
  }

  // The references held now.
  int RefCount() const {
    AddRef();
    return Release();
  }
  // Makes bytes readable and tells the listeners.
  void Feed(const std::string& bytes) {
    input += bytes;
    SignalEvent(this, rtc::SE_READ, 0);
  }
  void Open() {
    state = rtc::SS_OPEN;
    SignalEvent(this, rtc::SE_OPEN | rtc::SE_READ | rtc::SE_WRITE, 0);
  }
  // Waits until at least `bytes` were written in all.
  bool WaitForOutput(size_t bytes) {
    {
      std::lock_guard lock(mutex);
      expected = bytes;
      if (output.size() >= expected) return true;
    }
    while (Output().size() < bytes) {
      if (!written_.Wait(TimeVal::FromSeconds(20), true)) return false;
    }
    return true;
  }
  std::string Output() {
    std::lock_guard lock(mutex);
    return output;
  }

  rtc::StreamState state = rtc::SS_OPEN;
  std::string input;
  size_t room = static_cast<size_t>(-1);
  int readError = 0;
  int writeError = 0;
  int closes = 0;
  Event closed;

 private:
  std::mutex mutex;
  std::string output;
  size_t expected = static_cast<size_t>(-1);
  Event written_;
};

}  // namespace zarn::test
