/*
 * Solves a partitioned model by cutting it into zones, flattening each one and replacing each
 * crosslink by a cut parameter in its destination zone. Each link then yields one residual
 * function, the coupling value minus what the source zone gives for it, and the coordinator drives
 * these towards zero. The functions share one ZoneData, which is filled step by step and must stay
 * unchanged once they exist; solves work on copies with the cut values put in. After convergence
 * each zone with unknowns is solved again for the values to return.
 */
#include "kivo_solve/solve/ddm/ddm_solve.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_solve/solve/ddm/coordination.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo_solve::solve::ddm {

using kivo_core::Result;
using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::Flat;

namespace {

// The source of a link's coupling value: a parameter read from the zone, or
// an unknown read from the zone's steady solution.
struct LinkRt {
  // Selects what is read: true takes `sym` from the zone's parameters, false takes entry
  // `var_index` of the steady solution, which follows the order of the zone's `vars`.
  bool from_param = false;
  SymId sym;
  size_t var_index = 0;
  size_t source_zone = 0;
  size_t link = 0;
};

// What every link residual reads; never changed once built.
struct ZoneData {
  std::vector<Flat> flats;
  // Per zone: (cut parameter, link index) of the links pinning into it.
  std::vector<std::vector<std::pair<SymId, size_t>>> cuts;
  // Indexed like plan.links, as are the coupling vector y and the residual functions.
  std::vector<LinkRt> links;
};

// A copy of zone `z` with its cut parameters set from `y`.
Flat with_cuts(const ZoneData& data, size_t z, std::span<const double> y) {
  Flat copy = data.flats[z];
  // The index into y is the link's number in the whole plan, not its place in this zone's list: if
  // links 0 and 2 end in this zone, it reads y[0] and y[2].
  for (const auto& [sym, link] : data.cuts[z]) copy.params.insert_or_assign(sym, y[link]);
  return copy;
}

// The position of every unknown in `vars`.
std::unordered_map<SymId, size_t> var_positions(const Flat& flat) {
  std::unordered_map<SymId, size_t> out;
  out.reserve(flat.vars.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) out.emplace(flat.vars[i].sym, i);
  return out;
}

}  // namespace

Result<Flat, DdmError> flatten_zone(const kivo_hir::Hir& hir, const ZoneBuild& zone) {
  kivo_extern::providers::ensure_installed_or_warn();
  auto flat = kivo_flat::flat::flatten(hir, zone.model, {});
  if (!flat.ok())
    return fail(fmt::format("flatten of partition {} (`{}`) failed: {}", zone.partition, zone.model.name,
                            kivo_flat::flat::types::to_text(flat.error())));
  return std::move(flat).value();
}

// Cuts the path at each dot and looks the segments up together: `b.in` gives start 0 and dot 1, so
// `b`, then start 2 and no further dot, so `in`. An empty path still gives one empty segment. A
// symbol that is found need not be a variable or a parameter, so solve_zones tests its role
// itself.
Result<SymId, DdmError> lookup(const Flat& zone, std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    segments.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (auto sym = zone.symbols.lookup(std::span<const std::string>(segments))) return *sym;
  return fail(fmt::format("path `{}` not found in the flattened zone", path));
}

Result<DdmSolution, DdmError> solve_ddm_model(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                              DdmOptions options) {
  KIVO_TRY_ASSIGN(ZonePlan plan, build_zones(model));
  // solve_zones indexes the flats and plan.zones by the same zone number, so the order here must
  // follow the plan.
  std::vector<Flat> flats;
  flats.reserve(plan.zones.size());
  for (const auto& zone : plan.zones) {
    KIVO_TRY_ASSIGN(Flat flat, flatten_zone(hir, zone));
    flats.push_back(std::move(flat));
  }
  return solve_zones(std::move(plan), std::move(flats), options);
}

