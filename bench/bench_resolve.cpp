// Resolution of generated documents: 100 model types in one extends chain and
// a partitioned system of growing instance counts with crosslinks.
#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>
#include <string>

#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace {

namespace ast = kivo_syntax::ast;

// `types` model types T0..T{n-1}, each extending the previous one and
// declaring two parameters and a variable; a system with `instances`
// instances spread over 4 partitions, neighbours joined by crosslinks.
ast::Document generated(int types, int instances) {
  ast::Document d;
  for (int t = 0; t < types; ++t) {
    ast::Model m;
    m.name = "T" + std::to_string(t);
    if (t > 0) m.extends = {"T" + std::to_string(t - 1)};
    for (const char* p : {"k", "c"}) {
      ast::VarDecl v;
      v.name = std::string(p) + std::to_string(t % 10);
      v.ty = "real";
      v.role = ast::Role::Parameter;
      m.parameters.push_back(v);
    }
    ast::VarDecl x;
    x.name = "x" + std::to_string(t);
    x.ty = "real";
    m.variables.push_back(x);
    d.models.push_back(std::move(m));
  }
  ast::Model s;
  s.name = "S";
  s.kind = ast::ModelKind::System;
  for (uint32_t p = 1; p <= 4; ++p) {
    ast::PartitionDecl decl;
    decl.id = p;
    decl.name = "zone" + std::to_string(p);
    s.partitions.push_back(decl);
  }
  for (int i = 0; i < instances; ++i) {
    ast::Instance inst;
    inst.name = "i" + std::to_string(i);
    inst.type = "T" + std::to_string(i % types);
    inst.partition = static_cast<uint32_t>(i % 4) + 1;
    s.instances.push_back(std::move(inst));
    if (i > 0) {
      ast::Connection c;
      c.kind = "crosslink";
      c.from = {"i" + std::to_string(i - 1), {"x0"}};
      c.to = {"i" + std::to_string(i), {"x0"}};
      s.connections.push_back(std::move(c));
    }
  }
  d.models.push_back(std::move(s));
  return d;
}

void BM_Resolve(benchmark::State& state) {
  const ast::Document doc = generated(100, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ostringstream diag;
    auto r = kivo_hir::resolve(doc, diag);
    if (!r.ok()) {
      state.SkipWithError(kivo_hir::to_text(r.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(r->models.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Resolve)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
