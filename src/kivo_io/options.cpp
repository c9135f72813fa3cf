/*
 * Reads command words in one pass from left to right and stops at the first problem. A word that
 * matches an option hands the following word to that option's setter; any other word is help, an
 * unknown flag or the single path.
 */
#include "kivo_io/options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo_io::options {

using kivo_core::err;
using kivo_core::Error;

kivo_core::Result<std::optional<std::string>, Error> parse(std::span<const std::string> words,
                                                           std::initializer_list<ValueOption> opts,
                                                           const std::string& help) {
  std::optional<std::string> file;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto opt = std::find_if(opts.begin(), opts.end(), [&](const ValueOption& o) {
      return std::find(o.words.begin(), o.words.end(), w) != o.words.end();
    });
    if (opt != opts.end()) {
      if (i + 1 >= words.size()) return err(Error(std::string(opt->missing)));
      // The next word is consumed whatever it looks like: "--csv --help" hands "--help" to the
      // setter.
      KIVO_TRY(opt->set(words[++i]));
    } else if (w == "-h" || w == "--help") {
      return err(Error(help));
    } else if (w.starts_with("-")) {
      return err(Error(fmt::format("unknown flag: {}", w)));
    } else if (file) {
      return err(Error(fmt::format("only one input file allowed (got {})", kivo_core::text::debug_quoted(w))));
    } else {
      // An empty word also sets file, so a second path after it is refused.
      file = w;
    }
  }
  return file;
}

}  // namespace kivo_io::options
