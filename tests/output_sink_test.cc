#include "output/output_sink.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "fake_file_system.h"
#include "format/tar_reader.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::FakeFileSystem;
using testing::FileOp;
using testing::make_item;
using testing::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputSinkTest, JoinOutputPath) {
  struct Case {
    std::string dir, name, path;
  };
  const Case cases[] = {
      {"out", "2024-01-02/a.sgml", "out/2024-01-02/a.sgml"},
      {"out/", "a", "out/a"},
      {"", "a/b", "a/b"},
      {"/", "a", "/a"},
      {"out//", "a", "out//a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_output_path(c.dir, c.name), c.path)
        << '"' << c.dir << "\" + \"" << c.name << '"';
  }
}

TEST(OutputSinkTest, CheckItemName) {
  struct Case {
    std::string name;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {"a", ""},
      {"2024-01-02/0000000000-24-000001.sgml", ""},
      {"./a//b", ""},
      {"a..b/..c", ""},
      {"/etc/x", "refusing to write \"/etc/x\" outside the output directory"},
      {"..", "refusing to write \"..\" outside the output directory"},
      {"a/../../x",
       "refusing to write \"a/../../x\" outside the output directory"},
      {"a/..", "refusing to write \"a/..\" outside the output directory"},
      {std::string("a\0b", 3),
       "refusing to write \"a\\0b\": the name contains a NUL byte"},
      {"", "refusing to write \"\": the name has no file name"},
      {"dir/", "refusing to write \"dir/\": the name has no file name"},
      {".", "refusing to write \".\": the name has no file name"},
      {"dir/.", "refusing to write \"dir/.\": the name has no file name"},
      {"dir/./", "refusing to write \"dir/./\": the name has no file name"},
  };
  for (const auto& c : cases) {
    Status s = check_item_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

using testing::kDurable;
using testing::kToken;

// The hidden file a sink with kToken names `n`-th, in `dir`.
std::string hidden(const std::string& dir, int n) {
  return dir + "/.partial-" + kToken + "-" + std::to_string(n);
}

// Stages one filing of `items`; its paths, or its failure's message.
FilingPaths stage(OutputSink& sink, std::vector<DownloadItem> items,
                  uint64_t filing = 0) {
  Result<FilingPaths> staged = sink.stage(filing, std::move(items));
  if (!staged.ok()) {
    ADD_FAILURE() << "the run fails: " << staged.error().joined();
    return Error("the run fails");
  }
  return std::move(*staged);
}

// Stages one filing of one item and commits it.
Result<std::string> store(OutputSink& sink, DownloadItem item) {
  std::vector<DownloadItem> items;
  items.push_back(std::move(item));
  Result<FilingPaths> staged = sink.stage(0, std::move(items));
  if (!staged.ok()) return std::move(staged).error();
  if (!staged->ok()) return std::move(*staged).error();
  auto failures = sink.commit();
  if (!failures.ok()) return std::move(failures).error();
  if (!failures->empty()) return failures->front().error;
  return (**staged)[0];
}

TEST(OutputSinkTest, DirectoryFormCreatesNestedDirsAndFiles) {
  TempDir dir;
  OutputSink sink = OutputSink::directory(dir.path(), kDurable);
  mode_t old = umask(022);
  std::vector<DownloadItem> items;
  items.push_back(make_item("2024-01-02/a.sgml", "first"));
  items.push_back(make_item("2024-01-02/b.sgml", "second"));
  items.push_back(make_item("x/y/z/deep.bin", std::string("\0\1\2", 3)));
  FilingPaths paths = stage(sink, std::move(items));
  ASSERT_TRUE(paths.ok()) << paths.error().joined();
  // Nothing is at its name before the commit.
  EXPECT_FALSE(testing::file_exists(dir / "2024-01-02/a.sgml"));
  auto failures = sink.commit();
  umask(old);
  ASSERT_TRUE(failures.ok() && failures->empty());

  EXPECT_EQ(*paths, (std::vector<std::string>{dir / "2024-01-02/a.sgml",
                                              dir / "2024-01-02/b.sgml",
                                              dir / "x/y/z/deep.bin"}));
  EXPECT_EQ(testing::read_file((*paths)[0]), "first");
  EXPECT_EQ(testing::read_file((*paths)[1]), "second");
  EXPECT_EQ(testing::read_file((*paths)[2]), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(dir / "x/y"), 0755u);
  EXPECT_EQ(mode_of((*paths)[2]), 0644u);
  EXPECT_TRUE(sink.finish().ok());
  // The run's lock file goes with the sink.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".lock-" + std::string(kToken),
                                      "2024-01-02", "x"}));
  { OutputSink gone = std::move(sink); }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"2024-01-02", "x"}));
}

