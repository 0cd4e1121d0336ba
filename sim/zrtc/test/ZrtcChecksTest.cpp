/*
 * Tests the guards around the API: bad input is refused and journalled, secrets stay out of the
 * journal, and callback registrations can be released or replaced at awkward moments. The callback
 * tests share one device, an offer made to fail on purpose, which fires the observer without any
 * real negotiation. The last tests cover the journal itself, its size cap and the environment
 * setting that turns it off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ZrtcTestSupport.h"

namespace {

using zrtctest::Event;
using zrtctest::JournalHas;

// A factory with one connection, for tests that need nothing more. The constructor uses EXPECT
// because ASSERT can't return from a constructor, so pc may be null and tests that depend on it
// check it themselves. The connection is released before its factory.
struct Connection {
  ZRTC_PeerConnectionFactoryOpaque* factory = nullptr;
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  Connection() {
    factory = ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ZRTC_RTCConfiguration config;
    ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
    ZRTC_StringOpaque* error = nullptr;
    EXPECT_TRUE(ZRTC_PeerConnectionFactory_CreatePeerConnection(factory, &config, &pc, &error))
        << zrtc::sim::Take(error);
  }
  ~Connection() {
    ZRTC_Object_Release(pc);
    ZRTC_Object_Release(factory);
  }
};

TEST(ZrtcChecks, BadInputIsRefusedWithAJournalLine) {
  Connection c;
  ASSERT_NE(c.pc, nullptr);
  zrtc::sim::ClearJournal();

  // A handle of the wrong kind.
  EXPECT_EQ(ZRTC_PeerConnection_GetSignalingState(
                reinterpret_cast<ZRTC_PeerConnectionOpaque*>(c.factory)),
            -1);
  EXPECT_TRUE(
      JournalHas("ZRTC_PeerConnection_GetSignalingState refused: handle is a "
                 "PeerConnectionFactory, not a PeerConnection"));

  // A record with a wrong size field.
  ZRTC_RTCConfiguration config;
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
  // Init has filled in a valid record, so this field alone is what makes it bad.
  config.size = 2599;
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  ZRTC_StringOpaque* error = nullptr;
  EXPECT_FALSE(ZRTC_PeerConnectionFactory_CreatePeerConnection(c.factory, &config, &pc, &error));
  EXPECT_EQ(pc, nullptr);
  EXPECT_EQ(zrtc::sim::Take(error), "bad configuration record");
  EXPECT_TRUE(
      JournalHas("ZRTC_PeerConnectionFactory_CreatePeerConnection refused: "
                 "configuration size 2599"));

  // Missing buffers and handles.
  EXPECT_FALSE(ZRTC_DataChannel_Send(nullptr, nullptr, true));
  EXPECT_TRUE(JournalHas("ZRTC_DataChannel_Send refused: null handle"));
  ZRTC_DataBufferOpaque* buffer = ZRTC_DataBuffer_Create(4);
  // The capacity is fixed at 4 when the buffer is made; a larger size is refused, not grown into.
  EXPECT_FALSE(ZRTC_DataBuffer_SetSize(buffer, 5));
  EXPECT_TRUE(JournalHas("ZRTC_DataBuffer_SetSize refused: size 5 exceeds capacity 4"));
  ZRTC_Object_Release(buffer);

  // The process lives on: the connection still answers.
  EXPECT_EQ(ZRTC_PeerConnection_GetSignalingState(c.pc), 0);
}

TEST(ZrtcChecks, JournalMasksIceAndProxyPasswords) {
  Connection c;
  ZRTC_RTCConfiguration config;
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
  config.iceServers[0] = {"turn:127.0.0.1:3478", "user", "ice-secret", nullptr};
  config.proxy.type = 1;
  config.proxy.port = 8080;
  std::strcpy(config.proxy.host, "127.0.0.1");
  std::strcpy(config.proxy.password, "proxy-secret");
  zrtc::sim::ClearJournal();
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  ASSERT_TRUE(ZRTC_PeerConnectionFactory_CreatePeerConnection(c.factory, &config, &pc, nullptr));
  ZRTC_Object_Release(pc);
  const std::string journal = zrtc::sim::Journal();
  EXPECT_EQ(journal.find("ice-secret"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("proxy-secret"), std::string::npos) << journal;
  // The two checks above would also pass on an empty journal. This one shows that the server was
  // written down, with its password replaced.
  EXPECT_NE(journal.find("turn:127.0.0.1:3478|user|***"), std::string::npos) << journal;
}

// Completes a description operation with an injected error on the signalling thread.
void FailOfferOn(ZRTC_PeerConnectionOpaque* pc, ZRTC_SessionDescroptionObserverOpaque* observer) {
  // Has to come before the call it is meant to fail. The observer must already have its callback
  // registered by then.
  zrtc::sim::FailNext("ZRTC_PeerConnection_CreateOffer");
  ZRTC_PeerConnection_CreateOffer(pc, observer);
}

// Once a release returns on another thread, the callback's context may be freed, so the release
// must not return while the callback is still running.
TEST(ZrtcChecks, ReleasingFromAnotherThreadWaitsForTheRunningCallback) {
  Connection c;
  struct State {
    Event entered, proceed;
    std::atomic<bool> released{false};
    // Starts as true so that the test fails if the callback never gets as far as storing its
    // reading.
    bool releasedBeforeReturn = true;
    bool sawError = false;
  } s;
  ZRTC_SessionDescroptionObserverOpaque* observer = ZRTC_SessionDescriptionObserver_Create();
  void* registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
      observer, &s, [](void* context, ZRTC_ErrorRefOpaque* error, ZRTC_SessionDescriptionOpaque*) {
        auto* s = static_cast<State*>(context);
        s->sawError = ZRTC_IsError(error);
        s->entered.Set();
        s->proceed.Wait();
        s->releasedBeforeReturn = s->released.load();
      });
  ASSERT_NE(registration, nullptr);
  FailOfferOn(c.pc, observer);
  // Makes sure the callback is running before the other thread tries to release it.
  ASSERT_TRUE(s.entered.Wait());
  std::thread releaser([&] {
    ZRTC_Object_Release(registration);
    s.released = true;
  });
  // Whichever thread moves first, the release can't finish until the callback has read the flag
  // and returned. That also makes the callback's plain bools readable after the join.
  s.proceed.Set();
  releaser.join();
  EXPECT_TRUE(s.released);
  EXPECT_FALSE(s.releasedBeforeReturn);
  EXPECT_TRUE(s.sawError);
  ZRTC_Object_Release(observer);
}

// A release that waited for the running callback here would wait for itself, and done would not be
// set.
TEST(ZrtcChecks, ReleasingInsideTheCallbackReturnsAtOnce) {
  Connection c;
  struct State {
    void* registration = nullptr;
    Event done;
  } s;
  ZRTC_SessionDescroptionObserverOpaque* observer = ZRTC_SessionDescriptionObserver_Create();
  // The handle is stored before the offer is started, so the callback finds it in place.
  s.registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
      observer, &s, [](void* context, ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*) {
        auto* s = static_cast<State*>(context);
        ZRTC_Object_Release(s->registration);
        s->done.Set();
      });
  FailOfferOn(c.pc, observer);
  EXPECT_TRUE(s.done.Wait());
  ZRTC_Object_Release(observer);
}

// An observer has one callback slot. The second registration replaces the first, whose handle
// still has to be released but no longer controls anything.
TEST(ZrtcChecks, ANewRegistrationTakesTheSlotOver) {
  Connection c;
  struct Counter {
    std::atomic<int> calls{0};
    Event done;
  } first, second;
  auto fn = [](void* context, ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*) {
    auto* counter = static_cast<Counter*>(context);
    ++counter->calls;
    counter->done.Set();
  };
  ZRTC_SessionDescroptionObserverOpaque* observer = ZRTC_SessionDescriptionObserver_Create();
  void* r1 = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(observer, &first, fn);
  void* r2 = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(observer, &second, fn);
  ZRTC_Object_Release(r1);  // inert: leaves the new holder in place
  FailOfferOn(c.pc, observer);
  EXPECT_TRUE(second.done.Wait());
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  ZRTC_Object_Release(r2);
  ZRTC_Object_Release(observer);
}

}  // namespace

namespace {

TEST(ZrtcChecks, TheJournalKeepsItsLatestLinesWithinItsCap) {
  // Each line takes 30 bytes, so 200,000 of them make 6,000,000, well over the cap of 4 MiB
  // (4,194,304).
  zrtc::sim::ClearJournal();
  // Each recorded call adds a line; far more than the cap holds.
  for (int i = 0; i < 200000; ++i) ZRTC_Logging_SetLogThreadID(false);
  ZRTC_Logging_SetLogToDebugSeverity(0);  // the latest line
  const std::string journal = zrtc::sim::Journal();
  EXPECT_LE(journal.size(), size_t{4} << 20);
  // Rules out a journal that throws everything away on reaching the cap instead of dropping its
  // oldest lines.
  EXPECT_GE(journal.size(), size_t{1} << 20);
  // The last match must sit exactly one line's length from the end, so nothing follows it.
  EXPECT_EQ(journal.rfind("ZRTC_Logging_SetLogToDebugSeverity 0\n"),
            journal.size() - std::string("ZRTC_Logging_SetLogToDebugSeverity 0\n").size());
  // Searching backwards from position 0 can match at the very start and nowhere else.
  EXPECT_EQ(journal.rfind("ZRTC_Logging_SetLogThreadID 0\n", 0), 0u);  // starts on a whole line
  zrtc::sim::ClearJournal();
}

// A host process runs with ZARN_SIM_JOURNAL=0 for days and nothing in it reads the journal:
// connections coming and going leave it as it was, instead of adding their calls' lines up to the
// cap. Clearing the journal takes the setting again, as the process's start does.
TEST(ZrtcChecks, AProcessThatKeepsNoJournalKeepsNoLinesOfItsConnections) {
  const char* before = std::getenv("ZARN_SIM_JOURNAL");
  // Copied because setenv may invalidate the pointer from getenv. After this, before serves just
  // to tell an unset variable from an empty one.
  const std::string saved = before ? before : "";
  ASSERT_EQ(setenv("ZARN_SIM_JOURNAL", "0", 1), 0);
  zrtc::sim::ClearJournal();
  for (int i = 0; i < 20; ++i) {
    Connection c;
    ASSERT_NE(c.pc, nullptr);
    EXPECT_EQ(ZRTC_PeerConnection_GetSignalingState(
                  reinterpret_cast<ZRTC_PeerConnectionOpaque*>(c.factory)),
              -1);  // refused: a line when kept
  }
  EXPECT_EQ(zrtc::sim::Journal(), "");

  if (before)
    setenv("ZARN_SIM_JOURNAL", saved.c_str(), 1);
  else
    unsetenv("ZARN_SIM_JOURNAL");
  // The restored setting takes effect with this call, not with the change to the environment.
  zrtc::sim::ClearJournal();
  {
    Connection c;
    // The same refused call as in the loop now leaves its line, which shows that the setting was
    // what kept the journal empty.
    ZRTC_PeerConnection_GetSignalingState(reinterpret_cast<ZRTC_PeerConnectionOpaque*>(c.factory));
  }
  EXPECT_TRUE(JournalHas("ZRTC_PeerConnection_GetSignalingState refused"));
  zrtc::sim::ClearJournal();
}

}  // namespace
