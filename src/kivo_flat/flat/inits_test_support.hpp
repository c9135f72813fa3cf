// A hand-built resolved model set for the start-value, event and pin tests:
// a system Plant with instances a and b (b excluded by a false condition) of
// a leaf model Pipe, and the flat model of its symbols.
#pragma once

#include <string>
#include <vector>

#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::test_support {

// `dims` holds sizes as text, as in {"3"} for a vector of three; an empty list declares a scalar.
inline kivo_hir::Var decl(std::string name, kivo_hir::Role role = kivo_hir::Role::Algebraic,
                          std::vector<std::string> dims = {}) {
  kivo_hir::Var v;
  v.name = std::move(name);
  v.role = role;
  v.extras().dims = std::move(dims);
  return v;
}

// `model` is the position of the type in hir.models. Without a condition the instance is
// unconditional.
inline kivo_hir::Instance instance(std::string name, uint32_t model,
                                   std::optional<std::string> condition = std::nullopt) {
  kivo_hir::Instance i;
  i.name = std::move(name);
  i.model = kivo_core::ModelId(model);
  i.condition = std::move(condition);
  return i;
}

struct PlantFixture {
  kivo_hir::Hir hir;
  Flat flat;
  kivo_core::SymId ax, as, ap, av1, av2, av3, amode, bx;
  PlantFixture() {
    kivo_hir::Model pipe;
    pipe.name = "Pipe";
    pipe.kind = kivo_hir::ModelKind::Leaf;
    pipe.vars = {decl("x"), decl("s", kivo_hir::Role::State), decl("v", kivo_hir::Role::Algebraic, {"3"}),
                 decl("mode")};
    pipe.params = {decl("p")};
    kivo_hir::Model plant;
    plant.name = "Plant";
    plant.kind = kivo_hir::ModelKind::System;
    plant.instances = {instance("a", 0), instance("b", 0, "false")};
    // The order matters: both instances refer to model 0, and pipe() and plant() read fixed
    // positions.
    hir.models = {pipe, plant};
    hir.paths = {"mode"};

    flat.time = flat.symbols.intern({"t"});
    auto var = [&](std::vector<std::string> path, types::VarRole role = types::VarRole::Algebraic) {
      const auto s = flat.symbols.intern(std::move(path));
      flat.vars.push_back(types::VarInfo{s, role, 0.0});
      return s;
    };
    ax = var({"a", "x"});
    as = var({"a", "s"}, types::VarRole::State);
    // Must run before the lookups below, which are dereferenced without a check and need v_1 to
    // v_3 to exist.
    add_array(flat, {"a", "v"}, 3);
    av1 = *flat.symbols.lookup({"a", "v_1"});
    av2 = *flat.symbols.lookup({"a", "v_2"});
    av3 = *flat.symbols.lookup({"a", "v_3"});
    // Each array element is an unknown of its own.
    for (auto s : {av1, av2, av3}) flat.vars.push_back(types::VarInfo{s});
    amode = var({"a", "mode"});
    // Kept as an unknown although b is excluded, so tests can see that its start value stays 0.
    bx = var({"b", "x"});
    // p goes into params only and gets no entry in flat.vars.
    ap = flat.symbols.intern({"a", "p"});
    flat.params.insert({ap, 3.0});
  }
  kivo_hir::Model& pipe() { return hir.models[0]; }
  kivo_hir::Model& plant() { return hir.models[1]; }
  double start(kivo_core::SymId s) const {
    for (const auto& v : flat.vars)
      if (v.sym == s) return v.start;
    // Returned for a symbol that is no unknown, such as ap, so a wrong lookup is not mistaken for
    // a start value of 0.
    return -999.0;
  }
};

}  // namespace kivo_flat::flat::test_support
