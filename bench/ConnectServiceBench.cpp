// The service's sign-in, against the cloud stand-in on loopback, beside the bare protocol
// exchange a peer needs for the same result, measured in the same iteration:
//  - ours: `ConnectService::Start` until the connect server reports signed on, for a host whose
//    device token is stored and whose service has settled (its first adapter-address read done);
//  - the reference: a plain TCP connect to the signalling port, one framed Connect with a device
//    token, and reading until the Connected answer.
// Each is the median of 20 rounds. Target: at most the reference plus 50 ms, printed as the ratio
// of ours to (reference + 50 ms), which must stay at or below 1. The cold start (constructing the
// service, then Start), which waits up to 250 ms for the first adapter addresses so that the
// first presence carries them, is reported beside it as a counter only.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudServer.h"
#include "cloud/FrameCodec.h"
#include "zarn/base/Event.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/ConnectService.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;
constexpr double kAllowanceMs = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The settings in memory (the release build has no test libraries).
class MemoryConfig : public zarn::ConnectConfig {
 public:
  void ReadValue(zarn::ConfigEntry& entry) override {
    const auto it = stored_.find(entry.name);
    if (it == stored_.end()) return;
    entry.stringValue = it->second.stringValue;
    entry.stringListValue = it->second.stringListValue;
    entry.intValue = it->second.intValue;
    entry.boolValue = it->second.boolValue;
    entry.doubleValue = it->second.doubleValue;
  }
  bool WriteValue(const zarn::ConfigEntry& entry) override {
    stored_[entry.name] = entry;
    return true;
  }
  void RemoveValue(const zarn::ConfigEntry& entry) override { stored_.erase(entry.name); }
  void SetSecureValueSuffix(const std::string&) override {}

 private:
  std::map<std::string, zarn::ConfigEntry> stored_;
};

// A fresh folder for the service's files, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Endpoints whose servers listen nowhere: the measured path is the sign-in, not the pipes.
class IdleServer : public zarn::LocalServer {
 public:
  void Listen(zarn::LocalEndpoint*) override {}
  void StartListening(bool) override {}
  void StopListening() override {}
};
class IdleEndpoint : public zarn::LocalEndpoint {
 public:
  std::unique_ptr<zarn::LocalClient> CreateClient(std::shared_ptr<zarn::Logger::LogComponent>,
                                                  zarn::ThreadRunner*) override {
    return nullptr;
  }
  std::unique_ptr<zarn::LocalServer> CreateServer(std::shared_ptr<zarn::Logger::LogComponent>,
                                                  zarn::ThreadRunner*) override {
    return std::make_unique<IdleServer>();
  }
};

// The reference: Connect → Connected with blocking calls and nothing else.
bool RawSignOn(const std::string& hostPort, const std::string& deviceToken) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    zarn::connect::ConnectClientMesg hello;
    auto* connect = hello.mutable_connect();
    connect->add_tokens(deviceToken);
    connect->mutable_client_info()->set_client_type(zarn::connect::ClientInfo::Connect);
    const std::string frame = cloud::sim::FrameCodec::Frame(hello);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(frame.size())) {
      std::string buffer;
      char chunk[4096];
      while (!connected) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (;;) {
          const auto read = cloud::sim::FrameCodec::Next(buffer);
          if (read.status != cloud::sim::FrameCodec::Status::Complete) break;
          zarn::connect::ConnectServerMesg message;
          if (message.ParseFromArray(read.body.data(), static_cast<int>(read.body.size())) &&
              message.has_connected()) {
            connected = true;
          }
          buffer.erase(0, read.consumed);
        }
      }
    }
  }
  ::close(fd);
  return connected;
}

// One service on the stand-in, from construction to destruction.
class Service {
 public:
  Service(zarn::ThreadRunner* main, const std::string& logDirectory, const ConnectToken& token) {
    config_.SetAutoStart(true);
    ConnectTokens tokens;
    tokens.tokens.push_back(token);
    config_.SetServerAuthTokens(tokens);
    service_ = std::make_unique<zarn::ConnectService>(
        zarn::Logger::Instance()->CreateComponent("bench", {}), std::make_unique<IdleEndpoint>(),
        std::make_unique<IdleEndpoint>(), std::make_unique<IdleEndpoint>(), &config_, main,
        logDirectory);
    service_->Server().StateChanged.connect(
        [this](zarn::IConnectServer*, zarn::IConnectServer::State, zarn::IConnectServer::State to) {
          if (to == zarn::IConnectServer::SignedOn) signedOn_.Set();
        });
  }
  ~Service() { service_.reset(); }

