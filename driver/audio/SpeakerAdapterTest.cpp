/*
 * Drives the speaker adapter through a simulated port class host and checks what it leaves there:
 * registered filters, physical connections, service calls, engine events and pool blocks. The
 * tests begin with a driver that is already started, so the state left by that first start is the
 * baseline for their counts. Tests that need another start drop the host first and then start
 * again. The simulator's records are reached through free functions rather than through the host,
 * so a test may have to clear them before it counts.
 */
#include "driver/audio/SpeakerAdapter.h"

#include <algorithm>

#include "driver/audio/testing/SpeakerFixture.h"
#include "win32/SimCore.h"

namespace zarn::audiodriver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wdk::sim::ConnectionRecord;
using wdk::sim::SubdeviceRecord;

// CallCount counts the records of one API name. ServiceCalls matches by prefix and keeps the
// recorded order, so "AddStreamResource" also finds "AddStreamResource2", and a call recorded with
// its argument is found by its bare name.
class SpeakerAdapterTest : public SpeakerFixture {
 protected:
  static size_t CallCount(const char* api) { return win32::sim::Calls(api).size(); }
  static std::vector<std::string> ServiceCalls(std::string_view prefix) {
    std::vector<std::string> calls;
    for (auto& c : wdk::sim::PortServiceCalls())
      if (c.starts_with(prefix)) calls.push_back(c);
    return calls;
  }
};

TEST_F(SpeakerAdapterTest, StartRegistersBothFiltersAndLinksWaveOutputToTopologyInput) {
  // The order counts here: the topology filter is registered before the wave filter.
  EXPECT_THAT(host_->Subdevices(),
              ElementsAre(SubdeviceRecord{u"TopologySpeaker", "topology"},
                          SubdeviceRecord{u"WaveSpeaker", "wavert"}));
  // Wave pin 1 feeds topology pin 0, which is what Direction 1 means in PhysicalConnection.
  EXPECT_THAT(host_->PhysicalConnections(),
              ElementsAre(ConnectionRecord{u"WaveSpeaker", 1, u"TopologySpeaker", 0}));
  EXPECT_EQ(CallCount("PcRegisterSubdevice"), 2u);
  EXPECT_EQ(CallCount("PcAddAdapterDevice"), 1u);
  EXPECT_EQ(win32::sim::Calls("PcAddAdapterDevice")[0].args, "2");
  ASSERT_NE(Adapter(), nullptr);
  // The optional services were each tried once and handed back what they gave.
  EXPECT_THAT(ServiceCalls("AddStreamResource"),
              ElementsAre("AddStreamResource", "AddStreamResource2"));
  // Both additions are undone through the same call name, so two equal entries stand for two
  // resources.
  EXPECT_THAT(ServiceCalls("RemoveStreamResource"),
              ElementsAre("RemoveStreamResource", "RemoveStreamResource"));
  EXPECT_THAT(ServiceCalls("SendPowerControl"), ElementsAre("SendPowerControl"));
  EXPECT_THAT(ServiceCalls("RegisterPowerControlCallback"),
              ElementsAre("RegisterPowerControlCallback"));
  EXPECT_THAT(ServiceCalls("UnregisterPowerControlCallback"),
              ElementsAre("UnregisterPowerControlCallback"));
}

// A start must get through with one of these services missing, and both filters must still be
// registered.
TEST_F(SpeakerAdapterTest, StartsWithAnyOptionalPortServiceAbsent) {
  const IID optional[] = {IID_IPortClsEtwHelper, IID_IPortClsRuntimePower,
                          IID_IPortClsStreamResourceManager, IID_IPortClsStreamResourceManager2,
                          IID_IPortClsPower};
  for (const IID& iid : optional) {
    host_.reset();
    win32::sim::Reset();
    // The absence has to be set before StartDriver, because the adapter tries the optional
    // services during the start.
    wdk::sim::SetPortServiceAbsent(iid);
    StartDriver();
    EXPECT_EQ(host_->Subdevices().size(), 2u);
  }
  // With no event helper the adapter's events go nowhere, and succeed.
  host_.reset();
  // The loop ended with a different service absent, so the event helper case needs a start of its
  // own.
  win32::sim::Reset();
  wdk::sim::SetPortServiceAbsent(IID_IPortClsEtwHelper);
  StartDriver();
  EXPECT_EQ(Adapter()->LogEngineEvent(2, 1, 2, 3, 4), STATUS_SUCCESS);
  EXPECT_THAT(wdk::sim::EngineEvents(), IsEmpty());
}

