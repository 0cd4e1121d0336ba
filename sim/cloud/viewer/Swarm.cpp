/*
 * Runs a crowd of scripted connections, some well-behaved and some not, against one host endpoint
 * and records how far each got and how it ended. Run turns the weighted mix into a list of
 * records, starts one RunOne coroutine per record along a ramp, and blocks in the I/O loop until
 * the scripts are over. RunOne connects, then plays its script over plain TCP or hands over to
 * RunTls. Records, timers, closers and the stopping flag are used without locks on the thread
 * inside Run, which is why Stop posts its work there; the counters that other threads may read are
 * atomic.
 */
#include "viewer/Swarm.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "cloud/FrameCodec.h"
#include "cloud/Loopback.h"
#include "zarn/protocol/messages/lan.pb.h"

namespace cloud::viewer {

using asio::awaitable;
using asio::ip::tcp;
using cloud::sim::FrameCodec;
using Clock = std::chrono::steady_clock;
using zarn::connect::ConnectLocalClientMesg;
using zarn::connect::ConnectLocalServerMesg;

namespace {

// Errors come back as the first tuple element instead of being thrown. A cancelled timer wait
// therefore simply resumes its coroutine, which has to check `stopping` itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string HelloFrame() {
  ConnectLocalClientMesg hello;
  // The mutable accessor alone marks the empty hello as present; without this call the frame would
  // carry no message kind.
  hello.mutable_client_hello();
  return FrameCodec::Frame(hello);
}

std::string SignalFrame(const std::string& connectionId, const std::string& data) {
  ConnectLocalClientMesg message;
  message.mutable_peer_signal_after_hello()->set_connection_id(connectionId);
  message.mutable_peer_signal_after_hello()->set_data(data);
  return FrameCodec::Frame(message);
}

// Each connection takes a descriptor. A process may raise its soft limit up to the hard limit
// without privileges; when that fails, the old limit stays in force.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct Swarm::Impl {
  explicit Impl(SwarmOptions o) : options(std::move(o)) {}

  SwarmOptions options;
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::endpoint endpoint;
  std::vector<SwarmRecord> records;
  bool stopping = false;
  // One start timer per record, under the same index. StopNow cancels them so that scripts still
  // waiting for their turn wake up.
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::map<size_t, std::function<void()>> closers;  // live connections, by index

  void StopNow() {
    // Set before anything is cancelled or closed, so each coroutine that wakes sees it and does
    // not count our own close as the host's.
    stopping = true;
    for (auto& timer : timers) timer->cancel();
    auto live = std::move(closers);
    closers.clear();
    for (auto& [index, close] : live) close();
  }

