// Lowering of a flat model with time derivatives of any order and index to a
// first-order model of index 1: the result and error types, the expression
// helpers shared by the two reassembly routes, the routes and the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/pantelides.hpp"

namespace kivo_structure::lowering {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::OrderedSet;
using kivo_flat::flat::types::VarInfo;
using pantelides::NodeKey;
using pantelides::NodeKeyHash;
using pantelides::Pantelides;

enum class LoweringRoute : uint8_t { NotNeeded = 0, Matched = 1, Dummy = 2 };

struct Lowered {
  Flat flat;
  std::size_t structural_index = 1;
  std::size_t final_index = 1;
  std::size_t differentiations = 0;
  std::size_t dummy_count = 0;
  std::size_t original_equations = 0;
  std::size_t final_equations = 0;
  LoweringRoute route = LoweringRoute::NotNeeded;
  // True when the index reduction matched every row of `flat` to its own
  // continuous unknown without differentiating: the model is then known to
  // be structurally regular, and the structure check need not run again.
  bool structurally_regular = false;
};

enum class LoweringStage : uint8_t {
  Balance = 0,
  Pantelides = 1,
  ConstraintSet = 2,
  MatchedLowering = 3,
  DummyLowering = 4,
  Verify = 5,
};

// "balance", "pantelides", "constraint-set", "matched-lowering",
// "dummy-lowering", "verify".
std::string_view to_text(LoweringStage s);

struct LoweringFailure {
  std::optional<std::size_t> original_index;
  std::optional<std::size_t> equation;
  std::string message;
  std::optional<std::string> variable;
  LoweringStage stage = LoweringStage::Pantelides;
  friend bool operator==(const LoweringFailure&, const LoweringFailure&) = default;
};

// "lowering[stage] original_index=… [equation=…] [variable=`…`]: message".
std::string to_text(const LoweringFailure& f);

struct LoweringError {
  struct Balance {
    std::size_t states = 0;
    std::size_t algebraic = 0;
    std::size_t equations = 0;
    friend bool operator==(const Balance&, const Balance&) = default;
  };
  struct Findings {
    std::vector<kivo_core::diag::VerifyError> items;
    friend bool operator==(const Findings&, const Findings&) = default;
  };
  using Variant = std::variant<Balance, Findings, LoweringFailure>;
  Variant v;
  friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

std::string to_text(const LoweringError& e);

// The symbol's path joined with "."; "symbol#N" for an empty path (or a
// symbol outside the table).
std::string display_name(const kivo_core::sym::Symbols& symbols, SymId s);

// The expression holds a Der or an OpaqueDerivative node.
bool has_deriv(const RExpr& e);

// b of a row a - b, else the constant 0.
RExpr explicit_ode_rhs(const RExpr& row);

using SubstMap = std::unordered_map<NodeKey, RExpr, NodeKeyHash>;

// Every Der(s, k) whose key is mapped becomes the mapped expression; opaque
// derivatives keep their node (their arguments are substituted).
RExpr substitute_map(const RExpr& e, const SubstMap& map);

// The old model's dimensionless symbols that stay an unknown or are a
// parameter.
OrderedSet<SymId> retained_builtin_scalars(const Flat& old, std::span<const VarInfo> vars);

// The first Der/OpaqueDerivative node of a row whose order is not 1 or
// whose symbol is not one of `states`: (symbol, order).
std::optional<NodeKey> first_bad_deriv(const RExpr& row, const std::unordered_set<SymId>& states);

// The matched reassembly route.
kivo_core::Result<Flat, LoweringFailure> lower_matched(const Pantelides& p, const Flat& f);

struct DummyLowered {
  Flat flat;
  std::size_t dummy_count = 0;
};

// The symbol x.dd{k}, interned into the table.
SymId intern_dd(kivo_core::sym::Symbols& symbols, SymId x, uint32_t k);

// The dummy-derivative reassembly route.
kivo_core::Result<DummyLowered, LoweringFailure> lower_with_dummy(const Pantelides& p, const Flat& f);

// The algebraic-derivative pre-pass: derivatives of algebraic unknowns
// replaced by derivatives of their explicit definitions, or an unchanged
// copy.
Flat reduce_algebraic_derivatives(const Flat& flat);
// The rows of that pre-pass, or nothing when it leaves the model unchanged.
std::optional<std::vector<RExpr>> algebraic_derivative_rows(const Flat& flat);

kivo_core::Result<Lowered, LoweringError> lower_impl(const Flat& flat);
// The same for a caller that gives up its model: the result's model is the
// given one moved in (changed where the lowering changes it), never a copy.
kivo_core::Result<Lowered, LoweringError> lower_impl(Flat&& flat);
// What a caller's matching of the given rows already showed: they match the
// unknowns as they stand, without differentiating a row; `regular` when,
// moreover, every row mentions a continuous unknown and none names an
// opaque derivative. A model without discrete unknowns whose rows the
// lowering keeps then needs no index reduction of its own.
// `first_state_derivatives` when the caller saw that every derivative the
// rows name is a first derivative of a state that is no algebraic unknown
// as well: the rows then need no walk of the lowering's own.
struct MatchedAsIs {
  bool regular = false;
  bool first_state_derivatives = false;
};
kivo_core::Result<Lowered, LoweringError> lower_impl(Flat&& flat, std::optional<MatchedAsIs> as_is);
kivo_core::Result<Flat, LoweringError> lower_to_index1(const Flat& flat);
bool needs_lowering(const Flat& flat);

// Whether the reduction of `flat` matched every row to a distinct continuous
// unknown of `flat` without differentiating, through mentions the structure
// check's incidence also holds (a perfect matching of that incidence).
bool perfect_matching(const Pantelides& p, const Flat& flat);

}  // namespace kivo_structure::lowering
