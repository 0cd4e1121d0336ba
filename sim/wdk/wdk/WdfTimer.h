#pragma once

// The framework's timers. They run on the stand-in's kernel time, which moves only when a test
// (or the driver host program) advances it (wdk::sim::AdvanceTime): each timer due by then
// fires, in the order of its due times, on the advancing thread.

#include "wdk/Wdf.h"

namespace wdk {

ZARN_WDK_DECLARE_HANDLE(WDFTIMER);

using PFN_WDF_TIMER = void (*)(WDFTIMER timer);
struct WDF_TIMER_CONFIG {
  ULONG Size;
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period;  // ms; 0 fires once per start
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
  BOOLEAN UseHighResolutionTimer;
};
inline void WDF_TIMER_CONFIG_INIT(WDF_TIMER_CONFIG* config, PFN_WDF_TIMER function) {
  *config = {};
  config->Size = sizeof(WDF_TIMER_CONFIG);
  config->EvtTimerFunc = function;
  config->AutomaticSerialization = TRUE;
}
inline void WDF_TIMER_CONFIG_INIT_PERIODIC(WDF_TIMER_CONFIG* config, PFN_WDF_TIMER function,
                                           ULONG period) {
  WDF_TIMER_CONFIG_INIT(config, function);
  config->Period = period;
}
// Relative due times are negative, in units of 100 ns.
inline constexpr LONG64 WDF_REL_TIMEOUT_IN_MS(ULONG64 ms) {
  return -static_cast<LONG64>(ms) * 10'000;
}

// The attributes must name the parent, a device or a queue (else STATUS_INVALID_PARAMETER);
// the timer goes with it. An automatically serialised timer's callback holds the parent queue
// as the queue's own callbacks do.
NTSTATUS WdfTimerCreate(const WDF_TIMER_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                        WDFTIMER* timer);
// Due `dueTime` from now (negative: relative, 100 ns units; positive: the kernel time at which
// it fires). TRUE when the timer was already waiting (its old due time is replaced).
BOOLEAN WdfTimerStart(WDFTIMER timer, LONG64 dueTime);
// TRUE when the timer was waiting. The stand-in fires timers only on the advancing thread, so
// there is no callback to wait for.
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

}  // namespace wdk
