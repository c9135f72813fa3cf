#include "kivo_flat/flat/fold_params.hpp"

#include <unordered_map>

#include "kivo_core/profile.hpp"

namespace kivo_flat::flat::fold_params {

namespace {

using kivo_core::rexpr::Sym;
using Table = std::unordered_map<uint32_t, double>;

Table substitution_table(const OrderedMap<SymId, double>& params,
                         const OrderedSet<SymId>& keep) {
  Table table;
  table.reserve(params.size());
  for (const auto& [sym, value] : params) {
    if (!keep.contains(sym)) table.emplace(sym.value, value);
  }
  return table;
}

// Rebuilds only the nodes above a replaced symbol; untouched subtrees stay
// shared with the input row.
RExpr fold_constants_in(const RExpr& row, const Table& table) {
  if (table.empty()) return row;
  return kivo_core::rexpr::map_postorder<RExpr>(row, [&](const RExpr& node, std::span<RExpr> kids) {
    if (const auto* s = node.get_if<Sym>()) {
      auto it = table.find(s->sym.value);
      return it == table.end() ? node : RExpr::constant(it->second);
    }
    return kivo_core::rexpr::with_children(node, kids);
  });
}

}  // namespace

uint64_t count_sym(const RExpr& row) {
  uint64_t n = 0;
  row.for_each_sym([&](SymId) { ++n; });
  return n;
}

RExpr fold_known_params_one(const RExpr& row, const OrderedMap<SymId, double>& params,
                            const OrderedSet<SymId>& keep) {
  return fold_constants_in(row, substitution_table(params, keep));
}

uint64_t fold_known_params(Flat& flat) {
  kivo_core::profile::Stage stage("flatten/fold_params");
  OrderedSet<SymId> keep;
  keep.reserve(flat.vars.size());
  for (const auto& v : flat.vars) keep.insert(v.sym);
  const Table table = substitution_table(flat.params, keep);
  if (flat.folded_eqs.size() < flat.eqs.size()) {
    flat.folded_eqs.resize(flat.eqs.size(), RExpr::constant(0.0));
  }
  uint64_t count = 0;
  for (size_t i = 0; i < flat.eqs.size(); ++i) {
    const RExpr& row = flat.eqs[i];
    RExpr folded = fold_constants_in(row, table);
    if (!table.empty()) {
      const uint64_t before = count_sym(row);
      const uint64_t after = count_sym(folded);
      if (before >= after) count += before - after;
    }
    flat.folded_eqs[i] = std::move(folded);
  }
  return count;
}

}  // namespace kivo_flat::flat::fold_params
