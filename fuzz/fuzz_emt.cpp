// Transient network path: every system of a document that flattens is
// lowered to a network; a small network is stepped a few times and its
// waveforms are built as table and COMTRADE texts. Every failure is an
// error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "kivo_emt/export.hpp"
#include "kivo_emt/flat.hpp"
#include "kivo_emt/solver/emt_solver.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_syntax/parser/document.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_hir::library::engine_base_parsed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = kivo_syntax::parser::parse_str(text);
  if (!parsed.ok()) return 0;
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  if (!kivo_hir::library::patch_str(text, "input", doc).ok()) return 0;
  (void)kivo_hir::library::merge_engine_base_libraries(doc);
  auto built = kivo_hir::build(doc);
  if (!built.ok()) return 0;
  const kivo_hir::Hir& hir = built.value().first;
  kivo_flat::flat::FlattenOptions options;
  options.lenient_dimensions = true;
  for (const kivo_hir::Model* system : hir.systems()) {
    auto flat = kivo_flat::flat::flatten_quiet(hir, *system, {}, options);
    if (!flat.ok()) continue;
    auto net = kivo_emt::flat::lower_from_flat(flat.value());
    // Large node numbers are valid but slow to step; lowering them is enough.
    if (!net.ok() || net.value().n_nodes > 64) continue;
    for (bool reuse : {true, false}) {
      auto solver = kivo_emt::solver::EmtSolver::new_lu_reuse(net.value(), 1e-4, reuse);
      if (!solver.ok()) continue;
      auto result = solver.value().run(16);
      if (!result.ok()) continue;
      auto record = kivo_emt::export_::WaveformRecord::from_solve_result("fuzz", 1e-4, 50.0, result.value(),
                                                                         std::nullopt);
      if (!record.ok()) continue;
      (void)kivo_emt::export_::export_pscad_csv(record.value());
      (void)kivo_emt::export_::export_comtrade_ascii(record.value());
    }
  }
  return 0;
}
