// HirError: the one failure of model resolution, with its user-facing
// message and a diagnostic form that names the variant and its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace kivo_hir {

class HirError {
 public:
  // Variants in declared order (the two last ones added after the others); a one-value variant holds its text in the
  // single field, the others name their fields.
  struct UnknownModel {
    std::string name;
  };
  struct DomainDiscretization {
    std::string message;
  };
  struct UnknownPortType {
    std::string name;
  };
  struct UnknownCarrier {
    std::string port_type;
    std::string carrier;
  };
  struct UnknownType {
    std::string name;
  };
  struct UnknownPortSet {
    std::string name;
  };
  struct UnknownInstance {
    std::string name;
  };
  struct UnknownPath {
    std::string path;
  };
  struct UnknownSelector {
    std::string instance;
    std::string selector;
    std::string ty;  // the instance's model-type name
  };
  struct UnknownSelectorLabel {
    std::string instance;
    std::string selector;
    std::string label;
  };
  struct Unsupported {
    std::string what;
  };
  struct UnknownExtends {
    std::string base;
  };
  struct BadExtendsMod {
    std::string entry;  // the whole extendsFrom entry
    std::string item;   // the malformed override or key/value pair
  };
  struct Cycle {
    std::string model;  // where the extends chain re-enters
  };
  struct TypeCycle {
    std::vector<std::string> models;  // along the cycle, the first repeated last
  };
  struct Redeclare {
    std::string name;
    std::string model;
    std::string base;
  };
  struct DuplicateFunction {
    std::string name;
  };
  struct BadArity {
    std::string func;
    size_t got = 0;   // arguments written
    size_t want = 0;  // inputs of the function
  };
  struct FunctionCycle {
    std::string func;
  };
  struct ExternalMissingExtern {
    std::string func;
  };
  struct ExternalBadFfi {
    std::string func;
    std::string ffi;
  };
  struct ExternalMissingAttr {
    std::string func;
    std::string attr;  // "library" or "symbol"
  };
  struct DerivativeUnknownWrt {
    std::string func;
    std::string wrt;
  };
  struct PartitionReservedZero {};
  struct PartitionUndeclared {
    std::string instance;
    uint32_t partition = 0;
  };
  struct LinkSamePartition {
    std::string from;
    std::string to;
    uint32_t partition = 0;
  };
  struct LinkEndpointNotAnUnknown {
    std::string from;
    std::string to;
    std::string endpoint;
  };
  struct BadConnKind {
    std::string kind;  // as written
  };
  // A model whose chain of bases runs deeper than resolution follows.
  struct BaseChainTooDeep {
    std::string model;  // the model being resolved
    std::string base;   // the base at which the chain was cut
    size_t depth = 0;   // bases from the model down to `base`
    size_t limit = 0;
  };
  // One name given to two members of one kind in one model's own
  // declarations; they would silently become one member.
  struct DuplicateMember {
    std::string model;
    std::string kind;  // "parameter", "variable", "port" or "instance"
    std::string name;
    uint32_t first = 0;   // byte offsets of the two declarations in their document
    uint32_t second = 0;
  };
  // A broken invariant of the resolver itself, not a fault of the document.
  struct Internal {
    std::string what;
  };

  using Variant =
      std::variant<UnknownModel, DomainDiscretization, UnknownPortType, UnknownCarrier,
                   UnknownType, UnknownPortSet, UnknownInstance, UnknownPath, UnknownSelector,
                   UnknownSelectorLabel, Unsupported, UnknownExtends, BadExtendsMod, Cycle,
                   TypeCycle, Redeclare, DuplicateFunction, BadArity, FunctionCycle,
                   ExternalMissingExtern, ExternalBadFfi, ExternalMissingAttr,
                   DerivativeUnknownWrt, PartitionReservedZero, PartitionUndeclared,
                   LinkSamePartition, LinkEndpointNotAnUnknown, BadConnKind, BaseChainTooDeep,
                   DuplicateMember, Internal>;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, HirError>>>
  HirError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  Variant v;
};

// The user-facing message, without a trailing line feed.
std::string to_text(const HirError& e);

// The variant name and its field values, e.g.
// `UnknownCarrier { port_type: "p", carrier: "c" }` or `UnknownModel("M")`.
std::string debug_text(const HirError& e);

}  // namespace kivo_hir

template <>
struct fmt::formatter<kivo_hir::HirError> : fmt::formatter<std::string_view> {
  auto format(const kivo_hir::HirError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_hir::to_text(e), ctx);
  }
};
