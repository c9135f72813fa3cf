// The `check` (alias `validate`) and `check-units` commands: front
// validation and unit checks of a document or of every document under a
// folder, printed as text or as a JSON array, with exit codes from findings.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo::cmd_check {

using kivo_core::Error;
using kivo_core::Result;

struct CheckArgs {
  std::string path;
  std::vector<std::string> library_roots;
  bool json = false;
  bool strict_deriv = false;  // check-units only
  bool help = false;          // -h/--help seen: nothing else was looked at after it
};

enum class Tool { Check, CheckUnits };

// Left to right; the first decisive word wins (help stops the walk).
Result<CheckArgs, Error> parse_args(Tool tool, std::span<const std::string> words);

// The usage texts, each ending with a line feed.
std::string check_usage();
std::string check_units_usage();

// What a run prints on standard output and the exit code it ends with.
struct Outcome {
  std::string out;
  int code = 0;
};
Result<Outcome, Error> run(Tool tool, const CheckArgs& args);

// The commands: print the reports, then end the process with 1 when the
// findings say so; help ends it with 2 after the usage text.
Result<void, Error> run_check(std::span<const std::string> words);
Result<void, Error> run_check_units(std::span<const std::string> words);

}  // namespace kivo::cmd_check
