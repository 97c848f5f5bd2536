/*
 * Pins the exact bytes that EventWriter sends to a descriptor, one JSON object per line, and the
 * Status it returns when a write fails. The fixture writes to a temp file and reads it back by
 * path, while the failure tests use descriptors that open normally but cannot take data.
 */
#include "run/event_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "test_util.h"

namespace ad {
namespace {

// Events written to a temp file and read back.
class EventWriterTest : public ::testing::Test {
 protected:
  EventWriterTest()
      : path_(dir_ / "events"),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
        writer_(fd_) {}
  ~EventWriterTest() override { close(fd_); }
  std::string written() { return testing::read_file(path_); }

  // Members are built in this order, and each needs the one before it: the directory, the path in
  // it, the descriptor, then the writer.
  testing::TempDir dir_;
  std::string path_;
  int fd_;
  EventWriter writer_;
};

TEST_F(EventWriterTest, Shapes) {
  ASSERT_TRUE(writer_.complete({"out/2024-01-02/a.sgml", "out/b"}).ok());
  ASSERT_TRUE(writer_.complete({}).ok());
  Error e("inner");
  e.context("outer");
  ASSERT_TRUE(writer_.error("filing_date=d accession=a", e).ok());
  ASSERT_TRUE(writer_.missing("filing_date=d accession=a").ok());
  EXPECT_EQ(written(),
            "{\"paths\":[\"out/2024-01-02/a.sgml\",\"out/b\"],"
            "\"type\":\"complete\"}\n"
            "{\"paths\":[],\"type\":\"complete\"}\n"
            "{\"message\":\"filing_date=d accession=a: outer: inner\","
            "\"type\":\"error\"}\n"
            "{\"message\":\"XBRL object not found: filing_date=d "
            "accession=a\",\"type\":\"missing\"}\n");
}

TEST_F(EventWriterTest, StringEscapes) {
  struct Case {
    std::string in, json;
  };
  const Case cases[] = {
      {"plain/slash", "plain/slash"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff\xfe.", "bad\xef\xbf\xbd\xef\xbf\xbd."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writer_.complete({c.in}).ok());
  }
  std::string expected;
  for (const auto& c : cases) {
    expected += "{\"paths\":[\"" + c.json + "\"],\"type\":\"complete\"}\n";
  }
  EXPECT_EQ(written(), expected);
}

TEST(EventWriterFailureTest, ClosedReaderIsAnError) {
  const int fd = testing::pipe_without_reader();
  ASSERT_GE(fd, 0);
  EventWriter writer(fd);
  // Writing to a pipe without a reader also raises SIGPIPE, which kills the process by default;
  // the Status can be seen only where that signal does not end the test.
  Status st = writer.complete({"x"});
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Broken pipe (os error 32)");
}

TEST(EventWriterFailureTest, FullDeviceIsAnError) {
  // This Linux device opens normally but fails writes with ENOSPC.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EventWriter writer(fd);
  Status st = writer.missing("l");
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace ad
