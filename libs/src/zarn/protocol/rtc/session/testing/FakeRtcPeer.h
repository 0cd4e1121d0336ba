/*
 * Stands in for a peer connection without any network: calls from the session land in public
 * fields that tests read, and the getters answer from fields that tests can change.
 */
#pragma once

// A peer connection that records what the session asks of it, for the session's tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/protocol/rtc/peer/testing/NullRtcPeer.h"

namespace zarn::test {

class FakeRtcPeer : public NullRtcPeer {
 public:
  explicit FakeRtcPeer(ThreadRunner* runner) : runner_(runner) {}

  void OnReceivedSignalFromPeer(const std::string& peerId, const std::string& message) override {
    received.emplace_back(peerId, message);
  }
  const std::string& GetPeerId() override { return peerId; }
  const std::string& GetConnectionId() override { return connectionId; }
  // Same value as GetConnectionId, so callers see the two ids as equal.
  const std::string& GetSecondId() override { return connectionId; }
  ThreadRunner* GetRunner() override { return runner_; }
  int32_t GetConnectionState() override { return state; }
  void Close(CloseReason reason) override { closed(reason); }
  void SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                   std::optional<uint32_t> max) override {
    // Replaces the previous call's values. An empty vector means no call yet, and a bitrate the
    // caller left out stays nullopt.
    bitrates = {start, min, max};
  }
  bool IsZrtcConnection() override { return zrtc; }
  void OnControlChannelReady() override { ++controlChannelReady; }

  std::string peerId = "viewer-1";
  std::string connectionId = "c1";
  int32_t state = ConnectionConnected;
  bool zrtc = true;
  int controlChannelReady = 0;
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::optional<uint32_t>> bitrates;

 private:
  // Borrowed: the test must keep the runner alive while the peer is in use.
  ThreadRunner* runner_;
};

}  // namespace zarn::test
