// The diagnostics sink: capture, nesting, line splitting and whole lines
// under concurrent writers.
#include "kivo_core/sink.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kivo_core::sink {
namespace {

TEST(Sink, CapturesLinesInOrderAndNests) {
  Capture outer;
  line("[prof] a");
  {
    // From here to the closing brace the inner sink is installed, so the outer one must miss these
    // lines.
    Capture inner;
    write("one\ntwo\n\nlast");
    linef("{} = {}", "x", 2);
    // The empty line between the two newlines has to survive as an empty text.
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"one", "two", "", "last", "x = 2"}));
  }
  line("trailing newline dropped\n");
  EXPECT_EQ(outer.text(), "[prof] a\ntrailing newline dropped\n");
}

TEST(Sink, ConcurrentLinesStayWhole) {
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) linef("thread {} line {}", t, i);
    });
  // Reading starts only after the writers are done.
  for (auto& th : threads) th.join();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (const std::string& l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d", &t, &i), 2) << l;
    // Threads may interleave freely, but the lines of one thread must keep their order.
    EXPECT_EQ(i, next[t]++) << l;
  }
}

}  // namespace
}  // namespace kivo_core::sink
