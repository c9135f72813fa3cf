// Turns what `kivo` prints into the structured members of a run reply: the
// check summary line, the solve and simulate JSON objects, and the
// whitespace-table fallback of simulate; plus the readable texts that stand
// in for a parsed result's raw output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_vantle {

// Scientific form with `decimals` mantissa decimals and an exponent without
// '+' or leading zeros (1.500e-9, 0.000e0); "inf", "-inf", "NaN" when not finite.
std::string format_sci(double value, int decimals);
// Fixed form with `decimals` decimals.
std::string format_fixed(double value, int decimals);
std::string pad_left(std::string_view text, size_t width);
std::string pad_right(std::string_view text, size_t width);

// Lines split at line feeds, a carriage return before each removed.
std::vector<std::string_view> split_lines(std::string_view text);
std::string_view trim(std::string_view text);
std::vector<std::string_view> split_ws(std::string_view text);

using SummaryMap = std::map<std::string, std::string, std::less<>>;
int64_t get_int(const SummaryMap& map, std::string_view key);

// Each result is JSON text ready to be placed in the reply.
std::string parse_check_summary(std::string_view stdout_text);  // object or "null"

struct SolveParse {
  std::string solve_meta;   // object
  std::string steady_vars;  // array
  std::string readable;
};
std::optional<SolveParse> parse_solve_output(std::string_view stdout_text);

struct Series {
  std::vector<std::string> names;
  std::vector<double> t;
  std::vector<std::vector<double>> columns;
};
std::string series_json(const Series& series);

struct SimulateParse {
  std::string series;  // object
  std::string readable;
};
std::optional<SimulateParse> parse_simulate_output(std::string_view stdout_text);
std::string series_from_table(std::string_view stdout_text);  // object or "null"

// Rows of the readable simulate table for n times: 0, s, 2s, ... and the last.
std::vector<size_t> shown_rows(size_t n);

}  // namespace kivo_vantle
