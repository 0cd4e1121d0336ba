/*
 * Sends log lines to an optional stream and to stderr, each with its own severity threshold. One
 * process-wide state holds both settings, and its mutex covers changes and writes alike, so lines
 * from different threads do not mix.
 */
#include "rtc/Logging.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "rtc/NetSim.h"
#include "rtc/Stream.h"

namespace rtc {

namespace {

struct LogState {
  std::mutex mutex;
  std::unique_ptr<StreamInterface> stream;
  int stream_sev = LS_NONE;
  int debug_sev = LS_NONE;
  static LogState& Get() {
    static auto* state = new LogState();  // lines may be logged during exit
    return *state;
  }
};

}  // namespace

// Takes ownership of the stream; null removes the current one.
void LogMessage::LogToStream(StreamInterface* stream, int min_sev) {
  // Declared outside the locked block so that the previous stream is destroyed after the mutex is
  // released. Its destructor may then log without deadlocking.
  std::unique_ptr<StreamInterface> old;
  {
    LogState& state = LogState::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    old = std::move(state.stream);
    state.stream.reset(stream);
    state.stream_sev = stream ? min_sev : LS_NONE;
  }
}

void LogMessage::LogToDebug(int min_sev) {
  LogState& state = LogState::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.debug_sev = min_sev;
}

void LogMessage::Log(LoggingSeverity sev, const std::string& text) {
  const std::string line = text + "\n";
  LogState& state = LogState::Get();
  // Held during Write as well, so a stream must not log from inside its own Write.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.stream && sev >= state.stream_sev) {
    size_t written = 0;
    int error = 0;
    state.stream->Write(line.data(), line.size(), &written, &error);
  }
  if (sev >= state.debug_sev) std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace sim {

int LogStreamSeverity() {
  LogState& state = LogState::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.stream ? state.stream_sev : -1;
}

int LogDebugSeverity() {
  LogState& state = LogState::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.debug_sev;
}

}  // namespace sim
}  // namespace rtc
