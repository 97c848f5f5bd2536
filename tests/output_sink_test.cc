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

TEST(OutputSinkTest, DirectoryFormCreatesNestedDirsAndFiles) {
  TempDir dir;
  OutputSink sink = OutputSink::directory(dir.path());
  mode_t old = umask(022);
  auto first = sink.write(make_item("2024-01-02/a.sgml", "first"));
  auto second = sink.write(make_item("2024-01-02/b.sgml", "second"));
  auto deep = sink.write(make_item("x/y/z/deep.bin", std::string("\0\1\2", 3)));
  umask(old);

  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(*first, dir / "2024-01-02/a.sgml");
  EXPECT_EQ(*second, dir / "2024-01-02/b.sgml");
  EXPECT_EQ(*deep, dir / "x/y/z/deep.bin");
  EXPECT_EQ(testing::read_file(*first), "first");
  EXPECT_EQ(testing::read_file(*second), "second");
  EXPECT_EQ(testing::read_file(*deep), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(dir / "x/y"), 0755u);
  EXPECT_EQ(mode_of(*deep), 0644u);
  EXPECT_TRUE(sink.finish().ok());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"2024-01-02", "x"}));
}

TEST(OutputSinkTest, DirectoryFormOverwritesAndWritesEmptyFiles) {
  FakeFileSystem fs({"out/d"});
  // The name of this process's first hidden file, taken by someone else's.
  const std::string taken = "out/d/.partial-" + std::to_string(getpid()) + "-0";
  fs.put_file(taken, "not ours");
  // A trailing "/" on the output directory is not doubled.
  OutputSink sink = OutputSink::directory("out/", fs);
  auto long_one = sink.write(make_item("d/a", "a longer first version"));
  auto short_one = sink.write(make_item("d/a", "v2"));
  auto empty = sink.write(make_item("d/e", ""));
  ASSERT_TRUE(long_one.ok() && short_one.ok() && empty.ok());
  EXPECT_EQ(*long_one, "out/d/a");
  EXPECT_EQ(*short_one, "out/d/a");
  EXPECT_EQ(*empty, "out/d/e");
  // No hidden file is left, and the one in the way is untouched.
  EXPECT_EQ(fs.files(),
            (std::map<std::string, std::string>{
                {"out/d/a", "v2"}, {"out/d/e", ""}, {taken, "not ours"}}));
  // The directory was there: no open failed, so none was made.
  EXPECT_EQ(fs.calls(FileOp::kCreateDirs), 0u);
  EXPECT_EQ(fs.open_files(), 0);
}

TEST(OutputSinkTest, DirectoryFormHiddenNameTakenByLinkIsNotFollowed) {
  TempDir root;
  const std::string out = root / "out";
  std::filesystem::create_directory(out);
  testing::write_file(root / "outside.txt", "keep");
  const std::string taken = ".partial-" + std::to_string(getpid()) + "-0";
  ASSERT_EQ(
      symlink((root / "outside.txt").c_str(), (out + "/" + taken).c_str()), 0);
  OutputSink sink = OutputSink::directory(out);
  auto written = sink.write(make_item("a", "new"));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(testing::read_file(out + "/a"), "new");
  EXPECT_EQ(testing::read_file(root / "outside.txt"), "keep");
  EXPECT_EQ(entries(out), (std::vector<std::string>{taken, "a"}));
}

