/*
 * Tests the magic packet, Wake-on-LAN sending, adapter listing and the byte form of hardware
 * addresses. The fixture supplies a simulated Windows network, a log capture and a fake datagram
 * sender, which it installs as the process-wide one. A typical test describes adapters, calls
 * SendWakeOnLan or GetMacAddresses, then compares the recorded datagrams and log lines. The error
 * fields of the fake and FailNext in the simulation drive the failure paths.
 */
#include "zarn/net/MacAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/Errors.h"
#include "win32/NetworkSim.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/net/DatagramSender.h"

namespace zarn {
namespace {

// Stands in for the datagram socket: records what would have been sent, fails on request.
class FakeDatagramSender : public DatagramSender {
 public:
  // One accepted send, with the destination kept as dotted text so that tests can compare it with
  // plain strings.
  struct Datagram {
    std::vector<uint8_t> data;
    std::string to;
    uint16_t port;
  };

  bool IsOpen() override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // Failed tries are counted in `opens` too. An error leaves open_ false, so the next send tries
  // to open again.
  int Open() override {
    std::lock_guard lock(mutex_);
    ++opens;
    if (openError) return openError;
    open_ = true;
    return 0;
  }
  int EnableBroadcast() override {
    std::lock_guard lock(mutex_);
    return broadcastError;
  }
  int SendTo(const void* data, size_t size, in_addr address, uint16_t port) override {
    std::lock_guard lock(mutex_);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Each attempt uses up one index, whether it fails or not. A nonzero entry of sendErrors at
    // that index makes the send fail and leaves `sent` unchanged; attempts beyond the end of the
    // list succeed.
    const size_t index = attempts++;
    if (index < sendErrors.size() && sendErrors[index]) return sendErrors[index];
    sent.push_back({{bytes, bytes + size}, text, port});
    return 0;
  }

  // Takes no lock, so call it once the sending threads have been joined. The same holds for
  // reading the public fields below.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const auto& d : sent) targets.push_back(d.to);
    return targets;
  }

  // `opens` and `attempts` count calls, the error fields and `sendErrors` are set by tests, and
  // `sent` holds the accepted datagrams in order.
  int opens = 0;
  int openError = 0;
  int broadcastError = 0;
  size_t attempts = 0;
  std::vector<int> sendErrors;
  std::vector<Datagram> sent;

 private:
  std::mutex mutex_;
  bool open_ = false;
};

// Missing trailing bytes stay zero, so Mac({1}) is 01:00:00:00:00:00. The list must not hold more
// than six bytes, since the copy has no bound of its own.
MacAddress Mac(std::initializer_list<uint8_t> bytes) {
  MacAddress::Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return MacAddress(b);
}

const MacAddress kTarget = Mac({0x01, 0x23, 0x45, 0x67, 0x89, 0xab});

// The constructor body runs after sender_ is built and the destructor body before it is destroyed,
// so the global pointer never refers to a dead fake. Passing null on the way out brings the real
// sender back for other tests.
class MacAddressTest : public ::testing::Test {
 protected:
  MacAddressTest() { MacAddress::SetDatagramSenderForTesting(&sender_); }
  ~MacAddressTest() override { MacAddress::SetDatagramSenderForTesting(nullptr); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  FakeDatagramSender sender_;
};

TEST_F(MacAddressTest, MagicPacketIsSixFFThenTheAddressSixteenTimes) {
  const auto packet = kTarget.MagicPacket();
  ASSERT_EQ(packet.size(), 102u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  // Taking the offset modulo 6 maps the packet back to the address: index 6 is byte 0, and index
  // 101 gives 95 % 6 = 5, the last byte.
  for (size_t i = 6; i < 102; ++i) EXPECT_EQ(packet[i], kTarget.bytes()[(i - 6) % 6]) << i;
}

TEST_F(MacAddressTest, PlaceholderAddressesAreRefused) {
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}}});
  struct Case {
    MacAddress address;
    bool sent;
  };
  // The third address differs from the refused second one in its last byte only, which shows that
  // the whole address is compared and not just its leading 02.
  for (const Case& c : {Case{Mac({0, 0, 0, 0, 0, 0}), false}, Case{Mac({2, 0, 0, 0, 0, 0}), false},
                        Case{Mac({2, 0, 0, 0, 0, 1}), true}}) {
    log_->Clear();
    const size_t before = sender_.sent.size();
    EXPECT_EQ(c.address.SendWakeOnLan(), c.sent);
    EXPECT_EQ(sender_.sent.size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(log_->Contains("Invalid Mac address, not sending WOL", "net.wol"), !c.sent);
  }
}

