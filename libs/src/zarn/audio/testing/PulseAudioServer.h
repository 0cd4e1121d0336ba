#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {

// A PulseAudio server of the test's own: its configuration, socket, runtime and state folders
// live in `dir`, and while the object lives this process's sound clients (the audio library,
// pactl) reach that server only, never a system or user one; the environment is put back at the
// end. `lines` are loaded after the native protocol on the test's socket (null sinks, defaults).
class PulseAudioServer {
 public:
  // Empty when pulseaudio or pactl is missing.
  static std::string MissingProgramsMessage();

  PulseAudioServer(const std::string& dir, const std::vector<std::string>& lines);
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // Whether the server answers; the log's path otherwise tells why.
  bool Up() const { return up_; }
  const std::string& LogPath() const { return log_; }
  // Runs pactl with the arguments; its exit code.
  int Pactl(const std::vector<std::string>& arguments);

 private:
  void SetEnvironment(const std::string& name, const std::string& value);

  std::string dir_;
  std::string log_;
  pid_t server_ = -1;
  bool up_ = false;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The power of `frequency` in the samples (Goertzel's filter).
double TonePower(const std::vector<double>& samples, double frequency, double rate);
// How far the tone stands above the strongest of `neighbours`, in dB.
double ToneMarginDb(const std::vector<double>& samples, double frequency, double rate,
                    const std::vector<double>& neighbours);
// The strongest of the whole frequencies from `low` to `high` in the samples: a second of them
// tells neighbours a hertz apart.
double StrongestFrequency(const std::vector<double>& samples, double rate, double low,
                          double high);
// The longest gap in the sound, in samples: a run of samples under `quiet` in size, less the one
// at the tone's zero crossing that may border it.
size_t LongestGap(const std::vector<double>& samples, double quiet);

}  // namespace zarn::test

// Skips the test when pulseaudio or pactl is missing (fails it under CI=true).
#define ZARN_SKIP_WITHOUT_PULSEAUDIO()                                                         \
  if (const std::string missing = ::zarn::test::PulseAudioServer::MissingProgramsMessage();    \
      !missing.empty()) {                                                                      \
    const char* ci = std::getenv("CI");                                                        \
    if (ci && std::string(ci) == "true") FAIL() << "pulseaudio and pactl are needed under CI"; \
    GTEST_SKIP() << missing << ": the PulseAudio test is skipped";                             \
  }