TEST(OutputSinkTest, DirectoryFormFailedWriteLeavesNothing) {
  // Writing "d/old" first takes the first create, write, close and rename
  // (and makes no directory); the faults hit the calls after those.
  struct Case {
    std::string label;
    std::string name;
    std::function<void(FakeFileSystem&)> fault;
    std::string error;
  };
  const std::string efbig = "File too large (os error 27)";
  const Case cases[] = {
      {"a new document cut short", "d/new",
       [](FakeFileSystem& fs) { fs.cut_write(2, 16384, EFBIG); }, efbig},
      {"a new version cut short", "d/old",
       [](FakeFileSystem& fs) { fs.cut_write(2, 16384, EFBIG); }, efbig},
      {"nothing written", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kWrite, 2, ENOSPC); },
       "No space left on device (os error 28)"},
      {"close fails", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kClose, 2, EIO); },
       "Input/output error (os error 5)"},
      {"rename fails", "d/old",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kRename, 2, EACCES); },
       "Permission denied (os error 13)"},
      {"create fails before and after the directory check", "d/new",
       [](FakeFileSystem& fs) {
         fs.fail(FileOp::kCreate, 2, EACCES);
         fs.fail(FileOp::kCreate, 3, EMFILE);
       },
       "Too many open files (os error 24)"},
      {"the directory cannot be made", "e/new",
       [](FakeFileSystem& fs) { fs.fail(FileOp::kCreateDirs, 1, EROFS); },
       "Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs({"out/d"});
    OutputSink sink = OutputSink::directory("out", fs);
    ASSERT_TRUE(sink.write(make_item("d/old", "earlier version")).ok());
    c.fault(fs);
    auto written = sink.write(make_item(c.name, std::string(100000, 'b')));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().chain(), std::vector<std::string>{c.error});
    // Neither a torn document nor its hidden file; the earlier one is whole.
    EXPECT_EQ(
        fs.files(),
        (std::map<std::string, std::string>{{"out/d/old", "earlier version"}}));
    EXPECT_EQ(fs.open_files(), 0);
  }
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
  };
  for (const bool tar : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((tar ? "tar: " : "directory: ") + c.name.substr(0, 40));
      FakeFileSystem fs({out});
      OutputSink sink = tar ? OutputSink::tar(out, 1 << 20, fs)
                            : OutputSink::directory(out, fs);
      const std::string& refusal = tar ? c.tar : c.directory;
      Status checked = sink.check(make_item(c.name, "data"));
      auto written = sink.write(make_item(c.name, "data"));
      ASSERT_TRUE(sink.finish().ok());
      if (refusal.empty()) {
        EXPECT_TRUE(checked.ok()) << checked.error().message();
        EXPECT_TRUE(written.ok()) << written.error().message();
        continue;
      }
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), refusal);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message(), refusal);
      // Refused before any I/O.
      for (FileOp op :
           {FileOp::kCreate, FileOp::kWrite, FileOp::kTruncate, FileOp::kClose,
            FileOp::kRename, FileOp::kRemove, FileOp::kCreateDirs}) {
        EXPECT_EQ(fs.calls(op), 0u) << static_cast<int>(op);
      }
    }
  }
}

TEST(OutputSinkTest, DirectoryFormPassesOsErrorsUnchanged) {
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
      {"f/x", "File exists (os error 17)"},
      {"f/x/y", "Not a directory (os error 20)"},
      {"d", "Is a directory (os error 21)"},
  };
  OutputSink sink = OutputSink::directory(out);
  for (const auto& c : cases) {
    auto written = sink.write(make_item(c.name, "new"));
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error().chain(), std::vector<std::string>{c.error})
        << c.name;
  }
  EXPECT_EQ(testing::read_file(out + "/f"), "file");
  // No hidden file stays behind a failure.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"d", "f", "link"}));
  EXPECT_EQ(entries(out + "/d"), std::vector<std::string>{});

  // A link in the file's place is replaced, not followed.
  ASSERT_TRUE(sink.write(make_item("link", "new")).ok());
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
  OutputSink sink = OutputSink::tar("out", 0, fs);
  auto first = sink.write(make_item("2024-01-02/a.sgml", "first"));
  auto second = sink.write(make_item("2024-01-02/b.sgml", ""));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "out/batch_000001.tar");
  EXPECT_EQ(*second, "out/batch_000002.tar");
  ASSERT_TRUE(sink.finish().ok());
  EXPECT_EQ(fs.open_files(), 0);
  const auto files = fs.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(*first).size(), 512u + 512 + 1024);
  EXPECT_EQ(files.at(*second).size(), 512u + 1024);
  EXPECT_EQ(listing(files.at(*first)),
            std::vector<std::string>{"2024-01-02/a.sgml=first"});
  EXPECT_EQ(listing(files.at(*second)),
            std::vector<std::string>{"2024-01-02/b.sgml="});
}

TEST(OutputSinkTest, DiscardingTarFormClosesBatch) {
  FakeFileSystem fs({"out"});
  {
    OutputSink sink = OutputSink::tar("out", 1 << 20, fs);
    ASSERT_TRUE(sink.write(make_item("a", "one")).ok());
    OutputSink moved = std::move(sink);
    ASSERT_TRUE(moved.write(make_item("b", "two")).ok());
    EXPECT_EQ(fs.open_files(), 1);
  }
  EXPECT_EQ(fs.open_files(), 0);
  const std::string batch = fs.bytes("out/batch_000001.tar");
  EXPECT_EQ(batch.size(), 4u * 512 + 1024);
  EXPECT_EQ(listing(batch), (std::vector<std::string>{"a=one", "b=two"}));
}

}  // namespace
}  // namespace ad
