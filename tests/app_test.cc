// Whole runs of the built binary against the local HTTPS test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <map>

#include "app_fixture.h"
#include "xbrl_service.h"

namespace ad {
namespace {

using testing::split_lines;
using testing::zstd;

// Takes its argument by value, so the caller's list keeps its order. Duplicates survive the sort,
// so an event printed twice still makes a comparison of two sorted lists fail.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Shared ground for the runs below: three SGML documents and one archive are in place before a
// test body starts, and tests that need more add it with serve() or script() before they launch
// the binary.
class AppTest : public testing::ArchiveFixture {
 protected:
  AppTest() {
    for (const char* acc : {"A1", "A2", "A3"}) {
      serve("2024-01-02/" + std::string(acc) + ".sgml.zst",
            zstd("<SGML>" + std::string(acc) + "</SGML>"));
    }
    // The frame sits between 512 bytes of 'h' and 100 bytes of 't', so a range that starts too
    // early or ends too late would pick up filler. The filler is not a tar header; range mode
    // finds the frame by offset alone.
    member_ = zstd("<html>doc</html>");
    serve("2024-01-02/A1.tar",
          std::string(512, 'h') + member_ + std::string(100, 't'));
  }

  // Builds the positional argument list, where order is what counts. In the tests below a cap of
  // "none" yields plain files and "0" yields tar batches. The output directory is not cleared
  // here, so a second call in one test adds to what the first one left.
  testing::ProcessResult run(const std::string& mode,
                             const std::string& manifest,
                             const std::string& cap,
                             const std::string& workers = "2",
                             const std::string& decompress = "true") {
    return testing::run_downloader(
        {mode, write_jobs(manifest), out(), workers, "2", decompress, cap},
        archive_env());
  }
  std::string out() const { return work_ / "out"; }

