/*
 * Exports the controls over state shared by the whole process: field trials, a manual clock,
 * live-object counts, the journal, injected failures and the network mode. Setting the manual
 * clock makes the three time functions here answer from one stored value instead of the engine's
 * clocks, until it is cleared. The other functions mostly check their arguments and pass them on
 * to the engine, journal and object helpers.
 */
#include <atomic>
#include <mutex>

#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "Object.h"
#include "StringObject.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/field_trial.h"
#include "zrtc/ZrtcSim.h"

using namespace zrtcimpl;

namespace {

std::atomic<bool> gManualClock{false};
std::atomic<int64_t> gManualUs{0};

std::mutex gTrialsMutex;
std::string* gTrials = nullptr;  // kept for the process lifetime: the engine reads it in place

}  // namespace

ZRTC_EXPORT void ZRTC_FieldTrial_Set(const char* text) {
  std::lock_guard lock(gTrialsMutex);
  // The engine keeps the pointer; the old text must stay valid too.
  gTrials = new std::string(text == nullptr ? "" : text);
  JournalLine("ZRTC_FieldTrial_Set " + *gTrials);
  webrtc::field_trial::InitFieldTrialsFromString(gTrials->c_str());
}

ZRTC_EXPORT int64_t ZRTC_Clock_GetCurrentNtpTimeMS(void) {
  // With the manual clock at 5,000,000 us the result is 5,000 ms plus the 2,208,988,800,000 ms
  // between the two epochs.
  if (gManualClock) {
    return gManualUs / 1000 + rtc::kNumMillisecsPerSec * 2208988800LL;
  }
  // NTP epoch is 1900; the real-time clock's is 1970.
  return rtc::TimeUTCMillis() + 2208988800LL * rtc::kNumMillisecsPerSec;
}

ZRTC_EXPORT uint64_t ZRTC_VideoFrame_GetCurrentTimestampMicros(void) {
  return static_cast<uint64_t>(gManualClock ? gManualUs.load() : rtc::TimeMicros());
}

ZRTC_EXPORT int64_t ZRTC_AudioSink_GetCurrentTimestampMillis(void) {
  return gManualClock ? gManualUs / 1000 : rtc::TimeMillis();
}

ZRTC_EXPORT int64_t ZRTC_Sim_LiveObjects(int kind) {
  // Kind::Count bounds the valid kinds, so a new kind must be placed before it. A bad kind gives
  // -1, distinct from a count of 0.
  if (kind < 0 || kind >= static_cast<int>(Kind::Count)) {
    return -1;
  }
  return LiveObjects(static_cast<Kind>(kind));
}

ZRTC_EXPORT bool ZRTC_Sim_WaitLiveObjects(int kind, int64_t count, int64_t timeoutMs) {
  if (kind < 0 || kind >= static_cast<int>(Kind::Count)) {
    return false;
  }
  return WaitLiveObjects(static_cast<Kind>(kind), count, timeoutMs);
}

ZRTC_EXPORT bool ZRTC_Sim_WaitIdle(int64_t timeoutMs) { return Engine::Get().WaitIdle(timeoutMs); }

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Journal(void) { return MakeString(JournalText()); }

ZRTC_EXPORT void ZRTC_Sim_ClearJournal(void) { ClearJournal(); }

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_LastRecord(const char* function) {
  return MakeString(function == nullptr ? std::string() : LastRecord(function));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_FieldTrials(void) {
  std::lock_guard lock(gTrialsMutex);
  return MakeString(gTrials == nullptr ? std::string() : *gTrials);
}

ZRTC_EXPORT void ZRTC_Sim_FailNext(const char* function, int count, int after) {
  if (function != nullptr) {
    FailNext(function, count, after);
  }
}

ZRTC_EXPORT void ZRTC_Sim_SetManualClock(int64_t us) {
  // The time is stored before the flag, so a reader that sees the flag set by this call does not
  // get an older time.
  gManualUs = us;
  gManualClock = true;
}

ZRTC_EXPORT void ZRTC_Sim_ClearManualClock(void) { gManualClock = false; }

ZRTC_EXPORT bool ZRTC_Sim_SetNetworkMode(const char* mode) {
  return mode != nullptr && Engine::SetNetworkMode(mode);
}
