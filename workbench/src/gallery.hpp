// The twelve built-in example documents with their display data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_vantle {

struct ExampleCase {
  std::string id;
  std::string filename;
  std::string title;
  std::string subtitle;
  std::string mode;  // "solve" or "simulate"
  std::string default_tspan;
  std::string badge;
  std::string_view source;
  std::vector<std::string> default_plot_vars;
  uint32_t default_steps = 0;
};

const std::vector<ExampleCase>& example_cases();

}  // namespace kivo_vantle
