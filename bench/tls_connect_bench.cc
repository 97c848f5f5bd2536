// CPU cost of one request on a new TLS connection, counting every thread of
// the process (the client's network thread does the handshake).
//
// Needs a server that closes each connection; tests/https_server.py does
// with "?close=1". Start it by hand (it exits when its standard input
// ends), with a CA and server certificate made as tests/test_server.cc does:
//   sleep infinity | python3 tests/https_server.py DIR server.pem server.key
//   /dev/null [no-tickets]
// then run with TLS_BENCH_URL=https://127.0.0.1:PORT/FILE?close=1 and
// TLS_BENCH_CA=ca.pem. "no-tickets" makes every handshake a full one (no
// session resumption), which is the cost of the first connection to a host.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "http/curl_http_client.h"

namespace {

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_RequestOnNewTlsConnection(benchmark::State& state) {
  const char* url = std::getenv("TLS_BENCH_URL");
  const char* ca = std::getenv("TLS_BENCH_CA");
  if (url == nullptr || ca == nullptr) {
    state.SkipWithError("set TLS_BENCH_URL and TLS_BENCH_CA");
    return;
  }
  auto client = ad::CurlHttpClient::create(
      {.max_workers = 1, .extra_roots = {ca, "TLS_BENCH_CA"}});
  if (!client.ok()) {
    state.SkipWithError(client.error().joined().c_str());
    return;
  }
  boost::asio::io_context io;
  double cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    double before = process_cpu_seconds();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          ad::HttpRequest request;
          request.url = url;
          ad::Result<ad::HttpResponse> r =
              co_await (*client)->send(std::move(request));
          ok = r.ok() && r->body_status.ok();
        },
        boost::asio::detached);
    io.run();
    io.restart();
    cpu += process_cpu_seconds() - before;
    if (!ok) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.counters["cpu_ms_per_request"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RequestOnNewTlsConnection)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
