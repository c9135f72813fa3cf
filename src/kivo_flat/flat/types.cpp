// The methods of Flat and the text forms of its small types.
#include "kivo_flat/flat/types.hpp"

#include <stdexcept>

#include "kivo_core/units/dim.hpp"

namespace kivo_flat::flat::types {

namespace {

std::string join_dotted(std::span<const std::string> path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

std::string_view to_text(VarRole r) {
  switch (r) {
    case VarRole::State: return "State";
    case VarRole::Algebraic: return "Algebraic";
    case VarRole::Discrete: return "Discrete";
  }
  return "?";
}

std::optional<CmpOp> CmpOp::of(std::string_view op) {
  if (op == "<") return CmpOp(Lt);
  if (op == "<=") return CmpOp(Le);
  if (op == ">") return CmpOp(Gt);
  if (op == ">=") return CmpOp(Ge);
  return std::nullopt;
}

std::string_view CmpOp::symbol() const {
  switch (value) {
    case Lt: return "<";
    case Le: return "<=";
    case Gt: return ">";
    case Ge: return ">=";
  }
  return "?";
}

std::string Flat::scope_label(ScopeId id) const {
  if (id.index() >= scopes.size()) {
    throw std::logic_error("Flat::scope_label: scope identifier outside the scope list");
  }
  const Scope& s = scopes[id.index()];
  if (s.path.empty()) return s.name;
  return join_dotted(s.path);
}

std::optional<std::string> Flat::declared_dim(SymId sym) const {
  if (const auto* u = declared_units.get(sym)) {
    if (u->dim.wild) return std::nullopt;
    return kivo_core::units::dim::to_text(u->dim);
  }
  if (declared_dimensionless.contains(sym)) return std::string("1");
  return std::nullopt;
}

std::optional<ScopeId> Flat::scope_of_path(std::span<const std::string> path) const {
  // Scope paths are unique, so at most one scope has each prefix length:
  // probing the prefixes from the longest down finds the answer in
  // O(depth) lookups, independent of the number of scopes.
  for (size_t len = path.size() + 1; len-- > 0;) {
    if (const ScopeId* id = scope_index.get_as(path.first(len))) return *id;
  }
  return std::nullopt;
}

ScopeId Flat::register_scope(std::span<const std::string> path, std::string_view name) {
  if (const ScopeId* id = scope_index.get_as(path)) return *id;
  ScopeId id(static_cast<uint32_t>(scopes.size()));
  Path p(path.begin(), path.end());
  scopes.push_back(Scope{p, std::string(name)});
  scope_index.try_emplace(std::move(p), id);
  return id;
}

std::vector<std::pair<std::string, std::string>> Flat::declared_unit_paths() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(declared_units.size() + declared_dimensionless.size());
  for (const auto& [sym, unit] : declared_units) {
    if (unit.dim.wild) continue;
    out.emplace_back(symbols.dotted(sym), kivo_core::units::dim::to_text(unit.dim));
  }
  for (SymId sym : declared_dimensionless) {
    if (declared_units.contains(sym)) continue;
    out.emplace_back(symbols.dotted(sym), "1");
  }
  return out;
}

void Flat::push_eq(RExpr row) {
  folded_eqs.push_back(row);  // a handle copy: both lists share the node
  eqs.push_back(std::move(row));
}

std::optional<ScopeId> Flat::scope_of(SymId sym) const {
  if (const ScopeId* id = sym_scope.get(sym)) return *id;
  return scope_of_path(symbols.path(sym));
}

}  // namespace kivo_flat::flat::types
