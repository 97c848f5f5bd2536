#include "output/output_sink.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace ad {
namespace {

using testing::TempDir;

DownloadItem make_item(std::string name, std::string bytes) {
  return DownloadItem{std::move(name), Buffer(std::move(bytes))};
}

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
  TempDir dir;
  // The name of this process's first hidden file, taken by someone else's.
  const std::string taken = ".partial-" + std::to_string(getpid()) + "-0";
  std::filesystem::create_directory(dir / "d");
  testing::write_file(dir / ("d/" + taken), "not ours");
  // A trailing "/" on the output directory is not doubled.
  OutputSink sink = OutputSink::directory(dir.path() + "/");
  auto long_one = sink.write(make_item("d/a", "a longer first version"));
  auto short_one = sink.write(make_item("d/a", "v2"));
  auto empty = sink.write(make_item("d/e", ""));
  ASSERT_TRUE(long_one.ok() && short_one.ok() && empty.ok());
  EXPECT_EQ(*long_one, dir / "d/a");
  EXPECT_EQ(*short_one, dir / "d/a");
  EXPECT_EQ(testing::read_file(dir / "d/a"), "v2");
  EXPECT_EQ(*empty, dir / "d/e");
  EXPECT_TRUE(testing::file_exists(*empty));
  EXPECT_EQ(testing::read_file(*empty), "");
  // No hidden file is left, and the one in the way is untouched.
  EXPECT_EQ(entries(dir / "d"), (std::vector<std::string>{taken, "a", "e"}));
  EXPECT_EQ(testing::read_file(dir / ("d/" + taken)), "not ours");
}

TEST(OutputSinkTest, DirectoryFormFailedWriteLeavesNothing) {
  TempDir dir;
  OutputSink sink = OutputSink::directory(dir.path());
  ASSERT_TRUE(sink.write(make_item("d/old", "earlier version")).ok());
  const std::string big(100000, 'b');
  std::vector<Result<std::string>> written;
  {
    testing::FileSizeLimit limit(16384);
    written.push_back(sink.write(make_item("d/new", big)));
    written.push_back(sink.write(make_item("d/old", big)));
  }
  for (const auto& w : written) {
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().chain(),
              std::vector<std::string>{"File too large (os error 27)"});
  }
  // Neither a torn document nor its hidden file; the earlier one is whole.
  EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"old"});
  EXPECT_EQ(testing::read_file(dir / "d/old"), "earlier version");
}

TEST(OutputSinkTest, RefusedNamesWriteNothingInEitherForm) {
  TempDir root;
  const std::string out = root / "out";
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
      {root / "abs.txt", plain(root / "abs.txt", outside), relative + tail},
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
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
      OutputSink sink =
          tar ? OutputSink::tar(out, 1 << 20) : OutputSink::directory(out);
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
      EXPECT_EQ(entries(root.path()), std::vector<std::string>{"out"});
      EXPECT_EQ(entries(out), std::vector<std::string>{});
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

TEST(OutputSinkTest, TarFormPacksItemsIntoBatches) {
  TempDir dir;
  OutputSink sink = OutputSink::tar(dir.path(), 0);
  auto first = sink.write(make_item("2024-01-02/a.sgml", "first"));
  auto second = sink.write(make_item("2024-01-02/b.sgml", ""));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, dir / "batch_000001.tar");
  EXPECT_EQ(*second, dir / "batch_000002.tar");
  ASSERT_TRUE(sink.finish().ok());
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"batch_000001.tar", "batch_000002.tar"}));
  EXPECT_EQ(std::filesystem::file_size(*first), 512u + 512 + 1024);
  EXPECT_EQ(std::filesystem::file_size(*second), 512u + 1024);
  auto listing = testing::run_process({"tar", "-tf", *first});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_EQ(listing.out, "2024-01-02/a.sgml\n");
}

TEST(OutputSinkTest, DiscardingTarFormClosesBatch) {
  TempDir dir;
  {
    OutputSink sink = OutputSink::tar(dir.path(), 1 << 20);
    ASSERT_TRUE(sink.write(make_item("a", "one")).ok());
    OutputSink moved = std::move(sink);
    ASSERT_TRUE(moved.write(make_item("b", "two")).ok());
  }
  const std::string batch = dir / "batch_000001.tar";
  EXPECT_EQ(std::filesystem::file_size(batch), 4u * 512 + 1024);
  auto listing = testing::run_process({"tar", "-tf", batch});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_EQ(listing.out, "a\nb\n");
}

}  // namespace
}  // namespace ad
