/*
 * Checks write_into_special_file against real file-system nodes: paths it has to decline and leave
 * untouched, and devices or a FIFO it has to write in place. A Scratch folder made by each test
 * holds its temporary nodes and is removed with them when the test ends.
 */
#include "kivo_core/special_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    // The process id keeps test processes running side by side out of each other's folder.
    dir = fs::temp_directory_path() / ("kivo_special_file_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

TEST(SpecialFile, RegularFilesFoldersAndMissingPathsAreLeftToTheCaller) {
  Scratch s;
  const fs::path file = s.dir / "a.txt";
  std::ofstream(file) << "old";
  for (const fs::path& p : {file, s.dir, s.dir / "missing.txt", fs::path()}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(kivo_core::write_into_special_file(p.string(), "new").has_value());
  }
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "old");
  EXPECT_FALSE(fs::exists(s.dir / "missing.txt"));
}

TEST(SpecialFile, DevicesAndPipesAreWrittenInPlace) {
  // /dev/full opens normally and fails the write, so this covers the errno of a failed write.
  EXPECT_EQ(kivo_core::write_into_special_file("/dev/full", "x"), ENOSPC);
  EXPECT_EQ(kivo_core::write_into_special_file("/dev/null", "x"), 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  Scratch s;
  const fs::path fifo = s.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: refused at once rather than waiting for one.
  EXPECT_EQ(kivo_core::write_into_special_file(fifo.string(), "abc"), ENXIO);
  // A non-blocking read end opens without waiting for a writer, and lets the next write find a
  // reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(kivo_core::write_into_special_file(fifo.string(), "abc"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "abc");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
