// The program entry and the top-level dispatcher: the global `--threads`
// option, the fixed texts, the tool commands and the one pipeline of every
// model command (options, read, name gate, load, pick, flatten, optimise,
// hash) before the command's own function.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/file.hpp"
#include "kivo_core/result.hpp"

namespace kivo {

using kivo_core::Error;
using kivo_core::Result;

// The process entry: runs the words after the program name and returns the
// exit code (0 or 1); the fixed texts end the process themselves.
int main(std::span<const std::string> argv);

// The dispatcher over the words after the program name.
Result<void, Error> run(std::span<const std::string> words);

// Never return: the version line (exit 0), the usage text (exit 2), the
// start banner (exit 2).
[[noreturn]] void print_version();
[[noreturn]] void usage();
[[noreturn]] void splash();

// The words without `--threads` (before a "--") and the last count given.
struct GlobalOptions {
  std::vector<std::string> words;
  std::optional<size_t> threads;
};
Result<GlobalOptions, Error> take_global_options(std::span<const std::string> words);

// Writes the text to standard output at once (results of the commands).
void write_stdout(std::string_view text);

// The failure of any write to standard output so far, the stream's and the
// C library's, after a last flush of both.
std::optional<Error> stdout_failure();

// The whole file, or the operating system's reason.
Result<std::string, std::string> read_file(const std::string& path);
// The same held for reading, a file of at least `map_from` bytes mapped
// rather than copied, with the same errors.
Result<kivo_core::file::Contents, std::string> hold_file(const std::string& path, size_t map_from);

}  // namespace kivo