TEST_F(MacAddressTest, OneDirectedBroadcastPerSubnetToPortNine) {
  win32::sim::SetAdapters({
      {.name = "eth0", .unicast = {{"192.168.1.20", 24}, {"172.16.0.1", 16}}},
      {.name = "eth1", .unicast = {{"10.0.0.5", 30}}},
      {.name = "eth2", .unicast = {{"192.168.1.33", 24}}},  // same subnet as eth0
      {.name = "ppp0", .unicast = {{"100.64.0.9", 0}}},     // no on-link prefix
      {.name = "wg0", .unicast = {{"2001:db8::5", 64}}},    // no IPv4 address
      {.name = "down0"},                                    // no address at all
  });
  EXPECT_TRUE(kTarget.SendWakeOnLan());
  EXPECT_EQ(sender_.Targets(), (std::vector<std::string>{"192.168.1.255", "10.0.0.7"}));
  const auto packet = kTarget.MagicPacket();
  for (const auto& d : sender_.sent) {
    EXPECT_EQ(d.port, 9);
    EXPECT_EQ(d.data, std::vector<uint8_t>(packet.begin(), packet.end()));
  }
  // Adapters that are passed over are not errors, so they leave no log line.
  EXPECT_TRUE(log_->Messages("net.wol").empty());
}

TEST_F(MacAddressTest, AFailedSendDoesNotStopTheOthers) {
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}},
                           {.name = "eth1", .unicast = {{"10.0.0.5", 30}}}});
  // Only attempt 0, the one for eth0, has an error; attempt 1 is past the end of the list and goes
  // through.
  sender_.sendErrors = {ENETUNREACH};
  EXPECT_TRUE(kTarget.SendWakeOnLan());
  EXPECT_EQ(sender_.Targets(), std::vector<std::string>{"10.0.0.7"});
  EXPECT_TRUE(log_->Contains("sendto failed: " + std::to_string(ENETUNREACH), "net.wol"));

  sender_.sendErrors = {ENETUNREACH, ENETUNREACH, ENETUNREACH, ENETUNREACH};
  // Starts the indexes at 0 again so that the new error list applies from its beginning. The two
  // subnets use its first two entries.
  sender_.attempts = 0;
  EXPECT_TRUE(kTarget.SendWakeOnLan());  // true even when every send failed
}

TEST_F(MacAddressTest, FailuresAreLoggedWithTheirCodes) {
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}},
                           {.name = "eth1", .unicast = {{"10.0.0.5", 30}}}});

  sender_.openError = EMFILE;
  EXPECT_FALSE(kTarget.SendWakeOnLan());
  EXPECT_TRUE(
      log_->Contains("Could not create dgram socket: " + std::to_string(EMFILE), "net.wol"));
  sender_.openError = 0;
  EXPECT_TRUE(kTarget.SendWakeOnLan());  // the next call opens it
  // The failed try and the successful one both count.
  EXPECT_EQ(sender_.opens, 2);

  // The socket is open by now, so this call gets past the opening step and fails at the broadcast
  // option.
  sender_.broadcastError = EACCES;
  EXPECT_FALSE(kTarget.SendWakeOnLan());
  EXPECT_TRUE(log_->Contains("Could not set socket option to broadcast: " + std::to_string(EACCES),
                             "net.wol"));
  sender_.broadcastError = 0;

  // ERROR_NOT_ENOUGH_MEMORY has the value 8, the number expected in the log text.
  win32::sim::FailNext("GetAdaptersAddresses", win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(kTarget.SendWakeOnLan());
  EXPECT_TRUE(log_->Contains("GAA failed: 8", "net.wol"));

  sender_.sent.clear();
  // The failure hits the first conversion, eth0's, so only eth1's subnet still gets a packet and
  // the call returns true. ERROR_INVALID_PARAMETER is 87.
  win32::sim::FailNext("ConvertLengthToIpv4Mask", win32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(kTarget.SendWakeOnLan());
  EXPECT_TRUE(log_->Contains("CLTIV4M failed: 87", "net.wol"));
  EXPECT_EQ(sender_.Targets(), std::vector<std::string>{"10.0.0.7"});

  // Before Windows 6.0 nothing is tried and nothing logged.
  win32::sim::SetOsVersion({.major = 5, .minor = 1, .build = 2600, .revision = 0});
  // Drops the error lines of the earlier steps, so the check below sees only what the last call
  // logged.
  log_->Clear();
  EXPECT_FALSE(kTarget.SendWakeOnLan());
  EXPECT_TRUE(log_->Messages("net.wol").empty());
}

TEST_F(MacAddressTest, OverlappingFirstSendsOpenOneSocket) {
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}}});
  std::vector<std::thread> threads;
  // All eight threads may find the socket closed at about the same time; the check and the opening
  // happen under one lock in SendWakeOnLan, so one of them opens it and the rest reuse it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_TRUE(kTarget.SendWakeOnLan()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sender_.opens, 1);
  EXPECT_EQ(sender_.sent.size(), 8u);
}

