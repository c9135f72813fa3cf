// The rules of the index-reduction check, in their fixed order.
#include "kivo_structure/verify.hpp"

#include <unordered_set>

#include <fmt/format.h>

namespace kivo_structure::verify {

using kivo_core::diag::Findings;
using kivo_core::diag::Severity;

// Compares an index-reduction result with the flat model it came from and records each broken rule
// in one shared collector, with no early exit, so later rules still run after earlier ones fail.
// The order is equation counts, derivative map, index, then derivative nodes. Neither argument is
// changed. The second function runs the same rules and hands their findings to the enforcement
// step, which turns them into a result.
std::vector<kivo_core::diag::VerifyError> check_pantelides(const kivo_flat::flat::Flat& flat,
                                                           const pantelides::Pantelides& p) {
  Findings out("verify_pantelides");
  auto add = [&](std::string message, std::string_view advice) {
    out.add(Severity::Error, "I20", "pantelides", std::move(message), advice);
  };
  const std::size_t len = p.eqs.size();
  if (p.n_original != flat.eqs.size())
    add(fmt::format("n_original={} but the input has {} equations", p.n_original, flat.eqs.size()),
        "Pantelides must preserve the original equation count");
  // Independent of the count rule above: with 3 input equations, a claimed original count of 4 and
  // a list of 3, both fire.
  if (len < p.n_original)
    add("equation list is shorter than the original count", "appended derivative equations are missing");
  std::unordered_set<std::size_t> seen;
  // The map is ordered, so the entries come by ascending key.
  for (const auto& [e, d] : p.diff) {
    // Positions are zero-based, so with 5 equations an entry 3 → 5 is reported. The entry still
    // goes through the duplicate rule below.
    if (d >= len || e >= len)
      add(fmt::format("derivative mapping {} → {} is out of range", e, d), "internal Pantelides inconsistency");
    // The insertion fails when an earlier key already named this derivative: for 0 → 4 and 1 → 4
    // the finding comes at the second entry.
    if (!seen.insert(d).second)
      add(fmt::format("equation {} is the derivative of two originals", d), "internal Pantelides inconsistency");
  }
  if (!p.diff.empty() && p.index == 1)
    add("index is 1 but equations were differentiated",
        "the structural index must reflect the differentiation rounds");
  // Unknowns marked by symbol index; only the derivative nodes are looked up.
  std::vector<char> unknown(flat.symbols.size(), 0);
  for (const auto& v : flat.vars) {
    // Grows the table when a variable's symbol lies past the symbol list, so the write below stays
    // in bounds: index 6 with 4 slots gives 7.
    if (v.sym.index() >= unknown.size()) unknown.resize(v.sym.index() + 1, 0);
    unknown[v.sym.index()] = 1;
  }
  for (const auto& [u, k] : p.derivative_nodes) {
    // The bounds test must come first; an index past the table counts as undeclared.
    if (u.index() < unknown.size() && unknown[u.index()]) continue;
    // The path is looked up only for a symbol inside the table; otherwise the raw number stands in
    // for it.
    std::string path = u.value < flat.symbols.size()
                           ? fmt::format("{}", fmt::join(flat.symbols.path(u), "."))
                           : fmt::format("symbol#{}", u.value);
    add(fmt::format("new derivative level {} for unknown `{}`", k, path),
        "derivative nodes must refer to declared unknowns");
  }
  return std::move(out).into_items();
}

kivo_core::Result<void, std::vector<kivo_core::diag::VerifyError>> verify_pantelides(
    const kivo_flat::flat::Flat& flat, const pantelides::Pantelides& p) {
  return kivo_core::diag::enforce(check_pantelides(flat, p));
}

}  // namespace kivo_structure::verify
