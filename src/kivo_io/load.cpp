/*
 * Takes a document path to a solved steady state in two steps. load_system reads and checks the
 * text, has the caller's loader build the model set and picks one system; solve_system flattens
 * that system and solves it. The first failure ends either step, and the loader's error passes on
 * unchanged.
 */
#include "kivo_io/load.hpp"

#include <fmt/format.h>

#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_io/file.hpp"
#include "kivo_io/text.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo_io::load {

using kivo_core::err;

namespace {

Result<std::string, std::string> read_text(const std::string& path) {
  KIVO_TRY_ASSIGN(std::string text, file::read_all(path));
  if (!text::valid_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Result<LoadedSystem, Error> load_system(const std::string& path, const std::optional<std::string>& system,
                                        const LoadFn& load) {
  auto text = read_text(path);
  if (!text) return err(Error(fmt::format("cannot read {}: {}", path, text.error())));
  auto hir = load(path, *text);
  if (!hir) return err(std::move(hir).error());
  // The model set lives on the heap so that out.system, which points into it, stays valid when the
  // result is moved.
  LoadedSystem out{std::make_unique<kivo_hir::Hir>(std::move(hir).value()), nullptr};
  std::vector<const kivo_hir::Model*> systems;
  for (const kivo_hir::Model& m : out.hir->models) {
    if (m.kind != kivo_hir::ModelKind::System) continue;
    // A named search ends at the first match; a model of that name but another kind was already
    // skipped above.
    if (system && m.name == *system) {
      out.system = &m;
      return out;
    }
    systems.push_back(&m);
  }
  if (system) return err(Error(fmt::format("no system named '{}'", *system)));
  if (systems.size() == 1) {
    out.system = systems.front();
    return out;
  }
  if (systems.empty()) return err(Error(fmt::format("{} has no <system> to solve", path)));
  std::string names;
  for (const kivo_hir::Model* m : systems) {
    if (!names.empty()) names += ", ";
    names += m->name;
  }
  // For systems A and B in d.kivo: "d.kivo has 2 systems (A, B); pick one with --system NAME".
  return err(Error(fmt::format("{} has {} systems ({}); pick one with --system NAME", path, systems.size(), names)));
}

// Both pointers in loaded must be set, as load_system leaves them on success.
Result<Solved, Error> solve_system(const LoadedSystem& loaded) {
  kivo_extern::providers::ensure_installed_or_warn();
  auto flat = kivo_flat::flat::flatten(*loaded.hir, *loaded.system, {});
  if (!flat) return err(Error(fmt::format("flatten: {}", kivo_flat::flat::types::to_text(flat.error()))));
  // The flat model moves into out first, so the solver must read out.flat and not the emptied
  // local.
  Solved out{std::move(flat).value(), {}};
  auto solution = kivo_solve::solve::steady::solve_steady(out.flat);
  if (!solution) return err(Error(fmt::format("solve_steady: {}", solution.error().text())));
  out.solution = std::move(solution).value();
  return out;
}

}  // namespace kivo_io::load