TEST(OutputSinkTest, DirectoryFormOverwritesAndWritesEmptyFiles) {
  FakeFileSystem fs({"out/d"});
  // The first hidden name, taken by a file that is not this sink's.
  fs.put_file(hidden("out/d", 0), "not ours");
  {
    // A trailing "/" on the output directory is not doubled.
    OutputSink sink = OutputSink::directory("out/", kDurable, fs);
    auto long_one = store(sink, make_item("d/a", "a longer first version"));
    auto short_one = store(sink, make_item("d/a", "v2"));
    auto empty = store(sink, make_item("d/e", ""));
    ASSERT_TRUE(long_one.ok() && short_one.ok() && empty.ok());
    EXPECT_EQ(*long_one, "out/d/a");
    EXPECT_EQ(*short_one, "out/d/a");
    EXPECT_EQ(*empty, "out/d/e");
  }
  // No hidden file is left, and the one in the way is untouched.
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{
                            {"out/d/a", "v2"},
                            {"out/d/e", ""},
                            {hidden("out/d", 0), "not ours"}}));
  // The directory was there: none was made.
  EXPECT_EQ(fs.calls(FileOp::kCreateDirs), 0u);
  EXPECT_EQ(fs.open_files(), 0);
}

TEST(OutputSinkTest, DirectoryFormHiddenNameTakenByLinkIsNotFollowed) {
  TempDir root;
  const std::string out = root / "out";
  std::filesystem::create_directory(out);
  testing::write_file(root / "outside.txt", "keep");
  ASSERT_EQ(symlink((root / "outside.txt").c_str(), hidden(out, 0).c_str()), 0);
  OutputSink sink = OutputSink::directory(out, kDurable);
  auto written = store(sink, make_item("a", "new"));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(testing::read_file(out + "/a"), "new");
  EXPECT_EQ(testing::read_file(root / "outside.txt"), "keep");
  EXPECT_EQ(entries(out),
            (std::vector<std::string>{".lock-" + std::string(kToken),
                                      hidden("", 0).substr(1), "a"}));
}

TEST(OutputSinkTest, DirectoryFormFailedWriteLeavesNothing) {
  // Storing "d/old" first takes the first create, write, close and rename
  // (and makes no directory); the faults hit the calls after those.
  struct Case {
    std::string label;
    std::string name;
    std::function<void(FakeFileSystem&)> fault;
    std::string error;
  };
  // Each error names the document, or the rename.
  const std::string efbig = "File too large (os error 27)";
  const std::string d_new = "writing \"out/d/new\": ";
  const std::string d_old = "writing \"out/d/old\": ";
  const Case cases[] = {
      {"a new document cut short", "d/new",
       [](FakeFileSystem& fs) { fs.cut_write(2, 16384, EFBIG); },
       d_new + efbig},
      {"a new version cut short", "d/old",
       [](FakeFileSystem& fs) { fs.cut_write(2, 16384, EFBIG); },
       d_old + efbig},
      {"nothing written", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kWrite, 2, ENOSPC); },
       d_old + "No space left on device (os error 28)"},
      {"close fails", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kClose, 2, EIO); },
       d_old + "Input/output error (os error 5)"},
      {"rename fails", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kRename, 2, EACCES); },
       "renaming \"out/d/.partial-1-00000000-1\" to \"out/d/old\": "
       "Permission denied (os error 13)"},
      {"create fails", "d/new",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kCreate, 2, EMFILE); },
       d_new + "Too many open files (os error 24)"},
      {"the directory cannot be made", "e/new",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kCreateDirs, 1, EROFS); },
       "writing \"out/e/new\": Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs({"out/d"});
    {
      OutputSink sink = OutputSink::directory("out", kDurable, fs);
      ASSERT_TRUE(store(sink, make_item("d/old", "earlier version")).ok());
      c.fault(fs);
      auto written = store(sink, make_item(c.name, std::string(100000, 'b')));
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().joined(), c.error);
    }
    // Neither a torn document nor its hidden file; the earlier one is whole.
    EXPECT_EQ(
        fs.files(),
        (std::map<std::string, std::string>{{"out/d/old", "earlier version"}}));
    EXPECT_EQ(fs.open_files(), 0);
  }
}

