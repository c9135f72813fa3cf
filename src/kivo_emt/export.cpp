// Building and checking the waveform record of a transient run.
#include "kivo_emt/export.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_emt::export_ {

namespace {
using kivo_core::err;
using kivo_core::number_text;
}  // namespace

// Turns the row-per-time-step storage of a series into one sample vector per column. The phase is
// left empty; per-phase series get it afterwards from `phased` in from_solve_result.
void push_series(std::vector<AnalogChannel>& channels, std::string_view prefix, std::string_view component,
                 std::string_view unit, bool one_based, const solver::Series& series) {
  // A series without rows or columns adds no channel, so quantities missing from a run do not show
  // up in the export.
  if (series.rows() == 0 || series.width == 0) return;
  for (std::size_t k = 0; k < series.width; ++k) {
    AnalogChannel c;
    // A series of width 2 under "node_v" gives node_v[1] and node_v[2] when one_based, else
    // node_v[0] and node_v[1]. Selections are matched against exactly these names.
    c.name = fmt::format("{}[{}]", prefix, one_based ? k + 1 : k);
    c.component = component;
    c.unit = unit;
    c.samples.reserve(series.rows());
    for (std::size_t r = 0; r < series.rows(); ++r) c.samples.push_back(series.at(r, k));
    channels.push_back(std::move(c));
  }
}

// Gathers every series into one list, then reduces it to the selection and adds the switching
// channel. Sample counts and the nominal frequency are taken over unchecked; validate() is what
// refuses them.
Result<WaveformRecord, std::string> WaveformRecord::from_solve_result(
    std::string_view station, double dt, double nominal_frequency, const solver::SolveResult& result,
    std::optional<std::span<const std::string>> selection) {
  if (result.t.empty()) return err(std::string("export: SolveResult contains zero time samples"));
  // Written as !(dt > 0.0) so that zero and negative values fail; the isfinite test stops NaN and
  // infinity.
  if (!std::isfinite(dt) || !(dt > 0.0))
    return err(fmt::format("export: dt must be positive finite (got {})", number_text(dt)));
  // Without a selection, the order of the calls below is the channel order of the record.
  std::vector<AnalogChannel> all;
  push_series(all, "node_v", "BUS", "V", true, result.node_v);
  push_series(all, "l_i", "L", "A", false, result.l_i);
  push_series(all, "r_i", "R", "A", false, result.r_i);
  push_series(all, "rl_i", "RL", "A", false, result.rl_i);
  push_series(all, "cs_i", "CSRC", "A", false, result.cs_i);
  push_series(all, "src_i", "VSRC", "A", false, result.src_i);
  push_series(all, "tf_i", "XFMR", "A", false, result.tf_i);
  push_series(all, "sm_delta", "SM", "rad", false, result.sm_delta);
  push_series(all, "sm_omega", "SM", "rad/s", false, result.sm_omega);
  push_series(all, "sm_pe", "SM", "pu", false, result.sm_pe);
  push_series(all, "im_omega", "IM", "rad/s", false, result.im_omega);
  push_series(all, "im_te", "IM", "N*m", false, result.im_te);
  push_series(all, "im_slip", "IM", "1", false, result.im_slip);
  push_series(all, "im_i", "IM", "A", false, result.im_i);
  auto phased = [&](std::string_view prefix, std::string_view component, const solver::Series& s) {
    // Must be read before push_series appends, as it marks where this series begins. Phases then
    // repeat by column: a width of 4 gives A, B, C, A.
    const std::size_t first = all.size();
    push_series(all, prefix, component, "A", false, s);
    static constexpr std::string_view kPhases[3] = {"A", "B", "C"};
    for (std::size_t k = first; k < all.size(); ++k) all[k].phase = kPhases[(k - first) % 3];
  };
  phased("pv_inj", "PV", result.pv_inj);
  push_series(all, "pv_p", "PV", "W", false, result.pv_p);
  phased("bess_inj", "BESS", result.bess_inj);
  push_series(all, "bess_p", "BESS", "W", false, result.bess_p);

  WaveformRecord rec;
  // An empty selection means the same as none: all channels are kept.
  if (selection && !selection->empty()) {
    rec.analog.reserve(selection->size());
    for (const std::string& name : *selection) {
      const AnalogChannel* found = nullptr;
      for (const AnalogChannel& c : all)
        if (c.name == name) {
          found = &c;
          break;
        }
      if (!found) {
        std::string names;
        for (std::size_t k = 0; k < all.size(); ++k) {
          if (k) names += ", ";
          names += all[k].name;
        }
        // One unknown name fails the whole call, and the message lists what could have been
        // chosen.
        return err(fmt::format("export: unknown channel `{}`; available: {}", name, names));
      }
      // Copied rather than moved, because a selection may name the same channel again and the
      // search must still find it intact.
      rec.analog.push_back(*found);
    }
  } else {
    rec.analog = std::move(all);
  }
  const std::size_t n = result.t.size();
  if (!result.switch_events.empty()) {
    DigitalChannel d;
    d.name = "switch_event";
    d.component = "SW";
    d.states.assign(n, 0);
    // The first element is a sample index. Events on the same step share one mark, and an index at
    // or past n is skipped, which keeps the write inside `states`.
    for (const auto& [step, time] : result.switch_events)
      if (step < n) d.states[static_cast<std::size_t>(step)] = 1;
    rec.digital.push_back(std::move(d));
    // Taken from the first event in list order, even if that event's step was skipped above.
    rec.trigger_time = result.switch_events.front().second;
  }
  rec.station = station;
  rec.t = result.t;
  rec.nominal_frequency = nominal_frequency;
  rec.dt = dt;
  return rec;
}

// Returns the first problem found: the sample count, dt and frequency first, then the analog
// channels, then the digital ones. The later checks compare against t.size(), so an empty time
// axis has to be refused at the start.
Result<void, std::string> WaveformRecord::validate() const {
  const std::size_t n = t.size();
  if (n == 0) return err(std::string("export: waveform record has zero samples"));
  if (!std::isfinite(dt) || !(dt > 0.0)) return err(fmt::format("export: invalid dt {}", number_text(dt)));
  if (!std::isfinite(nominal_frequency) || !(nominal_frequency > 0.0))
    return err(fmt::format("export: invalid nominal frequency {}", number_text(nominal_frequency)));
  for (const AnalogChannel& c : analog) {
    if (c.samples.size() != n)
      return err(fmt::format("export: analog channel `{}` has {} samples, expected {}", c.name, c.samples.size(), n));
    for (std::size_t k = 0; k < n; ++k)
      if (!std::isfinite(c.samples[k]))
        return err(fmt::format("export: analog channel `{}` has non-finite value at sample {}", c.name, k));
  }
  for (const DigitalChannel& d : digital)
    if (d.states.size() != n)
      return err(fmt::format("export: digital channel `{}` has {} samples, expected {}", d.name, d.states.size(), n));
  return {};
}

}  // namespace kivo_emt::export_
