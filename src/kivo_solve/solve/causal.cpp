// The causal evaluation form: build, evaluation, incidence and symbolic rows.
#include "kivo_solve/solve/causal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_solve/solve/symbolic/subst.hpp"
#include "kivo_structure/alg.hpp"

namespace kivo_solve::solve::causal {

using kivo_eval::EvalError;
using kivo_flat::flat::types::VarRole;

thread_local kivo_eval::tape::TapeScratch TAPE_SCRATCH;
thread_local std::vector<double> COMPILE_STACK;
thread_local uint64_t ENV_CALL_N = 0;

bool compiled_path_enabled() {
  const char* v = std::getenv("KIVO_CAUSAL_COMPILE");
  return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "on") == 0);
}

const std::vector<std::vector<uint32_t>>& incidence_of(const IncidenceCow& c) {
  if (const auto* b = std::get_if<0>(&c)) return **b;
  return std::get<1>(c);
}

uint64_t tree_size_bounded(std::span<const RExpr> roots, uint64_t limit) {
  // Post-order over distinct nodes with a memo of subtree sizes. The memo is
  // sized up front and each node is looked up once per visit, so the walk
  // neither rehashes as it grows nor hashes a node twice.
  std::unordered_map<const void*, uint64_t> size;
  size.reserve(roots.size() * 8 + 16);
  std::vector<std::pair<const RExpr*, bool>> stack;
  const uint64_t cap = limit + 1;
  uint64_t total = 0;
  for (const auto& root : roots) {
    stack.push_back({&root, false});
    while (!stack.empty()) {
      auto [n, expanded] = stack.back();
      const void* id = n->identity();
      if (size.find(id) != size.end()) {
        stack.pop_back();
        continue;
      }
      const size_t a = n->arity();
      if (!expanded) {
        stack.back().second = true;
        for (size_t i = 0; i < a; ++i) stack.push_back({&kivo_core::rexpr::child_at(*n, i), false});
        continue;
      }
      stack.pop_back();
      uint64_t s = 1;
      for (size_t i = 0; i < a; ++i)
        s = std::min(cap, s + size.find(kivo_core::rexpr::child_at(*n, i).identity())->second);
      size.emplace(id, s);
    }
    total = std::min(cap, total + size.find(root.identity())->second);
  }
  return total;
}