// From now on, after every call: no name is reachable before its data is
// durable.
void check_no_name_before_its_data(FakeFileSystem& fs) {
  fs.on_change([&fs] {
    for (const auto& [path, bytes] : fs.files()) {
      if (path.find("/.") == std::string::npos) {
        EXPECT_TRUE(fs.synced(path)) << path << " is reachable unsynced";
      }
    }
  });
}

TEST(OutputSinkTest, DirectoryFormCommitSyncsDataThenNames) {
  FakeFileSystem fs({"out"});
  OutputSink sink = OutputSink::directory("out", kDurable, fs);
  std::vector<DownloadItem> items;
  items.push_back(make_item("2024-01-02/a", "one"));
  items.push_back(make_item("2024-01-03/b", "two"));
  ASSERT_TRUE(stage(sink, std::move(items)).ok());
  // Every call of the commit: no name may appear before its data is
  // durable, and once it returns the names are durable too.
  check_no_name_before_its_data(fs);
  const uint64_t syncs = fs.calls(FileOp::kSync);
  ASSERT_TRUE(sink.commit().ok());
  fs.on_change(nullptr);
  EXPECT_EQ(testing::visible(fs.after_power_cut()),
            (std::map<std::string, std::string>{{"out/2024-01-02/a", "one"},
                                                {"out/2024-01-03/b", "two"}}));
  // One sync of the data; one of each directory that got a name.
  EXPECT_EQ(fs.calls(FileOp::kSync) - syncs, 1u + 3u);

  // Not durable: the same names, and no sync at all.
  FakeFileSystem scratch({"out"});
  OutputSink fast = OutputSink::directory("out", {false, kToken}, scratch);
  ASSERT_TRUE(store(fast, make_item("2024-01-02/a", "one")).ok());
  EXPECT_EQ(scratch.files().at("out/2024-01-02/a"), "one");
  EXPECT_EQ(scratch.calls(FileOp::kSync), 0u);
}

// A document written as it was made, as a job streams it.
DownloadItem streamed_item(OutputSink& sink, std::string name,
                           const std::string& bytes) {
  std::shared_ptr<StreamedFile> file = sink.streamed_files()->create();
  for (size_t at = 0; at < bytes.size(); at += 3) {
    static_cast<void>(file->append(std::string_view(bytes).substr(at, 3)));
  }
  static_cast<void>(file->close());
  return {std::move(name), Buffer(), std::move(file)};
}

