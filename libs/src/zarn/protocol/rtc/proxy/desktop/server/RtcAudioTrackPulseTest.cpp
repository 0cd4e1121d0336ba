// The desktop's audio end to end on a PulseAudio server of the test's own: a 1 kHz tone played
// into a null sink is captured from the sink's monitor by the capture over the real audio
// library into a shared ring, and another process hands it out through the audio track.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

extern char** environ;

// The sound server's client library, loaded with the audio library, keeps a few blocks for the
// process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so.0\n"; }

namespace zarn {
namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Sets environment variables for the scope and puts the old values back.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The power of `frequency` in the samples (Goertzel's filter).
double Power(const std::vector<double>& samples, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (const double x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The track's end, in a process of its own: reads one capture format per message from `in`,
// delivers what the ring holds and, at the end of the messages, writes the tone's margin over
// its neighbours in dB (and the frames it got) to `out`.
[[noreturn]] void TrackProcess(const std::string& blockPath, int in, int out) {
  int code = 1;
  {
    SharedMem block;
    if (block.AttachSessionBlock(blockPath)) {
      AudioRingBuffer ring = AudioRingBuffer::OnBlock(block);
      struct Sink : webrtc::AudioTrackSinkInterface {
        void OnData(const void* data, int bits, int rate, int channels, int frames) override {
          if (bits != 16 || channels < 1) return;
          const auto* samples = static_cast<const int16_t*>(data);
          for (int k = 0; k < frames; ++k) left.push_back(samples[k * channels]);
          this->rate = rate;
        }
        std::vector<double> left;
        int rate = 0;
      } sink;
      auto track =
          RtcAudioTrack::Create(Logger::Instance()->CreateComponent("track", {}), "desktopaudio");
      track->AddSink(&sink);
      PCMAudioFormat format;
      while (::read(in, &format, sizeof(format)) == sizeof(format))
        track->DeliverCapturedAudio(format, ring);
      track->RemoveSink(&sink);
      std::string result = "0 0\n";
      if (sink.rate > 0 && sink.left.size() >= static_cast<size_t>(sink.rate) / 2) {
        // The last half second: the tone is surely playing by then.
        const std::vector<double> tail(sink.left.end() - sink.rate / 2, sink.left.end());
        const double tone = Power(tail, 1000, sink.rate);
        const double neighbours =
            std::max({Power(tail, 700, sink.rate), Power(tail, 1300, sink.rate),
                      Power(tail, 2000, sink.rate), 1e-9});
        result = std::to_string(10 * std::log10(tone / neighbours)) + " " +
                 std::to_string(sink.left.size()) + "\n";
      }
      code =
          ::write(out, result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 2;
    }
  }
  ::_exit(code);
}

TEST(RtcAudioTrackPulseTest, AToneInTheSinkReachesTheTrackInAnotherProcess) {
  const std::string pulseaudio = FindProgram("pulseaudio");
  const std::string pactl = FindProgram("pactl");
  if (pulseaudio.empty() || pactl.empty()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "pulseaudio and pactl are needed under CI";
    GTEST_SKIP() << "pulseaudio or pactl is not installed: the audio end-to-end test is skipped";
  }
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture logs;
  test::ScopedTempDir dir;
  const std::string socket = dir.Join("native");
  ASSERT_LT(socket.size(), 100u) << "too long for a socket path: " << socket;
  const std::string log = dir.Join("pulse.log");
  {
    std::ofstream config(dir.Join("default.pa"));
    config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
           << "load-module module-null-sink sink_name=zarn_null rate=48000 channels=2\n"
           << "set-default-sink zarn_null\n"
           << "set-default-source zarn_null.monitor\n";
    std::ofstream client(dir.Join("client.conf"));
    client << "autospawn = no\n";
  }
  std::filesystem::create_directories(dir.Join("runtime"));
  std::filesystem::create_directories(dir.Join("state"));
  // This process's clients (the audio library, pactl) and the server use the test's folder only:
  // never a system or user server.
  ScopedEnvironment environment;
  environment.Set("HOME", dir.path());
  environment.Set("XDG_RUNTIME_DIR", dir.Join("runtime"));
  environment.Set("PULSE_RUNTIME_PATH", dir.Join("runtime"));
  environment.Set("PULSE_STATE_PATH", dir.Join("state"));
  environment.Set("PULSE_SERVER", "unix:" + socket);
  environment.Set("PULSE_CLIENTCONFIG", dir.Join("client.conf"));
  environment.Set("JACK_NO_START_SERVER", "1");

  const pid_t server = Spawn({pulseaudio, "-n", "-F", dir.Join("default.pa"), "--daemonize=no",
                              "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                             log);
  ASSERT_GT(server, 0);
  struct StopServer {
    pid_t pid;
    ~StopServer() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stopServer{server};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = RunProgram({pactl, "info"}, dir.Join("pactl.log")) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "the test's PulseAudio did not come up; see " << log;
  ASSERT_EQ(RunProgram({pactl, "load-module", "module-sine", "sink=zarn_null", "frequency=1000"},
                       dir.Join("pactl.log")),
            0);

  SharedMem block;
  ASSERT_TRUE(block.Create(AudioRingBuffer::kBlockSize));
  auto ring = std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(block));
  int messages[2], results[2];
  ASSERT_EQ(::pipe(messages), 0);
  ASSERT_EQ(::pipe(results), 0);
  const pid_t track = ::fork();
  ASSERT_GE(track, 0);
  if (track == 0) {
    ::close(messages[1]);
    ::close(results[0]);
    TrackProcess(block.Path(), messages[0], results[1]);
  }
  ::close(messages[0]);
  ::close(results[1]);

  {
    auto owner = ThreadRunnerStdThread::Create("capture_owner", ThreadPriority::Normal);
    std::unique_ptr<RtAudioCapture> capture;
    std::atomic<int> announced{0};
    owner->RunSync([&] {
      // The sound server shows the sink's monitor as an input device, the default one here: on
      // this system that is how what the host plays is captured.
      capture =
          std::make_unique<RtAudioCapture>(Logger::Instance()->CreateComponent("test", {}), true);
      capture->SetThreadRunner(owner.get());
      capture->SetRingBuffer(ring);
      // Each announcement is the desktop proxy's capture message.
      capture->AudioCaptured.connect([&](const PCMAudioFormat& format) {
        ++announced;
        (void)!::write(messages[1], &format, sizeof(format));
      });
      capture->Start();
    });
    // About a second and a half of audio, or give up after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ring->WriteCounter() < 48000u * 4 * 3 / 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner->RunSync([&] {
      EXPECT_TRUE(capture->IsCapturing());
      capture->Stop();
    });
    EXPECT_TRUE(RtAudioCapture::DrainAudioControlThread(TimeVal(2, 0)));
    owner->RunSync([&] { capture.reset(); });
    EXPECT_GT(announced.load(), 0);
  }
  ::close(messages[1]);
  std::string result;
  char buffer[128];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof(buffer))) > 0;) result.append(buffer, n);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(track, &status, 0), track);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  double marginDb = 0;
  size_t frames = 0;
  std::istringstream(result) >> marginDb >> frames;
  EXPECT_GE(frames, 24000u) << result;
  EXPECT_GT(marginDb, 20.0) << result;
  if (HasFailure())
    for (const auto& line : logs->Messages("audio_cap_rtaudio")) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace zarn
