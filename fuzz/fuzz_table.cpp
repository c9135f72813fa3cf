// The observation-table reader: an input of "selector\nformat\nfile name\n"
// followed by the table text; any text loads or fails with a TaskError that
// renders, and a loaded table is rectangular and finite. The file is read
// from the scratch directory, so the file path of the reader is exercised.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common.hpp"
#include "kivo_task/tasks/table.hpp"

namespace table = kivo_task::tasks::table;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kivo_fuzz::split(kivo_fuzz::as_text(data, size), "\n", 4);
  if (parts.size() < 4) return 0;
  const std::optional<std::string> cols = parts[0].empty() ? std::nullopt : std::optional<std::string>(parts[0]);
  const std::optional<std::string> format = parts[1].empty() ? std::nullopt : std::optional<std::string>(parts[1]);
  // The extension decides the delimiter when no format is given.
  bool letters = parts[2].size() <= 8;
  for (const char c : parts[2]) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  const std::string name = letters ? "t." + std::string(parts[2]) : "t.txt";
  const std::string path = kivo_fuzz::write_scratch(name, parts[3]).string();
  auto r = table::load_table(path, cols, format);
  if (!r) {
    (void)r.error().text();
    return 0;
  }
  if (r->rows.empty()) std::abort();
  for (const auto& row : r->rows) {
    if (row.size() != r->columns.size()) std::abort();
    for (const double v : row) {
      if (!std::isfinite(v)) std::abort();
    }
  }
  return 0;
}
