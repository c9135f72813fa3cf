// Distinct 32-bit identifier types: a SymId is never accepted where a ModelId
// is expected. Each number is a position in the list of its owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace kivo_core::ids {

template <class Tag>
struct Id {
  uint32_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(uint32_t v) : value(v) {}
  constexpr uint32_t index() const { return value; }
  friend constexpr bool operator==(Id a, Id b) { return a.value == b.value; }
  friend constexpr auto operator<=>(Id a, Id b) { return a.value <=> b.value; }
};

struct SymTag { static constexpr const char* name = "SymId"; };
struct PathTag { static constexpr const char* name = "PathId"; };
struct InstTag { static constexpr const char* name = "InstId"; };
struct ModelTag { static constexpr const char* name = "ModelId"; };
struct TypeTag { static constexpr const char* name = "TypeId"; };
struct PortTypeTag { static constexpr const char* name = "PortTypeId"; };
struct PortSetTag { static constexpr const char* name = "PortSetId"; };
struct OrdSetTag { static constexpr const char* name = "OrdSetId"; };
struct RecordTag { static constexpr const char* name = "RecordId"; };
struct ScopeTag { static constexpr const char* name = "ScopeId"; };

using SymId = Id<SymTag>;
using PathId = Id<PathTag>;
using InstId = Id<InstTag>;
using ModelId = Id<ModelTag>;
using TypeId = Id<TypeTag>;
using PortTypeId = Id<PortTypeTag>;
using PortSetId = Id<PortSetTag>;
using OrdSetId = Id<OrdSetTag>;
using RecordId = Id<RecordTag>;
using ScopeId = Id<ScopeTag>;

// The form used in diagnostic dumps, e.g. "SymId(12)".
template <class Tag>
std::string debug_text(Id<Tag> id) {
  return fmt::format("{}({})", Tag::name, id.value);
}

}  // namespace kivo_core::ids

namespace kivo_core {
using ids::InstId;
using ids::ModelId;
using ids::OrdSetId;
using ids::PathId;
using ids::PortSetId;
using ids::PortTypeId;
using ids::RecordId;
using ids::ScopeId;
using ids::SymId;
using ids::TypeId;
}  // namespace kivo_core

template <class Tag>
struct std::hash<kivo_core::ids::Id<Tag>> {
  size_t operator()(kivo_core::ids::Id<Tag> id) const noexcept {
    return std::hash<uint32_t>{}(id.value);
  }
};

// The display form is the bare number (symbol 12 prints "12").
template <class Tag>
struct fmt::formatter<kivo_core::ids::Id<Tag>> : fmt::formatter<uint32_t> {
  auto format(kivo_core::ids::Id<Tag> id, fmt::format_context& ctx) const {
    return fmt::formatter<uint32_t>::format(id.value, ctx);
  }
};
