// Child processes of the workbench: `kivo` started by posix_spawn with an
// argument vector (no shell), standard input from /dev/null, both outputs
// captured on pipes by reader threads, in a process group of its own that a
// time-out kills as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo_vantle {

// The program and its arguments; every start of `kivo` goes through it.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};
ChildCommand cli_command(const std::string& program);

// Bytes kept of each stream; the rest is read and counted, not kept.
inline constexpr size_t kStdoutKeep = 64u << 20;
inline constexpr size_t kStderrKeep = 16u << 20;

struct Drained {
  std::string text;         // decoded as UTF-8, invalid sequences replaced
  uint64_t total_bytes = 0;  // every byte read, kept or not
  uint64_t dropped_bytes = 0;  // read past the keep limit and not kept
};
// Reads the pipe to its end (keeping at most `keep` bytes), closes it and
// decodes it. A negative descriptor gives an empty text.
Drained drain_pipe(int fd, size_t keep);

struct ProcessResult {
  int exit_code = -1;  // 124 after a time-out, 128+N after signal N, -1 when not started
  bool timed_out = false;
  bool started = false;
  int spawn_errno = 0;
  uint64_t duration_ms = 0;
  Drained out;
  Drained err;
};

// Starts the command, polls it every 12 ms and kills its process group once
// the whole seconds elapsed reach `limit_seconds`.
ProcessResult run_process(const ChildCommand& command, int limit_seconds);

}  // namespace kivo_vantle
