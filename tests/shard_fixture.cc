/*
 * Builds an archive of small filings with known gaps, runs a sharding script over its manifest and
 * compares what came out with what went in. The constructor fills the manifest and the expected
 * documents, and run_script() hands the manifest to the script as a child process. The checks then
 * read the shard manifests under root() to learn which shard owns each accession, and hold the
 * tagged events and stored files against that. They therefore need a finished run, and the
 * manifest they compare with must be the one that run was given.
 */
#include "shard_fixture.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace ad::testing {

namespace {

constexpr int kFilings = 40;

// The regular members of the batch at `path`, read in process: these tests
// check where filings land; the tar tests check the format against other
// readers.
std::map<std::string, std::string> batch_members(const std::string& path) {
  std::map<std::string, std::string> members;
  for (TarMember& m : tar_reader_members(read_file(path))) {
    if (m.is_regular()) members[m.path] = std::string(m.content.view());
  }
  return members;
}

std::string record(const std::string& acc) {
  return "{\"filingDate\":\"2024-01-02\",\"accession\":\"" + acc + "\"}\n";
}

}  // namespace

std::string shard_name(int k) { return "shard-0" + std::to_string(k); }

std::vector<std::pair<std::string, boost::json::object>> tagged_events(
    const std::string& out) {
  std::vector<std::pair<std::string, boost::json::object>> events;
  for (const auto& line : split_lines(out)) {
    size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    // The expectation above has already failed the test. Going on would parse the whole line,
    // since npos + 1 wraps to 0, and the parser throws on text that is no JSON.
    if (tab == std::string::npos) continue;
    events.emplace_back(line.substr(0, tab),
                        boost::json::parse(line.substr(tab + 1)).as_object());
  }
  return events;
}

std::string failed_accession(const boost::json::object& event) {
  std::string message(event.at("message").as_string());
  const std::string label = "filing_date=2024-01-02 accession=";
  EXPECT_EQ(message.rfind(label, 0), 0u) << message;
  // The label is 33 characters long and holds no ": ", so the first one found ends the accession:
  // in "filing_date=2024-01-02 accession=A4: ..." it is at 35, and substr(33, 2) gives "A4".
  return message.substr(label.size(), message.find(": ") - label.size());
}

ShardFixture::ShardFixture(int shards) : shards_(shards) {
  std::filesystem::create_directories(archive_ / "2024-01-02");
  for (int i = 0; i < kFilings; ++i) {
    std::string acc = "A" + std::to_string(i);
    manifest_ += record(acc);
    // The manifest line is already written, so the run is asked for A4, A9 ... A39 and must report
    // them as errors. That makes 8 gaps and 32 documents.
    if (i % 5 == 4) continue;
    documents_[acc] = "<SGML>" + acc + " " + std::string(i * 100, 's');
    write_file(archive_ / ("2024-01-02/" + acc + ".sgml.zst"),
               zstd(documents_[acc]));
  }
  server_.emplace(archive_.path());
}

// When the time limit strikes, timeout exits with 124, or 137 if it had to kill after 10 more
// seconds, so a test that expects 0 or 1 fails.
ProcessResult ShardFixture::run_script(const std::string& script,
                                       const std::string& shards,
                                       const std::string& manifest,
                                       const std::string& cap,
                                       const std::vector<std::string>& options,
                                       const std::vector<std::string>& env) {
  write_file(work_ / "jobs.jsonl", manifest);
  // Bounded, so that a run that hangs fails the test with its output
  // rather than at ctest's time limit, and leaves no process behind: timeout
  // signals the whole process group of the script.
  std::vector<std::string> argv = {
      "timeout", "-k",   "10",
      "240",     "bash", std::string(AD_TESTS_DIR) + "/../scripts/" + script,
      shards,    "sgml", work_ / "jobs.jsonl",
      root(),    "3",    "1",
      "true",    cap};
  argv.insert(argv.end(), options.begin(), options.end());
  // The child gets just the variables listed here and in `env`, so PATH has to be handed on for
  // bash and the tools to be found.
  const char* path = std::getenv("PATH");
  std::vector<std::string> vars = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + home_.path(),  // parallel keeps its files there
      std::string("ARCHIVE_DOWNLOADER=") + AD_BINARY,
      "VELMARIK_SGML_BASE_URL=" + server_->url(""),
      "VELMARIK_EXTRA_CA_FILE=" + server_->ca_file()};
  vars.insert(vars.end(), env.begin(), env.end());
  return run_process(argv, vars);
}

