#pragma once

// The speaker driver loaded in this test process and its device started, as the system starts a
// root-enumerated audio device. Every test ends with the device removed and nothing left behind:
// pool of the driver's tags, timers, stream pages, lock misuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "driver/audio/SpeakerAdapter.h"
#include "driver/audio/SpeakerWaveMiniport.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

namespace zarn::audiodriver::testing {

inline constexpr char16_t kWaveFilter[] = u"WaveSpeaker";
inline constexpr char16_t kTopologyFilter[] = u"TopologySpeaker";

template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

template <class T>
T From(const std::vector<uint8_t>& bytes, size_t offset = 0) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, std::min(sizeof(T), bytes.size() - offset));
  return value;
}

// A format of `bits` per sample, `channels` and `rate`, as a plain PCM WAVEFORMATEX (82 bytes)
// or as WAVEFORMATEXTENSIBLE (104 bytes) with a channel mask of `mask`.
inline std::vector<uint8_t> PcmFormat(WORD bits, WORD channels, ULONG rate, bool extensible,
                                      ULONG mask = KSAUDIO_SPEAKER_STEREO) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize =
      extensible ? KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE : KSDATAFORMAT_WAVEFORMATEX_SIZE;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  const WORD align = static_cast<WORD>(channels * bits / 8);
  f.WaveFormatExt.Format = {extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM, channels, rate,
                            rate * align, align, bits, static_cast<WORD>(extensible ? 22 : 0)};
  f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
  f.WaveFormatExt.dwChannelMask = mask;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::vector<uint8_t> bytes(f.DataFormat.FormatSize);
  std::memcpy(bytes.data(), &f, bytes.size());
  return bytes;
}

class SpeakerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartDriver(); }

  void StartDriver() {
    host_.emplace(&DriverEntry, "root\\ZarnDesktopVirtualSpeaker");
    ASSERT_EQ(host_->EntryStatus(), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (host_) {
      host_->Remove();
      EXPECT_THAT(host_->LockOrderViolations(), ::testing::IsEmpty());
      host_.reset();
    }
    for (ULONG tag : {kAdapterPoolTag, kMiniportPoolTag, kStreamPoolTag})
      EXPECT_THAT(wdk::sim::PoolLeaks(tag), ::testing::IsEmpty());
    EXPECT_EQ(wdk::sim::LiveTimers(), 0u);
  }

  // The started adapter, from the device extension slot where the driver keeps it.
  ISpeakerAdapter* Adapter() {
    PDEVICE_OBJECT device = host_->AdapterDevice();
    return device ? static_cast<ISpeakerAdapter*>(
                        static_cast<PVOID*>(device->DeviceExtension)[5])
                  : nullptr;
  }

  win32::sim::ScopedSimRoot root_;
  std::optional<wdk::sim::DriverHost> host_;
};

}  // namespace zarn::audiodriver::testing
