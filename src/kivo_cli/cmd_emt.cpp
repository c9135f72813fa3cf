/*
 * Turns a `--dt` text and a time span into a whole number of fixed steps, runs the network solver
 * for that many steps and prints the result as one JSON document. Text checks come first, then
 * lowering and solving, then column selection, then the exports, and printing last, so a failure
 * on the way returns an error with nothing printed. The link between the solver's result and the
 * output is a table that pairs each result family with its column prefix and its series. The
 * column catalogue, the per-family summaries and the grouping of observed columns are indexed
 * through it.
 */
#include "kivo_cli/cmd_emt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/args.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_emt/export.hpp"
#include "kivo_emt/flat.hpp"
#include "kivo_emt/solver/emt_solver.hpp"
#include "kivo_io/output_guard.hpp"

namespace kivo::cmd_emt {

namespace {

using kivo_core::err;
using kivo_core::number_text;

constexpr std::string_view kNoDt =
    "--analysis emt (during `kivo simulate` flag validation) requires --dt — the EMT backend is fixed-step (P0: "
    "20–50 µs) and dt is a model-level physics choice, so there is no default. Fix: pass e.g. `--dt 50us` "
    "(suffixes `us` / `ms` / `s`, or a bare number of seconds).";

// Returned in two cases: an exception leaves the lowering or the solver, or a run reports success
// with an empty time axis. Errors that the solver returns as values keep their own text instead.
constexpr std::string_view kPanicked =
    "emf: numeric MNA solve panicked (singular matrix?) — the EMT path fails loudly and does not fall back to the "
    "DAE backend";

using kivo_emt::solver::Series;
using kivo_emt::solver::SolveResult;
using nlohmann::json;

// The result families that name columns, in catalogue order of the kinds.
enum Kind : std::size_t {
  // The values index kKindInfo and the groups array of cmd_simulate_emt, so a new kind must come
  // before kKinds and needs its table row at the same position. column_catalogue lists kinds by
  // name, so it needs the new one as well.
  NodeV, LI, RI, RlI, CsI, SrcI, TfI, SmDelta, SmOmega, SmPe, ImOmega, ImTe, ImSlip, ImI, PvInj, PvP, BessInj, BessP,
  kKinds
};

struct KindInfo {
  std::string_view tag;      // kind tag
  std::string_view pattern;  // column name prefix
  // A pointer to member, so that one loop can read any family of a given result as `r.*series`.
  Series SolveResult::*series;
};

// Row order must match Kind. A row left out at the end would still compile, but would leave a null
// member pointer that column_catalogue then follows.
constexpr KindInfo kKindInfo[kKinds] = {
    {"nodeV", "node_v", &SolveResult::node_v},       {"l_i", "l_i", &SolveResult::l_i},
    {"r_i", "r_i", &SolveResult::r_i},               {"rl_i", "rl_i", &SolveResult::rl_i},
    {"cs_i", "cs_i", &SolveResult::cs_i},            {"src_i", "src_i", &SolveResult::src_i},
    {"tf_i", "tf_i", &SolveResult::tf_i},            {"smDelta", "sm_delta", &SolveResult::sm_delta},
    {"smOmega", "sm_omega", &SolveResult::sm_omega}, {"smPe", "sm_pe", &SolveResult::sm_pe},
    {"imOmega", "im_omega", &SolveResult::im_omega}, {"imTe", "im_te", &SolveResult::im_te},
    {"imSlip", "im_slip", &SolveResult::im_slip},    {"imI", "im_i", &SolveResult::im_i},
    {"pvInj", "pv_inj", &SolveResult::pv_inj},       {"pvP", "pv_p", &SolveResult::pv_p},
    {"bessInj", "bess_inj", &SolveResult::bess_inj}, {"bessP", "bess_p", &SolveResult::bess_p},
};

// One output column. `index` is the zero-based position within the series of its kind, which for
// node voltages is one less than the number shown in `name`.
struct Col {
  std::string name;
  Kind kind;
  std::size_t index;
};

std::size_t first_row_width(const Series& s) { return s.rows() == 0 ? 0 : s.width; }

// Every column of the result in catalogue order.
std::vector<Col> column_catalogue(const SolveResult& r) {
  std::size_t count[kKinds];
  for (std::size_t k = 0; k < kKinds; ++k) count[k] = first_row_width(r.*kKindInfo[k].series);
  // Machine and inverter families take their count from the first of their kinds.
  count[SmOmega] = count[SmPe] = count[SmDelta];
  count[ImTe] = count[ImSlip] = count[ImI] = count[ImOmega];
  // Three injection columns go with one power column per inverter. A pv_inj width of 6 gives pv =
  // 2, hence six pv_inj and two pv_p columns, and a remainder after dividing by 3 is dropped.
  const std::size_t pv = count[PvInj] / 3, bess = count[BessInj] / 3;
  count[PvInj] = 3 * pv, count[PvP] = pv;
  count[BessInj] = 3 * bess, count[BessP] = bess;
  std::size_t total = 0;
  for (std::size_t c : count) total += c;
  std::vector<Col> cols;
  cols.reserve(total);
  auto add = [&](Kind k, std::size_t i) {
    // Node names start at 1 while the index stays zero-based, so `node_v[1]` reads column 0 of its
    // series. The other families show the index as it is.
    cols.push_back({fmt::format("{}[{}]", kKindInfo[k].pattern, k == NodeV ? i + 1 : i), k, i});
  };
  for (Kind k : {NodeV, LI, RI, RlI, CsI, SrcI, TfI})
    for (std::size_t i = 0; i < count[k]; ++i) add(k, i);
  // Machines are interleaved: sm_delta[0], sm_omega[0], sm_pe[0], then sm_delta[1] and so on. The
  // branch kinds above and the inverter kinds below are listed one full kind after another. This
  // order is visible to users in the `columns` array and in the error for an unknown name.
  for (std::size_t i = 0; i < count[SmDelta]; ++i)
    for (Kind k : {SmDelta, SmOmega, SmPe}) add(k, i);
  for (std::size_t i = 0; i < count[ImOmega]; ++i)
    for (Kind k : {ImOmega, ImTe, ImSlip, ImI}) add(k, i);
  for (Kind k : {PvInj, PvP, BessInj, BessP})
    for (std::size_t i = 0; i < count[k]; ++i) add(k, i);
  return cols;
}

// first, last, max, min per column of one kind group; an empty group is {}.
json group_summary(const SolveResult& r, const std::vector<const Col*>& group) {
  if (group.empty()) return json::object();
  json columns = json::array(), first = json::array(), last = json::array(), max = json::array(),
       min = json::array();
  for (const Col* c : group) {
    const Series& s = r.*kKindInfo[c->kind].series;
    // A kind whose column count was borrowed from the first of its family can have columns here
    // while its own series has no rows. NaN then stands in, and first and last are not called.
    const bool any = s.rows() > 0;
    columns.push_back(c->name);
    first.push_back(json_out::number(any ? s.first(c->index) : std::nan("")));
    last.push_back(json_out::number(any ? s.last(c->index) : std::nan("")));
    max.push_back(json_out::number(s.max(c->index)));
    min.push_back(json_out::number(s.min(c->index)));
  }
  json j = json::object();
  j["columns"] = std::move(columns);
  j["first"] = std::move(first);
  j["last"] = std::move(last);
  j["max"] = std::move(max);
  j["min"] = std::move(min);
  // Needs a non-empty time axis, which cmd_simulate_emt checks before it builds any summary.
  j["t"] = json::array({json_out::number(r.t.front()), json_out::number(r.t.back())});
  return j;
}

// Path text with bytes that are not UTF-8 replaced (the JSON writer does it).
json path_text(const std::string& p) { return p; }

// r to the nearest whole number (halves away from zero), saturated to the
// unsigned 64-bit range; not-a-number gives 0.
uint64_t saturating_count(double r) {
  const double n = std::round(r);
  // Written as a negated comparison so that NaN, for which every comparison is false, ends here
  // together with zero and negative values.
  if (!(n > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly, unlike the largest 64-bit integer. Converting
  // a double at or above it to the integer type would be undefined, so the limit is returned
  // before the cast.
  if (n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(n);
}

}  // namespace

// The CSV path is checked first, then both COMTRADE files, and the first clash is the one
// reported. cmd_simulate_emt does not repeat this check, so a caller has to make it beforehand.
Result<void, Error> refuse_exports_over_input(const std::optional<std::string>& comtrade_base,
                                             const std::optional<std::string>& csv_path, const std::string& input) {
  const std::span<const std::string> inputs(&input, 1);
  using kivo_io::output_guard::refuse_input_as_output;
  if (csv_path) KIVO_TRY(refuse_input_as_output("--export-pscad-csv", *csv_path, inputs));
  if (comtrade_base) {
    const auto [cfg, dat] = kivo_emt::export_::comtrade_paths(*comtrade_base);
    KIVO_TRY(refuse_input_as_output("--export-comtrade", cfg, inputs));
    KIVO_TRY(refuse_input_as_output("--export-comtrade", dat, inputs));
  }
  return {};
}

Result<double, Error> parse_emt_dt(std::string_view text) {
  std::string_view number = text;
  // The unit is applied as a division because 1e6 and 1e3 are exact doubles while 1e-6 and 1e-3
  // are not. `50us` becomes 50 / 1e6 with a single rounding.
  double divisor = 1.0;
  // `us` and `ms` must be tested before the bare `s`, as both also end in `s`; otherwise `50us`
  // would be cut to `50u` and refused as a number.
  if (text.size() >= 2 && text.ends_with("us")) {
    number.remove_suffix(2);
    divisor = 1'000'000.0;
  } else if (text.ends_with("ms")) {
    number.remove_suffix(2);
    divisor = 1'000.0;
  } else if (text.ends_with("s")) {
    number.remove_suffix(1);
  }
  // Trimming happens after the suffix is cut, so `50 us` parses. In `50us ` the trailing blank
  // hides the suffix, the whole text reaches the parser and is refused.
  auto value = args::parse_float(args::trim(number));
  if (!value) {
    return err(Error(value.error())
                   .add_context(fmt::format("--dt `{}` (during `--analysis emt` dt parse) is not a valid fixed step — "
                                            "expected a positive number with an optional unit suffix `us` / `ms` / "
                                            "`s` (e.g. `50us`, `0.5ms`, `0.01s`)",
                                            text)));
  }
  // The parser accepts `inf` and `nan`, so both are caught here. The check is made on the number
  // before the unit is applied, and the message shows that number: `-50us` reports -50.
  if (!std::isfinite(*value) || !(*value > 0.0)) {
    return err(Error(fmt::format("--dt `{}` (during `--analysis emt` dt parse) must be a positive, finite time (got {})",
                                 text, number_text(*value))));
  }
  return *value / divisor;
}

Result<uint64_t, Error> emt_step_count(double t0, double t1, double step) {
  const std::string a = number_text(t0);
  const std::string b = number_text(t1);
  // The negated form also refuses a NaN at either end, which leaves only infinities for the
  // finiteness check below.
  if (!(t1 > t0)) {
    return err(Error(fmt::format(
        "--tspan {},{} (during `--analysis emt` tspan check) requires b > a (the run would have zero or negative "
        "length)",
        a, b)));
  }
  // An infinite end would ask the solver for an endless run.
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    return err(Error(fmt::format("--tspan {},{} (during `--analysis emt` tspan check) must be finite", a, b)));
  }
  // The quotient of two decimal inputs rarely comes out exactly whole, so it is rounded first and
  // then compared with the rounded count.
  const double r = (t1 - t0) / step;
  const uint64_t n = saturating_count(r);
  // The tolerance is 1e-9 of r, but not less than 1e-9 for spans under one step. With span 1.1 and
  // step 0.25, r is 4.4 and n is 4, so the gap of 0.4 is refused and the ends 4 * 0.25 = 1 and 5 *
  // 0.25 = 1.25 are offered. An infinite r is not greater than its own infinite tolerance, so it
  // passes on to the step limit.
  if (std::abs(r - static_cast<double>(n)) > std::max(r, 1.0) * 1e-9) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — (t1-t0)/dt = {} is not a whole number "
        "and the fixed-step backend does not truncate the last partial step (a silent truncation would be a silent "
        "fallback). Fix: move the tspan end to a multiple of dt (nearest: {} or {}).",
        a, b, number_text(step), number_text(r), number_text(std::floor(r) * step + t0),
        number_text(std::ceil(r) * step + t0))));
  }
  // Reached only by spans within the tolerance of zero steps, such as 1e-12 with step 1. A third
  // of a step is already refused above as not whole.
  if (n == 0) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — the span is shorter than one step; widen "
        "the tspan or shrink the dt",
        a, b, number_text(step))));
  }
  // Exactly kMaxSteps steps are allowed.
  if (n > kMaxSteps) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — {} steps exceed the limit of {} stored "
        "points; shorten the tspan or widen the dt",
        a, b, number_text(step), n, kMaxSteps)));
  }
  return n;
}

