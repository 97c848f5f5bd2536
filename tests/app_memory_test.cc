// Resource ceilings through the built binary. Decompression bombs, objects
// of a few kilobytes that decode to a gigabyte, in flight beside ordinary
// filings under a small memory budget: every bomb fails on its own with the
// budget's message, every other filing completes with its bytes, and the
// process stays within the budget plus its fixed overhead. A small
// open-file limit under a huge MAX_WORKERS: fewer filings in flight, none
// failing for want of a descriptor.

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::kDate;
constexpr uint64_t kBudget = 128u << 20;

// `size` zero bytes (a multiple of 1 MiB) as zstd frames of 1 MiB each,
// recording their content size only when `sized`: as costly to decode as one
// frame, but made by compressing 1 MiB once.
std::string zero_bomb(uint64_t size, bool sized) {
  constexpr size_t kFrame = 1 << 20;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
  const std::string zeros(kFrame, '\0');
  std::string frame(ZSTD_compressBound(kFrame), '\0');
  const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(),
                                  zeros.data(), zeros.size());
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  ZSTD_freeCCtx(cctx);
  std::string out;
  for (uint64_t made = 0; made < size; made += kFrame) out += frame;
  return out;
}

std::string document(const std::string& accession, size_t size) {
  std::string text;
  uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(accession));
  while (text.size() < size) {
    seed = seed * 1103515245 + 12345;
    text += "<TR>" + accession + " " + std::to_string(seed >> 8) + "</TR>\n";
  }
  text.resize(size);
  return text;
}

// Unsized, as a streaming compressor writes it: the output has to grow.
std::string streamed(const std::string& plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(plain.size()) + 1024, '\0');
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(dst.pos);
  return out;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the process needs besides the documents it holds: code, the TLS and
// connection state, the decoders' windows, the allocator's slack.
constexpr uint64_t kOverhead = 96u << 20;

uint64_t peak_rss_bytes(const std::string& err) {
  const size_t at = err.rfind("maxrss_kb=");
  if (at == std::string::npos) return 0;
  return std::stoull(err.substr(at + 10)) * 1024;
}
#endif

// The number of unsized bombs as the parameter, so that ctest runs the
// three side by side.
class AppMemoryTest : public ::testing::TestWithParam<int> {};

