// Waveform export of a transient run: the writer-neutral record of named
// channels, and its comma-separated table and ASCII COMTRADE writers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_emt/solver/solve_result.hpp"

// `export` is a keyword: the module's namespace carries a trailing underscore.
namespace kivo_emt::export_ {

using kivo_core::Result;

struct AnalogChannel {
  std::string name;       // prefix[index], unique among the channels of one result
  std::string phase;      // "A", "B", "C" for per-phase channels, else empty
  std::string component;  // component code: "BUS", "XFMR", ...
  std::string unit;       // unit code: "V", "rad/s", ...
  std::vector<double> samples;
};

struct DigitalChannel {
  std::string name;
  std::string phase;
  std::string component;
  std::vector<std::uint8_t> states;  // 0 off, anything else on
  std::uint8_t normal_state = 0;
};

struct WaveformRecord {
  std::optional<double> trigger_time;  // time of the first switching event
  std::string station;
  std::string rec_dev_id = "KIVO-EMT";
  std::vector<double> t;
  std::vector<AnalogChannel> analog;
  std::vector<DigitalChannel> digital;
  double nominal_frequency = 0.0;
  double dt = 0.0;

  // One analog channel per series column, then with a non-empty selection
  // only the selected ones in selection order; a digital channel of the
  // switching events when there were any.
  static Result<WaveformRecord, std::string> from_solve_result(
      std::string_view station, double dt, double nominal_frequency, const solver::SolveResult& result,
      std::optional<std::span<const std::string>> selection);

  Result<void, std::string> validate() const;
};

// Appends one channel per column of `series`, named prefix[k] (k + 1 when one_based).
void push_series(std::vector<AnalogChannel>& channels, std::string_view prefix, std::string_view component,
                 std::string_view unit, bool one_based, const solver::Series& series);

// Commas, carriage returns and line feeds become "_".
std::string sanitize_comtrade_field(std::string_view text);

Result<std::string, std::string> export_pscad_csv(const WaveformRecord& record);
// Writes the table; returns the path written.
Result<std::string, std::string> write_pscad_csv(const std::string& path, const WaveformRecord& record);

// (configuration text, data text).
Result<std::pair<std::string, std::string>, std::string> export_comtrade_ascii(const WaveformRecord& record);
// The ".cfg" and ".dat" paths of a base path (a ".cfg" or ".dat" extension
// of any case is dropped first).
std::pair<std::string, std::string> comtrade_paths(const std::string& base);
// Writes both files; returns (configuration path, data path).
Result<std::pair<std::string, std::string>, std::string> write_comtrade_ascii(const std::string& base,
                                                                              const WaveformRecord& record);

}  // namespace kivo_emt::export_