  // Connects with retries; false when every attempt failed or the run stopped.
  awaitable<bool> Connect(tcp::socket& socket, SwarmRecord& record, size_t index) {
    asio::steady_timer wait(io);
    for (int attempt = 0; attempt < options.connectAttempts && !stopping; ++attempt) {
      ++record.attempts;
      // An explicit open is needed because bind works only on an open socket. The index picks the
      // address, so with three addresses connection 4 uses the second, and a churn script keeps
      // its address in every round. Port 0 leaves the port to the system.
      if (!options.sourceAddresses.empty()) {
        const auto& source = options.sourceAddresses[index % options.sourceAddresses.size()];
        std::error_code bound;
        socket.open(endpoint.protocol(), bound);
        socket.bind({asio::ip::make_address(source, bound), 0}, bound);
      }
      auto [error] = co_await socket.async_connect(endpoint, kTuple);
      if (!error) {
        // With a backlog this small the host's kernel may drop a connection it answered with a
        // SYN cookie before the host ever accepted it; only a probe shows that (a reset), so an
        // idle connection is never left waiting for a host that does not know it.
        socket.set_option(asio::socket_base::keep_alive(true), error);
        // The first probe goes out after one idle second, then one per second. Three unanswered
        // probes end the connection, so a silent peer is noticed after about four seconds and a
        // reset sooner.
        const int one = 1, probes = 3;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &one, sizeof one);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &one, sizeof one);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        co_return true;
      }
      std::error_code ignored;
      // Closing lets the next attempt open and bind afresh.
      socket.close(ignored);
      // The pause grows by 50 ms per attempt: 50 ms after the first, 200 ms after the fourth, and
      // 1000 ms from the twentieth on.
      wait.expires_after(std::chrono::milliseconds(std::min(1000, 50 * (attempt + 1))));
      co_await wait.async_wait(kTuple);
    }
    co_return false;
  }

  // Reads until the connection ends; records what arrived and whether the host closed it.
  template <typename Stream>
  awaitable<void> ReadUntilClosed(Stream& stream, SwarmRecord& record, Clock::time_point since,
                                  const std::function<void()>& onHello = {}) {
    std::array<char, 4096> buffer;
    // Holds bytes not yet consumed as frames, since one read may bring part of a frame or several
    // at once.
    std::string input;
    for (;;) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      // Counted before the error is looked at, so bytes delivered along with an error are still
      // recorded and parsed.
      record.bytesIn += count;
      input.append(buffer.data(), count);
      for (;;) {
        const FrameCodec::Read frame = FrameCodec::Next(input);
        if (frame.status != FrameCodec::Status::Complete) break;
        ConnectLocalServerMesg message;
        if (message.ParseFromArray(frame.body.data(), int(frame.body.size()))) {
          if (message.has_server_hello()) {
            record.serverHello = true;
            if (onHello) onHello();
          }
          if (message.has_peer_signal()) ++record.peerSignals;
        }
        // Runs for bodies that do not parse too, so such a frame is skipped and the inner loop
        // still moves forward.
        input.erase(0, frame.consumed);
      }
      if (error) {
        // An aborted operation or a bad descriptor comes from closing the socket on our side.
        // Other errors, end of stream included, count as the host's close unless the run is
        // stopping.
        if (error != asio::error::operation_aborted && error != asio::error::bad_descriptor &&
            !stopping) {
          record.closedByHost = true;
          record.closedAfterMs =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
        }
        co_return;
      }
    }
  }

  // `bytes` is held by reference across the suspension, so await the call in the same expression
  // that creates a temporary argument. A failed write still adds the bytes that went out.
  template <typename Stream>
  awaitable<bool> Write(Stream& stream, SwarmRecord& record, const std::string& bytes) {
    auto [error, count] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    record.bytesOut += count;
    co_return !error;
  }

  // An unknown kind gives Kinds().size(), one past the last slot of `unfinished`. Code that
  // indexes with the result needs a kind from Kinds(), as ParseMix ensures, or a bounds check like
  // the one in Unfinished.
  static size_t KindIndex(const std::string& kind) {
    return size_t(std::find(Kinds().begin(), Kinds().end(), kind) - Kinds().begin());
  }

  awaitable<void> RunOne(size_t index, Clock::time_point startAt) {
    SwarmRecord& record = records[index];
    // The destructor lowers the count that Run raised, whichever co_return ends the script.
    struct Done {
      std::atomic<int>& counter;
      ~Done() { --counter; }
    } done{unfinished[KindIndex(record.kind)]};
    auto& timer = *timers[index];
    timer.expires_at(startAt);
    co_await timer.async_wait(kTuple);
    if (stopping) co_return;
    const std::string& kind = record.kind;
    const int rounds = kind == "churn" ? options.churnRounds : 1;
    for (int round = 0; round < rounds && !stopping; ++round) {
      tcp::socket socket(io);
      const bool connected = co_await Connect(socket, record, index);
      // Counted once per script, whether or not the connection succeeded, because Run's poll
      // compares this number with the number of records.
      if (round == 0) ++*started;
      if (!connected) co_return;
      record.connected = true;
      const Clock::time_point since = Clock::now();
      // The closer refers to the socket in this coroutine's frame, so it has to be erased before
      // the round ends and the socket is destroyed. After StopNow has emptied the map, that erase
      // does nothing.
      closers[index] = [&socket] {
        std::error_code ignored;
        socket.close(ignored);
      };
      if (kind == "idle") {
        co_await ReadUntilClosed(socket, record, since);
      } else if (kind == "tcp-garbage") {
        co_await Write(socket, record, "GET / HTTP/1.1\r\nHost: zarn\r\n\r\n");
        co_await ReadUntilClosed(socket, record, since);
      } else {
        // The TLS stream only refers to the socket, so the closer registered above ends the TLS
        // scripts as well.
        co_await RunTls(asio::ssl::stream<tcp::socket&>(socket, tls), record, since);
      }
      closers.erase(index);
    }
  }

  // Does the handshake, then plays the part of the record's kind. `since` is the moment TCP
  // connected, so close times include the handshake.
  awaitable<void> RunTls(asio::ssl::stream<tcp::socket&> stream, SwarmRecord& record,
                         Clock::time_point since) {
    const std::string& kind = record.kind;
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (error) {
      if (!stopping) {
        record.closedByHost = true;
        record.closedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
      }
      co_return;
    }
    record.handshake = true;
    if (kind == "tls-idle") {
      co_await ReadUntilClosed(stream, record, since);
      co_return;
    }
    if (kind == "slow-hello") {
      // Shared by the writer below and the reader coroutine. Both run on the I/O thread, so a
      // plain bool is enough.
      bool closed = false;
      asio::steady_timer step(io);
      // Reading alongside the slow writer notices a host that gives up in mid-hello; cancelling
      // `step` then wakes the writer at once.
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            co_await ReadUntilClosed(stream, record, since);
            closed = true;
            step.cancel();
          },
          asio::detached);
      for (char byte : HelloFrame()) {
        if (closed || stopping) break;
        // The pause precedes each byte, so a frame of n bytes takes at least n steps to send.
        step.expires_after(options.slowHelloStep);
        co_await step.async_wait(kTuple);
        if (closed || stopping) break;
        co_await Write(stream, record, std::string(1, byte));
      }
      // The reader holds references to this frame's stream, flag and timer, so the function must
      // not return before the reader has finished. On a stop, closing the socket makes its pending
      // read fail.
      while (!closed) {  // the reader ends with the connection
        step.expires_after(std::chrono::milliseconds(50));
        co_await step.async_wait(kTuple);
        if (stopping) {
          std::error_code ignored;
          stream.next_layer().close(ignored);
        }
      }
      co_return;
    }
    if (!co_await Write(stream, record, HelloFrame())) {
      co_await ReadUntilClosed(stream, record, since);  // records the host's close
      co_return;
    }
    if (kind == "huge-prefix") {
      co_await Write(stream, record, FrameCodec::PrefixAllOnes() + std::string(64, 'x'));
      co_await ReadUntilClosed(stream, record, since);
    } else if (kind == "bad-varint") {
      co_await Write(stream, record, FrameCodec::SixByteVarint());
      co_await ReadUntilClosed(stream, record, since);
    } else if (kind == "flood") {
      std::string burst;
      // The pointer difference is the record's index, so record 7 signals as "flood-7" and no two
      // connections share an id. This relies on the records staying in one vector.
      const std::string id = "flood-" + std::to_string(&record - records.data());
      for (int i = 0; i < options.floodMessages; ++i) burst += SignalFrame(id, "flood");
      co_await Write(stream, record, burst);
      co_await ReadUntilServerHelloOrEnd(stream, record, since);
    } else if (kind == "spoof") {
      for (int i = 0; i < 10; ++i) {
        co_await Write(stream, record, SignalFrame(options.spoofConnectionId, "spoof"));
      }
      co_await ReadUntilClosed(stream, record, since);  // the swarm's lifetime ends it
    } else if (kind == "churn") {
      co_await ReadUntilServerHelloOrEnd(stream, record, since);
    }
  }

  // Reads until the server hello arrived (then closes) or the connection ended.
  awaitable<void> ReadUntilServerHelloOrEnd(asio::ssl::stream<tcp::socket&>& stream,
                                            SwarmRecord& record, Clock::time_point since) {
    // Shutting the socket down makes the pending read end with an error, which ReadUntilClosed
    // records as a close by the host; the check after it takes that back.
    co_await ReadUntilClosed(stream, record, since, [&stream] {
      std::error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    });
    if (record.serverHello && record.closedByHost && record.closedAfterMs >= 0) {
      // Our own shutdown ended the read.
      record.closedByHost = false;
      // Summary starts its maximum at the same -1, so this record does not affect the latest close
      // time.
      record.closedAfterMs = -1;
    }
  }

  // Points to the owning Swarm's counter; the constructor sets it before any script can run.
  std::atomic<int>* started = nullptr;
  // Scripts not yet ended, by kind (index into Kinds()).
  std::array<std::atomic<int>, 9> unfinished{};
};

