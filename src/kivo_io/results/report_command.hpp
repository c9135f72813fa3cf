// The `report` command: solves one system's steady state and writes the
// Markdown report, and on request the result CSV and the SVG summary.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_io/load.hpp"

namespace kivo_io::results {

struct ReportOpts {
  std::string file;
  std::optional<std::string> system;  // none: the document's only system
  std::string out = "report.md";
  std::optional<std::string> csv;
  std::optional<std::string> plot;
};

// The two usage lines, without a final line feed.
std::string report_usage();

// The words after `report`; help and every problem are errors.
kivo_core::Result<ReportOpts, kivo_core::Error> parse_report_opts(std::span<const std::string> words);

// Whether the last component of the path ends in ".md" (any ASCII case) and
// has a dot that is not its first character.
bool is_markdown_name(const std::string& path);

// Parses, loads through `load`, solves, then writes the CSV, the SVG and the
// Markdown report in that order; the first failed write stops the rest.
kivo_core::Result<void, kivo_core::Error> cli_main(std::span<const std::string> words, const load::LoadFn& load);

}  // namespace kivo_io::results