namespace {

struct VarLookup {
  std::unordered_map<uint32_t, uint32_t> index_of;
  std::vector<bool> is_state;
  explicit VarLookup(const Flat& flat) {
    index_of.reserve(flat.vars.size());
    is_state.reserve(flat.vars.size());
    for (uint32_t i = 0; i < flat.vars.size(); ++i) {
      index_of.emplace(flat.vars[i].sym.index(), i);
      is_state.push_back(flat.vars[i].role == VarRole::State);
    }
  }
};

// A torn loop's Newton rows read every torn unknown that their assigned
// unknowns depend on, and a chain of assignments can make that all of them:
// on an RC ladder the resistor currents are summed down the ladder from the
// torn capacitor currents and the node voltages are computed down the
// resistor chain from those, so every residual row depends on every torn
// unknown, the Jacobian is dense and its factorisation cubic in the ladder's
// length. Such a loop is better solved on its own sparse equations. Its
// dependency lists are counted up to a budget of kUntornFloor plus
// kUntornFactor times the loop's own incidence (its equations' mentions of
// its unknowns); past it the loop is left untorn: every unknown of the loop
// is iterated on and every equation of the loop is a residual row.
constexpr std::size_t kUntornFloor = 4096;
constexpr std::size_t kUntornFactor = 8;

std::vector<bool> loops_left_untorn(const Flat& flat, const CausalPlan& plan, const VarLookup& vars) {
  std::vector<bool> untorn(plan.blocks.size(), false);
  if (plan.blocks.empty()) return untorn;
  std::vector<std::vector<const kivo_structure::causal::CausalStep*>> steps_of(plan.blocks.size());
  for (const auto& step : plan.steps)
    if (step.block && *step.block < plan.blocks.size()) steps_of[*step.block].push_back(&step);
  constexpr uint32_t kTorn = UINT32_MAX;
  // Per symbol of the loop: its position among the torn unknowns, or the
  // slot of its dependency list.
  struct Slot {
    uint32_t torn = kTorn;
    uint32_t assigned = kTorn;
  };
  std::unordered_map<uint32_t, Slot> slot;
  std::vector<std::vector<uint32_t>> deps;
  std::vector<kivo_core::SymId> syms;
  std::vector<uint32_t> list;
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    const auto& block = plan.blocks[b];
    slot.clear();
    deps.clear();
    uint32_t n_torn = 0;
    for (const auto& s : block.torn_vars) slot[s.index()].torn = n_torn++;
    // A state the tearing computes is iterated on too, its equation a
    // residual row.
    std::vector<const RExpr*> rows;
    for (uint32_t eq : block.residual_eqs) rows.push_back(&flat.eqs[eq]);
    for (const auto* step : steps_of[b]) {
      if (!step->var) continue;
      auto it = vars.index_of.find(step->var->index());
      if (it == vars.index_of.end()) continue;
      if (vars.is_state[it->second] || !step->solution) {
        slot[step->var->index()].torn = n_torn++;
        rows.push_back(&flat.eqs[step->eq]);
      } else {
        slot[step->var->index()].assigned = static_cast<uint32_t>(deps.size());
        deps.emplace_back();
      }
    }
    std::size_t nnz = 0;
    auto count_mentions = [&](const RExpr& e) {
      syms.clear();
      env::walk(e, syms);
      std::sort(syms.begin(), syms.end());
      syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
      for (auto s : syms)
        if (slot.find(s.index()) != slot.end()) ++nnz;
    };
    for (uint32_t eq : block.residual_eqs) count_mentions(flat.eqs[eq]);
    for (const auto* step : steps_of[b])
      if (step->var) count_mentions(flat.eqs[step->eq]);
    const std::size_t budget = kUntornFloor + kUntornFactor * nnz;
    std::size_t total = 0;
    auto collect = [&](const RExpr& e) {
      syms.clear();
      env::walk(e, syms);
      list.clear();
      for (auto s : syms) {
        auto it = slot.find(s.index());
        if (it == slot.end()) continue;
        if (it->second.torn != kTorn) list.push_back(it->second.torn);
        else if (it->second.assigned != kTorn) {
          const auto& d = deps[it->second.assigned];
          list.insert(list.end(), d.begin(), d.end());
        }
        if (list.size() > budget) break;
      }
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      total += list.size();
      return total <= budget;
    };
    bool within = true;
    for (const auto* step : steps_of[b]) {
      if (!step->var || !step->solution) continue;
      auto it = slot.find(step->var->index());
      if (it == slot.end() || it->second.assigned == kTorn) continue;
      if (!(within = collect(*step->solution))) break;
      deps[it->second.assigned] = list;
    }
    for (std::size_t k = 0; within && k < rows.size(); ++k) within = collect(*rows[k]);
    untorn[b] = !within;
  }
  return untorn;
}

}  // namespace

std::size_t Causal::free_count(const Flat& flat, const CausalPlan& plan) {
  // The rule of `of`: a step's unknown is torn when it is a state or has no
  // solution, or when its loop is left untorn; every block's torn variables
  // are torn.
  std::size_t free = 0;
  for (const auto& block : plan.blocks) free += block.torn_vars.size();
  // Without a step that determines an unknown (a loop whose tearing assigned
  // nothing), the torn variables are all there is to count.
  if (std::none_of(plan.steps.begin(), plan.steps.end(), [](const auto& step) { return step.var.has_value(); }))
    return free;
  const VarLookup vars(flat);
  const std::vector<bool> untorn = loops_left_untorn(flat, plan, vars);
  for (const auto& step : plan.steps) {
    if (!step.var) continue;
    auto it = vars.index_of.find(step.var->index());
    if (it == vars.index_of.end()) continue;
    const bool loose = step.block && *step.block < untorn.size() && untorn[*step.block];
    if (loose || vars.is_state[it->second] || !step.solution) ++free;
  }
  return free;
}

