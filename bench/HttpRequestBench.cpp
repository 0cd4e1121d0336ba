// One HTTPS POST of 1 KiB through HttpRequest::Post (a thread, a fresh libcurl handle, the chain
// check of the certificate stand-in) against the same POST on a bare libcurl easy handle that
// trusts the test CA through CURLOPT_CAINFO, both to one loopback cpp-httplib server. Each side
// makes a fresh handle per request, so both pay one TCP connection and one TLS handshake per
// POST, as the client does by design. Prints the ratio of the medians.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include <httplib.h>

#include "cloud/TestPki.h"
#include "zarn/base/Event.h"
#include "zarn/net/HttpRequest.h"

namespace {

using cloud::sim::ServerCert;
using cloud::sim::TestPki;
using Clock = std::chrono::steady_clock;

constexpr int kPosts = 200;
const std::string kBody(1024, 'b');

double gOursMedianUs = 0;
double gReferenceMedianUs = 0;

// An HTTPS server on a loopback port with a listening thread of its own. The port is bound in the
// constructor before the thread starts, so Url() is valid as soon as construction ends.
class Server {
 public:
  Server()
      : server_(TestPki::Shared().Files(ServerCert::Good).certFile.c_str(),
                TestPki::Shared().Files(ServerCert::Good).keyFile.c_str()) {
    // Turns Nagle's algorithm off, so that a small reply is not held back for an acknowledgement
    // and added to the times of both sides.
    server_.set_tcp_nodelay(true);
    server_.Post("/v1/events", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    // stop() makes listen_after_bind return; without it the join would wait forever, and a thread
    // destroyed unjoined would end the process.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/events"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Made on the first call, from within a benchmark, and so after main has set up the trust root.
// Both benchmarks then post to this one instance.
Server& TheServer() {
  static Server server;
  return server;
}

// Sorts its own copy and takes the element at size / 2: for 200 samples that is index 100, the
// upper of the two middle values. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_HttpRequestPost(benchmark::State& state) {
  const std::string url = TheServer().Url();
  const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kPosts; ++i) {
      const auto start = Clock::now();
      auto request = zarn::HttpRequest::Create(log, zarn::TimeVal(30, 0));
      request->SetContentType("application/json");
      request->SetBearerToken("device-token");
      zarn::SignalConnections connections;
      // Shared with the callback, which holds its own reference, so the event outlives this pass
      // even if the wait times out and the callback runs later.
      auto done = std::make_shared<zarn::Event>();
      auto promise = request->Post(url, kBody);
      promise->Then(connections, [done](const zarn::HttpRequest::Response&) { done->Set(); });
      done->Wait(zarn::TimeVal(30, 0), false);
      // The sample runs from creating the request until this thread wakes from the wait, so it
      // includes the hand-over between threads.
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (promise->Value()->status != 200) state.SkipWithError("request failed");
    }
    gOursMedianUs = Median(times);
  }
  state.counters["median_us"] = gOursMedianUs;
}

// Reports all bytes as consumed, because libcurl aborts a transfer whose write callback returns
// another count. Without a callback the body would go to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BareCurlPostReference(benchmark::State& state) {
  const std::string url = TheServer().Url();
  const std::string ca = TestPki::Shared().CaFile().string();
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kPosts; ++i) {
      const auto start = Clock::now();
      CURL* handle = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer device-token");
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps only the pointer to the body, which the constant kBody outlives. The
      // explicit size spares it a strlen, and the cast matters because the option is read as a
      // long through variadic arguments.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, kBody.data());
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(handle, CURLOPT_PROXY, "");
      const CURLcode result = curl_easy_perform(handle);
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      // The handle refers to the header list without copying it, so the list is freed only after
      // the transfer.
      curl_slist_free_all(headers);
      curl_easy_cleanup(handle);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // A completed transfer can still carry an HTTP error, hence both checks. SkipWithError marks
      // the run as failed but does not leave the loop.
      if (result != CURLE_OK || status != 200) state.SkipWithError("reference request failed");
    }
    gReferenceMedianUs = Median(times);
  }
  state.counters["median_us"] = gReferenceMedianUs;
}

// One iteration already makes kPosts requests and yields one median; a further one would overwrite
// it.
BENCHMARK(BM_HttpRequestPost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlPostReference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The certificate stand-in trusts the test CA in a root of this run only.
  char root[] = "/tmp/zarn-bench-http-XXXXXX";
  // mkdtemp writes the final name over the X characters, so root has to be a writable array.
  if (mkdtemp(root) == nullptr) return 1;
  setenv("ZARN_SIM_ROOT", root, 1);
  TestPki::Shared().Trust(root);
  // Done before the server thread and the request threads exist, as global initialisation in
  // libcurl is not thread-safe in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Compares the median_us counters, as the benchmark's own time covers all 200 posts together.
  const int status = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_HttpRequestPost", "BM_BareCurlPostReference", "median_us",
        1.3}});
  std::error_code ignored;
  // The error_code overload does not throw, so a failed clean-up leaves the benchmark's exit
  // status unchanged.
  std::filesystem::remove_all(root, ignored);
  return status;
}