TEST_P(AppMemoryTest, BombsFailAloneWithinTheBudget) {
  const int bombs = GetParam();
  testing::TempDir archive, work;
  std::filesystem::create_directories(archive / kDate);
  const std::string unsized = zero_bomb(uint64_t{1} << 30, false);
  const std::string sized = zero_bomb(uint64_t{1} << 30, true);
  auto put = [&](const std::string& accession, const std::string& bytes) {
    testing::write_file(
        archive.path() + "/" + kDate + "/" + accession + ".sgml.zst", bytes);
  };
  std::map<std::string, std::string> good;
  for (int i = 0; i < 20; ++i) {
    good["GOOD" + std::to_string(i)] =
        document("GOOD" + std::to_string(i), 20'000 + i * 1000);
  }
  // Large, unsized documents that must wait for room, not fail.
  good["LARGE1"] = document("LARGE1", 40u << 20);
  good["LARGE2"] = document("LARGE2", 40u << 20);
  for (const auto& [accession, plain] : good) {
    put(accession, accession.starts_with("LARGE") ? streamed(plain)
                                                  : testing::zstd(plain));
  }
  put("SIZEDBOMB", sized);
  testing::TestServer server(archive.path());
  testing::write_file(work / "ca.pem", testing::read_file(server.ca_file()));

  std::vector<std::string> accessions{"SIZEDBOMB"};
  for (int i = 0; i < bombs; ++i) {
    const std::string name = "BOMB" + std::to_string(i);
    put(name, unsized);
    accessions.push_back(name);
  }
  for (const auto& [accession, plain] : good) accessions.push_back(accession);
  std::string manifest;
  for (const std::string& accession : accessions) {
    manifest += std::string("{\"filingDate\":\"") + kDate +
                "\",\"accession\":\"" + accession + "\"}\n";
  }
  testing::write_file(work / "jobs.jsonl", manifest);
  const std::string out = work / ("out" + std::to_string(bombs));

  auto r = testing::run_process(
      {"/usr/bin/time", "-f", "maxrss_kb=%M", AD_BINARY, "sgml",
       work / "jobs.jsonl", out, std::to_string(accessions.size()), "2", "true",
       "none"},
      std::vector<std::string>{
          "VELMARIK_SGML_BASE_URL=" + server.url(""),
          "VELMARIK_EXTRA_CA_FILE=" + work / "ca.pem",
          "VELMARIK_MEMORY_BUDGET=" + std::to_string(kBudget)});
  EXPECT_EQ(r.exit_status, 0) << r.err;

  std::map<std::string, std::string> errors;
  size_t complete = 0;
  for (const std::string& line : testing::split_lines(r.out)) {
    auto event = boost::json::parse(line).as_object();
    if (event.at("type") == "complete") {
      ++complete;
      continue;
    }
    std::string message(event.at("message").as_string());
    const size_t start = message.find("accession=") + 10;
    errors[message.substr(start, message.find(':') - start)] = message;
  }
  EXPECT_EQ(complete, good.size()) << r.out;
  EXPECT_EQ(errors.size(), static_cast<size_t>(bombs) + 1) << r.out;
  // A bomb fails when it outgrows the budget, or, when the other bombs'
  // bodies leave it less, when it is the greediest of the jobs waiting.
  for (const auto& [accession, message] : errors) {
    EXPECT_TRUE(accession.find("BOMB") != std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("the memory budget of " +
                                  std::to_string(kBudget) +
                                  " bytes (VELMARIK_MEMORY_BUDGET)"))
        << message;
  }
  EXPECT_NE(errors["SIZEDBOMB"].find(": 1073741824 bytes exceed"),
            std::string::npos)
      << "a recorded size is refused before decoding: " << errors["SIZEDBOMB"];
  for (const auto& [accession, plain] : good) {
    EXPECT_TRUE(testing::read_file(out + "/" + kDate + "/" + accession +
                                   ".sgml") == plain)
        << accession;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory in quarantine and add shadow memory.
  const uint64_t peak = peak_rss_bytes(r.err);
  std::cout << "[ measure  ] " << bombs << " bombs: peak RSS " << (peak >> 20)
            << " MiB, budget " << (kBudget >> 20) << " MiB\n";
  EXPECT_LE(peak, kBudget + kOverhead);
#endif
}

INSTANTIATE_TEST_SUITE_P(Bombs, AppMemoryTest, ::testing::Values(2, 8, 64));

TEST(AppDescriptorTest, FewDescriptorsKeepFewerInFlight) {
  testing::TempDir archive, work;
  std::filesystem::create_directories(archive / kDate);
  std::string manifest;
  constexpr int kJobs = 400;
  for (int i = 0; i < kJobs; ++i) {
    const std::string accession = "F" + std::to_string(i);
    testing::write_file(
        archive.path() + "/" + kDate + "/" + accession + ".sgml.zst",
        testing::zstd(document(accession, 2000)));
    manifest += std::string("{\"filingDate\":\"") + kDate +
                "\",\"accession\":\"" + accession + "\"}\n";
  }
  testing::write_file(work / "jobs.jsonl", manifest);
  testing::TestServer server(archive.path());
  testing::write_file(work / "ca.pem", testing::read_file(server.ca_file()));
  auto r = testing::run_process(
      {"/bin/sh", "-c", "ulimit -n 256 && exec \"$@\"", "sh", AD_BINARY, "sgml",
       work / "jobs.jsonl", work / "out", "100000", "2", "true", "none"},
      std::vector<std::string>{"VELMARIK_SGML_BASE_URL=" + server.url(""),
                               "VELMARIK_EXTRA_CA_FILE=" + work / "ca.pem"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> lines = testing::split_lines(r.out);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kJobs));
  for (const std::string& line : lines) {
    EXPECT_EQ(boost::json::parse(line).at("type"), "complete") << line;
  }
}

}  // namespace
}  // namespace ad
