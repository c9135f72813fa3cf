#include "kivo_cli/cmd_solve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/error_contract.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_core/text.hpp"
#include "kivo_engine/modal/modal.hpp"
#include "kivo_engine/roots.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/diagnose.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/ptc.hpp"
#include "kivo_solve/solve/schedule.hpp"
#include "kivo_solve/solve/simulate.hpp"
#include "kivo_solve/solve/steady.hpp"
#include "kivo_structure/component.hpp"
#include "kivo_structure/opt/report.hpp"

namespace kivo::cmd_solve {

namespace {

using kivo_core::err;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The component path gives one value per non-discrete unknown; discrete
// unknowns keep their start values.
std::vector<double> spread_over_vars(const Flat& flat, const std::vector<double>& solved) {
  std::vector<double> x(flat.vars.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) x[i] = flat.vars[i].start;
  const std::vector<size_t> columns = kivo_structure::component::solve_columns(flat);
  for (size_t k = 0; k < columns.size() && k < solved.size(); ++k) x[columns[k]] = solved[k];
  return x;
}

constexpr std::string_view kSteadyContext =
    "solve (during L7 steady solve) — `solve_steady` returns its own typed error (`SolveError` — see "
    "`src/solve/types:46`) which already carries the per-variant diagnostic. Common causes: no convergence within "
    "the step limit; structurally-singular Jacobian; non-finite residual; near-singular mass matrix. Fix: read the "
    "typed error chain for the exact reason; for no-convergence, raise `MAX_NEWTON_STEPS` or check the initial "
    "guess. The diagnostic surface lives in `SolveError` (already enhanced by errdisplay §1-§3).";

// Records the failure diagnosis for the error report.
void record_diagnosis(const Flat& flat, const std::optional<kivo_solve::solve::SolveError>& error) {
  error_contract::set_last_diagnosis(
      error_contract::diagnosis_to_json(kivo_solve::solve::diagnose::build_ai_diagnosis(flat, error)));
}

SolveMeta meta_of(std::string_view method, const kivo_solve::solve::stats::SolveStats& stats) {
  SolveMeta m;
  m.method = method;
  m.iterations = stats.iters;
  m.residual = stats.residual;
  m.tolerance = stats.tol;
  return m;
}

Result<SteadyValues, Error> solve_component(const Flat& flat) {
  auto r = kivo_structure::component::component_solve(flat);
  if (!r) {
    record_diagnosis(flat, std::nullopt);
    return err(Error("component solve: " + r.error()));
  }
  SteadyValues s;
  s.values = spread_over_vars(flat, r->values);
  s.meta.method = "component";
  return s;
}

Result<SteadyValues, Error> solve_ptc(const Flat& flat) {
  const kivo_solve::solve::ptc::PtcOptions options{160, 0.1, 1e6};
  auto r = kivo_solve::solve::ptc::solve_steady_ptc_with_stats(flat, options);
  if (!r) {
    record_diagnosis(flat, r.error());
    return err(Error("solve --ptc (Pseudo-Transient Continuation): " + r.error().text()));
  }
  return SteadyValues{std::move(r->first), meta_of("ptc", r->second)};
}

Result<SteadyValues, Error> solve_ladder(const Flat& flat) {
  auto r = kivo_solve::solve::steady::solve_steady_with_stats(flat);
  if (!r) {
    record_diagnosis(flat, r.error());
    return err(Error(r.error().text()).add_context(std::string(kSteadyContext)));
  }
  SteadyValues s{std::move(r->first), meta_of("newton", r->second)};
  std::vector<double> declared(flat.vars.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) declared[i] = flat.vars[i].start;
  const double residual = s.meta.residual.value_or(std::numeric_limits<double>::quiet_NaN());
  auto choice = kivo_engine::roots::steady_root_select(flat, s.values, residual, declared);
  if (!choice) return err(Error("solve: " + choice.error()));
  if (*choice) {
    s.values = std::move((*choice)->values);
    s.meta.residual = (*choice)->residual;
    s.meta.iterations = (*choice)->iterations;
    s.meta.tolerance = (*choice)->tolerance;
  }
  return s;
}

}  // namespace

Result<SteadyValues, Error> steady_values(const Flat& flat, std::span<const VarInfo> unknowns,
                                          const kivo_structure::opt::OptReport& report, const SolveFlags& flags) {
  SteadyValues solved;
  if (flags.component) {
    KIVO_TRY_ASSIGN(solved, solve_component(flat));
  } else if (flags.ptc) {
    KIVO_TRY_ASSIGN(solved, solve_ptc(flat));
  } else {
    KIVO_TRY_ASSIGN(solved, solve_ladder(flat));
  }
  auto rebuilt = kivo_structure::opt::report::reconstruct(unknowns, flat, report, solved.values);
  if (!rebuilt) return err(Error(rebuilt.error()));
  solved.values = std::move(rebuilt->values);
  solved.meta.threads = kivo_numeric::par::effective_threads();
  return solved;
}

Result<void, Error> cmd_solve(const Flat& flat, std::span<const VarInfo> unknowns,
                              const kivo_structure::opt::OptReport& report, std::string_view system,
                              const SolveFlags& flags, const std::string& doc_hash) {
  const auto start = std::chrono::steady_clock::now();
  KIVO_TRY_ASSIGN(SteadyValues solved, steady_values(flat, unknowns, report, flags));
  if (flags.json) {
    solved.meta.seconds = seconds_since(start);
    write_solve_json(flat, unknowns, solved.values, system, solved.meta, doc_hash,
                     [](std::string_view piece) { write_stdout(piece); });
    write_stdout("\n");
  } else {
    write_stdout(solve_text(flat, unknowns, solved.values, system, flags.full, flags.summary));
  }
  return {};
}

Result<void, Error> cmd_modal(const Flat& flat, std::string_view system, bool json, const std::string& doc_hash) {
  auto r = kivo_engine::modal::analyze(flat);
  if (!r) return err(Error(r.error().text()));
  auto complex_list = [](const std::vector<kivo_engine::modal::Complex>& in) {
    std::vector<std::complex<double>> out;
    out.reserve(in.size());
    for (const auto& c : in) out.emplace_back(c.re, c.im);
    return out;
  };
  ModalView view;
  view.states = std::move(r->states);
  view.algebraic = std::move(r->algebraic);
  for (const auto& e : r->eigenvalues) view.eigenvalues.emplace_back(e.re, e.im);
  for (const auto& m : r->modes) {
    view.modes.push_back(ModalMode{complex_list(m.v), complex_list(m.w), complex_list(m.p), m.degenerate, m.conjugate});
  }
  view.method = std::move(r->method);
  view.method_reason = std::move(r->method_reason);
  view.max_real = r->max_real;
  view.equilibrium_residual = r->equilibrium_residual;
  view.stable = r->stable;
  write_stdout(json ? modal_json(view, system, doc_hash) + "\n" : modal_text(view, system));
  return {};
}

namespace {

using kivo_numeric::trajectory::PointSink;

// The stored points of a run as they arrive: the wanted columns rebuilt
// over the unoptimised unknowns and written out at once, so neither the
// run's rows nor the text stay in memory. The first failure to rebuild a
// row is kept for after the run; later rows are then dropped.
class OutputPoints final : public PointSink {
 public:
  OutputPoints(kivo_structure::opt::report::Reconstructor& rebuild, size_t columns, SimWriter& writer)
      : rebuild_(rebuild), values_(columns), writer_(writer), entries_(rebuild.solution_entries()) {}
  void take(double time, std::span<const double> row) override {
    if (error_) return;
    kivo_structure::opt::report::Point point;
    point.time = time;
    auto done = rebuild_.fill(row, point, values_);
    if (!done) {
      error_ = Error(std::move(done).error());
      return;
    }
    writer_.row(time, values_);
  }
  void discard() override {
    error_.reset();
    writer_.discard();
  }
  const std::optional<Error>& error() const { return error_; }
  // Whether take may run on a helper thread: it only gathers values and
  // writes the output, which nothing else touches during a run.
  bool may_run_apart() const { return !rebuild_.evaluates(); }
  std::optional<std::span<const size_t>> entries_read() const override { return std::span<const size_t>(entries_); }

