/*
 * Checks the POSIX FileSystem on real files: lock files and their notes, names that are no regular
 * file, directory listing and syncing, and directory creation. Each test works in a TempDir of its
 * own. The lock tests take one path through its states, so the order of their steps matters. A
 * lock that cannot be had comes back as an ok result holding null, which is why ok() is checked
 * before the content.
 */
#include "output/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace ad {
namespace {

using testing::TempDir;

FileSystem& posix() { return posix_file_system(); }

TEST(PosixFileSystemTest, LockFilesTellALiveOwnerFromAGoneOne) {
  TempDir dir;
  const std::string path = dir / ".lock-1";
  auto held = posix().create_lock(path);
  ASSERT_TRUE(held.ok() && *held) << "the lock is taken";
  // A second create finds the name taken.
  auto again = posix().create_lock(path);
  // A name already taken is an outcome and not an error: the result is ok and its pointer null.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nullptr);
  // Another open file cannot lock it while it is held: a live owner.
  auto tried = posix().try_lock(path);
  ASSERT_TRUE(tried.ok());
  EXPECT_EQ(tried->lock, nullptr);
  // A null lock has two readings that missing tells apart: false while the file exists, true at
  // the end of this test, once it is removed.
  EXPECT_FALSE(tried->missing);
  // Released, the file stays and can be locked: its owner is gone.
  held->reset();
  tried = posix().try_lock(path);
  ASSERT_TRUE(tried.ok());
  ASSERT_NE(tried->lock, nullptr);
  // Whoever takes over the lock removes the file while still holding it, so the next try finds no
  // name at all.
  ASSERT_TRUE(tried->lock->remove_and_release().ok());
  tried->lock.reset();
  tried = posix().try_lock(path);
  ASSERT_TRUE(tried.ok());
  EXPECT_EQ(tried->lock, nullptr);
  EXPECT_TRUE(tried->missing);
}

TEST(PosixFileSystemTest, ALockFileTellsItsNoteWhileHeld) {
  TempDir dir;
  const std::string path = dir / ".lock-2";
  auto held = posix().create_lock(path);
  ASSERT_TRUE(held.ok() && *held);
  ASSERT_TRUE((*held)->write_note("tar").ok());
  auto peeked = posix().peek_lock(path);
  ASSERT_TRUE(peeked.ok());
  // The note is read through a second open while the owner keeps its lock, so live and note come
  // from one call.
  EXPECT_TRUE(peeked->live);
  EXPECT_EQ(peeked->note, "tar");
  // Peeking takes nothing: the owner still holds it.
  auto tried = posix().try_lock(path);
  ASSERT_TRUE(tried.ok());
  EXPECT_EQ(tried->lock, nullptr);
  held->reset();
  peeked = posix().peek_lock(path);
  ASSERT_TRUE(peeked.ok());
  EXPECT_FALSE(peeked->live);
}

TEST(PosixFileSystemTest, WhatIsNoRegularFileIsLeftAloneAtOnce) {
  // A FIFO nobody writes to would hold an open for reading up for ever.
  TempDir dir;
  // The link points at this ordinary file, so a refusal of "link" must come from the link itself
  // and not from what it leads to.
  testing::write_file(dir / "target", "x");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  for (const char* name : {"fifo", "dir", "link"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    auto tried = posix().try_lock(path);
    // The lock calls report such names as ok with nothing taken, whereas open_to_read and
    // sync_file below fail on them.
    ASSERT_TRUE(tried.ok());
    EXPECT_EQ(tried->lock, nullptr);
    EXPECT_FALSE(tried->missing);
    auto peeked = posix().peek_lock(path);
    ASSERT_TRUE(peeked.ok());
    EXPECT_FALSE(peeked->live);
    EXPECT_FALSE(posix().open_to_read(path).ok());
    EXPECT_FALSE(posix().sync_file(path).ok());
  }
  // The counterpart: the same file opened by its own name can be read.
  auto target = posix().open_to_read(dir / "target");
  ASSERT_TRUE(target.ok());
  char byte = 0;
  auto n = (*target)->read_at(std::span<char>(&byte, 1), 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(byte, 'x');
}

TEST(PosixFileSystemTest, DirectoriesListSyncAndTellTheirDevice) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  auto opened = posix().open_directory(dir.path());
  ASSERT_TRUE(opened.ok());
  auto entries = (*opened)->list();
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> regular, other;
  for (const Directory::Entry& e : *entries) {
    (e.regular_file ? regular : other).push_back(e.name);
  }
  // The order of a listing is not fixed, so the names are sorted before the comparison. The link
  // counts as other although it leads to a regular file, and "." and ".." must not appear.
  std::sort(other.begin(), other.end());
  EXPECT_EQ(regular, std::vector<std::string>{"file"});
  EXPECT_EQ(other, (std::vector<std::string>{"link", "sub"}));
  EXPECT_TRUE((*opened)->sync().ok());
  EXPECT_TRUE((*opened)->sync_file_system().ok());
  auto sub = posix().open_directory(dir / "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ((*sub)->device(), (*opened)->device());
  EXPECT_TRUE(posix().sync_file(dir / "file").ok());

  auto file = posix().open_directory(dir / "file");
  ASSERT_FALSE(file.ok());
  // The system's error code has to survive in the Error, so that a caller can tell this case from
  // others.
  EXPECT_EQ(file.error().os_error(), ENOTDIR);
  EXPECT_EQ(*posix().is_directory(dir / "sub"), true);
  // A missing name answers false and is not an error; dereferencing the result relies on that.
  EXPECT_EQ(*posix().is_directory(dir / "missing"), false);
  // A link to a directory is no directory: it is replaced, not followed.
  ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
  EXPECT_EQ(*posix().is_directory(dir / "dirlink"), false);
}

TEST(PosixFileSystemTest, CreateDirsTellsWhatItMade) {
  TempDir dir;
  auto made = posix().create_dirs(dir / "a/b/c");
  ASSERT_TRUE(made.ok());
  // The new directories are listed from the outermost inwards. For a/b/d below, a and a/b exist
  // already, so only the last is reported, and for a the list is empty.
  EXPECT_EQ(*made,
            (std::vector<std::string>{dir / "a", dir / "a/b", dir / "a/b/c"}));
  made = posix().create_dirs(dir / "a/b/d");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, std::vector<std::string>{dir / "a/b/d"});
  made = posix().create_dirs(dir / "a");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->empty());
}

}  // namespace
}  // namespace ad