TEST(OutputSinkTest, DirectoryFormTakesStreamedDocumentsOver) {
  FakeFileSystem fs({"out"});
  OutputSink sink = OutputSink::directory("out", kDurable, fs);
  std::vector<DownloadItem> items;
  items.push_back(streamed_item(sink, "2024-01-02/big", "a large document"));
  items.push_back(make_item("2024-01-02/small", "whole"));
  ASSERT_TRUE(stage(sink, std::move(items)).ok());
  check_no_name_before_its_data(fs);
  ASSERT_TRUE(sink.commit().ok());
  fs.on_change(nullptr);
  const std::map<std::string, std::string> stored{
      {"out/2024-01-02/big", "a large document"},
      {"out/2024-01-02/small", "whole"}};
  EXPECT_EQ(testing::visible(fs.after_power_cut()), stored);
  EXPECT_EQ(testing::visible(fs.files()), stored);

  // A refused name fails the filing alone and leaves no hidden file; a
  // document the disk failed to take ends the run, naming its file.
  std::vector<DownloadItem> refused;
  refused.push_back(streamed_item(sink, "../x", "outside"));
  Result<FilingPaths> staged = sink.stage(1, std::move(refused));
  ASSERT_TRUE(staged.ok());
  EXPECT_FALSE(staged->ok());
  fs.fail(FileOp::kWrite, fs.calls(FileOp::kWrite) + 1, ENOSPC);
  std::vector<DownloadItem> failed;
  failed.push_back(streamed_item(sink, "2024-01-02/c", "no room"));
  staged = sink.stage(2, std::move(failed));
  ASSERT_FALSE(staged.ok());
  EXPECT_NE(staged.error().joined().find("writing \"out/.partial-"),
            std::string::npos)
      << staged.error().joined();
  EXPECT_EQ(staged.error().os_error(), ENOSPC);
  for (const auto& [path, bytes] : fs.files()) {
    EXPECT_EQ(path.find("/.partial-"), std::string::npos) << path;
  }
}

TEST(OutputSinkTest, DirectoryFormFailedSyncNamesTheDocument) {
  struct Case {
    std::string label;
    std::function<void(FakeFileSystem&)> fault;
    std::string error;
  };
  const std::string eio = "Input/output error (os error 5)";
  const Case cases[] = {
      // syncfs fails; asked one by one, b's file fails.
      {"the data of one document",
       [](FakeFileSystem& fs) {
         fs.fail(FileOp::kSync, 1, EIO);
         fs.fail(FileOp::kSync, 3, EIO);
       },
       "syncing \"out/d/b\": " + eio},
      // syncfs fails, every file syncs alone: the file system is named.
      {"the data, nobody's in particular",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kSync, 1, ENOSPC); },
       "syncing the file system of \"out\": No space left on device (os "
       "error 28)"},
      {"a directory",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kSync, 2, EIO); },
       "syncing \"out/d\": " + eio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs({"out/d"});
    c.fault(fs);
    {
      OutputSink sink = OutputSink::directory("out", kDurable, fs);
      std::vector<DownloadItem> items;
      items.push_back(make_item("d/a", "one"));
      items.push_back(make_item("d/b", "two"));
      ASSERT_TRUE(stage(sink, std::move(items)).ok());
      auto committed = sink.commit();
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().joined(), c.error);
    }
    // No hidden file stays behind.
    for (const auto& [path, bytes] : fs.files()) {
      EXPECT_EQ(path.find("/.partial"), std::string::npos) << path;
    }
  }
}

TEST(OutputSinkTest, LeftoversOfRunsThatAreGoneAreRemoved) {
  // A run that is alive (its lock held), one that was killed (its lock
  // left, unlocked), one whose lock is gone, and one of an earlier version
  // (a pid alone, no lock file at all).
  FakeFileSystem fs({"out/d", "out/other"});
  const std::string alive = "out/d/.partial-7-0000000a-3";
  fs.put_held_lock("out/.lock-7-0000000a");
  fs.put_file(alive, "alive");
  fs.put_file("out/.lock-8-0000000b", "");
  fs.put_file("out/d/.partial-8-0000000b-0", "killed");
  fs.put_file("out/.partial-8-0000000b-1", "killed batch");
  fs.put_file("out/d/.partial-9-0000000c-0", "lock gone");
  fs.put_file("out/d/.partial-10-4", "earlier version");
  // Alike, but not ours to remove.
  fs.put_file("out/d/.partial-x-1", "a document");
  fs.put_file("out/d/.partial-1-2-3-4", "a document");
  // A directory the run never writes into keeps its leftovers.
  fs.put_file("out/other/.partial-8-0000000b-2", "not visited");
  {
    OutputSink sink = OutputSink::directory("out", kDurable, fs);
    ASSERT_TRUE(store(sink, make_item("d/new", "new")).ok());
  }
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{
                            {"out/.lock-7-0000000a", ""},
                            {alive, "alive"},
                            {"out/d/.partial-x-1", "a document"},
                            {"out/d/.partial-1-2-3-4", "a document"},
                            {"out/d/new", "new"},
                            {"out/other/.partial-8-0000000b-2", "not visited"},
                        }));
}

