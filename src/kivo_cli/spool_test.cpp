#include "kivo_cli/spool.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::spool {
namespace {

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    ::setenv(name.c_str(), value, 1);
  }
  ~ScopedEnv() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

std::string drained(Spool& s, std::string_view head, std::string_view tail) {
  std::string out;
  auto done = s.drain(head, tail, [&](std::string_view piece) { out.append(piece); });
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  return out;
}

// Whatever the bound, the head, every byte appended in order and the tail
// come out; past the bound the bytes sit in a temporary file.
TEST(Spool, KeepsEveryByteInOrderInMemoryOrOnFile) {
  std::vector<std::string> pieces;
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    pieces.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) + '\n');
    all += pieces.back();
  }
  struct Case {
    size_t bound;
    bool on_file;
  };
  // A bound of 64 mixes pieces written straight to the file with pieces
  // gathered in memory first.
  const Case cases[] = {{0, true}, {1, true}, {64, true}, {4096, true}, {all.size() + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Spool s(c.bound);
    for (const auto& p : pieces) s.append(p);
    EXPECT_EQ(s.size(), all.size());
    EXPECT_EQ(s.on_file(), c.on_file);
    EXPECT_EQ(drained(s, "head|", "|tail"), "head|" + all + "|tail");
  }
  Spool empty(0);
  EXPECT_EQ(drained(empty, "", ""), "");
}

// Cleared content is gone from memory and file alike; what follows is kept.
TEST(Spool, ClearDropsEverythingBefore) {
  for (const size_t bound : {size_t{4}, size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    Spool s(bound);
    s.append("given up, given up, given up\n");
    s.clear();
    EXPECT_EQ(s.size(), 0u);
    s.append("kept");
    s.append(" too");
    EXPECT_EQ(drained(s, "[", "]"), "[kept too]");
  }
}

// Without a usable temporary directory the content stays in memory.
TEST(Spool, StaysInMemoryWithoutATemporaryDirectory) {
  ScopedEnv tmp("TMPDIR", "/nonexistent/kivo-spool-test");
  Spool s(8);
  s.append("0123456789");
  s.append("abc");
  EXPECT_FALSE(s.on_file());
  EXPECT_EQ(drained(s, "<", ">"), "<0123456789abc>");
}

}  // namespace
}  // namespace kivo::spool