  // Kept after construction because the range test needs the compressed size to work out where the
  // member ends.
  std::string member_;
};

// Three records are objects and the last is the positional array form, with date and accession in
// the first two slots. NOPE is never served, so it is the one job that must fail.
const char* kSgmlManifest =
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\"}\n"
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"A2\"}\n"
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"NOPE\"}\n"
    "[\"2024-01-02\",\"A3\",null,null,null]\n";

TEST_F(AppTest, SgmlToPlainFiles) {
  auto r = run("sgml", kSgmlManifest, "none");
  // A failed job in sgml mode shows up as an event on stdout; it changes neither the exit status
  // nor stderr.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string d = out() + "/2024-01-02/";
  std::string missing = server_.url("/2024-01-02/NOPE.sgml.zst");
  std::vector<std::string> complete, errors;
  // Whatever is not an error counts as complete here, so an event of an unexpected type breaks the
  // comparison below instead of slipping by.
  for (const auto& e : split_lines(r.out)) {
    (e.find("\"type\":\"error\"") == std::string::npos ? complete : errors)
        .push_back(e);
  }
  // Completion order is free; the set of events is not.
  EXPECT_EQ(sorted(complete),
            sorted({
                "{\"paths\":[\"" + d + "A1.sgml\"],\"type\":\"complete\"}",
                "{\"paths\":[\"" + d + "A2.sgml\"],\"type\":\"complete\"}",
                "{\"paths\":[\"" + d + "A3.sgml\"],\"type\":\"complete\"}",
            }));
  ASSERT_EQ(errors.size(), 1u) << r.out;
  // rfind with position 0 is a prefix test: it yields 0 when the message starts with the text and
  // npos otherwise. The words after the URL are left open here; ServerFaultsInSgmlMode pins the
  // full chain.
  EXPECT_EQ(errors[0].rfind("{\"message\":\"filing_date=2024-01-02 "
                            "accession=NOPE: unsuccessful response: " +
                                missing + ": ",
                            0),
            0u)
      << errors[0];
  for (const char* acc : {"A1", "A2", "A3"}) {
    EXPECT_EQ(testing::read_file(d + acc + ".sgml"),
              "<SGML>" + std::string(acc) + "</SGML>");
  }
}

// A cap of "0" closes a batch after one document. The single worker makes A1 finish before A2,
// which fixes both the batch numbers and the event order, so the output can be compared unsorted.
TEST_F(AppTest, SgmlToTarBatchesOnePerDocument) {
  auto r = run("sgml",
               "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\"}\n"
               "{\"filingDate\":\"2024-01-02\",\"accession\":\"A2\"}\n",
               "0", "1");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"paths\":[\"" + out() +
                       "/batch_000001.tar\"],"
                       "\"type\":\"complete\"}\n"
                       "{\"paths\":[\"" +
                       out() +
                       "/batch_000002.tar\"],"
                       "\"type\":\"complete\"}\n");
  // Listing the second batch shows that A1 was not carried over into it and that member names are
  // relative to the output directory.
  auto listing =
      testing::run_process({"tar", "-tf", out() + "/batch_000002.tar"});
  EXPECT_EQ(listing.out, "2024-01-02/A2.sgml\n");
}

// The manifest's end is exclusive: with start 512, a frame of 40 bytes would give end 552, and the
// last byte fetched would be 551. The stored name drops both the "x/" directory and the ".zst"
// suffix.
TEST_F(AppTest, RangeFetchesOneMember) {
  std::string manifest =
      "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\","
      "\"start\":512,\"end\":" +
      std::to_string(512 + member_.size()) +
      ",\"filename\":\"x/0001.htm.zst\"}\n";
  auto r = run("range", manifest, "none");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string path = out() + "/2024-01-02/A1/0001.htm";
  EXPECT_EQ(r.out, "{\"paths\":[\"" + path + "\"],\"type\":\"complete\"}\n");
  EXPECT_EQ(testing::read_file(path), "<html>doc</html>");
}

// Each job's event, keyed by accession: "complete" or the error's chain
// after the label.
std::map<std::string, std::string> events_by_accession(
    const std::string& out, const std::string& date_dir) {
  // Callers check the map's size against their number of cases before looking anything up, because
  // by[...] on an absent accession would insert an empty entry and change that size.
  std::map<std::string, std::string> by;
  for (const auto& line : split_lines(out)) {
    auto event = boost::json::parse(line).as_object();
    if (event.at("type") == "complete") {
      std::string path(event.at("paths").as_array().at(0).as_string());
      // date_dir must end in a slash, since its length is cut off the path. The accession then
      // ends at the first dot or slash: "A1.sgml" gives A1, and "OK/f.zst" gives OK.
      std::string name = path.substr(date_dir.size());
      by[name.substr(0, name.find_first_of("./"))] = "complete";
    } else {
      std::string message(event.at("message").as_string());
      std::string label = "filing_date=2024-01-02 accession=";
      // The first ": " ends the label, so colons later in the chain or in a URL stay in the value.
      // For "filing_date=2024-01-02 accession=CUT: incomplete frame" the label is 33 characters
      // and the colon is at 36, giving the key CUT and the value "incomplete frame".
      size_t colon = message.find(": ");
      by[message.substr(label.size(), colon - label.size())] =
          message.substr(colon + 2);
    }
  }
  return by;
}

// {url} in `text` replaced by `url`.
std::string with_url(std::string text, const std::string& url) {
  // Replaces repeatedly, as the 404 chain names its URL twice. The search restarts at the
  // beginning, so the loop ends only if the URL itself does not contain the placeholder.
  for (size_t at; (at = text.find("{url}")) != std::string::npos;) {
    text.replace(at, 5, url);
  }
  return text;
}

// Answers that are no network fault, one per job: each becomes that job's
// error event with its exact chain, the other jobs complete, and a failed
// job stores nothing. Connection faults: app_fault_test.cc.
TEST_F(AppTest, ServerFaultsInSgmlMode) {
  // The frame has to be longer than 20 bytes, because the CUT case serves its first 20 and expects
  // the cut to fall inside it.
  const std::string big = zstd(std::string(100000, 'z'));
  struct Case {
    std::string accession;
    std::string served;  // the object's bytes; empty: the fixture's or none
    std::string query;   // scripts the answer
    // "complete", or the error chain after the label; {url} stands for the
    // job's URL.
    std::string outcome;
    std::string stored = "";  // the document, when the job completes
  };
  // A 204 counts as success and stores an empty document, although a file exists behind that URL.
  // A1 and A2 bracket the faults and use the fixture's own objects.
  const Case cases[] = {
      {"A1", "", "", "complete", "<SGML>A1</SGML>"},
      {"E404", "", "",
       "unsuccessful response: {url}: HTTP client error 404 Not Found for "
       "{url}"},
      {"E500", big, "status=500",
       "unsuccessful response: {url}: HTTP server error 500 Internal Server "
       "Error for {url}"},
      {"E204", big, "status=204", "complete", ""},
      {"CUT", big.substr(0, 20), "", "incomplete frame"},
      {"A2", "", "", "complete", "<SGML>A2</SGML>"},
  };
  // The leading slash suits script() and server_.url(); serve() takes the path without it, hence
  // the substr(1) below.
  auto path = [](const Case& c) {
    return "/2024-01-02/" + c.accession + ".sgml.zst";
  };
  std::map<std::string, std::string> queries;
  std::string manifest;
  for (const Case& c : cases) {
    if (!c.served.empty()) serve(path(c).substr(1), c.served);
    if (!c.query.empty()) queries[path(c)] = c.query;
    manifest += testing::job_record(c.accession);
  }
  script(queries);
  auto r = run("sgml", manifest, "none", "4");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto by = events_by_accession(r.out, out() + "/2024-01-02/");
  EXPECT_EQ(by.size(), std::size(cases)) << r.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accession);
    EXPECT_EQ(by[c.accession], with_url(c.outcome, server_.url(path(c))));
    const std::string file = out() + "/2024-01-02/" + c.accession + ".sgml";
    if (c.outcome == "complete") {
      EXPECT_EQ(testing::read_file(file), c.stored);
    } else {
      // This also covers CUT, where part of a frame did arrive before the failure.
      EXPECT_FALSE(testing::file_exists(file));
    }
  }
}

