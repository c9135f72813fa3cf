// Tests of the file helpers: regular-file reads, replacing writes and the
// UTF-8 checks.
#include "kivo_bundle/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo_bundle::files {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadOnlyRegularFilesAndReplaceByRename) {
  const fs::path dir = fs::temp_directory_path() / ("kivo_files_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "f.txt").string();
  ASSERT_TRUE(write_replacing(file, "one").ok());
  ::chmod(file.c_str(), 0600);
  // This write replaces an existing 0600 file, while a new one is created with 0644 less the
  // umask, so the mode check below proves the bits were carried over.
  ASSERT_TRUE(write_replacing(file, "two").ok());
  EXPECT_EQ(*read_regular(file), "two");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the file itself is left: no temporary names.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(read_regular(dir.string()).error(), "not a regular file");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular((dir / "pipe").string()).error(), "not a regular file");
  EXPECT_EQ(read_regular((dir / "none").string()).error(), "No such file or directory (os error 2)");
  // The parent folder does not exist, so creating the temporary file already fails.
  EXPECT_FALSE(write_replacing((dir / "no" / "x").string(), "x").ok());
  fs::remove_all(dir);
}

TEST(Files, Utf8) {
  struct Case {
    std::string bytes, reason, lossy;
  };
  // In ED A0 80 the second byte is above 9F, so one byte is skipped; A0 and 80 then fail as lead
  // bytes, giving three replacements. Literals are split where a following "b" would join the hex
  // escape.
  const Case cases[] = {
      {"ok é 中 😀", "", "ok é 中 😀"},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
      {"a\xFF" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto r = check_utf8(c.bytes);
    // An empty reason marks a valid input.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.reason);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace kivo_bundle::files