Result<DdmSolution, DdmError> solve_zones(ZonePlan plan, std::vector<Flat> flats, DdmOptions options) {
  const auto pid = [&plan](size_t z) { return plan.partition_ids[z]; };
  auto data = std::make_shared<ZoneData>();
  data->flats = std::move(flats);
  std::vector<std::unordered_map<SymId, size_t>> positions;
  positions.reserve(data->flats.size());
  // Taken before the cuts are added and still valid afterwards, because a cut enters a zone as a
  // parameter and an equation, not as an entry of `vars`.
  for (const auto& f : data->flats) positions.push_back(var_positions(f));

  std::vector<SymId> destinations;
  destinations.reserve(plan.links.size());
  for (const auto& link : plan.links) {
    const Flat& zone = data->flats[link.destination_zone];
    KIVO_TRY_ASSIGN(SymId sym, lookup(zone, link.destination));
    // The destination must be an unknown, since the cut equation added below is what fixes its
    // value. A parameter gets its own message.
    if (!positions[link.destination_zone].count(sym)) {
      if (zone.params.contains(sym))
        return fail(fmt::format("crosslink destination `{}` is a parameter of partition {}; a <crosslink> is an "
                                "equality between variables \xE2\x80\x94 declare a boundary variable instead of "
                                "driving a constant",
                                link.destination, pid(link.destination_zone)));
      return fail(fmt::format("crosslink destination `{}` is not a variable of partition {}", link.destination,
                              pid(link.destination_zone)));
    }
    destinations.push_back(sym);
  }

  data->cuts.resize(data->flats.size());
  for (size_t i = 0; i < plan.links.size(); ++i) {
    LinkBuild& link = plan.links[i];
    Flat& zone = data->flats[link.destination_zone];
    // The number runs over the whole plan, so cut names differ between zones too. The clash test
    // looks for a one-segment path, which a member such as `b.ddm_u0` does not match.
    std::string cut = fmt::format("ddm_u{}", i);
    if (zone.symbols.lookup({std::string_view(cut)}))
      return fail(fmt::format("synthesized cut parameter `{}` already exists in partition {}; rename the member", cut,
                              pid(link.destination_zone)));
    const SymId sym = zone.symbols.intern(std::vector<std::string>{cut});
    // The zero is a placeholder: with_cuts overwrites it in the copy before each solve.
    zone.params.insert_or_assign(sym, 0.0);
    // Destination minus cut parameter stands in for the crosslink; it is zero when the destination
    // equals the cut value.
    zone.push_eq(RExpr::sub(RExpr::sym(destinations[i]), RExpr::sym(sym)));
    data->cuts[link.destination_zone].emplace_back(sym, i);
    link.cut_name = std::move(cut);
  }

  data->links.reserve(plan.links.size());
  for (size_t i = 0; i < plan.links.size(); ++i) {
    const LinkBuild& link = plan.links[i];
    const Flat& zone = data->flats[link.source_zone];
    KIVO_TRY_ASSIGN(SymId sym, lookup(zone, link.source));
    LinkRt rt;
    rt.source_zone = link.source_zone;
    rt.link = i;
    rt.sym = sym;
    // Unknowns are tried first, so a symbol that is both would be read from the solution.
    if (auto it = positions[link.source_zone].find(sym); it != positions[link.source_zone].end()) {
      rt.var_index = it->second;
    } else if (zone.params.contains(sym)) {
      rt.from_param = true;
    } else {
      return fail(fmt::format("crosslink source `{}` is neither a variable nor a parameter of zone {}", link.source,
                              pid(link.source_zone)));
    }
    data->links.push_back(rt);
  }

  std::vector<double> y0;
  y0.reserve(plan.links.size());
  for (size_t i = 0; i < plan.links.size(); ++i) {
    const size_t z = plan.links[i].destination_zone;
    // The search starts from the destination's own start value. The lookup with at() cannot miss,
    // because the destination was found in `positions` above.
    y0.push_back(data->flats[z].vars[positions[z].at(destinations[i])].start);
  }

  std::vector<LinkResidual> residuals;
  residuals.reserve(plan.links.size());
  for (size_t i = 0; i < plan.links.size(); ++i) {
    // The closure holds its own share of `data` and a copy of `i`, so it depends on no local of
    // this loop.
    residuals.emplace_back([data, i](std::span<const double> y) -> std::optional<double> {
      const LinkRt& rt = data->links[i];
      // The source zone may itself have cuts, so its result can depend on other entries of y; that
      // is how links become coupled. Two links from one zone each solve it separately.
      const Flat copy = with_cuts(*data, rt.source_zone, y);
      double source = 0.0;
      if (rt.from_param) {
        const double* v = copy.params.get(rt.sym);
        if (!v) return std::nullopt;
        source = *v;
      } else {
        auto solved = steady::solve_steady(copy);
        if (!solved.ok() || solved->size() != copy.vars.size()) return std::nullopt;
        source = (*solved)[rt.var_index];
      }
      return y[rt.link] - source;
    });
  }

  auto coord = ddm_schur_solve_level2_schwarz(residuals, y0, options.tol, options.max_iter);
  if (!coord.ok()) return fail(std::move(coord).error());
  // A search that ends without converging is still an ok result of the coordinator, carrying its
  // best point. It becomes an error here, so a returned solution has converged.
  if (!coord->converged)
    return fail(fmt::format("coordination did not converge in {} iterations (\xE2\x80\x96r\xE2\x80\x96\xE2\x82\x82 = {})",
                            coord->iterations, kivo_core::Sci{coord->residual, 3}));

  DdmSolution out;
  for (size_t z = 0; z < data->flats.size(); ++z) {
    // A zone without unknowns has nothing to solve; it adds no values but still counts in
    // out.zones.
    if (data->flats[z].vars.empty()) continue;
    // The residual functions keep no zone solution, so the unknowns have to be computed again at
    // the final coupling values.
    const Flat copy = with_cuts(*data, z, coord->y);
    auto solved = steady::solve_steady(copy);
    if (!solved.ok())
      return fail(fmt::format("final solve of partition {} (`{}`) failed: {}", pid(z), plan.zones[z].model.name,
                              solved.error().text()));
    if (solved->size() != copy.vars.size())
      return fail(fmt::format("final solve of partition {} returned {} values for {} variables", pid(z),
                              solved->size(), copy.vars.size()));
    for (size_t i = 0; i < copy.vars.size(); ++i)
      out.values.emplace_back(copy.symbols.dotted(copy.vars[i].sym), (*solved)[i]);
  }
  std::stable_sort(out.values.begin(), out.values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.iterations = coord->iterations;
  out.residual = coord->residual;
  out.zones = static_cast<uint32_t>(plan.zones.size());
  out.cuts = static_cast<uint32_t>(plan.links.size());
  out.converged = true;
  return out;
}

Result<DdmSolution, DdmError> solve_ddm(const kivo_hir::Hir& hir, size_t model_index, DdmOptions options) {
  return solve_ddm_model(hir, hir.models[model_index], options);
}

}  // namespace kivo_solve::solve::ddm