std::map<std::string, std::string> ShardFixture::shard_of_accession(
    const std::string& manifest) {
  std::map<std::string, std::string> shard_of;
  std::string joined;
  for (int k = 0; k < shards_; ++k) {
    std::string piece = read_file(root() + "/" + shard_name(k) + ".jsonl");
    EXPECT_NE(piece, "") << shard_name(k) << " got no work";
    joined += piece;
    for (const auto& line : split_lines(piece)) {
      boost::system::error_code ec;
      boost::json::value job = boost::json::parse(line, ec);
      // A broken line has no accession to map, but it is already part of `joined` and so still
      // counts in the comparison with the manifest.
      if (ec) continue;
      shard_of[std::string(job.at("accession").as_string())] = shard_name(k);
    }
  }
  // Equality in shard order means that the shards are consecutive pieces of the manifest, with no
  // line lost, repeated or moved.
  EXPECT_EQ(joined, manifest);
  return shard_of;
}

void ShardFixture::expect_every_filing_once(
    const std::string& out, const std::string& cap,
    std::vector<std::string> bookkeeping) {
  auto shard_of = shard_of_accession(manifest_);
  std::map<std::string, int> events_of;  // by accession
  size_t complete = 0;
  std::set<std::string> batches;  // relative to the run's root
  for (const auto& [tag, event] : tagged_events(out)) {
    if (event.at("type") == "error") {
      std::string acc = failed_accession(event);
      ++events_of[acc];
      // An accession that no shard holds looks up as an empty string, which doesn't match the tag,
      // so it fails here too.
      EXPECT_EQ(tag, shard_of[acc]) << acc;
      EXPECT_FALSE(documents_.contains(acc)) << boost::json::serialize(event);
      continue;
    }
    ASSERT_EQ(event.at("type"), "complete") << boost::json::serialize(event);
    ++complete;
    const auto& paths = event.at("paths").as_array();
    ASSERT_EQ(paths.size(), 1u);
    std::string path(paths[0].as_string());
    EXPECT_EQ(path.rfind(tag + "/", 0), 0u) << path;
    // With plain files the path names the accession. With a cap it names a batch, which several
    // events may share, so the set keeps it once and the accessions are counted from the tar
    // members below.
    if (cap == "none") {
      std::string acc = std::filesystem::path(path).stem();
      ++events_of[acc];
      EXPECT_EQ(tag, shard_of[acc]) << acc;
      EXPECT_EQ(path, tag + "/2024-01-02/" + acc + ".sgml");
    } else {
      batches.insert(path);
    }
  }

  if (cap == "none") {
    std::vector<std::string> expected = std::move(bookkeeping);
    for (int k = 0; k < shards_; ++k) {
      expected.push_back(shard_name(k) + ".jsonl");
    }
    for (const auto& [acc, text] : documents_) {
      std::string path = shard_of[acc] + "/2024-01-02/" + acc + ".sgml";
      expected.push_back(path);
      EXPECT_EQ(read_file(root() + "/" + path), text) << acc;
    }
    std::sort(expected.begin(), expected.end());
    // The full listing is compared, so a stray file fails the test just as a missing one does.
    EXPECT_EQ(files_under(root()), expected);
  } else {
    // Documents by accession, from every batch of every shard.
    std::map<std::string, std::string> stored;
    for (const auto& batch : batches) {
      for (auto& [name, bytes] : batch_members(root() + "/" + batch)) {
        std::string acc = std::filesystem::path(name).stem();
        EXPECT_EQ(name, "2024-01-02/" + acc + ".sgml");
        EXPECT_EQ(batch.substr(0, batch.find('/')), shard_of[acc]) << acc;
        // emplace() refuses a key it already has, which catches an accession stored in two
        // batches.
        EXPECT_TRUE(stored.emplace(acc, std::move(bytes)).second)
            << acc << " stored twice";
        ++events_of[acc];
      }
    }
    EXPECT_EQ(stored, documents_);
  }
  EXPECT_EQ(complete, documents_.size());
  // 32 stored and 8 failed filings make 40 accessions. The loop below then catches one that was
  // both stored and reported as failed, which would count 2.
  EXPECT_EQ(events_of.size(), static_cast<size_t>(kFilings));
  for (const auto& [acc, n] : events_of) EXPECT_EQ(n, 1) << acc;
}

// The added line lacks its closing brace. Being last, it falls to the last shard, because the
// split keeps the manifest's order.
std::string ShardFixture::manifest_failing_last_shard() const {
  return manifest_ + "{\"filingDate\":\"2024-01-02\"\n";
}

void ShardFixture::expect_last_shard_failed(const ProcessResult& r) {
  const std::string last = shard_name(shards_ - 1);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find(last + "\tError: invalid manifest record on line "),
            std::string::npos)
      << r.err;
  auto shard_of = shard_of_accession(manifest_failing_last_shard());
  size_t held_by_others = 0;
  for (const auto& [acc, shard] : shard_of) held_by_others += shard != last;
  auto events = tagged_events(r.out);
  // The last shard must print no event at all, not even for the good lines it holds, so the total
  // equals the accessions of the other shards.
  EXPECT_EQ(events.size(), held_by_others);
  for (const auto& [tag, event] : events) {
    EXPECT_NE(tag, last) << boost::json::serialize(event);
  }
}

}  // namespace ad::testing
