// Benchmarks of Jacobian row templates: building the plan of a model of
// 1k, 10k and 100k rows, each row one of 10 shapes repeated over instances
// of one model, and evaluating every row's entries once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo_flat/diff/template.hpp"

namespace {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::diff::templates::build_template_plan;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::Path;
using kivo_flat::flat::types::VarInfo;

// Equations per instance and also unknowns per instance, so the system is square. Row counts
// should be multiples of it: make_model drops a remainder, while the item rates use the requested
// count.
constexpr size_t kShapes = 10;

struct Model {
  Flat flat;
  // Entry r lists the columns of the unknowns in flat.eqs[r], ascending and without repeats.
  std::vector<std::vector<size_t>> incidence;
  std::vector<size_t> columns;
};

// rows / 10 instances of one model with ten equations over its unknowns
// x0..x9 and parameter k.
Model make_model(size_t rows) {
  Model m;
  m.flat.register_scope(Path{}, "Plant");
  const size_t instances = rows / kShapes;
  for (size_t i = 0; i < instances; ++i) {
    const std::string name = "p" + std::to_string(i);
    m.flat.register_scope(Path{name}, "Pipe");
    std::vector<SymId> x;
    std::vector<size_t> col;
    for (size_t j = 0; j < kShapes; ++j) {
      x.push_back(m.flat.symbols.intern({name, "x" + std::to_string(j)}));
      // Read before the push below, so it is the index the new variable is about to get.
      col.push_back(m.flat.vars.size());
      m.columns.push_back(m.flat.vars.size());
      m.flat.vars.push_back(VarInfo{x.back()});
    }
    const RExpr k = RExpr::sym(m.flat.symbols.intern({name, "k"}));
    // Wraps around within the instance: shape 9 asks for X(12) and gets x2, so no row reaches into
    // another instance.
    auto X = [&](size_t j) { return RExpr::sym(x[j % kShapes]); };
    for (size_t j = 0; j < kShapes; ++j) {
      RExpr row;
      // Five forms serve ten shapes; j and j + 5 share a form but use other unknowns, and in case
      // 3 another constant, 3 or 8.
      switch (j % 5) {
        case 0: row = RExpr::sub(X(j), RExpr::mul(k, RExpr::pow(X(j + 1), RExpr::constant(2)))); break;
        case 1: row = RExpr::sub(RExpr::call("sin", {X(j)}), RExpr::mul(X(j + 1), X(j + 2))); break;
        case 2: row = RExpr::add(RExpr::call("exp", {RExpr::neg(X(j))}), RExpr::div(X(j + 1), k)); break;
        case 3: row = RExpr::sub(RExpr::mul(X(j), X(j)), RExpr::constant(static_cast<double>(j))); break;
        default: row = RExpr::sub(RExpr::call("sqrt", {RExpr::add(X(j), k)}), X(j + 3)); break;
      }
      std::vector<size_t> inc;
      row.for_each_sym([&](SymId s) {
        // The parameter k matches none of the x and so gets no column. The scan is over ten
        // entries, which keeps model building linear in the rows.
        for (size_t c = 0; c < kShapes; ++c)
          if (x[c] == s) inc.push_back(col[c]);
      });
      // Wrapping can put a higher column first and a symbol can occur twice, as in x3 * x3. Shape
      // 9 of the first instance uses x9 and x2, which ends up as columns 2, 9.
      std::sort(inc.begin(), inc.end());
      inc.erase(std::unique(inc.begin(), inc.end()), inc.end());
      m.incidence.push_back(std::move(inc));
      m.flat.push_eq(std::move(row));
    }
  }
  return m;
}

void BM_BuildTemplatePlan(benchmark::State& state) {
  const Model m = make_model(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The model is built ahead of the loop, so only planning is timed.
    auto plan = build_template_plan(m.flat, m.incidence, m.columns);
    benchmark::DoNotOptimize(plan.template_count);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTemplatePlan)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EvalAllRows(benchmark::State& state) {
  const Model m = make_model(static_cast<size_t>(state.range(0)));
  const auto plan = build_template_plan(m.flat, m.incidence, m.columns);
  // One value for every symbol, parameters included. Being positive, it keeps the division by k
  // and the square root of x + k, here 1, well defined along with their derivatives.
  const std::vector<double> values(m.flat.symbols.size(), 0.5);
  for (auto _ : state) {
    double sum = 0.0;
    for (size_t r = 0; r < m.flat.eqs.size(); ++r) {
      // The row's entries live in the result: keep it for the loop.
      const auto row = plan.eval_row(r, values);
      for (const auto& [c, v] : row.value()) sum += v;
    }
    // Using the sum keeps the compiler from discarding the evaluated entries.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvalAllRows)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
