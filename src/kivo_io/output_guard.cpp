/*
 * Stops a command from writing over its own input. The output is compared with each input in turn,
 * by file identity when both exist and by resolved path otherwise, and the first match is an
 * error.
 */
#include "kivo_io/output_guard.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

namespace kivo_io::output_guard {

namespace fs = std::filesystem;

bool same_file(const std::string& output, const std::string& input) {
  struct stat a {}, b {};
  // stat follows symbolic links, so a link and its target compare equal.
  if (::stat(output.c_str(), &a) == 0 && ::stat(input.c_str(), &b) == 0)
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  std::error_code e1, e2;
  // weakly_canonical also accepts a path whose last parts do not exist yet, as with a new output
  // file.
  const fs::path o = fs::weakly_canonical(fs::path(output), e1);
  const fs::path i = fs::weakly_canonical(fs::path(input), e2);
  // If either cannot be resolved, the paths are compared as text: "./a/../d" equals "d".
  if (e1 || e2) return fs::path(output).lexically_normal() == fs::path(input).lexically_normal();
  return o == i;
}

kivo_core::Result<void, kivo_core::Error> refuse_input_as_output(std::string_view option, const std::string& output,
                                                                 std::span<const std::string> inputs) {
  for (const std::string& input : inputs) {
    if (input.empty() || !same_file(output, input)) continue;
    return kivo_core::err(kivo_core::Error(fmt::format(
        "refusing to write {} {}: it is the input file {} — nothing was written; choose another output path", option,
        output, input)));
  }
  return {};
}

}  // namespace kivo_io::output_guard