  // Until the first adapter-address read has been merged.
  void Settle() {
    while (!service_->Server().MacListKnown())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool StartAndWait() {
    service_->Start();
    return signedOn_.Wait(zarn::TimeVal::FromSeconds(10), false);
  }

 private:
  MemoryConfig config_;
  zarn::Event signedOn_;
  std::unique_ptr<zarn::ConnectService> service_;
};

void BM_ServiceStartToSignedOn(benchmark::State& state) {
  // Without the variable the server applies the saved cloud environment (production) over the
  // stand-in's endpoints when it starts, and never signs on.
  ::setenv("ZARN_ENV", "localhost", 1);
  cloud::sim::CloudServer cloud{cloud::sim::CloudOptions{}};
  const cloud::sim::Endpoints ep = cloud.Start();
  const auto saved = zarn::CloudEnvironmentConfig::Instance().Get();
  zarn::CloudEnvironmentConfig::Endpoints endpoints;
  endpoints.signalingAddress = ep.signallingAddress;
  endpoints.signalingUrl = ep.signallingUrl;
  endpoints.restBaseUrl = ep.restBaseUrl;
  endpoints.webAppUrl = ep.webUrl;
  endpoints.name = "localhost";
  endpoints.tls = false;
  endpoints.local = true;
  zarn::CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);

  const auto hostDevice = cloud.EnrolDevice();
  const ConnectToken hostToken("", cloud.DeviceToken(hostDevice), "", "", "", "", {});
  const std::string peerToken = cloud.DeviceToken(cloud.EnrolDevice());
  auto main = zarn::ThreadRunnerStdThread::Create("bench.main", zarn::ThreadPriority::Normal);
  TempFolder logs;

  for (auto _ : state) {
    std::vector<double> ours, reference, cold;
    for (int round = 0; round < kRounds; ++round) {
      Clock::time_point begin = Clock::now();
      if (!RawSignOn(ep.signallingAddress, peerToken)) {
        state.SkipWithError("the reference did not sign on");
        return;
      }
      reference.push_back(Ms(Clock::now() - begin));

      {
        Service service(main.get(), logs.path(), hostToken);
        service.Settle();
        begin = Clock::now();
        if (!service.StartAndWait()) {
          state.SkipWithError("the service did not sign on");
          return;
        }
        ours.push_back(Ms(Clock::now() - begin));
      }
      {
        begin = Clock::now();
        Service service(main.get(), logs.path(), hostToken);
        if (!service.StartAndWait()) {
          state.SkipWithError("the cold service did not sign on");
          return;
        }
        cold.push_back(Ms(Clock::now() - begin));
      }
    }
    const double oursMs = Median(ours);
    const double referenceMs = Median(reference);
    state.counters["service_ms"] = oursMs;
    state.counters["raw_ms"] = referenceMs;
    state.counters["extra_ms"] = oursMs - referenceMs;
    state.counters["cold_ms"] = Median(cold);
    state.counters["ratio"] = oursMs / referenceMs;
    state.counters["within_allowance"] = oursMs / (referenceMs + kAllowanceMs);
  }
  zarn::CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved);
}
BENCHMARK(BM_ServiceStartToSignedOn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The platform stand-ins (machine-wide shared values, settings) keep their files in a private
  // root, so nothing else on the machine sees them.
  TempFolder root;
  if (root.path().empty()) return 1;
  ::setenv("ZARN_SIM_ROOT", root.path().c_str(), 1);
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ServiceStartToSignedOn", "raw_connect_to_connected", "inline:ratio", 0},
       {"BM_ServiceStartToSignedOn", "raw_connect_to_connected+50ms", "inline:within_allowance",
        1.0}});
}