// The four data values keep their order: data1 arrives as data[0] and data4 as data[3].
TEST_F(SpeakerAdapterTest, EngineEventsReachThePortsEventHelper) {
  ASSERT_EQ(Adapter()->LogEngineEvent(7, 10, 20, 3, 40), STATUS_SUCCESS);
  const auto events = wdk::sim::EngineEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 7u);
  EXPECT_EQ(events[0].data[0], 10u);
  EXPECT_EQ(events[0].data[3], 40u);
}

// The start has already installed the endpoint once. A second install creates no port and
// registers no filter, so both counts stay at 2, but it links again and the connections go from 1
// to 2.
TEST_F(SpeakerAdapterTest, SecondInstallReusesTheCachedFiltersAndLinksThemAgain) {
  PUNKNOWN topology = nullptr, wave = nullptr;
  ASSERT_EQ(Adapter()->InstallEndpoint(nullptr, &SpeakerEndpoint(), nullptr, &topology, &wave,
                                       nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_NE(topology, nullptr);
  EXPECT_NE(wave, nullptr);
  EXPECT_EQ(CallCount("PcNewPort"), 2u);
  EXPECT_EQ(CallCount("PcRegisterSubdevice"), 2u);
  EXPECT_EQ(host_->PhysicalConnections().size(), 2u);
  // InstallEndpoint hands out references, so the caller releases both ports.
  topology->Release();
  wave->Release();
}

TEST_F(SpeakerAdapterTest, ConnectionsOfAnotherDirectionAreSkipped) {
  PUNKNOWN topology = nullptr, wave = nullptr;
  ASSERT_EQ(Adapter()->FindEndpointFilters(&SpeakerEndpoint(), &topology, nullptr, &wave, nullptr),
            STATUS_SUCCESS);
  // Direction 2 is neither of the two known values. Both calls must skip the entry and still
  // succeed.
  const PhysicalConnection sideways[] = {{0, 1, 2}};
  // Drops the connection registered during the start, so the zero below counts LinkFilters alone.
  win32::sim::ClearCalls();
  EXPECT_EQ(Adapter()->LinkFilters(topology, wave, sideways, 1), STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->UnlinkFilters(topology, wave, sideways, 1), STATUS_SUCCESS);
  EXPECT_EQ(CallCount("PcRegisterPhysicalConnection"), 0u);
  EXPECT_THAT(ServiceCalls("UnregisterPhysicalConnection"), IsEmpty());
  // Unlinking the real connection takes it off the device.
  EXPECT_EQ(Adapter()->UnlinkFilters(topology, wave, SpeakerEndpoint().Connections, 1),
            STATUS_SUCCESS);
  EXPECT_THAT(host_->PhysicalConnections(), IsEmpty());
  topology->Release();
  wave->Release();
}

// FALSE adds one to a count of disable requests and TRUE takes one away, stopping at 0. The port
// service is called just when the count leaves 0 or returns to it, so six requests make three
// calls.
TEST_F(SpeakerAdapterTest, IdlePowerRequestsAreCountedAndNeverGoBelowZero) {
  ISpeakerAdapter* adapter = Adapter();
  const EndpointFilterPair* pair = &SpeakerEndpoint();
  EXPECT_EQ(adapter->RequestIdlePower(pair, FALSE), STATUS_SUCCESS);  // 0 -> 1: disables
  EXPECT_EQ(adapter->RequestIdlePower(pair, FALSE), STATUS_SUCCESS);  // 1 -> 2
  EXPECT_EQ(adapter->RequestIdlePower(pair, TRUE), STATUS_SUCCESS);   // 2 -> 1
  EXPECT_EQ(adapter->RequestIdlePower(pair, TRUE), STATUS_SUCCESS);   // 1 -> 0: enables
  EXPECT_EQ(adapter->RequestIdlePower(pair, TRUE), STATUS_SUCCESS);   // stays 0
  // This shows the floor: had the extra TRUE taken the count to -1, this request would bring it to
  // 0 and no third call would be recorded.
  EXPECT_EQ(adapter->RequestIdlePower(pair, FALSE), STATUS_SUCCESS);  // 0 -> 1: disables
  EXPECT_THAT(ServiceCalls("SetIdlePowerManagement"),
              ElementsAre("SetIdlePowerManagement 0", "SetIdlePowerManagement 1",
                          "SetIdlePowerManagement 0"));
}

TEST_F(SpeakerAdapterTest, PowerStateIsBookedOnlyForDeviceStates) {
  IAdapterPowerManagement* power = nullptr;
  // The power interface is answered by the adapter object itself and carries a reference, released
  // at the end.
  ASSERT_EQ(Adapter()->QueryInterface(IID_IAdapterPowerManagement,
                                      reinterpret_cast<void**>(&power)),
            STATUS_SUCCESS);
  POWER_STATE state{};
  state.DeviceState = PowerDeviceD3;
  EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
  power->PowerChangeState(state);
  EXPECT_EQ(power->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
  // Starts as a non-null value, so the check below proves that a refused query clears the caller's
  // pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(Adapter()->QueryInterface(IID_IPortWaveRT, &other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);
  power->Release();
}

// Each sequence ends in a remove, but the adapter may be gone earlier. The later requests must
// then cope with an adapter that was already released.
TEST_F(SpeakerAdapterTest, StopRemovalAndSurpriseRemovalReleaseTheAdapterOnce) {
  const std::vector<std::vector<UCHAR>> sequences = {
      {IRP_MN_SURPRISE_REMOVAL, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE},
      {IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE},
      {IRP_MN_REMOVE_DEVICE},
  };
  for (const auto& sequence : sequences) {
    host_.reset();
    StartDriver();
    for (UCHAR minor : sequence) {
      host_->Pnp(minor);
      // A stop or a surprise removal must drop the adapter at once, not wait for the remove that
      // follows.
      if (minor != IRP_MN_REMOVE_DEVICE) {
        EXPECT_EQ(Adapter(), nullptr);
      }
    }
    host_.reset();
    // Checked after the host is gone, when a block still held under either tag is a reference that
    // nobody gave back.
    for (ULONG tag : {kAdapterPoolTag, kMiniportPoolTag})
      EXPECT_THAT(wdk::sim::PoolLeaks(tag), IsEmpty()) << int(sequence.front());
  }
}

// Breaks one step of the start at a time. Whatever was set up before that step must be undone, and
// the injected status must come back from Start unchanged.
TEST_F(SpeakerAdapterTest, FailedStartReleasesEverything) {
  const char* const failing[] = {"PcRegisterSubdevice", "IPortWaveRT::Init",
                                 "PcRegisterPhysicalConnection", "WdfDeviceMiniportCreate",
                                 "PcRegisterAdapterPowerManagement", "IoRegisterDeviceInterface"};
  for (const char* api : failing) {
    host_.reset();
    // The host is built by hand, not with StartDriver, so that the fault can be placed between
    // AddDevice and Start.
    host_.emplace(&DriverEntry, "root\\ZarnDesktopVirtualSpeaker");
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    wdk::sim::FailNext(api, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(host_->Start(), STATUS_INSUFFICIENT_RESOURCES) << api;
    EXPECT_EQ(Adapter(), nullptr) << api;
    EXPECT_THAT(host_->Subdevices(), IsEmpty()) << api;
    host_.reset();
    for (ULONG tag : {kAdapterPoolTag, kMiniportPoolTag})
      EXPECT_THAT(wdk::sim::PoolLeaks(tag), IsEmpty()) << api;
    // Keeps a fault left over from this pass from hitting the next one.
    win32::sim::ClearFaults();
  }
}

}  // namespace
}  // namespace zarn::audiodriver::testing