Result<void, Error> cmd_simulate_emt(const kivo_flat::flat::Flat& flat, std::string_view system, double t0, double t1,
                                     const std::optional<std::string>& dt, std::span<const std::string> observe,
                                     const std::string& doc_hash, const std::optional<std::string>& comtrade_base,
                                     const std::optional<std::string>& csv_path) {
  // Taken before the checks, so the reported duration covers parsing, solving and exporting.
  const auto start = std::chrono::steady_clock::now();
  if (!dt) return err(Error(std::string(kNoDt)));
  KIVO_TRY_ASSIGN(const double step, parse_emt_dt(*dt));
  KIVO_TRY_ASSIGN(const uint64_t steps, emt_step_count(t0, t1, step));

  // The run. An exception escaping the solver (allocation failure, a broken
  // invariant) ends the command with its own message.
  std::optional<SolveResult> solved;
  // Errors returned as values leave from inside the block with their own text; only exceptions
  // reach the handler. The result is moved to `solved`, declared outside, so that it outlives the
  // block.
  try {
    auto net = kivo_emt::flat::lower_from_flat(flat);
    if (!net) return err(Error(net.error()));
    auto solver = kivo_emt::solver::EmtSolver::create(std::move(*net), step);
    if (!solver) return err(Error(solver.error()));
    // Only the exports read every row; the summary needs none of them.
    auto run = solver->run(steps, comtrade_base.has_value() || csv_path.has_value());
    if (!run) return err(Error(run.error()));
    solved = std::move(*run);
  } catch (...) {
    return err(Error(std::string(kPanicked)));
  }
  const SolveResult& r = *solved;
  // The summaries read the front and back of the time axis, which would be undefined on an empty
  // one.
  if (r.t.empty()) return err(Error(std::string(kPanicked)));

  const std::vector<Col> catalogue = column_catalogue(r);
  // Holds pointers into `catalogue`, which is const and lives to the end of the function, so it
  // must not be rebuilt or resized while they are in use.
  std::vector<const Col*> selection;
  if (observe.empty()) {
    for (const Col& c : catalogue) selection.push_back(&c);
  } else {
    // The selection keeps the order of the request, repeats included. An unknown name ends the
    // command before any export is written.
    for (const std::string& name : observe) {
      const Col* found = nullptr;
      for (const Col& c : catalogue)
        if (c.name == name) {
          found = &c;
          break;
        }
      if (!found) {
        std::string names;
        for (std::size_t k = 0; k < catalogue.size(); ++k) {
          if (k) names += ", ";
          names += catalogue[k].name;
        }
        return err(Error(fmt::format(
            "--observe `{}` (during `--analysis emt` observe resolution) is not an EMT column — available columns: {}",
            name, names)));
      }
      selection.push_back(found);
    }
  }
  // Splits the selection by kind, keeping its order within each kind. A kind with nothing selected
  // stays empty and prints as {}.
  std::vector<const Col*> groups[kKinds];
  for (const Col* c : selection) groups[c->kind].push_back(c);

  json exports = json::object();
  // One record serves both formats, so they carry the same columns. Writing comes before printing,
  // so a failed write returns its error without a JSON line.
  if (comtrade_base || csv_path) {
    std::optional<std::span<const std::string>> names;
    if (!observe.empty()) names = observe;
    auto record = kivo_emt::export_::WaveformRecord::from_solve_result(system, step, 50.0, r, names);
    if (!record) return err(Error(record.error()));
    if (comtrade_base) {
      auto paths = kivo_emt::export_::write_comtrade_ascii(*comtrade_base, *record);
      if (!paths) return err(Error(paths.error()));
      exports["comtradeCfg"] = path_text(paths->first);
      exports["comtradeDat"] = path_text(paths->second);
    }
    if (csv_path) {
      auto path = kivo_emt::export_::write_pscad_csv(*csv_path, *record);
      if (!path) return err(Error(path.error()));
      exports["pscadCsv"] = path_text(*path);
    }
  }

  auto summary = [&](Kind k) { return group_summary(r, groups[k]); };
  // Keys are stored sorted by nlohmann::json, so the order of the assignments below does not
  // affect the printed order.
  json doc = json::object();
  doc["analysis"] = "emt";
  doc["apiVersion"] = "kivo.simulate/v1";
  doc["bessInverter"] = {{"bess_inj", summary(BessInj)}, {"bess_p", summary(BessP)}, {"clipped", r.bess_clipped}};
  doc["branchI"] = {{"cs_i", summary(CsI)},   {"l_i", summary(LI)},    {"r_i", summary(RI)},
                    {"rl_i", summary(RlI)},   {"src_i", summary(SrcI)}, {"tf_i", summary(TfI)}};
  json columns = json::array();
  for (const Col* c : selection) columns.push_back(c->name);
  doc["columns"] = std::move(columns);
  doc["dt"] = json_out::number(step);
  // The key is present only when an export was asked for.
  if (!exports.empty()) doc["exports"] = std::move(exports);
  doc["inductionMachine"] = {{"im_i", summary(ImI)},
                             {"im_omega", summary(ImOmega)},
                             {"im_slip", summary(ImSlip)},
                             {"im_te", summary(ImTe)}};
  // Rounds to whole microseconds, so durationMs has at most three decimals: 0.0012346 s becomes
  // 1235 µs and prints as 1.235.
  const double elapsed_us =
      std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1'000'000.0);
  doc["meta"] = {{"docHash", doc_hash},
                 {"durationMs", json_out::number(elapsed_us / 1000.0)},
                 {"engineVersion", std::string(ENGINE_VERSION)}};
  doc["nodeV"] = summary(NodeV);
  // Counts stored times, not steps: a run of 4 steps that includes its starting point has 5.
  doc["points"] = r.t.size();
  doc["pvInverter"] = {{"clipped", r.pv_clipped}, {"pv_inj", summary(PvInj)}, {"pv_p", summary(PvP)}};
  doc["steps"] = steps;
  // Starts as an array, so a run without switching prints [] and not null.
  json events = json::array();
  for (const auto& [k, t] : r.switch_events) events.push_back({{"step", k}, {"t", json_out::number(t)}});
  doc["switchEvents"] = std::move(events);
  doc["syncMachine"] = {{"sm_delta", summary(SmDelta)}, {"sm_omega", summary(SmOmega)}, {"sm_pe", summary(SmPe)}};
  doc["system"] = std::string(system);
  double per_step = 0.0;
  for (double v : r.per_step_us) per_step += v;
  // The divisor is at least 1, so a run without step timings gives 0 instead of 0/0.
  per_step /= static_cast<double>(std::max<std::size_t>(r.per_step_us.size(), 1));
  doc["timing"] = {{"perStepUs", json_out::number(per_step)},
                   {"symbolics", r.symbolics},
                   {"totalUs", json_out::number(r.total_us)}};
  doc["tspan"] = json::array({json_out::number(t0), json_out::number(t1)});
  // The keys repeat the prefixes of kKindInfo by hand, so a new or renamed kind has to be changed
  // here too.
  doc["units"] = {{"bess_inj", "A"}, {"bess_p", "W"},       {"cs_i", "A"},      {"im_i", "A"},
                  {"im_omega", "rad/s"}, {"im_slip", "1"},  {"im_te", "N*m"},   {"l_i", "A"},
                  {"node_v", "V"},   {"pv_inj", "A"},       {"pv_p", "W"},      {"r_i", "A"},
                  {"rl_i", "A"},     {"sm_delta", "rad"},   {"sm_omega", "rad/s"}, {"sm_pe", "pu"},
                  {"src_i", "A"},    {"tf_i", "A"}};
  write_stdout(json_out::dump(doc) + "\n");
  return {};
}

}  // namespace kivo::cmd_emt
