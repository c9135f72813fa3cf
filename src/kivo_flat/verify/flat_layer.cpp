// Flat-layer findings: I22 (connections, streams), I23 (unit metadata), I24
// (states without declared initial values) and I25 (arrays, clocks,
// integral states, complex parts).
#include "kivo_flat/verify/flat_layer.hpp"

#include <fmt/format.h>

#include <string>

#include "kivo_flat/verify/struct_layer.hpp"

namespace kivo_flat::verify::flat_layer {

using kivo_core::SymId;
using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;
using kivo_flat::flat::types::VarRole;
using struct_layer::safe_name;

namespace {

// Joins the parts with dots: {"arr", "v"} gives "arr.v", and an empty path gives an empty string.
std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

// `info` must have been built from this same `flat`, as it decides which symbols count as
// declared. The blocks below fix the order of the report, and none of them ends the function
// early.
std::vector<VerifyError> flat_findings(const kivo_flat::flat::Flat& flat, const StructInfo& info) {
  Findings f("verify_flat");
  // Declared covers discrete variables, parameters, time and port parameters as well as structural
  // unknowns, so a parameter is accepted as a connect endpoint.
  auto known = [&](SymId s) { return info.declared.contains(s); };
  auto name = [&](SymId s) { return safe_name(flat.symbols, s); };

  for (const auto& [left, right] : flat.connected_pairs) {
    // The ends are checked one by one, left first, so a pair with two undeclared symbols is
    // reported for both.
    for (SymId s : {left, right}) {
      if (known(s)) continue;
      f.add(Severity::Error, "I22", fmt::format("connect endpoint `{}`", name(s)),
            "endpoint is not a known variable/parameter", "check the `<connect>`/`<crosslink>` path");
    }
  }
  for (const auto& [s, mix] : flat.stream_in) {
    if (known(s)) continue;
    f.add(Severity::Error, "I22", fmt::format("inStream target `{}`", name(s)),
          "stream variable is not a known unknown", "fix the stream connection");
  }
  for (const auto& [s, flow] : flat.stream_flow) {
    // A pair gives at most one finding, named after the stream variable even when the flow is the
    // undeclared half: `x` paired with symbol 501 is reported as `x`.
    if (known(s) && known(flow)) continue;
    f.add(Severity::Error, "I22", fmt::format("stream flow `{}`", name(s)),
          "stream/flow pair refers to an unknown symbol", "fix the stream connection");
  }

  // Shared by both unit tables, so an undeclared symbol gets the same message whether it has a
  // unit or is marked dimensionless.
  auto unit_finding = [&](SymId s) {
    if (known(s)) return;
    f.add(Severity::Error, "I23", fmt::format("unit of `{}`", name(s)),
          "unit metadata refers to an unknown symbol (runtime unit object)",
          "units must be reduced to SI at compile time");
  };
  for (const auto& [s, unit] : flat.declared_units) unit_finding(s);
  for (SymId s : flat.declared_dimensionless) unit_finding(s);

  // Gathers the states first so that one warning covers them all. The total is exact but at most
  // five names are shown: seven states give "7 state(s)", five names and an ellipsis, while
  // exactly five give no ellipsis.
  std::vector<std::string> uninitialised;
  for (const auto& v : flat.vars)
    if (v.role == VarRole::State && !flat.declared_init.contains(v.sym))
      uninitialised.push_back(name(v.sym));
  if (!uninitialised.empty()) {
    std::string names;
    for (std::size_t i = 0; i < uninitialised.size() && i < 5; ++i) {
      if (i) names += ", ";
      names += uninitialised[i];
    }
    f.add(Severity::Warning, "I24", "system",
          fmt::format("{} state(s) have no declared initial value; the solver starts from the "
                      "initial guess (0.0 unless a <preset> seeds it): {}{}",
                      uninitialised.size(), names, uninitialised.size() > 5 ? ", …" : ""),
          "add `initial=\"…\"` or an `<initial>` assignment (a `<preset>` only seeds a guess)");
  }

  for (const auto& [path, elements] : flat.arrays) {
    const std::string array = join_path(path);
    // An array without recorded extents, or with an empty list of them, has no shape to compare;
    // its elements are still checked further down.
    if (const auto* dims = flat.array_dims.get(path); dims && !dims->empty()) {
      // Starts at 1 so that the extents multiply up: [2, 3] implies 6, and 5 elements are then an
      // error. A zero extent implies 0 and matches only an empty element list.
      std::size_t product = 1;
      std::string shape = "[";
      for (std::size_t i = 0; i < dims->size(); ++i) {
        if (i) shape += ", ";
        shape += std::to_string((*dims)[i]);
        product *= (*dims)[i];
      }
      shape += "]";
      if (product != elements.size())
        f.add(Severity::Error, "I25", fmt::format("array `{}`", array),
              fmt::format("{} elements but shape {} implies {}", elements.size(), shape, product),
              "array expansion left an inconsistent shape");
    }
    for (SymId s : elements) {
      if (known(s)) continue;
      // The location names the array and not the element, so several dangling elements merge into
      // one finding: three of them give a count of 3.
      f.add(Severity::Error, "I25", fmt::format("array element of `{}`", array),
            "array element is not a known unknown", "array expansion left a dangling element");
    }
  }
  for (const auto& [s, clock] : flat.clocks) {
    if (known(s)) continue;
    f.add(Severity::Error, "I25", fmt::format("clocked variable `{}`", name(s)),
          "clock expansion refers to an unknown symbol", "clock expansion left a residue");
  }
  for (const auto& [path, s] : flat.integrals) {
    if (known(s)) continue;
    f.add(Severity::Error, "I25", fmt::format("integral state `{}`", name(s)),
          "`integral(e)` sugar left an unknown symbol", "fix integral lowering");
  }
  for (const auto& [s, parts] : flat.complex_parts) {
    // Tests the two parts and not the key, although the finding is named after the key.
    if (known(parts.first) && known(parts.second)) continue;
    f.add(Severity::Error, "I25", fmt::format("complex variable `{}`", name(s)),
          "complex lowering left an unknown symbol", "fix complex lowering");
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::flat_layer