TEST(OutputSinkTest, HiddenFilesOfLiveRunsAboveAndBelowStay) {
  // The owner of a hidden file in out/d may be a run into out/d, or into a
  // directory above the output: its lock file is there.
  FakeFileSystem fs({"out/d"});
  const std::string below = "out/d/.partial-7-0000000a-0";
  const std::string above = "out/d/.partial-8-0000000b-1";
  const std::string gone = "out/d/.partial-9-0000000c-2";
  fs.put_held_lock("out/d/.lock-7-0000000a", "plain");
  fs.put_file(below, "streaming");
  fs.put_held_lock(".lock-8-0000000b", "plain");
  fs.put_file(above, "staged");
  // Gone: its lock file above is left, unlocked.
  fs.put_file(".lock-9-0000000c", "plain");
  fs.put_file(gone, "killed");
  {
    OutputSink sink = OutputSink::directory("out", kDurable, fs);
    ASSERT_TRUE(store(sink, make_item("d/new", "new")).ok());
  }
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{
                            {".lock-8-0000000b", "plain"},
                            {"out/d/.lock-7-0000000a", "plain"},
                            {below, "streaming"},
                            {above, "staged"},
                            {"out/d/new", "new"},
                        }));
}

TEST(OutputSinkTest, LiveRunsThatMayNotShareAreRefused) {
  // A live run's lock file, with its note, in the output directory, above
  // it, or in a directory where a document goes; whether this run (of
  // either form) may go on, or the refusal it fails with.
  struct Case {
    bool tar;
    std::string lock;
    std::string note;
    std::string refusal;  // empty: shared
  };
  const std::string rule =
      "; a run that writes tar batches shares its output directory with no "
      "other run";
  const std::string here = " to \"out\" (lock file \"out/.lock-7-0000000a\")";
  const std::string up =
      " under \"\", which holds \"out\" (lock file \".lock-7-0000000a\")";
  const Case cases[] = {
      {false, "out/.lock-7-0000000a", "plain", ""},
      {false, "out/.lock-7-0000000a", "tar",
       "another run is writing tar batches" + here + rule},
      {true, "out/.lock-7-0000000a", "plain",
       "another run is writing plain files" + here + rule},
      {true, "out/.lock-7-0000000a", "tar",
       "another run is writing tar batches" + here + rule},
      // A run of an earlier version says nothing: it may write plain files.
      {true, "out/.lock-7-0000000a", "",
       "another run is writing plain files" + here + rule},
      {false, ".lock-7-0000000a", "tar", ""},
      {true, ".lock-7-0000000a", "tar", ""},
      {true, ".lock-7-0000000a", "plain",
       "another run is writing plain files" + up + rule},
      // Below: a tar run writes at the top of its directory alone.
      {true, "out/d/.lock-7-0000000a", "plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tar ? "tar" : "plain files") + " with " +
                 c.lock + " holding \"" + c.note + "\"");
    FakeFileSystem fs({"out/d"});
    fs.put_held_lock(c.lock, c.note);
    OutputSink sink = c.tar ? OutputSink::tar("out", 0, kDurable, fs)
                            : OutputSink::directory("out", kDurable, fs);
    Status held = sink.hold();
    if (c.refusal.empty()) {
      EXPECT_TRUE(held.ok()) << held.error().joined();
      continue;
    }
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().joined(), c.refusal);
    // It holds no lock file, and stays refused.
    EXPECT_EQ(fs.files(),
              (std::map<std::string, std::string>{{c.lock, c.note}}));
    Status again = sink.hold();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), held.error());
  }

  // A live tar run whose output directory lies inside a plain-file run's:
  // the latter stops before it writes there.
  FakeFileSystem fs({"out/d"});
  fs.put_held_lock("out/d/.lock-7-0000000a", "tar");
  OutputSink sink = OutputSink::directory("out", kDurable, fs);
  ASSERT_TRUE(sink.hold().ok());
  auto stored = store(sink, make_item("d/x", "x"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().joined(),
            "writing \"out/d/x\": another run is writing tar batches to "
            "\"out/d\" (lock file \"out/d/.lock-7-0000000a\")" +
                rule);
  EXPECT_FALSE(fs.files().contains("out/d/x"));
}