TEST_F(MacAddressTest, LocalAddressesKeepOrderAndRepeatsAndOnlySixByteOnes) {
  // The loopback has no hardware address and fw0 has eight bytes, so both are left out. eth2
  // repeats eth0's address and must still appear.
  win32::sim::SetAdapters({
      {.name = "eth0", .physicalAddress = {1, 2, 3, 4, 5, 6}},
      {.name = "lo", .ifType = win32::IF_TYPE_SOFTWARE_LOOPBACK},
      {.name = "fw0", .physicalAddress = {1, 2, 3, 4, 5, 6, 7, 8}},
      {.name = "eth1", .physicalAddress = {9, 8, 7, 6, 5, 4}},
      {.name = "eth2", .physicalAddress = {1, 2, 3, 4, 5, 6}},
  });
  EXPECT_EQ(GetMacAddresses(),
            (std::vector<MacAddress>{Mac({1, 2, 3, 4, 5, 6}), Mac({9, 8, 7, 6, 5, 4}),
                                     Mac({1, 2, 3, 4, 5, 6})}));

  win32::sim::FailNext("GetAdaptersAddresses", win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(GetMacAddresses().empty());
  EXPECT_TRUE(log_->Contains("GetAdaptersAddresses failed: 8", "net.mac"));
}

TEST_F(MacAddressTest, AListLargerThanTheFirstBufferIsReadOnTheSecondCall) {
  std::vector<win32::sim::Adapter> adapters;
  // Enough adapters to overflow the first buffer. The index is split over the last two bytes to
  // keep the addresses distinct: 1999 becomes 7 and 207.
  for (int i = 0; i < 2000; ++i) {
    adapters.push_back({.name = "eth" + std::to_string(i),
                        .physicalAddress = {2, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}});
  }
  win32::sim::SetAdapters(adapters);
  win32::sim::ClearCalls();
  const auto addresses = GetMacAddresses();
  ASSERT_EQ(addresses.size(), 2000u);
  EXPECT_EQ(addresses.back(), Mac({2, 0, 0, 0, 1999 >> 8, 1999 & 0xFF}));
  const auto calls = win32::sim::Calls("GetAdaptersAddresses");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, win32::ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(calls[1].result, win32::ERROR_SUCCESS);
}

TEST(MacAddressBytesTest, ByteFormAndUniqueness) {
  // Fourteen bytes make two full groups, and the last two bytes are dropped, which is why the
  // packed form equals the first 12. None of the bytes is zero, because the string is built from a
  // C literal and would end there.
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11";
  const auto two = MacAddressesFromBytes(bytes);
  EXPECT_EQ(two, (std::vector<MacAddress>{Mac({1, 2, 3, 4, 5, 6}),
                                          Mac({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})}));
  EXPECT_EQ(MacAddressesToBytes(two), bytes.substr(0, 12));
  EXPECT_TRUE(MacAddressesFromBytes(bytes.substr(0, 5)).empty());
  EXPECT_TRUE(MacAddressesToBytes({}).empty());

  const MacAddress x = Mac({1}), y = Mac({2}), z = Mac({3});
  // The second x is dropped, and z moves up behind y.
  EXPECT_EQ(UniqueMacAddresses({x, y, x, z}), (std::vector<MacAddress>{x, y, z}));
}

}  // namespace
}  // namespace zarn