std::optional<Causal::Counts> Causal::counts_without_plan(const Flat& flat, kivo_numeric::RowListsView incidence) {
  // The row test first: most models have a row without a call, and their
  // walk ends there.
  if (!std::all_of(flat.eqs.begin(), flat.eqs.end(), kivo_structure::alg::holds_call_or_conditional))
    return std::nullopt;
  const std::size_t unknowns = kivo_flat::structure::structural_unknowns(flat).size();
  if (incidence.size() != flat.eqs.size()) return std::nullopt;
  const auto loops = kivo_structure::causal::loop_count(incidence, unknowns);
  if (!loops) return std::nullopt;
  // Every row is matched: each is a loop's torn row or a single equation
  // without a solution, whose unknown free_count counts.
  return Counts{*loops, unknowns};
}

Causal Causal::of(const Flat& flat, const CausalPlan& plan) {
  Causal c;
  c.compiled = compiled_path_enabled();
  c.dump = std::getenv("KIVO_CAUSAL_DUMP") != nullptr;
  const VarLookup vars(flat);
  const auto& index_of = vars.index_of;
  const std::vector<bool> untorn = loops_left_untorn(flat, plan, vars);
  // The equations and unknowns of the untorn loops' assignment steps, per
  // loop, in step order.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> loose(plan.blocks.size());
  for (const auto& step : plan.steps) {
    if (!step.var) continue;
    auto it = index_of.find(step.var->index());
    if (it == index_of.end()) continue;
    const uint32_t u = it->second;
    if (step.block && *step.block < untorn.size() && untorn[*step.block]) {
      loose[*step.block].emplace_back(step.eq, u);
      continue;
    }
    if (vars.is_state[u] || !step.solution) {
      c.torn.push_back(u);
      c.residual_rows.push_back(step.eq);
      continue;
    }
    c.assignments.emplace_back(u, *step.solution);
    if (c.compiled) {
      auto p = causal_compile::causal_compile(*step.solution);
      c.programs.push_back(p.ok() ? std::move(p).value() : causal_compile::Program{});
    }
  }
  c.untorn_loops = static_cast<std::size_t>(std::count(untorn.begin(), untorn.end(), true));
  if (c.untorn_loops > 0) kivo_core::profile::note("causal untorn loops", "{}", c.untorn_loops);
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    const auto& block = plan.blocks[b];
    for (uint32_t eq : block.residual_eqs) c.residual_rows.push_back(eq);
    for (const auto& s : block.torn_vars) c.torn.push_back(index_of.at(s.index()));
    for (const auto& [eq, u] : loose[b]) {
      c.residual_rows.push_back(eq);
      c.torn.push_back(u);
    }
  }
  c.assign_tapes.reserve(c.assignments.size());
  for (const auto& [u, e] : c.assignments) {
    c.assign_tapes.push_back(EvalTape::compile(e));
    c.max_stack = std::max(c.max_stack, c.assign_tapes.back().max_depth);
  }
  c.resid_tapes.reserve(c.residual_rows.size());
  for (uint32_t r : c.residual_rows) {
    c.resid_tapes.push_back(EvalTape::compile(flat.eqs[r]));
    c.max_stack = std::max(c.max_stack, c.resid_tapes.back().max_depth);
  }
  c.resid_program = kivo_eval::tape::RowProgram::build(c.resid_tapes);
  if (c.max_stack > 0 && TAPE_SCRATCH.stack.size() < c.max_stack) TAPE_SCRATCH.stack.resize(c.max_stack, 0.0);
  c.torn_at_build = c.torn;
  c.incidence = c.compute_incidence(flat);
  c.eqs_at_build = flat.eqs.size();
  if (c.dump) {
    namespace sink = kivo_core::sink;
    sink::linef("[causal] {} free, {} assigns, {} residual rows", c.torn.size(), c.assignments.size(),
                c.residual_rows.size());
    for (const auto& [u, e] : c.assignments)
      sink::linef("[causal]   assign  {:<28} <- {}", flat.symbols.dotted(flat.vars[u].sym), e.render(flat.symbols));
    for (uint32_t u : c.torn) sink::linef("[causal]   free    {}", flat.symbols.dotted(flat.vars[u].sym));
    for (uint32_t r : c.residual_rows) sink::linef("[causal]   resid   {}", flat.eqs[r].render(flat.symbols));
  }
  return c;
}

