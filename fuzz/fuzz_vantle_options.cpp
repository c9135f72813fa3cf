// The workbench's start-up readers: its command-line options (the input
// split at NUL bytes into words), each word as a port, and the lookup of
// `kivo` with the first words as the --kivo path, KIVO_BIN and PATH.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The workbench links no kivo library, so the split is written out here.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size && words.size() <= 256; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  (void)kivo_vantle::parse_options(words);
  for (const std::string& w : words) (void)kivo_vantle::parse_port(w);
  const auto word = [&](size_t i) { return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt; };
  (void)kivo_vantle::locate_cli(kivo_vantle::LocateInputs{word(0), word(1), std::nullopt, word(2)});
  return 0;
}