TEST_F(AppTest, ServerFaultsInRangeMode) {
  // The fixture's archive starts with 512 filler bytes, so the ten bytes requested below are
  // known.
  const std::string archive =
      testing::read_file(archive_ / "2024-01-02/A1.tar");
  struct Case {
    std::string accession;
    std::string query;  // scripts the answer
    bool past_end;      // asks for bytes beyond the archive's end
    // "complete", or the error chain after the label; {url} stands for the
    // job's URL.
    std::string outcome;
  };
  // Ten bytes from 0 are bytes 0-9 in HTTP's inclusive form, so RCR's 0-8 is one short. RASCII
  // sends a Content-Range with a non-ASCII byte, which is reported as if the header were missing.
  // RSHORT fails on the length of the body instead of on a header.
  const Case cases[] = {
      {"OK", "", false, "complete"},
      {"R200", "ignore_range=1", false, "expected HTTP 206, got 200 OK: {url}"},
      {"RCR", "content_range=bytes%200-8/100", false,
       "unexpected Content-Range \"bytes 0-8/100\"; expected \"bytes 0-9/\": "
       "{url}"},
      {"RNOCR", "no_content_range=1", false, "missing Content-Range: {url}"},
      {"RASCII", "content_range=bytes%200-9/%E9", false,
       "missing Content-Range: {url}"},
      {"RSHORT", "short=1", false,
       "range response had the wrong length: {url}"},
      {"R416", "", true,
       "expected HTTP 206, got 416 Range Not Satisfiable: {url}"},
  };
  auto path = [](const Case& c) {
    return "/2024-01-02/" + c.accession + ".tar";
  };
  std::map<std::string, std::string> queries;
  std::string manifest;
  for (const Case& c : cases) {
    serve(path(c).substr(1), archive);
    if (!c.query.empty()) queries[path(c)] = c.query;
    // Both ranges span ten bytes. Offset 100000 lies far beyond an archive of well under a
    // thousand bytes, which draws the 416.
    manifest += testing::job_record(
        c.accession, c.past_end
                         ? ",\"start\":100000,\"end\":100010,\"filename\":\"f\""
                         : ",\"start\":0,\"end\":10,\"filename\":\"f\"");
  }
  script(queries);
  // Decompression is off because the requested bytes are filler and no zstd frame. The document is
  // then stored as "f.zst", though the manifest says "f".
  auto r = run("range", manifest, "none", "3", "false");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto by = events_by_accession(r.out, out() + "/2024-01-02/");
  EXPECT_EQ(by.size(), std::size(cases)) << r.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accession);
    EXPECT_EQ(by[c.accession], with_url(c.outcome, server_.url(path(c))));
    const std::string dir = out() + "/2024-01-02/" + c.accession;
    if (c.outcome == "complete") {
      EXPECT_EQ(testing::read_file(dir + "/f.zst"), archive.substr(0, 10));
    } else {
      // The check is on the accession's directory, so a failed job may not leave even an empty
      // one.
      EXPECT_FALSE(testing::file_exists(dir));
    }
  }
}

