// The options record of the model commands and its parser, plus the number
// readers that every option of the command line shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo::args {

using kivo_core::Error;
using kivo_core::Result;

// Filled once by the dispatcher from the words after the command word; each
// command reads the fields it needs.
struct SolveArgs {
  std::optional<std::string> file;
  std::vector<std::string> library_roots;
  std::optional<std::string> system;
  std::optional<std::string> source;
  std::vector<std::string> observe;
  std::optional<std::string> observe_table;
  double t_start = 0.0;
  double t_end = 1.0;
  bool tspan_given = false;
  size_t steps = 100;
  std::string analysis = "dae";
  std::optional<std::string> method;
  std::optional<std::string> dt;
  std::optional<std::string> export_comtrade;
  std::optional<std::string> export_pscad_csv;
  size_t jobs = 0;  // 0: not given
  bool ddm = false;
  std::optional<size_t> ddm_parts;
  std::vector<uint8_t> emit_layers;
  bool full = false;
  bool summary = false;
  bool component = false;
  bool ptc = false;
  bool json = false;
  bool explain_opt = false;
  bool strict = false;
  // "-h" or "--help" stood among the words (parsing stops there).
  bool help = false;
  // Words the parser ignored, in order: unknown options, and free words
  // after the file (not the words after "--", nor --emit-L words).
  std::vector<std::string> ignored;
};

// Reads the words after the command word. Unknown options are ignored and
// the first free word is the file; fails only where an option's value is
// missing or malformed. Does not require a file.
Result<SolveArgs, Error> parse_solve_args(std::span<const std::string> words);

// An unsigned decimal: an optional "+" then digits only, at most `max`.
// Fails with the integer reader's message ("cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type").
Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

// A 64-bit float: optional sign, then digits with an optional fraction and
// exponent, or "inf", "infinity", "nan" in any case. Fails with "invalid
// float literal" or "cannot parse float from empty string".
Result<double, std::string> parse_float(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace kivo::args