TEST(OutputSinkTest, AStreamedDocumentOnAnotherFileSystemIsCopiedOver) {
  // out/d is on a file system of its own: a rename from the top of the
  // output would fail (EXDEV).
  FakeFileSystem fs({"out/d"});
  fs.put_device("out/d", 2);
  OutputSink sink = OutputSink::directory("out", kDurable, fs);
  std::vector<DownloadItem> items;
  items.push_back(streamed_item(sink, "d/big", "a large document"));
  ASSERT_TRUE(stage(sink, std::move(items)).ok());
  check_no_name_before_its_data(fs);
  ASSERT_TRUE(sink.commit().ok());
  fs.on_change(nullptr);
  const std::map<std::string, std::string> stored{
      {"out/d/big", "a large document"}};
  EXPECT_EQ(testing::visible(fs.after_power_cut()), stored);
  // The streamed file is gone; only the lock file is hidden.
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{
                            {"out/.lock-" + std::string(kToken), "plain"},
                            {"out/d/big", "a large document"}}));
}

TEST(OutputSinkTest, TheRunsOwnFilesGoAtOnceWhenItEnds) {
  // As a run ended by a signal removes them, from another thread: a
  // staged document, a streamed one under way and the lock file.
  FakeFileSystem fs({"out/d"});
  auto own = std::make_shared<OwnFiles>(fs);
  OutputSink sink = OutputSink::directory("out", {true, kToken, own}, fs);
  ASSERT_TRUE(sink.hold().ok());
  std::vector<DownloadItem> items;
  items.push_back(make_item("d/a", "staged"));
  ASSERT_TRUE(stage(sink, std::move(items)).ok());
  std::unique_ptr<StreamedFile> streaming = sink.streamed_files()->create();
  ASSERT_TRUE(streaming->append("under way").ok());
  ASSERT_EQ(fs.files().size(), 3u);

  own->remove_all();
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{}));
  // Nothing is put in place after, and no file is made.
  EXPECT_FALSE(sink.commit().ok());
  EXPECT_FALSE(sink.streamed_files()->create()->failure().ok());
  streaming.reset();
  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{}));
}