TEST_F(AppTest, EventsFollowCompletionOrder) {
  // A1's answer is held until the test lets it go: with two in flight, A2
  // finishes meanwhile and its event comes first; with one at a time, A2
  // starts only once A1 is done.
  const std::string jobs = write_jobs(
      "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\"}\n"
      "{\"filingDate\":\"2024-01-02\",\"accession\":\"A2\"}\n");
  std::string d = out() + "/2024-01-02/";
  std::string a1 = "{\"paths\":[\"" + d + "A1.sgml\"],\"type\":\"complete\"}";
  std::string a2 = "{\"paths\":[\"" + d + "A2.sgml\"],\"type\":\"complete\"}";
  for (const std::string workers : {"2", "1"}) {
    SCOPED_TRACE("MAX_WORKERS " + workers);
    // A key per pass keeps the second pass's hold apart from the release already sent for the
    // first.
    const std::string key = "order-" + workers;
    script({{"/2024-01-02/A1.sgml.zst", "hold=" + key}});
    // Started as a child instead of through run(), since the test has to act while the binary is
    // still working.
    testing::ChildProcess child(
        {AD_BINARY, "sgml", jobs, out(), workers, "2", "true", "none"},
        archive_env());
    // Reading A2's line while A1 is held proves that events are not kept back for manifest order.
    // With one worker nothing can be printed before the release, so a read here would wait
    // forever.
    if (workers == "2") {
      EXPECT_EQ(child.read_line(), a2);
    }
    // The release must come before wait(): the child cannot exit while A1's answer is held.
    testing::release_held_requests(server_, key);
    testing::ProcessResult r = child.wait();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // With two workers, A2's line was already consumed by read_line(), so what remains is A1's
    // alone.
    EXPECT_EQ(r.out, workers == "2" ? a1 + "\n" : a1 + "\n" + a2 + "\n");
  }
}

// The archive head and the whole archive, from one archive made by GNU tar.
TEST_F(AppTest, MetadataAndSubmissionModes) {
  testing::TempDir src;
  const std::string meta = "{\"form\":\"10-K\"}";
  testing::write_file(src / "metadata.json", meta);
  std::filesystem::create_directories(src / "docs");
  testing::write_file(src / "docs/0001.htm.zst", zstd("<html>1</html>"));
  // Compressed content under a name without ".zst": submission mode below still stores it as plain
  // "two".
  testing::write_file(src / "0002.txt", zstd("two"));
  // metadata.json is named first so that it forms the head of the archive. Naming the directory
  // "docs" adds an entry for the directory itself, which must not appear among the stored paths.
  auto tar = testing::run_process({"tar", "--format=gnu", "-C", src.path(),
                                   "-cf", archive_ / "2024-01-02/S1.tar",
                                   "metadata.json", "docs", "0002.txt"});
  ASSERT_EQ(tar.exit_status, 0) << tar.err;
  const std::string manifest =
      "{\"filingDate\":\"2024-01-02\",\"accession\":\"S1\"}\n";
  std::string d = out() + "/2024-01-02/S1/";

  auto r = run("metadata", manifest, "none");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"paths\":[\"" + d + "metadata.json\"],\"type\":\"complete\"}\n");
  EXPECT_EQ(testing::read_file(d + "metadata.json"), meta);

  // Runs into the same output directory as the metadata run, so metadata.json already exists and
  // is reported again. Paths follow archive order, and "docs/" is dropped from the stored name.
  r = run("submission", manifest, "none");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"paths\":[\"" + d + "metadata.json\",\"" + d +
                       "0001.htm\",\"" + d +
                       "0002.txt\"],"
                       "\"type\":\"complete\"}\n");
  EXPECT_EQ(testing::read_file(d + "0001.htm"), "<html>1</html>");
  EXPECT_EQ(testing::read_file(d + "0002.txt"), "two");
}

