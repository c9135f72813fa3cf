// Small builders of flat models for the tests of this component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::test_support {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

inline SymId var(Flat& f, std::string_view dotted, VarRole role = VarRole::Algebraic, double start = 0.0) {
  std::vector<std::string> path;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', from);
    path.emplace_back(dotted.substr(from, dot == std::string_view::npos ? dotted.npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  const SymId s = f.symbols.intern(std::move(path));
  f.vars.push_back(VarInfo{s, role, start});
  return s;
}

inline SymId param(Flat& f, std::string_view name, double value) {
  const SymId s = f.symbols.intern(name);
  f.params.insert_or_assign(s, value);
  return s;
}

inline RExpr S(SymId s) { return RExpr::sym(s); }
inline RExpr C(double v) { return RExpr::constant(v); }
inline RExpr eq(RExpr a, RExpr b) { return RExpr::sub(std::move(a), std::move(b)); }

// An RC ladder as the flattening writes it: a 1 V source, then n stages of a
// 1 ohm resistor into a node with a capacitor to the reference (capacitance
// 1 mF times 1 + k mod 7 for stage k); every pin's potential and current is
// an unknown, connections are potential equalities and current sums.
struct RcLadder {
  Flat f;
  std::vector<SymId> caps;  // the capacitor voltages, stage by stage
  std::vector<double> cap;  // their capacitances
  explicit RcLadder(std::size_t n) {
    struct Stage {
      SymId pv, nv, pi, ni, v, cv, ci;
    };
    const SymId src_v = var(f, "src.p.v"), src_i = var(f, "src.p.i");
    std::vector<Stage> st;
    for (std::size_t k = 1; k <= n; ++k) {
      const std::string r = "r" + std::to_string(k), c = "c" + std::to_string(k);
      st.push_back({var(f, r + ".p.v"), var(f, r + ".n.v"), var(f, r + ".p.i"), var(f, r + ".n.i"),
                    var(f, c + ".v", VarRole::State, 0.0), var(f, c + ".p.v"), var(f, c + ".p.i")});
      caps.push_back(st.back().v);
      cap.push_back(1e-3 * static_cast<double>(k % 7 + 1));
    }
    f.push_eq(eq(S(src_v), C(1.0)));
    for (std::size_t k = 0; k < n; ++k) {
      const Stage& s = st[k];
      f.push_eq(eq(RExpr::add(S(s.pi), S(s.ni)), C(0.0)));
      f.push_eq(eq(RExpr::sub(S(s.pv), S(s.nv)), RExpr::mul(C(1.0), S(s.pi))));
      f.push_eq(eq(S(s.v), S(s.cv)));
      f.push_eq(eq(RExpr::mul(C(cap[k]), RExpr::der(s.v)), S(s.ci)));
    }
    f.push_eq(eq(S(src_v), S(st[0].pv)));
    f.push_eq(eq(RExpr::add(S(src_i), S(st[0].pi)), C(0.0)));
    for (std::size_t k = 0; k < n; ++k) {
      const Stage& s = st[k];
      f.push_eq(eq(S(s.nv), S(s.cv)));
      RExpr sum = RExpr::add(S(s.ni), S(s.ci));
      if (k + 1 < n) {
        f.push_eq(eq(S(s.cv), S(st[k + 1].pv)));
        sum = RExpr::add(std::move(sum), S(st[k + 1].pi));
      }
      f.push_eq(eq(std::move(sum), C(0.0)));
    }
  }
  std::size_t index_of(SymId s) const {
    for (std::size_t i = 0; i < f.vars.size(); ++i)
      if (f.vars[i].sym == s) return i;
    return f.vars.size();
  }
};

}  // namespace kivo_structure::test_support
