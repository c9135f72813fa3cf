// The flattening driver's pass chain.
#include "kivo_flat/flat/driver.hpp"

#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>

#include <fmt/format.h>

#include "kivo_core/diag.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_flat/flat/inits.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/flat/instances.hpp"
#include "kivo_flat/flat/mark.hpp"
#include "kivo_flat/flat/observe.hpp"
#include "kivo_flat/flat/row_runs.hpp"
#include "kivo_flat/flat/stream.hpp"
#include "kivo_flat/flat/units.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_flat/verify/boundaries.hpp"
#include "kivo_flat/verify/exit_chain.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_flat::flat::driver {

namespace {

using Status = kivo_core::Result<void, FlatError>;

template <class F>
Status staged(const char* name, F&& step) {
  kivo_core::profile::Stage stage(name);
  return step();
}

bool profiling_env() { return std::getenv("KIVO_PROFILE") != nullptr; }

// From this many rows on a model counts as large.
constexpr size_t kLargeModelRows = 8192;

// From this many symbols on the lookup indexes are worth freeing early.
constexpr size_t kReleaseIndexFrom = size_t{1} << 16;

// Building a large model frees much on the way (the instance tables, the
// connection sets, the walks' scratch) in pieces the allocator keeps for
// later requests; scattered among live ones they rarely serve the large
// tables of the later stages. Their whole free pages go back to the system
// once the connections are made, before the exit checks and again at the
// end, so that they count neither in the stages after flattening nor in
// the caller's run.
void give_back_freed_pages(const Flat& flat) {
#if defined(__GLIBC__)
  if (flat.eqs.size() >= kLargeModelRows) malloc_trim(0);
#else
  (void)flat;
#endif
}

}  // namespace

namespace {

// Undeclared for the referenced symbols that are not known; `count` symbols
// exist and join(sym, name) writes one's components joined with "__".
template <class Join>
kivo_core::Result<void, FlatError> undeclared_among(size_t count, Join&& join,
                                                    const std::unordered_set<kivo_core::SymId>& known,
                                                    const std::unordered_set<kivo_core::SymId>& referenced) {
  std::vector<std::string> names;
  for (const auto sym : referenced) {
    if (known.contains(sym) || sym.value >= count) continue;
    std::string name;
    join(sym, name);
    if (name.starts_with("__")) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return kivo_core::err(FlatError(FlatError::Undeclared{std::move(names)}));
}

template <class Path>
void join_flat(const Path& p, std::string& name) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) name += "__";
    name += p[i];
  }
}

}  // namespace

kivo_core::Result<void, FlatError> check_undeclared_with(const std::vector<std::vector<std::string>>& paths,
                                                         const std::unordered_set<kivo_core::SymId>& known,
                                                         const std::unordered_set<kivo_core::SymId>& referenced) {
  return undeclared_among(
      paths.size(), [&](kivo_core::SymId sym, std::string& name) { join_flat(paths[sym.value], name); }, known,
      referenced);
}

kivo_core::Result<void, FlatError> check_undeclared_with(const kivo_core::sym::Symbols& symbols,
                                                         const std::unordered_set<kivo_core::SymId>& known,
                                                         const std::unordered_set<kivo_core::SymId>& referenced) {
  return undeclared_among(
      symbols.size(), [&](kivo_core::SymId sym, std::string& name) { join_flat(symbols.path(sym), name); },
      known, referenced);
}