// Whole xbrl runs: found, missing and failed objects, and the API key kept
// out of everything the program writes and everything sent outside the
// service.
TEST_F(AppTest, XbrlRunsKeepTheKeySecret) {
  const std::string key = "SECRET-key-4242";
  auto service = testing::start_xbrl_service();
  serve("objects/facts.json.zst", zstd("{\"facts\":[1,2]}"));
  const std::string object = server_.url("/objects/facts.json.zst");
  const std::string jobs =
      write_jobs(testing::job_record("X1") + testing::job_record("X2"));
  // Needs its own environment, as run() passes the archive's settings without a key or an
  // endpoint.
  auto run_xbrl = [&](const std::string& endpoint) {
    std::vector<std::string> e = archive_env();
    e.push_back("VELMARIK_API_KEY=" + key);
    e.push_back("VELMARIK_XBRL_ENDPOINT=" + endpoint);
    return testing::run_downloader(
        {"xbrl", jobs, out(), "2", "2", "true", "none"}, e);
  };
  std::string d = out() + "/2024-01-02/";
  std::vector<testing::ProcessResult> runs;

  // Each job takes two steps: it asks the service for a link, then fetches the object from the
  // archive server that the link names.
  runs.push_back(run_xbrl(testing::xbrl_service_url(
      *service, 200,
      "{\"success\":true,\"data\":{\"download_url\":\"" + object + "\"}}")));
  EXPECT_EQ(runs.back().exit_status, 0) << runs.back().err;
  EXPECT_EQ(
      sorted(split_lines(runs.back().out)),
      sorted({"{\"paths\":[\"" + d + "X1.json\"],\"type\":\"complete\"}",
              "{\"paths\":[\"" + d + "X2.json\"],\"type\":\"complete\"}"}));
  EXPECT_EQ(testing::read_file(d + "X1.json"), "{\"facts\":[1,2]}");

  // A 404 from the service is a "missing" event, not an error, and leaves the exit status at 0.
  runs.push_back(run_xbrl(testing::xbrl_service_url(*service, 404, "")));
  EXPECT_EQ(runs.back().exit_status, 0) << runs.back().err;
  EXPECT_EQ(sorted(split_lines(runs.back().out)),
            sorted({"{\"message\":\"XBRL object not found: filing_date="
                    "2024-01-02 accession=X1\",\"type\":\"missing\"}",
                    "{\"message\":\"XBRL object not found: filing_date="
                    "2024-01-02 accession=X2\",\"type\":\"missing\"}"}));

  // A refusal inside a 200 answer is a failure, and unlike in sgml mode it turns the exit status
  // to 1.
  runs.push_back(run_xbrl(testing::xbrl_service_url(
      *service, 200, "{\"success\":false,\"error\":\"denied\"}")));
  EXPECT_EQ(runs.back().exit_status, 1);
  EXPECT_EQ(runs.back().err, "Error: one or more XBRL downloads failed\n");
  auto failed = split_lines(runs.back().out);
  ASSERT_EQ(failed.size(), 2u);
  // Either job may fail first, so the expected text stops at the "X" that both accessions share.
  EXPECT_NE(failed[0].find("XBRL download-link request failed for "
                           "sec-filings/xbrl/2024-01-02/X"),
            std::string::npos)
      << failed[0];

  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
  }
  // The later runs stored no documents, but the files of the first are still here to be searched.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(out())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(entry.path()).find(key), std::string::npos)
        << entry.path();
  }
  // The service saw the key on every request; the archive never did.
  auto asked = testing::xbrl_service_requests(*service);
  // Three runs of two jobs make six requests, so neither the 404 nor the refusal is retried.
  // Adding a run above changes this count.
  EXPECT_EQ(asked.size(), 6u);
  for (const auto& request : asked) {
    EXPECT_EQ(testing::request_header(request, "authorization"),
              "Bearer " + key);
  }
  // Serializing the whole recorded request lets one search cover all its recorded fields, not just
  // the authorization header.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(boost::json::serialize(request).find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace ad
