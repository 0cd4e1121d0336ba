#include "PulseSpeaker.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wdk::sim {

namespace {

constexpr char kSink[] = "zarn_speaker";
constexpr auto kAnswerWithin = std::chrono::seconds(3);
// What a stream keeps queued on the server, and the most it may hold: a server that stalls
// drops what comes beyond the most, so it never holds the speaker's sound back for longer.
constexpr std::chrono::microseconds kQueue{200'000};
constexpr std::chrono::microseconds kMostQueued{500'000};
// What a stream gathers before it plays, at its start and after running dry: the lead over the
// sink that covers the threads between the driver and the sink being late on a busy machine
// (with 50 ms, gaps of about a tenth of a second were still heard there).
constexpr std::chrono::microseconds kStartWith{150'000};
// What waits for the writer at most; beyond it, a server that stalls the writer loses the newest
// sound rather than the host growing.
constexpr size_t kMostWaiting = 1 << 20;

}  // namespace

// A connection to the server, with the sink it loaded; shared with the streams made on it.
// Its main loop runs in the calls made on it (Pump), not on a thread of the library's; `mutex`
// keeps them one at a time (a pin's stream may close on a connection's thread).
// What is played is written by a thread of its own: the driver host's loop that hands it over
// also moves the kernel's time, and a write that takes milliseconds on a busy machine would
// hold the driver's timers, and so the next packet's notification, back by as much.
struct PulseSpeaker::Server {
  std::mutex mutex;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  uint32_t module = PA_INVALID_INDEX;  // the null sink's, when this connection loaded it

  struct Write {
    pa_stream* stream;
    std::vector<uint8_t> data;
  };
  // Taken after `mutex` when both are held; the hand-over takes only this one.
  std::mutex waitingMutex;
  std::condition_variable waitingChanged;
  std::deque<Write> waiting;
  size_t waitingBytes = 0;
  bool stopping = false;
  std::thread writer;

  ~Server() {
    if (writer.joinable()) {
      {
        std::lock_guard lock(waitingMutex);
        stopping = true;
      }
      waitingChanged.notify_all();
      writer.join();
    }
    if (!loop) return;
    Unload();
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_mainloop_free(loop);
  }

  // Hands sound to the writer, without waiting for the server.
  void HandOver(pa_stream* stream, const uint8_t* data, size_t size) {
    {
      std::lock_guard lock(waitingMutex);
      if (waitingBytes + size > kMostWaiting) return;
      waiting.push_back({stream, std::vector<uint8_t>(data, data + size)});
      waitingBytes += size;
    }
    waitingChanged.notify_one();
  }

  // Drops what waits for `stream` (with `mutex` held, so the writer holds none of it either).
  void Forget(pa_stream* stream) {
    std::lock_guard lock(waitingMutex);
    std::erase_if(waiting, [&](const Write& w) {
      if (w.stream != stream) return false;
      waitingBytes -= w.data.size();
      return true;
    });
  }

  void WriteAsHandedOver() {
    // Above the ordinary threads, as the loop that hands the sound over: late writes run the
    // sink dry.
    EnterRealTimeClass();
    std::deque<Write> batch;
    for (;;) {
      {
        std::unique_lock lock(waitingMutex);
        waitingChanged.wait(lock, [&] { return stopping || !waiting.empty(); });
        if (stopping) return;
      }
      std::lock_guard serverLock(mutex);
      {
        std::lock_guard lock(waitingMutex);
        batch.swap(waiting);
        waitingBytes = 0;
      }
      Pump();
      for (const Write& w : batch) {
        if (pa_stream_get_state(w.stream) != PA_STREAM_READY) continue;
        const size_t block = pa_frame_size(pa_stream_get_sample_spec(w.stream));
        const size_t n = w.data.size() - w.data.size() % block;
        if (n) pa_stream_write(w.stream, w.data.data(), n, nullptr, 0, PA_SEEK_RELATIVE);
      }
      Pump();
      batch.clear();
    }
  }

  // Unloads the sink this connection loaded (streams still on it move to another sink or end).
  void Unload() {
    std::lock_guard lock(mutex);
    if (module != PA_INVALID_INDEX && Ready()) {
      if (pa_operation* op = pa_context_unload_module(context, module, nullptr, nullptr)) Wait(op);
    }
    module = PA_INVALID_INDEX;
  }

  bool Ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Handles what the server has sent, without waiting.
  void Pump() {
    for (int i = 0; i < 64 && pa_mainloop_iterate(loop, 0, nullptr) > 0; ++i) {
    }
  }

  // One turn of the loop, waiting 10 ms at most for something to happen.
  void Turn() {
    if (pa_mainloop_prepare(loop, 10'000) < 0) return;
    if (pa_mainloop_poll(loop) < 0) return;
    pa_mainloop_dispatch(loop);
  }

  // Runs the loop until `op` ends or the connection fails, kAnswerWithin at most: a server
  // that does not answer must not hang the driver host.
  bool Wait(pa_operation* op) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Ready() &&
           std::chrono::steady_clock::now() < deadline)
      Turn();
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Connects, then loads the sink unless the server has one of that name already (left by a
  // host that died); the reason on failure.
  std::string Connect(bool makeDefault) {
    loop = pa_mainloop_new();
    if (!loop) return "no main loop";
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Zarn virtual speaker");
    context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "zarn-speaker", properties);
    pa_proplist_free(properties);
    if (!context) return "no context";
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_strerror(pa_context_errno(context));
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return pa_strerror(pa_context_errno(context));
      if (std::chrono::steady_clock::now() >= deadline) return "the server did not answer";
      Turn();
    }
    bool exists = false;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, kSink,
        [](pa_context*, const pa_sink_info* info, int eol, void* found) {
          if (info && eol == 0) *static_cast<bool*>(found) = true;
        },
        &exists);
    if (!op || !Wait(op)) return "the server did not list its sinks";
    if (!exists) {
      struct Loaded {
        uint32_t index = PA_INVALID_INDEX;
      } loaded;
      op = pa_context_load_module(
          context, "module-null-sink",
          "sink_name=zarn_speaker rate=48000 "
          "sink_properties='device.description=\"Zarn Desktop Virtual Speaker\"'",
          [](pa_context*, uint32_t index, void* l) { static_cast<Loaded*>(l)->index = index; },
          &loaded);
      if (!op || !Wait(op) || loaded.index == PA_INVALID_INDEX)
        return "the server did not load the speaker's sink";
      module = loaded.index;
    }
    if (makeDefault) {
      op = pa_context_set_default_sink(context, kSink, nullptr, nullptr);
      if (!op || !Wait(op)) return "the server did not make the speaker its default output";
    }
    return {};
  }
};

namespace {

bool SampleFormatOf(const WAVEFORMATEX& f, pa_sample_spec* sample) {
  bool isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
    isFloat = ext.SubFormat.Data1 == WAVE_FORMAT_IEEE_FLOAT;
  } else if (f.wFormatTag != WAVE_FORMAT_PCM && !isFloat) {
    return false;
  }
  if (f.nChannels == 0 || f.nBlockAlign % f.nChannels != 0) return false;
  switch (f.nBlockAlign / f.nChannels) {
    case 1:
      sample->format = PA_SAMPLE_U8;
      break;
    case 2:
      sample->format = PA_SAMPLE_S16LE;
      break;
    case 3:
      sample->format = PA_SAMPLE_S24LE;
      break;
    case 4:
      sample->format = isFloat ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S32LE;
      break;
    default:
      return false;
  }
  sample->rate = f.nSamplesPerSec;
  sample->channels = static_cast<uint8_t>(f.nChannels);
  return f.nChannels <= PA_CHANNELS_MAX && pa_sample_spec_valid(sample);
}

class PulseStream final : public PlayedSound {
 public:
  PulseStream(std::shared_ptr<PulseSpeaker::Server> server, pa_stream* stream)
      : server_(std::move(server)), stream_(stream) {}
  ~PulseStream() override {
    std::lock_guard lock(server_->mutex);
    server_->Forget(stream_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    server_->Pump();
  }

  // Written as played, all of it: the driver's clock, not the server's, paces the sound. The
  // room the server last granted is not a bound here: its grants come in steps behind what its
  // sink takes, and sound dropped for want of one is heard as a gap. The server itself drops
  // what comes beyond kMostQueued, so a stalled server does not make the host keep sound back.
  void Played(const uint8_t* data, size_t size) override { server_->HandOver(stream_, data, size); }

 private:
  std::shared_ptr<PulseSpeaker::Server> server_;
  pa_stream* stream_;
};

}  // namespace

PulseSpeaker::PulseSpeaker(bool makeDefault) : makeDefault_(makeDefault) {}
// The sink goes with the speaker, even while a pin's stream still holds the connection.
PulseSpeaker::~PulseSpeaker() {
  if (server_) server_->Unload();
}

void PulseSpeaker::Start() {
  lastTry_ = std::chrono::steady_clock::now();
  auto server = std::make_shared<Server>();
  const std::string failure = server->Connect(makeDefault_);
  if (failure.empty()) {
    server->writer = std::thread([s = server.get()] { s->WriteAsHandedOver(); });
    server_ = std::move(server);
    return;
  }
  if (!said_) {
    said_ = true;
    std::fprintf(stderr, "speaker: no PulseAudio server (%s): the speaker's sound is dropped\n",
                 failure.c_str());
  }
}

std::unique_ptr<PlayedSound> PulseSpeaker::Open(const WAVEFORMATEX& format) {
  bool ready = true;
  if (server_) {
    std::lock_guard lock(server_->mutex);
    server_->Pump();
    ready = server_->Ready();
  }
  if (!ready) server_.reset();  // the server went; a later one gets the sink anew
  if (!server_ && std::chrono::steady_clock::now() - lastTry_ >= kRetry) Start();
  if (!server_) return nullptr;
  pa_sample_spec sample{};
  if (!SampleFormatOf(format, &sample)) return nullptr;
  std::lock_guard lock(server_->mutex);
  pa_stream* stream = pa_stream_new(server_->context, "speaker", &sample, nullptr);
  if (stream) {
    // A queue on the server of kQueue at most in the ordinary run. The stream stops when it
    // runs dry and starts again with kStartWith queued: one that played on through an underrun
    // would move its read position past what we had written, and the server would drop
    // everything written after it until the writes caught up, which at the driver's pace they
    // never do (seconds of sound lost after one late packet).
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(kMostQueued.count(), &sample));
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kQueue.count(), &sample));
    attributes.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kStartWith.count(), &sample));
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream, kSink, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      pa_stream_unref(stream);
      stream = nullptr;
    }
  }
  if (!stream) return nullptr;
  server_->Pump();
  return std::make_unique<PulseStream>(server_, stream);
}

}  // namespace wdk::sim
