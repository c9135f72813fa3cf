// The rule checks over generated resolved model sets: many small models, one
// model of growing size, and many models under a large ordered set; each
// model has arrays, an event and an unresolved name.
#include <benchmark/benchmark.h>

#include <string>

#include "kivo_hir/check/check.hpp"

namespace {

namespace ast = kivo_syntax::ast;
using kivo_core::Expr;

kivo_hir::Var var(std::string name, ast::Role role = ast::Role::Algebraic) {
  kivo_hir::Var v;
  v.name = std::move(name);
  v.role = role;
  v.scalar = kivo_hir::ScalarKind::Real;
  return v;
}

Expr name_ref(const std::string& name) { return Expr::ref({name}); }

// A model of `n` variables v0..v{n-1} with one equation each, v_i = 2 *
// v_{i+1} + sum(a, 0) + a[2], an array a of three elements, a discrete
// variable set by an event, and one reference to an undeclared name.
kivo_hir::Model model(std::string name, int n) {
  kivo_hir::Model m;
  m.name = std::move(name);
  for (int i = 0; i < n; ++i) m.vars.push_back(var("v" + std::to_string(i)));
  kivo_hir::Var a = var("a");
  a.extras().dims = {"3"};
  m.vars.push_back(a);
  kivo_hir::Var mode = var("mode", ast::Role::Discrete);
  mode.extras().default_ = ast::Value{ast::Value::Num{0.0}};
  m.vars.push_back(mode);
  for (int i = 0; i < n; ++i) {
    ast::Equation eq;
    eq.lhs = name_ref("v" + std::to_string(i));
    const std::string next = i + 1 < n ? "v" + std::to_string(i + 1) : "v_undeclared";
    eq.rhs = Expr::add(Expr::add(Expr::mul(Expr::num(2), name_ref(next)),
                                 Expr::call("sum", {name_ref("a"), Expr::num(0)})),
                       Expr::index(name_ref("a"), {Expr::num(2)}));
    m.equations.push_back(std::move(eq));
  }
  ast::Event ev;
  ev.condition = Expr::call(">", {name_ref("time"), Expr::num(1)});
  ev.actions.push_back({ast::EventAction::Kind::Assign, "mode", Expr::num(1)});
  m.events.push_back(std::move(ev));
  return m;
}

void BM_CheckManyModels(benchmark::State& state) {
  kivo_hir::Hir hir;
  for (int64_t i = 0; i < state.range(0); ++i) hir.models.push_back(model("M" + std::to_string(i), 50));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_hir::check::check_hir(hir).size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckManyModels)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_CheckOneLargeModel(benchmark::State& state) {
  kivo_hir::Hir hir;
  hir.models.push_back(model("Big", static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_hir::check::check_hir(hir).size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckOneLargeModel)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();


// Many small models under a document-wide ordered set of `range` members:
// the document's names are shared by every model scope, not copied.
void BM_CheckLargeGlobalScope(benchmark::State& state) {
  kivo_hir::Hir hir;
  kivo_syntax::ast::OrderedSet nodes;
  nodes.name = "nodes";
  for (int64_t i = 0; i < state.range(0); ++i) nodes.members.push_back("n" + std::to_string(i));
  hir.ordered_sets.push_back(std::move(nodes));
  for (int i = 0; i < 1000; ++i) hir.models.push_back(model("M" + std::to_string(i), 10));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_hir::check::check_hir(hir).size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckLargeGlobalScope)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