 private:
  kivo_structure::opt::report::Reconstructor& rebuild_;
  std::vector<double> values_;
  SimWriter& writer_;
  std::vector<size_t> entries_;
  std::optional<Error> error_;
};

bool schedule_has_segment(const kivo_hir::Model& system) {
  for (const auto& step : system.schedule) {
    if (std::holds_alternative<kivo_core::init_schedule::ContinueFor>(step) ||
        std::holds_alternative<kivo_core::init_schedule::ContinueUntil>(step)) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kScheduleContext =
    "simulate (during scheduled run) — the document has a <schedule>; `simulate_schedule` runs each segment and "
    "applies the segment's `<call method>` body before it. Common causes: (a) a `<call>` names a method that is not "
    "declared in `<methods>`; (b) a method `<set>` target does not resolve; (c) a segment solver name is unknown. "
    "Fix: run `kivo check <file>` or pass `--tspan a,b` to inspect a single segment without the schedule.";

constexpr std::string_view kDaeContext =
    "simulate (during L7 DAE time integration) — `simulate_dae` wraps the BDF integrator with the typed "
    "`SolveError` (see `SolveError::fmt_*` helpers in `src/solve/types:46`). Common causes: (a) `--tspan` bounds do "
    "not contain the model's natural timescale (the integrator reports a step-size blow-up); (b) the index-1 DAE "
    "form is not satisfied (an algebraic variable appears as a `der(...)` in an equation — run `kivo check -L "
    "<root>` to surface `F-DAE-INDEX`); (c) non-finite initial residual (often: a `<set>` overrides a state to a "
    "value that breaks the equation). Fix: tighten the `--tspan` window, supply a valid `<set>` initial value, or "
    "use `--observe` to confirm the simulation reaches steady state.";

// The step count of a run whose points the sink has had; a run that holds
// its points hands them over now.
size_t handed_over(const kivo_numeric::trajectory::Trajectory& trajectory, PointSink& sink) {
  if (trajectory.sink == nullptr) kivo_numeric::trajectory::hand_all(trajectory, sink);
  return trajectory.steps;
}

Error integration_error(const kivo_solve::solve::SolveError& error, std::string_view context) {
  return Error(error.text()).add_context(std::string(context));
}

// Options of the one-step methods: the integrator chooses the first step and
// has no step bounds or time budget.
template <class Options>
Options step_options(double abstol, double reltol) {
  Options options;
  options.h0 = 0.0;
  options.hmin = 0.0;
  options.hmax = 0.0;
  options.abstol = abstol;
  options.reltol = reltol;
  options.max_time = 0.0;
  return options;
}

// The integration of the chosen method, its points handed to `sink`; the
// result is the run's step count. The explicitly chosen methods ignore the
// schedule; only a failure of the plain default run records a diagnosis.
// The BDF, Radau and ESDIRK runs call `release_model` once they hold their
// own copy of `flat`, taken over from `give_up_model` when that gives the
// model up; with `sink_apart` the BDF and Radau runs may hand their points to
// `sink` on a helper thread.
Result<size_t, Error> integrate(const Flat& flat, std::span<const kivo_core::ScheduleStep> schedule,
                                const args::SolveArgs& args, std::string_view method, bool scheduled, PointSink& sink,
                                bool sink_apart, const std::function<void()>& release_model,
                                const std::function<Flat*()>& give_up_model) {
  namespace integrator = kivo_solve::solve::integrator;
  if (method == "bdf" || method == "bdf5") {
    integrator::bdf::BdfOptions options;
    options.h0 = bdf_first_step(args.t_start, args.t_end, args.steps);
    options.hmin = 1e-14;
    options.hmax = 0.0;
    options.abstol = 1e-8;
    options.reltol = 1e-8;
    options.max_time = 0.0;
    options.max_order = 5;
    options.max_steps = 500000;
    options.dense_max = 48;
    options.model_released = release_model;
    options.give_up_model = give_up_model;
    options.sink_apart = sink_apart;
    auto r = integrator::bdf_sim::simulate_bdf_with_stats_into(flat, args.t_start, args.t_end, options, std::nullopt,
                                                               sink);
    if (!r) return err(integration_error(r.error(), "simulate --method bdf (variable-order sparse BDF(1..5))"));
    return handed_over(r->first, sink);
  }
  if (method == "radau") {
    const auto options = step_options<integrator::radau_dae::RadauOptions>(1e-6, 1e-6);
    auto r = integrator::radau_dae::simulate_radau_with_mode_into(flat, args.t_start, args.t_end, options,
                                                                  std::nullopt,
                                                                  integrator::radau_dae::RadauJacobianMode::Auto, sink,
                                                                  {give_up_model, release_model}, sink_apart);
    if (!r) return err(integration_error(r.error(), "simulate --method radau"));
    return handed_over(r->first, sink);
  }
  if (method == "esdirk") {
    auto options = step_options<integrator::esdirk_dae::EsdirkOptions>(1e-8, 1e-6);
    options.max_steps = 0;
    auto r = integrator::esdirk_dae::simulate_esdirk_with_stats_into(flat, args.t_start, args.t_end, options,
                                                                     std::nullopt, sink, {give_up_model, release_model});
    if (!r) return err(integration_error(r.error(), "simulate --method esdirk"));
    return handed_over(r->first, sink);
  }
  if (scheduled) {
    auto r = kivo_solve::solve::schedule::simulate_schedule(flat, schedule, args.steps);
    if (!r) return err(integration_error(r.error(), kScheduleContext));
    return handed_over(*r, sink);
  }
  kivo_numeric::trajectory::SimBudget budget;
  budget.max_points = 2'000'000;
  budget.step_floor = 1e-12;
  budget.floor_streak = 16;
  budget.save_every = 1;
  auto r = kivo_solve::solve::time_integration::simulate_dae_opts_into(flat, args.t_start, args.t_end, args.steps,
                                                                      budget, sink);
  if (!r) {
    record_diagnosis(flat, r.error());
    return err(integration_error(r.error(), kDaeContext));
  }
  return handed_over(*r, sink);
}

// The first observe table named `name` among the models, in stored order.
const kivo_syntax::ast::Observe* find_observe_table(const kivo_hir::Hir& hir, const std::string& name) {
  for (const auto& m : hir.models) {
    for (const auto& o : m.observes) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

}  // namespace

Result<void, Error> cmd_simulate(const Flat& flat, std::span<const VarInfo> unknowns,
                                 const kivo_structure::opt::OptReport& report, const kivo_hir::Model& system,
                                 const kivo_hir::Hir& hir, const args::SolveArgs& args, const std::string& doc_hash,
                                 const std::function<void()>& release_document,
                                 const std::function<void()>& release_model,
                                 const std::function<Flat*()>& give_up_model) {
  if (args.analysis != "dae") {
    return err(Error(fmt::format(
        "--analysis `{}` (during `kivo simulate` flag validation) — unknown analysis axis; expected `dae` (the "
        "default, the BDF path) or `emt` (the fixed-step MNA backend, which also requires `--dt`). The analysis "
        "axis is explicit — there is no fallback.",
        args.analysis)));
  }
  if (args.export_comtrade || args.export_pscad_csv) {
    return err(Error(
        "--export-comtrade / --export-pscad-csv (during `kivo simulate` flag validation) requires `--analysis emt "
        "--dt <step>` — waveform export is only supported on the fixed-step EMT backend"));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string method = args.method.value_or("default");
  if (method != "default" && method != "bdf" && method != "bdf5" && method != "radau" && method != "esdirk") {
    return err(Error(fmt::format(
        "--method `{}` (during `kivo simulate` flag validation) — unknown integration method; expected `default`, "
        "`bdf`, `bdf5`, `esdirk`, or `radau`",
        method)));
  }
  const bool scheduled = method == "default" && !args.tspan_given && !system.schedule.empty();
  if (scheduled && !schedule_has_segment(system)) {
    return err(Error(
        "simulate (during scheduled run) — the <schedule> has no `continueFor` or `continueUntil` step, so nothing "
        "was simulated. Fix: add a segment or pass `--tspan a,b`."));
  }
  // The length too must be finite: -1e308,1e308 has finite ends but no finite step.
  if (!scheduled && !(std::isfinite(args.t_start) && std::isfinite(args.t_end) && args.t_end > args.t_start &&
                      std::isfinite(args.t_end - args.t_start))) {
    return err(Error(fmt::format(
        "--tspan {},{} (during `kivo simulate` flag validation) — the span must be finite with b > a",
        kivo_core::number_text(args.t_start), kivo_core::number_text(args.t_end))));
  }
  // The default and scheduled runs divide the span into `steps` intervals;
  // the explicit methods choose their own steps.
  if (args.steps == 0 && method == "default") {
    return err(Error(
        "--steps 0 (during `kivo simulate` flag validation) — the run needs at least one output interval; pass "
        "`--steps N` with N >= 1"));
  }
  if ((method == "radau" || method == "esdirk") &&
      std::none_of(flat.vars.begin(), flat.vars.end(), [](const VarInfo& v) { return v.role == kivo_flat::flat::types::VarRole::State; })) {
    return err(Error(fmt::format(
        "simulate --method {}: the model has no state variables (`role=\"state\"`) to integrate — a model "
        "without `Der` has no trajectory for this method; use `kivo solve`, or the default method",
        method)));
  }
  // The columns come from the names alone, so they are settled before the
  // run and every point is written as it arrives; the warnings and the
  // missing-table error still follow a successful run.
  SimTable layout;
  layout.system = system.name;
  std::vector<std::string> names = args.observe;
  std::vector<std::optional<std::string>> labels(names.size());
  const kivo_syntax::ast::Observe* table_decl = nullptr;
  if (args.observe_table) {
    table_decl = find_observe_table(hir, *args.observe_table);
    if (table_decl != nullptr) {
      names.clear();
      labels.clear();
      for (const auto& [path, label] : table_decl->vars) {
        names.push_back(path);
        labels.push_back(label);
      }
    }
  }
  // Without observed names there is nothing to resolve (and no table of
  // every unknown's position to build).
  const auto cells = names.empty() ? std::vector<std::pair<std::string, loader::ObserveCell>>{}
                                   : loader::resolve_observe_paths(names, system, hir, flat, unknowns);
  // What the run and its report still need of the document is copied out:
  // the model set is freed before the column layout, the reconstructor and
  // the writer build their tables, so a large network's model set and those
  // tables are not held at once.
  std::vector<kivo_core::ScheduleStep> schedule;
  if (scheduled) schedule = system.schedule;
  const bool table_missing = args.observe_table && table_decl == nullptr;
  release_document();
  std::vector<std::string> observe_labels;
  for (size_t i = 0; i < cells.size(); ++i) observe_labels.push_back(labels[i] ? *labels[i] : names[i]);
  // The rows given to the writer hold the wanted unknowns only: the state
  // columns, then the observed unknowns.
  std::vector<VarInfo> wanted;
  // A model without states has nothing that integrates: unless columns are
  // observed, its algebraic unknowns (driven by time and events) take the
  // place of the state columns, so the run does not print times alone.
  const bool stateless = std::none_of(unknowns.begin(), unknowns.end(), [](const VarInfo& v) {
    return v.role == kivo_flat::flat::types::VarRole::State;
  });
  const auto shown_role = stateless && cells.empty() ? kivo_flat::flat::types::VarRole::Algebraic
                                                     : kivo_flat::flat::types::VarRole::State;
  // The tables are held for the whole run: each is sized once, for every
  // column it may get.
  const size_t shown = static_cast<size_t>(
      std::count_if(unknowns.begin(), unknowns.end(), [&](const VarInfo& v) { return v.role == shown_role; }));
  wanted.reserve(shown + cells.size());
  layout.state_positions.reserve(shown);
  layout.columns.reserve(shown + cells.size());
  layout.units.reserve(shown + cells.size());
  layout.cells.reserve(cells.size());
  for (size_t i = 0; i < unknowns.size(); ++i) {
    if (unknowns[i].role != shown_role) continue;
    std::string name = flat.symbols.dotted(unknowns[i].sym);
    if (std::find(observe_labels.begin(), observe_labels.end(), name) != observe_labels.end()) continue;
    layout.state_positions.push_back(wanted.size());
    wanted.push_back(unknowns[i]);
    layout.columns.push_back(std::move(name));
    layout.units.push_back(flat.declared_dim(unknowns[i].sym));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    layout.columns.push_back(observe_labels[i]);
    loader::ObserveCell cell = cells[i].second;
    std::optional<std::string> unit;
    if (std::holds_alternative<loader::observe_cell::Time>(cell)) unit = "s";
    if (auto* u = std::get_if<loader::observe_cell::Unknown>(&cell)) {
      unit = flat.declared_dim(unknowns[u->index].sym);
      wanted.push_back(unknowns[u->index]);
      u->index = wanted.size() - 1;
    }
    if (const auto* k = std::get_if<loader::observe_cell::Known>(&cell)) unit = k->unit;
    layout.cells.push_back(std::move(cell));
    layout.units.push_back(std::move(unit));
  }

  kivo_structure::opt::report::Reconstructor rebuild(wanted, flat, report);
  SimWriter writer(std::move(layout), args.json);
  OutputPoints points(rebuild, wanted.size(), writer);
  std::vector<VarInfo>().swap(wanted);
  KIVO_TRY_ASSIGN(const size_t steps, integrate(flat, schedule, args, method, scheduled, points, points.may_run_apart(),
                                                release_model, give_up_model));
  if (points.error()) return err(*points.error());

  if (table_missing) {
    return err(Error(fmt::format(
        "--observe-table `{0}` (during `kivo simulate` flag validation) — no `<observe name=\"{0}\">` table in "
        "any system of the document. The table name must match exactly; run `kivo check <file>` to list "
        "declared `<observe>` tables. If you meant a variable path, use `--observe` instead.",
        *args.observe_table)));
  }
  for (const auto& [name, cell] : cells) {
    if (std::holds_alternative<loader::observe_cell::NotFound>(cell)) {
      kivo_core::sink::linef("warn: --observe path {} not found in model; column will show `-`",
                             kivo_core::text::debug_quoted(name));
    }
  }
  KIVO_TRY(writer.finish(steps, seconds_since(start), doc_hash, [](std::string_view piece) { write_stdout(piece); }));
  if (args.json) write_stdout("\n");
  return {};
}

}  // namespace kivo::cmd_solve