const std::vector<std::string>& Swarm::Kinds() {
  // The position in this list is the index into `unfinished`, which has nine slots, so a new kind
  // needs a larger array too.
  static const std::vector<std::string> kinds = {"idle",       "tcp-garbage", "tls-idle",
                                                 "slow-hello", "huge-prefix", "bad-varint",
                                                 "flood",      "spoof",       "churn"};
  return kinds;
}

// Reads "kind:weight" items separated by commas: "idle:3,flood:1" gives two entries. A trailing
// comma is accepted, while an empty text, an empty item between commas or an unknown kind gives
// nullopt. A repeated kind stays as separate entries.
std::optional<SwarmMix> Swarm::ParseMix(std::string_view text) {
  SwarmMix mix;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string kind(item.substr(0, colon));
    const std::string weight(item.substr(colon + 1));
    if (std::find(Kinds().begin(), Kinds().end(), kind) == Kinds().end()) return std::nullopt;
    // The length and digit checks come before stoi, so it sees at most 999999 and can neither
    // throw nor overflow. A weight of zero is refused.
    if (weight.empty() || weight.size() > 6 ||
        weight.find_first_not_of("0123456789") != std::string::npos || std::stoi(weight) <= 0) {
      return std::nullopt;
    }
    mix.emplace_back(kind, std::stoi(weight));
  }
  if (mix.empty()) return std::nullopt;
  return mix;
}