std::vector<std::vector<uint32_t>> Causal::compute_incidence(const Flat& flat) const {
  constexpr uint32_t kNone = UINT32_MAX;
  std::unordered_map<uint32_t, uint32_t> index_of;
  for (uint32_t i = 0; i < flat.vars.size(); ++i) index_of.emplace(flat.vars[i].sym.index(), i);
  std::vector<uint32_t> torn_pos(flat.vars.size(), kNone);
  for (uint32_t k = 0; k < torn.size(); ++k) torn_pos[torn[k]] = k;
  std::vector<std::vector<uint32_t>> deps(flat.vars.size());
  std::vector<bool> has_deps(flat.vars.size(), false);
  std::vector<kivo_core::SymId> syms;
  auto collect = [&](const RExpr& e) {
    syms.clear();
    env::walk(e, syms);
    std::vector<uint32_t> out;
    for (auto s : syms) {
      auto it = index_of.find(s.index());
      if (it == index_of.end()) continue;
      const uint32_t u = it->second;
      if (torn_pos[u] != kNone) out.push_back(torn_pos[u]);
      else if (has_deps[u]) out.insert(out.end(), deps[u].begin(), deps[u].end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  for (const auto& [u, e] : assignments) {
    deps[u] = collect(e);
    has_deps[u] = true;
  }
  std::vector<std::vector<uint32_t>> inc;
  inc.reserve(residual_rows.size());
  for (uint32_t r : residual_rows) inc.push_back(collect(flat.eqs[r]));
  return inc;
}

IncidenceCow Causal::incidence_cow(const Flat& flat) const {
  if (torn == torn_at_build && flat.eqs.size() == eqs_at_build) return &incidence;
  return compute_incidence(flat);
}

const SymbolicRows& Causal::cached_symbolic_rows(const Flat& flat) const {
  std::call_once(symbolic_rows_->once, [&] {
    // Double negations cancel as the solutions are substituted: a chain of
    // negated aliases (r2.p.i = -r1.n.i, r1.n.i = -r1.p.i, ...) otherwise
    // nests one negation per link, and every row that reads the chain
    // holds a copy of that nesting.
    symbolic::subst::SubstMap map;
    map.reserve(assignments.size());
    for (const auto& [u, e] : assignments)
      map.insert_or_assign(flat.vars[u].sym.index(), symbolic::subst::substitute_syms_cancelling(e, map));
    SymbolicRows out;
    out.rows.reserve(residual_rows.size());
    for (uint32_t r : residual_rows) out.rows.push_back(symbolic::subst::substitute_syms_cancelling(flat.eqs[r], map));
    if (tree_size_bounded(out.rows, kSymbolicRowLimit) > kSymbolicRowLimit) {
      out = SymbolicRows{false, {}, {}};
    } else {
      out.fingerprints.reserve(out.rows.size());
      for (const auto& row : out.rows) out.fingerprints.push_back(kivo_core::rexpr::fingerprint_rec(row, 0xcbf29ce484222325ULL));
    }
    symbolic_rows_->rows = std::move(out);
  });
  return symbolic_rows_->rows;
}

kivo_core::Result<EnvOut, SolveError> Causal::env(const Flat& flat, std::span<const double> x,
                                                  std::span<const double> base, const DerivApprox& approx,
                                                  double t) const {
  EnvOut out;
  out.full.assign(base.begin(), base.end());
  for (size_t k = 0; k < torn.size(); ++k) out.full[torn[k]] = x[k];
  auto venv = env::env_at(flat, out.full, approx, t);
  out.values = std::move(venv.values);
  out.derivs = std::move(venv.derivs);
  auto fail = [](EvalError e) { return kivo_core::err(SolveError(SolveError::Eval{std::move(e)})); };
  auto store = [&](size_t k, double v) {
    const uint32_t u = assignments[k].first;
    out.full[u] = v;
    out.values[flat.vars[u].sym.index()] = v;
  };
  if (compiled) {
    for (size_t k = 0; k < assignments.size(); ++k) {
      if (k >= programs.size() || programs[k].empty())
        return fail(EvalError{EvalError::Kind::PfoBodyExpr, "causal_compile: missing program for assignment"});
      const kivo_eval::Env e{out.values, out.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
      auto v = causal_compile::run(programs[k], e, COMPILE_STACK);
      if (!v.ok()) return fail(std::move(v).error());
      store(k, *v);
    }
  } else if (dump) {
    ++ENV_CALL_N;
    kivo_core::sink::linef("[env] --- call {} (t={}) ---", ENV_CALL_N, kivo_core::number_text(t));
    for (size_t k = 0; k < assignments.size(); ++k) {
      const kivo_eval::Env e{out.values, out.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
      auto v = kivo_eval::eval(assignments[k].second, e);
      if (!v.ok()) return fail(std::move(v).error());
      store(k, *v);
      kivo_core::sink::linef("[env]   {:<28} = {:>18}{}", flat.symbols.dotted(flat.vars[assignments[k].first].sym),
                             kivo_core::sci(*v, 9), std::isfinite(*v) ? "" : "  <== NON-FINITE");
    }
  } else {
    for (size_t k = 0; k < assignments.size(); ++k) {
      const kivo_eval::Env e{out.values, out.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
      auto v = TAPE_SCRATCH.run(assign_tapes[k], e);
      if (!v.ok()) return fail(std::move(v).error());
      store(k, *v);
    }
  }
  return out;
}

kivo_core::Result<std::pair<std::vector<double>, std::vector<double>>, SolveError> Causal::eval(
    const Flat& flat, std::span<const double> x, std::span<const double> base, const DerivApprox& approx,
    double t) const {
  auto envd = env(flat, x, base, approx, t);
  if (!envd.ok()) return kivo_core::err(std::move(envd).error());
  EnvOut& o = *envd;
  const kivo_eval::Env e{o.values, o.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  std::vector<double> res;
  if (dump) {
    res.reserve(residual_rows.size());
    for (size_t k = 0; k < residual_rows.size(); ++k) {
      auto v = kivo_eval::eval(flat.eqs[residual_rows[k]], e);
      if (!v.ok()) return kivo_core::err(SolveError(SolveError::Eval{std::move(v).error()}));
      res.push_back(*v);
    }
  } else {
    // The residual rows are independent of one another: one call runs them
    // all, through their program unless resid_tapes were replaced without it.
    if (residual_rows.size() > resid_tapes.size())
      throw std::logic_error("Causal::eval: more residual rows than residual tapes");
    res.resize(residual_rows.size());
    size_t failed = 0;
    const bool ok =
        resid_program.rows() == resid_tapes.size() && residual_rows.size() <= resid_program.rows()
            ? resid_program.run(e, TAPE_SCRATCH, res, failed)
            : TAPE_SCRATCH.try_run_rows(std::span<const EvalTape>(resid_tapes.data(), residual_rows.size()), e, res,
                                        failed);
    if (!ok) return kivo_core::err(SolveError(SolveError::Eval{TAPE_SCRATCH.error}));
  }
  return std::make_pair(std::move(o.full), std::move(res));
}

kivo_core::Result<std::vector<double>, SolveError> Causal::reeval(const Flat& flat, std::span<const double> full,
                                                                  const DerivApprox& approx, double t) const {
  std::vector<double> x;
  x.reserve(torn.size());
  for (uint32_t u : torn) x.push_back(full[u]);
  auto r = eval(flat, x, full, approx, t);
  if (!r.ok()) return kivo_core::err(std::move(r).error());
  return std::move(r->first);
}

}  // namespace kivo_solve::solve::causal
