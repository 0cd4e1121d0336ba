/*
 * Tests the media classes: capturer states, frame buffer lifetime and layout, desktop handles, a
 * few defaults, and volume observers. In the capturer tests a ScriptedCapturer raises states, a
 * StateRecorder notes each with the thread it arrived on, and a Call runs a lambda on an rtc
 * thread through Send. A capturer binds to the thread that constructs it, so where it is created
 * decides where its states arrive. The desktop tests run inside a simulated root that each one
 * sets up for itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "cricket/VideoCapturer.h"
#include "rtc/Thread.h"
#include "webrtc/DataChannelInterface.h"
#include "webrtc/Desktop.h"
#include "webrtc/MediaSim.h"
#include "webrtc/MediaStreamInterface.h"
#include "webrtc/PeerConnectionInterface.h"
#include "webrtc/VideoFrame.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Event.h"

namespace {

const zarn::TimeVal kGenerous = zarn::TimeVal::FromSeconds(10);

// A capturer that only moves through its states.
class ScriptedCapturer : public cricket::VideoCapturer {
 public:
  cricket::CaptureState Start(const cricket::VideoFormat& format) override {
    SetCaptureFormat(&format);
    SetCaptureState(cricket::CS_RUNNING);
    // The state is already running although the result says starting; Restart accepts both, as it
    // treats only CS_FAILED as failure.
    return cricket::CS_STARTING;
  }
  void Stop() override {
    SetCaptureFormat(nullptr);
    SetCaptureState(cricket::CS_STOPPED);
  }
  bool IsRunning() override { return capture_state() == cricket::CS_RUNNING; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    fourccs->push_back(cricket::FOURCC_I420);
    return true;
  }
};

// Runs a function on the thread it is sent to.
class Call : public rtc::MessageHandler {
 public:
  // The lambdas capture locals by reference, which works because Send blocks until the function
  // has run.
  explicit Call(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnMessage(rtc::Message*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Deriving from has_slots disconnects the recorder from the signal when it is destroyed.
struct StateRecorder : sigslot::has_slots<> {
  void OnState(cricket::VideoCapturer*, cricket::CaptureState state) {
    std::lock_guard lock(mutex);
    states.push_back(state);
    threads.push_back(rtc::Thread::Current());
    // Set while the lock is held, after the state is stored, so a waiter that then takes the lock
    // finds the final entry.
    if (state == cricket::CS_STOPPED) stopped.Set();
  }
  std::mutex mutex;
  std::vector<cricket::CaptureState> states;
  std::vector<rtc::Thread*> threads;
  zarn::Event stopped;
};

TEST(VideoCapturerTest, StateChangesArriveOnTheCapturersThreadInOrder) {
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<ScriptedCapturer> capturer;
  StateRecorder recorder;
  Call make([&] {
    // Built inside the Call because the constructor stores Thread::Current(); built on the test's
    // thread it would have no rtc thread to post to.
    capturer = std::make_unique<ScriptedCapturer>();
    capturer->SignalStateChange.connect(&recorder, &StateRecorder::OnState);
  });
  thread.Send(&make);
  ASSERT_EQ(capturer->thread(), &thread);

  // Started and stopped from another thread: the announcements still come on the capturer's.
  const cricket::VideoFormat format(1920, 1080, cricket::VideoFormat::FpsToInterval(30),
                                    cricket::FOURCC_I420);
  cricket::VideoFormat best;
  ASSERT_TRUE(capturer->GetBestCaptureFormat(format, &best));
  // The base class offers the desired format back unchanged.
  EXPECT_EQ(best, format);
  EXPECT_EQ(capturer->Start(best), cricket::CS_STARTING);
  ASSERT_NE(capturer->GetCaptureFormat(), nullptr);
  // Nanoseconds per frame at 30 frames per second, rounded down: 1000000000 / 30 = 33333333.
  EXPECT_EQ(capturer->GetCaptureFormat()->interval, 33333333);
  EXPECT_TRUE(capturer->Pause(true));
  // The state changes at once in the caller; only its announcement travels through the queue.
  EXPECT_EQ(capturer->capture_state(), cricket::CS_PAUSED);
  EXPECT_TRUE(capturer->Pause(false));
  capturer->Stop();
  EXPECT_EQ(capturer->GetCaptureFormat(), nullptr);
  // Stopped is the last of four announcements, and they run in posting order, so the other three
  // are recorded too.
  ASSERT_TRUE(recorder.stopped.Wait(kGenerous, false));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.states,
              (std::vector<cricket::CaptureState>{cricket::CS_RUNNING, cricket::CS_PAUSED,
                                                  cricket::CS_RUNNING, cricket::CS_STOPPED}));
    for (rtc::Thread* t : recorder.threads) EXPECT_EQ(t, &thread);
  }

  // A state posted just before the capturer goes never reaches it.
  Call destroy([&] {
    // Both steps run in one handler, so the thread cannot deliver the paused message between them,
    // and the destructor clears it from the queue. The count below therefore stays at four.
    capturer->Pause(true);
    capturer.reset();
  });
  thread.Send(&destroy);
  thread.Stop();
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.states.size(), 4u);
}

TEST(VideoCapturerTest, WithoutAnRtcThreadStatesAreRaisedInline) {
  ScriptedCapturer capturer;
  StateRecorder recorder;
  capturer.SignalStateChange.connect(&recorder, &StateRecorder::OnState);
  // The test's own thread has no rtc thread attached, so SetCaptureState calls the signal directly
  // and the states can be read without waiting.
  EXPECT_EQ(capturer.thread(), nullptr);
  capturer.Start({});
  EXPECT_EQ(recorder.states, std::vector<cricket::CaptureState>{cricket::CS_RUNNING});
  // The capturer is running, so Restart stops it first, which adds a stopped and then a running
  // entry.
  EXPECT_TRUE(capturer.Restart({640, 480, 0, cricket::FOURCC_I420}));
  EXPECT_EQ(recorder.states, (std::vector<cricket::CaptureState>{
                                 cricket::CS_RUNNING, cricket::CS_STOPPED, cricket::CS_RUNNING}));
  EXPECT_EQ(capturer.GetCaptureFormat()->width, 640);
  EXPECT_FALSE(capturer.IsMuted());
  // Only sets the muted flag; no state is announced.
  capturer.MuteToBlackThenPause(true);
  EXPECT_TRUE(capturer.IsMuted());
}

TEST(VideoFrameBufferTest, TextureBufferRunsItsReleaseWithItsLastReference) {
  // The counter covers the whole process, so the test compares against a starting value instead of
  // zero.
  const int64_t live = webrtc::sim::LiveObjects();
  int releases = 0;
  int handle = 0;
  {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::TextureBuffer>(&handle, 64, 32, [&] { ++releases; }));
    cricket::VideoFrame frame(buffer, 1, 2, webrtc::kVideoRotation_90);
    webrtc::VideoFrame encoderFrame(buffer, 90000, 5, webrtc::kVideoRotation_0);
    // Drops the test's own reference, leaving the two frames as the only holders; the release must
    // wait until both are gone.
    buffer = nullptr;
    EXPECT_EQ(webrtc::sim::LiveObjects(), live + 1);
    EXPECT_EQ(frame.GetNativeHandle(), &handle);
    EXPECT_EQ(frame.GetWidth(), 64);
    EXPECT_EQ(frame.GetHeight(), 32);
    EXPECT_EQ(frame.GetVideoRotation(), webrtc::kVideoRotation_90);
    // A texture buffer has a native handle but no pixel planes to point at.
    EXPECT_EQ(frame.GetVideoFrameBuffer()->data(webrtc::kYPlane), nullptr);
    EXPECT_EQ(encoderFrame.width(), 64);
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(webrtc::sim::LiveObjects(), live);
}

TEST(VideoFrameBufferTest, I420PlanesFollowEachOther) {
  auto buffer = webrtc::I420Buffer::Create(5, 3);  // odd sizes: chroma rounds up to 3 x 2
  EXPECT_EQ(buffer->stride(webrtc::kYPlane), 5);
  EXPECT_EQ(buffer->stride(webrtc::kUPlane), 3);
  // The luma plane takes 5 x 3 = 15 bytes, and each chroma plane 3 x 2 = 6.
  EXPECT_EQ(buffer->data(webrtc::kUPlane), buffer->data(webrtc::kYPlane) + 15);
  EXPECT_EQ(buffer->data(webrtc::kVPlane), buffer->data(webrtc::kUPlane) + 6);
  buffer->MutableData(webrtc::kVPlane)[5] = 7;  // the last byte is in bounds
  EXPECT_EQ(buffer->native_handle(), nullptr);
}

TEST(DesktopTest, FollowsTheStandInsInputDesktop) {
  win32::sim::ScopedSimRoot root;
  // This identity is what lets the test open Winlogon; the next test sets none and is refused.
  win32::sim::SetIdentity(win32::sim::LocalSystem(1));
  auto input = webrtc::Desktop::GetInputDesktop();
  ASSERT_NE(input, nullptr);
  std::u16string name;
  ASSERT_TRUE(input->GetName(&name));
  EXPECT_EQ(name, u"Default");

  auto thread = webrtc::Desktop::GetThreadDesktop();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->IsSame(*input));

  win32::sim::SetInputDesktop(1, "Winlogon");
  auto secure = webrtc::Desktop::GetInputDesktop();
  ASSERT_NE(secure, nullptr);
  ASSERT_TRUE(secure->GetName(&name));
  EXPECT_EQ(name, u"Winlogon");
  // The first object still refers to Default; switching the input desktop does not change handles
  // already open.
  EXPECT_FALSE(secure->IsSame(*input));
  ASSERT_TRUE(secure->SetThreadDesktop());
  EXPECT_TRUE(webrtc::Desktop::GetThreadDesktop()->IsSame(*secure));
  // Puts the thread back on the desktop it began with before the wrappers are released.
  ASSERT_TRUE(input->SetThreadDesktop());

  EXPECT_EQ(webrtc::Desktop::GetDesktop(u"Missing"), nullptr);
  auto byName = webrtc::Desktop::GetDesktop(u"Winlogon");
  ASSERT_NE(byName, nullptr);
  EXPECT_TRUE(byName->IsSame(*secure));
  // Released by hand so that open handles can be counted while the simulated root still exists.
  // The thread wrapper borrows its handle and closes nothing.
  byName.reset();
  secure.reset();
  input.reset();
  thread.reset();
  EXPECT_TRUE(win32::sim::OpenHandles().empty());  // the owned ones were closed
}

TEST(DesktopTest, AUserCannotOpenTheSecureDesktop) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetInputDesktop(1, "Winlogon");
  // Refusal shows up as a null result, both for the input desktop and for opening by name.
  EXPECT_EQ(webrtc::Desktop::GetInputDesktop(), nullptr);
  EXPECT_EQ(webrtc::Desktop::GetDesktop(u"Winlogon"), nullptr);
}

TEST(PeerConnectionDeclarationsTest, CandidateFilterPerTransportsType) {
  struct Case {
    int type;
    uint32_t filter;
  };
  // Values outside the known range, here 5 and -1, give the empty filter just as 0 does.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 4}, {2, 6}, {3, 7}, {4, 1}, {5, 0}, {-1, 0}}) {
    EXPECT_EQ(webrtc::CandidateFilterFor(c.type), c.filter) << c.type;
  }
  const webrtc::DataChannelInit init;
  EXPECT_TRUE(init.ordered);
  EXPECT_EQ(init.maxRetransmits, -1);
  EXPECT_EQ(init.id, -1);
  // Building from a string marks the buffer as text, and the size leaves out any terminator.
  const webrtc::DataBuffer text(std::string("hi"));
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.size(), 2u);
}

// The source passes volume changes to its audio observers until they leave.
TEST(LocalAudioSourceTest, PassesVolumeToItsObservers) {
  struct Observer : webrtc::AudioSourceInterface::AudioObserver {
    void OnSetVolume(double v) override { volume = v; }
    // Starts at a value the test never sends, so a missed call cannot pass for a delivered one.
    double volume = -1;
  } observer;
  auto source = webrtc::LocalAudioSource::Create();
  EXPECT_EQ(source->state(), webrtc::MediaSourceInterface::kLive);
  source->RegisterAudioObserver(&observer);
  source->SetVolume(3.5);
  EXPECT_EQ(observer.volume, 3.5);
  source->UnregisterAudioObserver(&observer);
  source->SetVolume(1);
  // Still 3.5, so the later volume of 1 did not reach the observer that had left.
  EXPECT_EQ(observer.volume, 3.5);
}

}  // namespace