TEST(OutputSinkTest, RefusedNamesWriteNothingInEitherForm) {
  const std::string out = "out";
  // A name whose path, joined to `out`, is `size` bytes long, its last
  // component `leaf` bytes.
  auto name_of_path = [&](size_t size, size_t leaf) {
    std::string name;
    size_t left = size - out.size() - 1 - leaf;
    while (left > 0) {
      size_t part = std::min<size_t>(left, 201) - 1;  // with its "/"
      name += std::string(part, 'p') + "/";
      left -= part + 1;
    }
    return name + std::string(leaf, 'f');
  };
  const std::string relative = "paths in archives must be relative";
  const std::string parent = "paths in archives must not have `..`";
  const std::string too_long = "provided value is too long";
  const std::string tail = " when setting path for ";
  auto plain = [](const std::string& name, const std::string& why) {
    return "refusing to write \"" + name + "\"" + why;
  };
  const std::string no_file_name = ": the name has no file name";
  const std::string outside = " outside the output directory";
  const std::string long_part = ": a name component is longer than 255 bytes";
  const std::string long_path = ": the path is too long for the file system";
  const std::string reserved =
      ": the file name is reserved for the program's hidden files";
  struct Case {
    std::string name;
    std::string directory;  // the refusal in each form; empty when accepted
    std::string tar;
  };
  const Case cases[] = {
      {"/abs.txt", plain("/abs.txt", outside), relative + tail},
      {"../escape.txt", plain("../escape.txt", outside), parent + tail},
      {"sub/../../escape.txt", plain("sub/../../escape.txt", outside),
       parent + tail + "sub"},
      {std::string("sub/a\0b", 7),
       "refusing to write \"sub/a\\0b\": the name contains a NUL byte",
       "provided value contains a nul byte" + tail + "sub/"},
      {"", plain("", no_file_name),
       "paths in archives must have at least one component" + tail},
      {"2024-01-02/ACC/", plain("2024-01-02/ACC/", no_file_name),
       plain("2024-01-02/ACC/", no_file_name)},
      {"sub/.", plain("sub/.", no_file_name), plain("sub/.", no_file_name)},
      {std::string(100, 'n'), "", ""},
      {std::string(101, 'n'), "", too_long + tail},
      {"d/" + std::string(255, 'n'), "", too_long + tail + "d/"},
      {"d/" + std::string(256, 'n'),
       plain("d/" + std::string(256, 'n'), long_part), too_long + tail + "d/"},
      // The longest path there is room for, and one byte more.
      {name_of_path(PATH_MAX - 1, 200), "", too_long + tail},
      {name_of_path(PATH_MAX, 200),
       plain(name_of_path(PATH_MAX, 200), long_path), too_long + tail},
      // Room for the document but not for the hidden file written first.
      {name_of_path(PATH_MAX - 5, 1),
       plain(name_of_path(PATH_MAX - 5, 1), long_path), too_long + tail},
      // Names a later run would take for the leftovers of a killed one:
      // a batch entry is no file, so the tar form takes them.
      {"d/.partial-1-00000000-0", plain("d/.partial-1-00000000-0", reserved),
       ""},
      {"d/.partial-12-3", plain("d/.partial-12-3", reserved), ""},
      {"d/.lock-12-abcdef01", plain("d/.lock-12-abcdef01", reserved), ""},
      {"d/.lock-12-abcdef01/x", "", ""},
      {"d/.partial-x-1", "", ""},
  };
  for (const bool tar : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((tar ? "tar: " : "directory: ") + c.name.substr(0, 40));
      FakeFileSystem fs({out});
      OutputSink sink = tar ? OutputSink::tar(out, 1 << 20, kDurable, fs)
                            : OutputSink::directory(out, kDurable, fs);
      const std::string& refusal = tar ? c.tar : c.directory;
      // The refused name comes second: nothing of the filing is stored.
      std::vector<DownloadItem> items;
      items.push_back(make_item("first", "data"));
      items.push_back(make_item(c.name, "data"));
      FilingPaths staged = stage(sink, std::move(items));
      if (refusal.empty()) {
        EXPECT_TRUE(staged.ok()) << staged.error().message();
        continue;
      }
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error().chain(), std::vector<std::string>{refusal});
      // Refused before any I/O.
      for (FileOp op :
           {FileOp::kCreate, FileOp::kWrite, FileOp::kTruncate, FileOp::kClose,
            FileOp::kRename, FileOp::kRemove, FileOp::kCreateDirs,
            FileOp::kSync, FileOp::kOpenDir, FileOp::kLock}) {
        EXPECT_EQ(fs.calls(op), 0u) << static_cast<int>(op);
      }
    }
  }
}

