// Running the C compiler as a child process: an argument vector searched on
// PATH (no shell), empty standard input, both output streams captured.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_codegen::process {

struct Finished {
  int exit_code = 0;  // the exit status, or 128 + signal number
  bool timed_out = false;  // stopped at the time limit (with its whole process group)
  std::string out;
  std::string err;
};

// Why a program could not be started: the errno of the start (ENOENT when
// the program was not found).
struct StartError {
  int code = 0;
  std::string text;
};

// Starts `program` (found on PATH) with `args`, the inherited environment
// with each of `env` set on top, in a process group of its own, and waits
// for it. With a time limit, a program still running when it passes is
// killed together with every process it started.
kivo_core::Result<Finished, StartError> run(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env = {},
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Programs started so far by this process (tests use it to prove that a
// cached build starts no compiler).
uint64_t started_count();

}  // namespace kivo_codegen::process
