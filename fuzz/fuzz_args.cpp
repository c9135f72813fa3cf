// The command-line option parser: any list of words (the input split at NUL
// bytes) is read or refused with a message, and the global options are
// taken out the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "kivo_cli/args.hpp"
#include "kivo_cli/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  for (std::string_view w : kivo_fuzz::split(kivo_fuzz::as_text(data, size), std::string_view("\0", 1), 256)) {
    words.emplace_back(w);
  }
  if (auto global = kivo::take_global_options(words); global.ok()) {
    (void)kivo::args::parse_solve_args(global->words);
  } else {
    (void)global.error().render();
  }
  if (auto parsed = kivo::args::parse_solve_args(words); !parsed.ok()) (void)parsed.error().render();
  for (const std::string& w : words) {
    (void)kivo::args::parse_unsigned(w);
    (void)kivo::args::parse_float(w);
    (void)kivo::args::trim(w);
  }
  return 0;
}
