// The writers of a result set: the result CSV, the Markdown report and the
// SVG summary panel. Rendering is a pure function of the result set; writing
// renders and replaces the file in one piece.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_io/results/resultset.hpp"

namespace kivo_io::results::writers {

using resultset::ResultSet;

std::string render_csv(const ResultSet& rs);
std::string render_markdown(const ResultSet& rs);
std::string render_steady_summary_svg(const ResultSet& rs);

// The Markdown number form: "NaN", "+inf"/"-inf", integral values below 1e15
// in the plain form, everything else with six digits in exponent form.
std::string format_f64(double v);

// Each fails with "write {path}: {reason}" and then leaves no file behind.
kivo_core::Result<void, kivo_core::Error> write_csv(const ResultSet& rs, const std::string& path);
kivo_core::Result<void, kivo_core::Error> write_markdown(const ResultSet& rs, const std::string& path);
kivo_core::Result<void, kivo_core::Error> write_steady_summary_svg(const ResultSet& rs, const std::string& path);

// Writes `text` to `path` through a temporary file: "write {path}: {reason}".
kivo_core::Result<void, kivo_core::Error> write_text(const std::string& path, std::string_view text);

}  // namespace kivo_io::results::writers