Swarm::Swarm(SwarmOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->started = &started_;
}

Swarm::~Swarm() = default;

int Swarm::Unfinished(std::string_view kind) const {
  const size_t index = Impl::KindIndex(std::string(kind));
  return index < impl_->unfinished.size() ? impl_->unfinished[index].load() : 0;
}

void Swarm::Stop() {
  asio::post(impl_->io, [this] { impl_->StopNow(); });
}

std::vector<SwarmRecord> Swarm::Run() {
  Impl& d = *impl_;
  const std::optional<tcp::endpoint> endpoint =
      sim::AllowedEndpoint(d.options.host, d.options.port);
  // An endpoint that is not allowed, a count below one or an empty mix ends the run with no
  // records and no connection made.
  if (!endpoint || d.options.count <= 0 || d.options.mix.empty()) return {};
  d.endpoint = *endpoint;
  RaiseDescriptorLimit();
  d.tls.set_verify_mode(asio::ssl::verify_none);  // the swarm tests the host, not its identity
  SSL_CTX_set_min_proto_version(d.tls.native_handle(), TLS1_2_VERSION);

  // Kinds spread over the ramp in proportion to their weights.
  int total = 0;
  for (const auto& [kind, weight] : d.options.mix) total += weight;
  std::vector<std::pair<double, std::string>> order;
  // Each kind's n entries sit at the middles of n equal slices of 0 to 1, and sorting by position
  // interleaves the kinds. With count 10 and "idle:3,flood:1", rounding gives 8 and 3; the sorted
  // list of 11 is cut to 10, leaving 7 idle and 3 flood. Rounding down can also leave fewer than
  // count: three equal weights and count 4 give 3.
  for (const auto& [kind, weight] : d.options.mix) {
    const int n = int(std::lround(double(d.options.count) * weight / total));
    for (int i = 0; i < n; ++i) order.emplace_back((i + 0.5) / n, kind);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  order.resize(std::min<size_t>(order.size(), size_t(d.options.count)));

  const Clock::time_point start = Clock::now();
  // Sized fully before any coroutine starts, because RunOne keeps a reference to its record across
  // suspensions and growth would move the records.
  d.records.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    d.records[i].kind = order[i].second;
    ++d.unfinished[Impl::KindIndex(order[i].second)];
    d.timers.push_back(std::make_unique<asio::steady_timer>(d.io));
  }
  for (size_t i = 0; i < order.size(); ++i) {
    // Connection i starts i / ramp seconds into the run, so at a ramp of 50 number 100 starts
    // after 2 s. A ramp of zero or less starts them together.
    const auto offset = d.options.ramp > 0
                            ? std::chrono::duration<double>(double(i) / d.options.ramp)
                            : std::chrono::duration<double>(0);
    asio::co_spawn(d.io, d.RunOne(i, start + std::chrono::duration_cast<Clock::duration>(offset)),
                   asio::detached);
  }
  const auto rampEnd =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  d.options.ramp > 0 ? double(order.size()) / d.options.ramp : 0.0));
  // Counts from the end of the ramp: 200 connections at 50 per second get 4 s plus the lifetime.
  asio::steady_timer lifetime(d.io, rampEnd + d.options.lifetime);
  lifetime.async_wait([&d](std::error_code error) {
    // Cancelling the timer also calls this handler, but with an error, so a run that finished
    // early is not stopped again.
    if (!error) d.StopNow();
  });
  // The lifetime timer ends the run at the latest; it is cancelled once nothing else is left.
  asio::co_spawn(
      d.io,
      [&]() -> awaitable<void> {
        asio::steady_timer poll(d.io);
        for (;;) {
          poll.expires_after(std::chrono::milliseconds(100));
          co_await poll.async_wait(kTuple);
          // Each script has made its first connection or given up, and none is live. Without the
          // cancel the pending timer would keep io.run() from returning until the lifetime had
          // passed.
          if (d.stopping || (started_.load() == int(d.records.size()) && d.closers.empty())) {
            lifetime.cancel();
            co_return;
          }
        }
      },
      asio::detached);
  d.io.run();
  return d.records;
}

