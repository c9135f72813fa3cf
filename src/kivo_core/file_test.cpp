#include "kivo_core/file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kivo_core::file::Contents;
using kivo_core::file::hold_regular;
using kivo_core::file::read_regular;

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("kivo_file_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

// A text of `n` bytes that differs from place to place, with a NUL inside.
std::string varied(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  if (n > 10) s[n / 2] = '\0';
  return s;
}

// Held whole or mapped, the bytes are those read_regular gives, whatever the
// size against the page and against the mapping bound.
TEST(HoldRegular, GivesTheFilesBytesMappedFromTheBoundOn) {
  Scratch s;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    size_t size;
    size_t map_from;
    bool mapped;
  };
  const std::vector<Case> cases = {
      {0, 1, false},                // empty: nothing to map
      {1, 1, true},                 // one byte
      {100, 1000, false},           // below the bound: read
      {1000, 1000, true},           // at the bound
      {page, 1, true},              // exactly a page: no byte past the end
      {3 * page + 5, 1, true},      // the last page partly used
      {3 * page + 5, SIZE_MAX, false},
      // Around the sizes copied onto whole huge pages (a rounded mapping):
      {(size_t{1} << 20) - 1, 1, true},
      {size_t{1} << 20, 1, true},
      {(size_t{2} << 20) - page, 1, true},  // the room past the end crosses 2 MiB
      {(size_t{2} << 20) + 5, 1, true},
      // Large enough to be read in pieces on several threads, the pieces
      // ending inside pages.
      {(size_t{4} << 20) + 3, 1, true},
      {(size_t{13} << 20) + page + 1, kivo_core::file::kMapFrom, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " map_from " << c.map_from);
    const std::string text = varied(c.size);
    const std::string path = s.write("f" + std::to_string(c.size), text);
    auto held = hold_regular(path, c.map_from);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(held->mapped(), c.mapped);
    EXPECT_EQ(held->view(), text);
    auto read = read_regular(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(held->view(), *read);
  }
}

// A file of the system's own says it has no bytes and yet has some: it is
// read to its end, never mapped by its stated size.
TEST(HoldRegular, ReadsAFileWhoseStatedSizeIsZeroToItsEnd) {
  auto held = hold_regular("/proc/self/status", 1);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_FALSE(held->mapped());
  EXPECT_NE(held->view().find("Name:"), std::string_view::npos);
}

// The errors are read_regular's, the same number for the same path.
TEST(HoldRegular, FailsAsReadRegularDoes) {
  Scratch s;
  const fs::path fifo = s.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  };
  const std::vector<Case> cases = {
      {(s.dir / "missing.kivo").string(), ENOENT},
      {s.dir.string(), EISDIR},
      {fifo.string(), kivo_core::file::kNotRegular},
      {"/dev/null", kivo_core::file::kNotRegular},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = hold_regular(c.path, 1);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), c.error);
    auto read = read_regular(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
  }
}

// A mapping moves with its holder and goes once, on release or at the end;
// after release the holder is empty.
TEST(HoldRegular, TheMappingMovesWithItsHolderAndGoesOnRelease) {
  Scratch s;
  const std::string text = varied(20000);
  const std::string path = s.write("big", text);
  auto held = hold_regular(path, 1);
  ASSERT_TRUE(held.ok());
  Contents first = std::move(held).value();
  ASSERT_TRUE(first.mapped());
  Contents second = std::move(first);
  EXPECT_TRUE(first.view().empty());
  EXPECT_FALSE(first.mapped());
  EXPECT_EQ(second.view(), text);
  Contents third(std::string("small"));
  third = std::move(second);
  EXPECT_EQ(third.view(), text);
  EXPECT_TRUE(third.mapped());
  third.release();
  EXPECT_TRUE(third.view().empty());
  EXPECT_FALSE(third.mapped());
  third.release();  // a second release does nothing
  EXPECT_TRUE(third.view().empty());
}

// A released copy gives its pages back whole, at every size of mapping:
// afterwards no page of it is mapped any more, up to the end of its last
// huge page for a copy laid on whole huge pages (from 1 MiB).
TEST(HoldRegular, ReleaseUnmapsEveryPageOfTheCopy) {
  Scratch s;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const size_t size : {size_t{20000}, size_t{1} << 20, (size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    const std::string path = s.write("r" + std::to_string(size), varied(size));
    auto held = hold_regular(path, 1);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->mapped());
    auto* const first = const_cast<char*>(held->view().data());
    ASSERT_EQ(::msync(first, size, MS_ASYNC), 0);  // mapped while held
    held->release();
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t end = size >= kHuge / 2 ? (size + kHuge - 1) / kHuge * kHuge : size;
    for (size_t at = 0; at < end; at += page) {
      errno = 0;
      EXPECT_EQ(::msync(first + at, page, MS_ASYNC), -1) << "page at " << at;
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

// The held bytes are the file's as it was read: a file cut short or written
// over while held (an editor saving in place) changes none of them and does
// not end the process, as a mapping of the file itself would.
TEST(HoldRegular, HeldBytesOutliveTheFileBeingCutOrRewritten) {
  Scratch s;
  const std::string text = varied(3 * 1024 * 1024 + 123);
  const std::string path = s.write("cut", text);
  auto held = hold_regular(path, 1);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->mapped());
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ(held->view(), text);
  s.write("cut", std::string(100, 'z'));
  EXPECT_EQ(held->view(), text);
}

}  // namespace