TEST(OutputSinkTest, DirectoryFormNameErrorsFailTheFilingAlone) {
  TempDir root;
  const std::string out = root / "out";
  std::filesystem::create_directory(out);
  std::filesystem::create_directory(out + "/d");
  testing::write_file(out + "/f", "file");
  testing::write_file(root / "outside.txt", "keep");
  ASSERT_EQ(symlink((root / "outside.txt").c_str(), (out + "/link").c_str()),
            0);

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"f/x", "Not a directory (os error 20)"},
      {"f/x/y", "Not a directory (os error 20)"},
      {"d", "Is a directory (os error 21)"},
  };
  OutputSink sink = OutputSink::directory(out, kDurable);
  for (const auto& c : cases) {
    // The first document is fine, the second's name fails the filing.
    std::vector<DownloadItem> items;
    items.push_back(make_item("ok", "first"));
    items.push_back(make_item(c.name, "new"));
    FilingPaths staged = stage(sink, std::move(items));
    ASSERT_FALSE(staged.ok()) << c.name;
    EXPECT_EQ(staged.error().chain(),
              (std::vector<std::string>{
                  "writing \"" + out + "/" + c.name + "\"", c.error}))
        << c.name;
  }
  auto committed = sink.commit();
  ASSERT_TRUE(committed.ok() && committed->empty());
  EXPECT_EQ(testing::read_file(out + "/f"), "file");
  // Nothing of the failed filings, and no hidden file.
  EXPECT_EQ(entries(out),
            (std::vector<std::string>{".lock-" + std::string(kToken), "d", "f",
                                      "link"}));
  EXPECT_EQ(entries(out + "/d"), std::vector<std::string>{});

  // A link in the file's place is replaced, not followed.
  ASSERT_TRUE(store(sink, make_item("link", "new")).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(out + "/link"));
  EXPECT_EQ(testing::read_file(out + "/link"), "new");
  EXPECT_EQ(testing::read_file(root / "outside.txt"), "keep");
}

// The batch's members, by TarReader.
std::vector<std::string> listing(const std::string& archive) {
  std::vector<std::string> names;
  for (const TarMember& m : testing::tar_reader_members(archive)) {
    names.push_back(m.path + "=" + std::string(m.content.view()));
  }
  return names;
}

TEST(OutputSinkTest, TarFormPacksItemsIntoBatches) {
  FakeFileSystem fs({"out"});
  {
    OutputSink sink = OutputSink::tar("out", 0, kDurable, fs);
    auto first = store(sink, make_item("2024-01-02/a.sgml", "first"));
    auto second = store(sink, make_item("2024-01-02/b.sgml", ""));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, "out/batch_000001.tar");
    EXPECT_EQ(*second, "out/batch_000002.tar");
    ASSERT_TRUE(sink.finish().ok());
  }
  EXPECT_EQ(fs.open_files(), 0);
  const auto files = fs.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(listing(files.at("out/batch_000001.tar")),
            std::vector<std::string>{"2024-01-02/a.sgml=first"});
  EXPECT_EQ(listing(files.at("out/batch_000002.tar")),
            std::vector<std::string>{"2024-01-02/b.sgml="});
  EXPECT_EQ(testing::visible(fs.after_power_cut()), files);
}

TEST(OutputSinkTest, DiscardingTarFormClosesBatch) {
  FakeFileSystem fs({"out"});
  {
    OutputSink sink = OutputSink::tar("out", 1 << 20, kDurable, fs);
    ASSERT_TRUE(store(sink, make_item("a", "one")).ok());
    OutputSink moved = std::move(sink);
    ASSERT_TRUE(store(moved, make_item("b", "two")).ok());
    // Staged, never committed: dropped with the sink.
    ASSERT_TRUE(stage(moved, {}).ok());
    std::vector<DownloadItem> items;
    items.push_back(make_item("c", "three"));
    ASSERT_TRUE(stage(moved, std::move(items)).ok());
  }
  EXPECT_EQ(fs.open_files(), 0);
  const std::string batch = fs.bytes("out/batch_000001.tar");
  EXPECT_EQ(batch.size(), 4u * 512 + 1024);
  EXPECT_EQ(listing(batch), (std::vector<std::string>{"a=one", "b=two"}));
}

}  // namespace
}  // namespace ad
