// Hir: the resolved model set of one document, with the document-level
// declarations later stages need and the name tables that turn written names
// into dense ids. Every id is a position in one of its lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/name_map.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir {

using kivo_core::OrdSetId;
using kivo_core::Result;

// A method of a foreign object, by the object's and the method's name.
struct ForeignMethodKey {
  std::string object;
  std::string method;

  friend bool operator==(const ForeignMethodKey&, const ForeignMethodKey&) = default;
};

struct ForeignMethodKeyHash {
  size_t operator()(const ForeignMethodKey& k) const noexcept;
};

// (position of the object in `foreign_objects`, position of the method in
// that object's method list).
using ForeignMethodPos = std::pair<size_t, size_t>;

struct Hir {
  // Names are compared exactly and whole; nothing is trimmed on the way in.
  std::vector<Model> models;  // document order; ModelId = position
  std::vector<kivo_syntax::ast::PortTypeDef> port_types;  // PortTypeId = position
  // Declared types in document order, then the foreign placeholders.
  std::vector<kivo_syntax::ast::TypeDef> types;  // TypeId = position
  std::vector<kivo_syntax::ast::UnitDef> units;
  std::vector<kivo_syntax::ast::FunctionDef> functions;  // top-level only
  NameMap<std::string, size_t> function_by_name;         // names are unique
  std::vector<kivo_syntax::ast::OrderedSet> ordered_sets;  // OrdSetId = position
  std::vector<kivo_syntax::ast::Domain> domains;
  NameMap<std::string, size_t> domain_by_name;              // later duplicate wins
  std::vector<std::vector<std::string>> records;            // field names; RecordId = position
  NameMap<std::string, RecordId> record_by_name;            // later duplicate wins
  NameMap<std::string, OrdSetId> ordered_set_by_name;       // later duplicate wins
  std::vector<std::string> port_sets;                       // first appearance; PortSetId = position
  NameMap<std::string, PortSetId> port_set_by_name;
  std::vector<std::string> paths;  // interning order; PathId = position
  NameMap<std::string, PathId> path_by_text;
  std::vector<TypeId> foreign_types;  // placeholders, in creation order
  std::vector<Clock> clocks;          // global clocks
  std::vector<std::string> uses;
  std::vector<kivo_syntax::ast::ForeignObject> foreign_objects;
  std::vector<kivo_syntax::ast::Annotation> annotations;
  NameMap<ForeignMethodKey, ForeignMethodPos, ForeignMethodKeyHash> foreign_methods;
  // First leaf or composite model of a name; a name only systems bear maps
  // to the first such system.
  NameMap<std::string, ModelId> model_by_name;
  NameMap<std::string, PortTypeId> port_type_by_name;  // later duplicate wins
  NameMap<std::string, TypeId> type_by_name;           // later declared wins; plus placeholders

  // The id of `text`, appending it to `paths` when it is new. The empty text
  // is a path like any other.
  PathId intern_path(std::string_view text);
  // The id of an already interned text; never interns.
  std::optional<PathId> path_id(std::string_view text) const;

  // The id of port set `name`, appending it when it is new, so ids follow
  // the order of first appearance.
  PortSetId intern_port_set(std::string_view name);

  // The placeholder type for a name that variables reference but nothing
  // declares: a type record with only the name, appended to `types`, entered
  // in `type_by_name` and listed in `foreign_types`. When `type_by_name`
  // already holds the name, its id is returned and nothing is added. The
  // caller skips built-in scalars and record types.
  TypeId add_foreign_type(std::string_view name);

  // Fills `model_by_name` from the document's models: names of models that
  // are not systems first (first wins), then names that only systems bear.
  void enter_model_names(std::span<const kivo_syntax::ast::Model> doc_models);

  std::optional<TypeId> type_id(std::string_view name) const;
  std::optional<ModelId> model_id(std::string_view name) const;
  std::optional<RecordId> record_id(std::string_view name) const;
  // The top-level function of that name; model-local functions are not found.
  const kivo_syntax::ast::FunctionDef* function(std::string_view name) const;
  // The first model of kind system with that name, found by scanning
  // `models`, so a system sharing its name with a model type is still found.
  std::optional<ModelId> system_id(std::string_view name) const;
  // The interval count of the domain of that name.
  std::optional<uint64_t> domain_extent(std::string_view name) const;
  // The models of kind system, in `models` order.
  std::vector<const Model*> systems() const;
  // The names of the foreign placeholder types, in creation order.
  std::vector<std::string_view> foreign_type_names() const;
};

// The id of every text, in order; the first text never interned fails with
// UnknownPath and no partial list is returned.
Result<std::vector<PathId>, HirError> path_ids(const Hir& hir, std::span<const std::string> texts);

// One unit declaration per unit definition, in order.
std::vector<kivo_core::units::UnitDecl> decls_of(const Hir& hir);

}  // namespace kivo_hir
