// Structural-layer findings: I17 (unknowns vs rows) and I19 (duplicate
// unknowns, declared initial values naming symbols the model no longer has).
#include "kivo_flat/verify/struct_layer.hpp"

#include <fmt/format.h>

namespace kivo_flat::verify::struct_layer {

using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_flat::flat::types::VarRole;

// Discrete variables are left out of `unknowns` but still marked as declared, so other tables may
// refer to them without being reported.
StructInfo struct_info(const Flat& flat) {
  StructInfo info;
  info.unknowns.reserve(flat.vars.size());
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete) info.unknowns.push_back(v.sym);
  // One flag per known symbol. An identifier beyond the table makes `insert` grow the vector, so
  // it is recorded and not written out of bounds.
  info.declared.flags.assign(flat.symbols.size(), 0);
  for (const auto& v : flat.vars) info.declared.insert(v.sym);
  for (const auto& [sym, value] : flat.params) info.declared.insert(sym);
  if (flat.time) info.declared.insert(*flat.time);
  for (const auto& [path, sym] : flat.port_param_syms) info.declared.insert(sym);
  return info;
}

// Draws on the same four sources as the `declared` flags in `struct_info`; a new kind of declared
// symbol has to be added to both.
std::unordered_set<SymId> declared_syms(const Flat& flat) {
  std::unordered_set<SymId> out;
  out.reserve(flat.vars.size() + flat.params.size() + flat.port_param_syms.size() + 1);
  for (const auto& v : flat.vars) out.insert(v.sym);
  for (const auto& [sym, value] : flat.params) out.insert(sym);
  if (flat.time) out.insert(*flat.time);
  for (const auto& [path, sym] : flat.port_param_syms) out.insert(sym);
  return out;
}

std::string safe_name(const kivo_core::sym::Symbols& symbols, SymId id) {
  // Tested before the name lookup, because findings may carry identifiers the table does not hold:
  // 999 in a small model gives "#999".
  if (id.value >= symbols.size()) return fmt::format("#{}", id.value);
  return symbols.dotted(id);
}

std::vector<VerifyError> struct_findings(const Flat& flat, const StructInfo& info) {
  Findings f("verify_struct");
  const std::size_t unknowns = info.unknowns.size();
  const std::size_t rows = flat.eqs.size();
  // A mismatch is only a warning, and the checks below still run. Three unknowns against two rows
  // are under-determined, against four over-determined.
  if (unknowns != rows) {
    f.add(Severity::Warning, "I17", "system",
          fmt::format("DOF mismatch: {} unknowns vs {} equations ({})", unknowns, rows,
                      unknowns < rows ? "over-determined" : "under-determined"),
          "add/remove equations, or record the structural diagnosis");
  }

  std::vector<std::uint8_t> seen(flat.symbols.size(), 0);
  // Goes through `vars` and not `info.unknowns`, so a discrete entry clashes with a state of the
  // same symbol. The first sighting only sets the flag and each later one is reported: a symbol
  // listed three times is added twice and merges into one finding with count 2.
  for (const auto& v : flat.vars) {
    if (v.sym.value >= seen.size()) seen.resize(static_cast<std::size_t>(v.sym.value) + 1, 0);
    if (seen[v.sym.value] == 0) {
      seen[v.sym.value] = 1;
      continue;
    }
    f.add(Severity::Error, "I19", fmt::format("unknown `{}`", safe_name(flat.symbols, v.sym)),
          "duplicate unknown symbol in `flat.vars`",
          "state selection would be ambiguous; de-duplicate the variable");
  }

  // declared_init iterates in insertion order, so the report order is stable.
  for (SymId s : flat.declared_init) {
    // Parameters count as declared, so an initial value on one is not stale.
    if (info.declared.contains(s)) continue;
    f.add(Severity::Warning, "I19",
          fmt::format("initial value for `{}`", safe_name(flat.symbols, s)),
          "declared initial value refers to a symbol no longer in the system",
          "prune `declared_init` when a FIX/FREE removes a variable");
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::struct_layer
