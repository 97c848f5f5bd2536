// The JSON document check of a ~50 MB XBRL-like facts document against
// Boost.JSON's own parser: a full parse into a value tree, and the bare
// parser with a handler that keeps nothing.

#include <benchmark/benchmark.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>

#include "format/json_document.h"

namespace {

// Deterministic facts: objects with strings, integers, decimals and nested
// context arrays, as XBRL fact dumps have.
const std::string& document() {
  // Built by whichever benchmark asks first and shared by the later ones, so every case reads
  // identical bytes.
  static const std::string doc = [] {
    std::string s = "{\"cik\":320193,\"facts\":[";
    // The fixed seed makes each run produce the same text. It must not be zero, since the shifts
    // and xors below would then yield zero forever.
    uint64_t x = 0x243F6A8885A308D3ull;
    bool first = true;
    // The size is tested before a whole record is added, so the text ends slightly past 50,000,000
    // bytes and no record is cut short.
    while (s.size() < 50'000'000) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (!first) s += ',';
      first = false;
      s += "{\"concept\":\"us-gaap:Revenue" + std::to_string(x % 977) +
           "\",\"unit\":\"USD\",\"value\":" + std::to_string(x % 100000000) +
           ",\"decimals\":-3,\"ratio\":0." + std::to_string(x % 9973) +
           ",\"context\":{\"period\":[\"2023-01-01\",\"2023-12-31\"],"
           "\"dimensions\":[],\"label\":\"Revenue from \\u00e9 sales\"}}";
    }
    s += "]}";
    return s;
  }();
  return doc;
}

// Accepts every event and keeps nothing.
struct NullHandler {
  // The largest size_t value, so no length limit ends the parse early.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  // Returning true lets the parser carry on; false from any of these handlers would stop it.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(document().size()));
}

void BM_CheckJsonDocument(benchmark::State& state) {
  // Fetched ahead of the loop so that generating the text is not timed.
  const std::string& doc = document();
  for (auto _ : state) {
    ad::Status st = ad::check_json_document(doc);
    if (!st.ok()) state.SkipWithError(st.error().joined().c_str());
  }
  set_rate(state);
}
BENCHMARK(BM_CheckJsonDocument)->Unit(benchmark::kMillisecond);

void BM_BoostParseTree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The tree is destroyed at the end of each iteration, so the time covers freeing it as well as
    // building it.
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  set_rate(state);
}
BENCHMARK(BM_BoostParseTree)->Unit(benchmark::kMillisecond);

void BM_BoostBasicParserNull(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A parser holds the state of one document, so each iteration starts with a new one.
    boost::json::basic_parser<NullHandler> p(boost::json::parse_options{});
    boost::system::error_code ec;
    // False says no more input follows, so a document that stops midway sets ec instead of leaving
    // the parser waiting.
    p.write_some(false, doc.data(), doc.size(), ec);
    if (ec) state.SkipWithError(ec.message().c_str());
  }
  set_rate(state);
}
BENCHMARK(BM_BoostBasicParserNull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
