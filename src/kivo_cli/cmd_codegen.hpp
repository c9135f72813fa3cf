// `kivo codegen`: writes a model's residuals and Jacobian as C, builds the
// cached shared library and verifies it bit for bit against the evaluator.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo::cmd_codegen {

using kivo_core::Error;
using kivo_core::Result;

struct CodegenOutcome {
  std::string system;
  size_t vars = 0;
  size_t equations = 0;
  size_t c_bytes = 0;
  std::optional<std::string> c_path;
  std::optional<std::string> so_path;
  std::optional<bool> verified;
};

// The usage text of the command.
const std::string& usage_text();

// The command's options as its words give them.
struct Options {
  std::optional<std::string> system;
  std::vector<std::string> libroots;
  std::optional<std::string> out;
  std::optional<std::string> file;
  bool build = false;
  bool verify = false;
  bool json = false;
};

// Reads the words after "codegen"; a help flag anywhere prints the usage
// text and exits with code 2.
Result<Options, Error> parse_options(std::span<const std::string> args);

// The outcome as the command prints it: the JSON object (two-space
// indentation) or the one summary line, each ending in a newline.
std::string outcome_json(const CodegenOutcome& o);
std::string outcome_line(const CodegenOutcome& o);

// Runs the command on the words after "codegen"; a help flag anywhere
// prints the usage text and exits with code 2.
Result<void, Error> run_codegen(std::span<const std::string> args);

}  // namespace kivo::cmd_codegen
