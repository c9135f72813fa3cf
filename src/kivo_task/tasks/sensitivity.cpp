/*
 * Runs the model twice for each perturbed name, once with its value scaled up and once scaled
 * down, and returns the pairs in task order. All checks and the complete job list come first, so a
 * bad name is refused before any simulation starts. The jobs then run in parallel, each on its own
 * copy of the model, and their results are paired up again by index.
 */
#include "kivo_task/tasks/sensitivity.hpp"

#include <utility>

#include "kivo_solve/solve/simulate.hpp"
#include "kivo_task/tasks/simulate.hpp"
#include "kivo_task/tasks/batch.hpp"

namespace kivo_task::tasks::sensitivity {

namespace {

using kivo_core::err;

constexpr uint64_t kDefaultSteps = 200;

// One simulation of the job list: entry 2i is perturbation i's plus run,
// entry 2i+1 its minus run.
struct PerturbJob {
  std::string param;
  // Views a string literal, so it stays valid in an error that outlives the job list.
  std::string_view side;
  double value = 0.0;
  kivo_core::SymId sym;
};

}  // namespace

SensitivityCase SensitivityCase::empty(std::string var) { return SensitivityCase{std::move(var), {}, {}}; }

kivo_core::Result<Trajectory, kivo_solve::solve::SolveError> simulate_perturbed(const Flat& flat,
                                                                                 kivo_core::SymId sym, double value,
                                                                                 double t0, double t1,
                                                                                 uint64_t steps) {
  // The copy keeps the caller's model unchanged and lets parallel jobs set different values
  // without affecting one another. Assigning also creates an entry when the symbol had no
  // parameter value before.
  Flat copy = flat;
  copy.params.insert_or_assign(sym, value);
  const kivo_numeric::trajectory::SimBudget budget{};
  return kivo_solve::solve::simulate::simulate_dae_opts(copy, t0, t1, steps, budget);
}

kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity(const BoundTask& bound) {
  return run_sensitivity_with_threads(bound, std::nullopt);
}

kivo_core::Result<std::vector<SensitivityCase>, TaskError> run_sensitivity_with_threads(
    const BoundTask& bound, std::optional<size_t> jobs) {
  const Task& task = bound.task;
  const std::string name = task.name;
  if (!task.tspan) return err(TaskError::MissingTspan{name, "sensitivity"});
  if (task.perturb.empty()) return err(TaskError::MissingPerturb{name});
  const uint64_t steps = task.solver_steps.value_or(kDefaultSteps);
  if (steps == 0) return err(simulate::zero_steps(name, "sensitivity"));
  const double t0 = task.tspan->from, t1 = task.tspan->to;

  std::vector<PerturbJob> list;
  list.reserve(2 * task.perturb.size());
  for (const auto& p : task.perturb) {
    if (p.name.empty()) return err(TaskError::UnknownPerturb{name, "(empty perturb name)"});
    // Names are matched in their full dotted form: m.k is found where a bare k is refused.
    const auto sym = bound.flat.symbols.probe(p.name);
    if (!sym) return err(TaskError::UnknownPerturb{name, p.name});
    // A symbol that is no parameter has no value here and counts as 0, so both of its runs use 0
    // and come out alike.
    const double* v = bound.flat.params.get(*sym);
    const double nominal = v ? *v : 0.0;
    // With a nominal of 2 and a fraction of 0.1 the two values are 2.2 and 1.8. A negative
    // fraction swaps which run gets the larger value. The plus job must be pushed first, as the
    // pairing below relies on it.
    list.push_back(PerturbJob{p.name, "plus", (p.fraction + 1.0) * nominal, *sym});
    list.push_back(PerturbJob{p.name, "minus", (1.0 - p.fraction) * nominal, *sym});
  }

  auto runs = batch::par_eval_ordered(list.size(), jobs, [&](size_t k) -> kivo_core::Result<Trajectory, TaskError> {
    const PerturbJob& job = list[k];
    auto traj = simulate_perturbed(bound.flat, job.sym, job.value, t0, t1, steps);
    if (!traj) return err(TaskError::SensitivityFailed{name, job.param, job.side, std::move(traj).error()});
    return std::move(traj).value();
  });
  // One failed job fails the whole task; the cases that did succeed are not returned.
  if (!runs) return err(std::move(runs).error());
  std::vector<SensitivityCase> cases;
  cases.reserve(task.perturb.size());
  for (size_t i = 0; i < task.perturb.size(); ++i) {
    // Perturbation 1, for example, takes runs 2 and 3. Each trajectory is moved out once, so the
    // run list is spent afterwards.
    cases.push_back(SensitivityCase{task.perturb[i].name, std::move((*runs)[2 * i]), std::move((*runs)[2 * i + 1])});
  }
  return cases;
}

}  // namespace kivo_task::tasks::sensitivity
