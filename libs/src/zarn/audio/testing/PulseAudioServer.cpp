/*
 * Runs a private PulseAudio daemon for tests and measures tones and gaps in sample vectors. The
 * constructor writes the configuration, points the process environment at it, spawns the daemon
 * and polls it with pactl until it answers; the destructor stops it and then restores the
 * environment. The environment must be set before the spawn, because the daemon and each pactl run
 * inherit it. The measuring functions at the end do not depend on the server.
 */
#include "zarn/audio/testing/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

extern char** environ;

namespace zarn::test {

namespace {

// The first PATH folder with an executable match wins, and no match gives an empty string. Spawn
// needs this full path because execve does no PATH search.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // Without a further colon, find gives npos and min clamps it to the end. For "/usr/bin:/bin"
    // the pieces are [0, 8) and [9, 13); start then becomes 14 and the loop ends.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The program ends with the thread that started it (SIGTERM), so a test process that exits
// without its destructors (a crash, or a death test's child calling exit) leaves no server
// behind. Only async-signal-safe calls run between fork and exec.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // Built before the fork, since allocating is not async-signal-safe in the child.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // -1 on failure
  // A parent that died before prctl took effect would send no signal; the changed parent id
  // reveals that case.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
  ::execve(args[0], args.data(), environ);
  ::_exit(127);
}

// Gives -1 when the fork fails or a signal ends the program, and 127 when the child could not
// start it.
int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

std::string PulseAudioServer::MissingProgramsMessage() {
  if (FindProgram("pulseaudio").empty() || FindProgram("pactl").empty())
    return "pulseaudio or pactl is not installed";
  return {};
}

PulseAudioServer::PulseAudioServer(const std::string& dir, const std::vector<std::string>& lines)
    : dir_(dir), log_(dir + "/pulse.log") {
  const std::string socket = dir + "/native";
  if (socket.size() >= 100) return;  // too long for a socket path
  {
    // The inner scope closes both files, so their contents are on disk before the daemon reads
    // them.
    std::ofstream config(dir + "/default.pa");
    config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
    for (const std::string& line : lines) config << line << "\n";
    std::ofstream client(dir + "/client.conf");
    client << "autospawn = no\n";
  }
  std::filesystem::create_directories(dir + "/runtime");
  std::filesystem::create_directories(dir + "/state");
  SetEnvironment("HOME", dir);
  SetEnvironment("XDG_RUNTIME_DIR", dir + "/runtime");
  SetEnvironment("PULSE_RUNTIME_PATH", dir + "/runtime");
  SetEnvironment("PULSE_STATE_PATH", dir + "/state");
  SetEnvironment("PULSE_SERVER", "unix:" + socket);
  SetEnvironment("PULSE_CLIENTCONFIG", dir + "/client.conf");
  SetEnvironment("JACK_NO_START_SERVER", "1");
  const std::string pulseaudio = FindProgram("pulseaudio");
  if (pulseaudio.empty()) return;
  // Staying in the foreground keeps server_ the daemon's own pid, which the destructor signals and
  // waits for.
  server_ = Spawn({pulseaudio, "-n", "-F", dir + "/default.pa", "--daemonize=no",
                   "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                  log_);
  if (server_ < 0) return;
  // At most 200 tries with 50 ms pauses, so about 10 seconds plus the time pactl itself takes.
  for (int i = 0; i < 200 && !up_; ++i) {
    up_ = Pactl({"info"}) == 0;
    if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseAudioServer::~PulseAudioServer() {
  // Without this check, a pid of -1 would make kill signal every process it may reach.
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

int PulseAudioServer::Pactl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{FindProgram("pactl")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, dir_ + "/pactl.log");
}

void PulseAudioServer::SetEnvironment(const std::string& name, const std::string& value) {
  // Only the first old value is kept; a second call for the same name would otherwise save the
  // test's own value.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

double TonePower(const std::vector<double>& samples, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (const double x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude, not normalised by length, so compare results only for equally long inputs.
  // At a quarter of the rate the coefficient is about 0, and samples 1, 0, -1, 0 give 4.
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

double ToneMarginDb(const std::vector<double>& samples, double frequency, double rate,
                    const std::vector<double>& neighbours) {
  // The floor keeps the division defined for silent or absent neighbours. A power ratio of 100
  // gives 20 dB.
  double strongest = 1e-9;
  for (const double n : neighbours) strongest = std::max(strongest, TonePower(samples, n, rate));
  return 10 * std::log10(TonePower(samples, frequency, rate) / strongest);
}

double StrongestFrequency(const std::vector<double>& samples, double rate, double low,
                          double high) {
  double strongest = low;
  // Starting below zero lets silence, with power 0, select `low`; ties keep the lower frequency.
  double power = -1;
  for (double f = low; f <= high; f += 1) {
    if (const double p = TonePower(samples, f, rate); p > power) {
      power = p;
      strongest = f;
    }
  }
  return strongest;
}

size_t LongestGap(const std::vector<double>& samples, double quiet) {
  size_t longest = 0;
  size_t run = 0;
  for (const double x : samples) {
    run = std::abs(x) < quiet ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest > 0 ? longest - 1 : 0;
}

}  // namespace zarn::test
