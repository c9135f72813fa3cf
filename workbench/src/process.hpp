// Child processes of the workbench: `kivo` started by posix_spawn with an
// argument vector (no shell), standard input from /dev/null, both outputs
// captured on pipes by reader threads, in a process group of its own that a
// time-out kills as a whole, working in a folder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivo_vantle {

// The program and its arguments; every start of `kivo` goes through it.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;  // empty: the workbench's own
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
// decodes it. A negative descriptor gives an empty text. Once `stop_fd` is
// readable, what the pipe already holds is read and reading ends, even when
// some other process still holds the writing end.
Drained drain_pipe(int fd, size_t keep, int stop_fd = -1);

struct ProcessResult {
  int exit_code = -1;  // 124 after a time-out, 128+N after signal N, -1 when not started
  bool timed_out = false;
  bool stopped = false;  // ended because `should_stop` said so
  bool started = false;
  int spawn_errno = 0;
  uint64_t duration_ms = 0;
  Drained out;
  Drained err;
};

// Time the readers are given, once the child has ended or been killed, to
// see the end of its pipes; whatever still holds them open after that (a
// process that left the group) no longer holds the run.
inline constexpr int kPipeGraceMs = 300;
// What a stopped reader still takes from its pipe at most (a full pipe holds 64 KiB).
inline constexpr size_t kPipeReadAfterStop = 1u << 20;

// Starts the command, polls it every 12 ms and kills its process group once
// the whole seconds elapsed reach `limit_seconds`, or as soon as
// `should_stop` (asked at every poll) says true.
ProcessResult run_process(const ChildCommand& command, int limit_seconds,
                          const std::function<bool()>& should_stop = {});

}  // namespace kivo_vantle