// Gives one JSON object per kind, in the order of Kinds(), and leaves out kinds without records.
std::vector<std::string> Swarm::Summary(const std::vector<SwarmRecord>& records) {
  std::vector<std::string> lines;
  for (const std::string& kind : Kinds()) {
    nlohmann::json line = {{"kind", kind}};
    int count = 0, connected = 0, handshakes = 0, hellos = 0, closed = 0, signals = 0;
    // Stays -1 when no record of the kind has a close time; closes at 120 and 340 ms give 340.
    int64_t latestClose = -1;
    uint64_t in = 0, out = 0;
    for (const SwarmRecord& r : records) {
      if (r.kind != kind) continue;
      ++count;
      connected += r.connected;
      handshakes += r.handshake;
      hellos += r.serverHello;
      closed += r.closedByHost;
      signals += r.peerSignals;
      latestClose = std::max(latestClose, r.closedAfterMs);
      in += r.bytesIn;
      out += r.bytesOut;
    }
    if (count == 0) continue;
    line["count"] = count;
    line["connected"] = connected;
    line["handshakes"] = handshakes;
    line["serverHellos"] = hellos;
    line["closedByHost"] = closed;
    line["latestCloseMs"] = latestClose;
    line["peerSignals"] = signals;
    line["bytesIn"] = in;
    line["bytesOut"] = out;
    lines.push_back(line.dump());
  }
  return lines;
}

}  // namespace cloud::viewer