kivo_core::Result<Flat, FlatError> flatten(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                           const Overrides& overrides, const FlattenOptions& options) {
  kivo_core::profile::Stage outer("flatten");
  std::optional<uint64_t> verify_count;
  {
    // As many threads as a read-only pass over a large network's rows
    // takes share the reference walk of a large model.
    const size_t workers = kivo_numeric::par::default_threads(row_runs::kMaxRuns);
    auto checked = kivo_core::profile::timed(
        "verify/hir", [&] { return kivo_core::diag::enforce(kivo_hir::check::check_hir(hir, workers)); });
    if (!checked.ok()) {
      outer.set_verify(checked.error().size());
      return kivo_core::err(FlatError(FlatError::Verify{std::move(checked).error()}));
    }
  }
  const auto decls = kivo_hir::decls_of(hir);
  auto units = kivo_core::units::registry::Units::create(decls);
  if (!units.ok()) return kivo_core::err(FlatError(FlatError::Units{std::move(units).error()}));

  Flat flat;
  flat.time = flat.symbols.intern(std::string_view("t"));
  flat.foreign_objects = hir.foreign_objects;
  for (const auto& s : hir.ordered_sets) flat.sets.insert_or_assign(s.name, s.members);
  // Before any walk over instance paths: their number is bounded from here on.
  if (auto r = instances::check_instance_total(hir, model, flat); !r.ok()) return kivo_core::err(std::move(r).error());

  settings::SetsMap sets;
  if (auto r = staged("flatten/collect_sets", [&] { return settings::collect_sets(hir, *units, model, {}, sets); });
      !r.ok())
    return kivo_core::err(std::move(r).error());
  for (const auto& [k, v] : overrides) sets.insert_or_assign(k, v);

  // The instance and connection stages make the rows alone; the folded
  // copy follows once they are done and their scratch is given back.
  flat.defer_folded_rows();
  {
    // The connection stages free the list once they have read it.
    std::optional<connect::ConnectionRelease> release;
    if (options.give_up_connections == &model) release.emplace(hir, options.give_up_connections);
    if (auto r = staged("flatten/model", [&] { return instances::flatten_model(hir, *units, model, {}, sets, flat); });
        !r.ok())
      return kivo_core::err(std::move(r).error());
  }
  // No later stage reads the model's connections (a shell the connection
  // stages kept the list of frees it here).
  if (options.give_up_connections == &model) std::vector<kivo_hir::Connection>().swap(options.give_up_connections->connections);
  give_back_freed_pages(flat);
  flat.catch_up_folded_rows();
  if (auto r = staged("flatten/system_events", [&] { return inits::apply_system_events(hir, model, flat); }); !r.ok())
    return kivo_core::err(std::move(r).error());
  if (auto r = staged("flatten/check_sets", [&] { return settings::check_unconsumed_sets(hir, model, sets, flat); });
      !r.ok())
    return kivo_core::err(std::move(r).error());
  (void)staged("flatten/mark_mncp", [&]() -> Status {
    mark::mark_complementarity(flat);
    return {};
  });
  if (auto r = staged("flatten/inits", [&] { return inits::apply_inits(hir, model, {}, flat); }); !r.ok())
    return kivo_core::err(std::move(r).error());
  if (auto r = staged("flatten/schedule", [&] { return inits::apply_schedule_events(flat, model.schedule); }); !r.ok())
    return kivo_core::err(std::move(r).error());
  if (auto r = staged("flatten/presets", [&] { return inits::apply_presets(hir, model, {}, flat); }); !r.ok())
    return kivo_core::err(std::move(r).error());
  if (auto r = staged("flatten/dof", [&] { return inits::apply_dof(hir, model, {}, flat); }); !r.ok())
    return kivo_core::err(std::move(r).error());
  (void)staged("flatten/sel", [&]() -> Status {
    inits::apply_initial_selectors(hir, model, {}, flat);
    return {};
  });
  // The referenced symbols that are not declared, kept for the exit
  // verifiers while no later stage changes the rows.
  verify::boundaries::SymSet undeclared;
  if (auto r = staged("flatten/stream+observe+units",
                      [&]() -> Status {
                        stream::lower_stream_ops(flat);
                        observe::resolve_observes(hir, model, {}, flat);
                        const bool strict =
                            !options.lenient_dimensions && std::getenv("KIVO_UNIT_STRICT") != nullptr;
                        if (auto d = units::check_dimensions_with(flat, strict); !d.ok()) return d;
                        undeclared = verify::boundaries::undeclared_referenced(flat);
                        return check_undeclared_with(flat.symbols, {}, undeclared);
                      });
      !r.ok())
    return kivo_core::err(std::move(r).error());
  if (options.release_symbol_index && flat.events.empty() && flat.symbols.size() >= kReleaseIndexFrom)
    flat.symbols.release_index();
  (void)staged("flatten/fold", [&]() -> Status {
    const uint64_t subs = fold_params::fold_known_params(flat);
    if (profiling_env())
      kivo_core::profile::note("flatten/fold_params", fmt::format("substitutions={} eqs={} params={}", subs,
                                                                   flat.eqs.size(), flat.params.size()));
    return {};
  });
  // Folding leaves the parameters' table and its scratch freed among the
  // rows: their pages go back before the gauge's matching takes its tables,
  // which would otherwise come on top of them.
  give_back_freed_pages(flat);
  // Folding writes only the folded rows; a gauge without pins puts back
  // every row it tried.
  bool rows_changed = false;
  (void)staged("flatten/gauge", [&]() -> Status {
    const auto pins = structure::normalize_gauges(flat);
    rows_changed = !pins.empty();
    if (!pins.empty() && profiling_env()) {
      std::string names;
      for (size_t i = 0; i < pins.size(); ++i) names += (i ? ", " : "") + flat.symbols.dotted(pins[i].sym);
      kivo_core::profile::note("flatten/gauge_pins", fmt::format("{}: {}", pins.size(), names));
    }
    return {};
  });
  kivo_core::profile::note("flatten/size",
                           fmt::format("vars={} eqs={} params={}", flat.vars.size(), flat.eqs.size(), flat.params.size()));
  // Folding and the gauge leave their scratch freed among the rows; the
  // exit checks' sets would take fresh pages beside it.
  give_back_freed_pages(flat);
  if (auto r = run_exit_verifiers(flat, hir, verify_count, rows_changed ? nullptr : &undeclared); !r.ok()) {
    if (verify_count) outer.set_verify(*verify_count);
    return kivo_core::err(std::move(r).error());
  }
  if (verify_count) outer.set_verify(*verify_count);
  give_back_freed_pages(flat);
  return flat;
}

kivo_core::Result<Flat, FlatError> flatten_quiet(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                 const Overrides& overrides, const FlattenOptions& options) {
  struct Restore {
    bool before = kivo_core::diag::warnings_suppressed();
    ~Restore() { kivo_core::diag::set_warnings_suppressed(before); }
  } restore;
  kivo_core::diag::set_warnings_suppressed(true);
  return flatten(hir, model, overrides, options);
}

}  // namespace kivo_flat::flat::driver
