// Document validation and checks on generated inputs of growing size:
// validation of 1 MB and 10 MB documents (the larger with 10^4 findings),
// the raw-text source checks and the structural diagnostics of a flat model
// at 1k, 10k and 100k rows. Each should grow linearly.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivo_flat/flat/types.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/structure/diagnostics.hpp"
#include "kivo_schema/validate/validator.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace {

namespace fs = std::filesystem;
namespace ast = kivo_syntax::ast;
using kivo_core::ids::SymId;
using kivo_core::rexpr::RExpr;

const std::string kHead = "<kivo xmlns=\"https://qelvo.org/kivo/v1\" name=\"bench\">\n";

// A document of about `bytes` bytes: model types with one variable and one
// equation each, the first `findings` variables carrying an unknown
// attribute (one F7 finding each), and one system instantiating the first.
std::string document(size_t bytes, size_t findings) {
  std::string text = kHead + "<modelTypes>\n";
  for (size_t i = 0; text.size() < bytes; ++i) {
    std::string bad = i < findings ? " bogus=\"1\"" : "";
    text += "<modelType name=\"M" + std::to_string(i) + "\"><variables><variable name=\"x\"" + bad +
            "/></variables><equations><equation>x = 1</equation></equations></modelType>\n";
  }
  text += "</modelTypes>\n<systems><system name=\"Demo\"><instances><instance name=\"m\" type=\"M0\"/>"
          "</instances></system></systems>\n</kivo>\n";
  return text;
}

void BM_ValidateDocument(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  // 10^4 findings in the 10 MB document, proportionally fewer in the smaller.
  const size_t findings_wanted = mb * 1000;
  fs::path path = fs::temp_directory_path() / ("kivo_bench_schema_" + std::to_string(::getpid()) + ".kivo");
  std::ofstream(path) << document(mb * 1000000, findings_wanted);
  size_t findings = 0;
  for (auto _ : state) {
    auto r = kivo_schema::validate::validate_file(path, {});
    findings = r.ok() ? r.value().findings.size() : 0;
    benchmark::DoNotOptimize(findings);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mb * 1000000));
  fs::remove(path);
}
BENCHMARK(BM_ValidateDocument)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// A model of n declarations in the text and the tree; every tenth is a seed
// of the wrong type, so the locator answers n / 10 positions.
void BM_CheckSrcNamed(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string text = kHead + "<modelTypes><modelType name=\"M\"><parameters>\n";
  ast::Document doc;
  doc.name = "bench";
  ast::Model m;
  m.name = "M";
  for (size_t i = 0; i < n; ++i) {
    bool seed = i % 10 == 0;
    text += seed ? "<parameter name=\"seed\" type=\"real\"/>\n"
                 : "<parameter name=\"p" + std::to_string(i) + "\"/>\n";
    ast::VarDecl decl;
    decl.name = i % 100 == 1 ? "a__b" : "p" + std::to_string(i);
    m.parameters.push_back(std::move(decl));
  }
  text += "</parameters></modelType></modelTypes></kivo>\n";
  doc.models.push_back(std::move(m));
  for (auto _ : state) {
    auto f = kivo_schema::src_layer::check_src_named(text, doc, "bench.kivo");
    benchmark::DoNotOptimize(f);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_CheckSrcNamed)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// n rows: for every state x_i an ODE row der(x_i) = -k x_i + y_i and an
// algebraic row y_i = 2 x_i; every tenth state also written implicitly as
// x_i * der(x_i) = 1 (no ODE residual).
kivo_flat::flat::types::Flat flat_model(size_t n) {
  using kivo_flat::flat::types::VarInfo;
  using kivo_flat::flat::types::VarRole;
  kivo_flat::flat::types::Flat f;
  SymId k = f.symbols.intern("k");
  for (size_t i = 0; i < n / 2; ++i) {
    SymId x = f.symbols.intern({"x", std::to_string(i)});
    SymId y = f.symbols.intern({"y", std::to_string(i)});
    f.vars.push_back(VarInfo{x, VarRole::State, 0.0});
    f.vars.push_back(VarInfo{y, VarRole::Algebraic, 0.0});
    RExpr ode = i % 10 == 0 ? RExpr::sub(RExpr::mul(RExpr::sym(x), RExpr::der(x)), RExpr::constant(1))
                            : RExpr::sub(RExpr::add(RExpr::mul(RExpr::constant(2), RExpr::der(x)),
                                                    RExpr::mul(RExpr::sym(k), RExpr::sym(x))),
                                         RExpr::sym(y));
    f.eqs.push_back(std::move(ode));
    f.eqs.push_back(RExpr::sub(RExpr::sym(y), RExpr::mul(RExpr::constant(2), RExpr::sym(x))));
  }
  return f;
}


void BM_StructuralDiagnostics(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto flat = flat_model(n);
  for (auto _ : state) {
    auto missing = kivo_schema::structure::diagnose_missing_odes(flat);
    auto square = kivo_schema::structure::diagnose_algebraic_squareness(flat);
    auto balance = kivo_schema::structure::state_ode_balance(flat);
    benchmark::DoNotOptimize(missing);
    benchmark::DoNotOptimize(square);
    benchmark::DoNotOptimize(balance);
  }
  kivo_schema::structure::take_scan_nodes();
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_StructuralDiagnostics)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
