// Lookups and id tables of the resolved model set.
#include "kivo_hir/hir.hpp"

#include <functional>

namespace kivo_hir {

namespace ast = kivo_syntax::ast;

// Hands out dense ids for names and answers lookups on the resolved set. Interning and placeholder
// creation look in a name table first and, when the name is new, append to a list and record the
// position, so table and list must change together. The lookups read those tables and report a
// missing name as an empty optional or null, while system_id and systems scan `models` directly.
// path_ids turns the first missing path into an error.
size_t ForeignMethodKeyHash::operator()(const ForeignMethodKey& k) const noexcept {
  const size_t a = std::hash<std::string_view>{}(k.object);
  const size_t b = std::hash<std::string_view>{}(k.method);
  // The shifts make the mix depend on order, and equal object and method names do not cancel to
  // zero as they would under a plain XOR.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

PathId Hir::intern_path(std::string_view text) {
  if (const PathId* id = path_by_text.find(text)) return *id;
  // The id is taken before the append: with two paths stored, the new one gets 2, the slot it is
  // about to fill.
  const PathId id(static_cast<uint32_t>(paths.size()));
  paths.emplace_back(text);
  path_by_text.insert_or_assign(std::string(text), id);
  return id;
}

std::optional<PathId> Hir::path_id(std::string_view text) const {
  if (const PathId* id = path_by_text.find(text)) return *id;
  return std::nullopt;
}

PortSetId Hir::intern_port_set(std::string_view name) {
  if (const PortSetId* id = port_set_by_name.find(name)) return *id;
  const PortSetId id(static_cast<uint32_t>(port_sets.size()));
  port_sets.emplace_back(name);
  port_set_by_name.insert_or_assign(std::string(name), id);
  return id;
}

TypeId Hir::add_foreign_type(std::string_view name) {
  if (const TypeId* id = type_by_name.find(name)) return *id;
  const TypeId id(static_cast<uint32_t>(types.size()));
  ast::TypeDef placeholder;
  placeholder.name = std::string(name);
  // Appending leaves the positions of existing types, and so their ids, unchanged.
  types.push_back(std::move(placeholder));
  type_by_name.insert_or_assign(std::string(name), id);
  foreign_types.push_back(id);
  return id;
}

void Hir::enter_model_names(std::span<const ast::Model> doc_models) {
  // Ids are positions in `doc_models`, so `models` must hold the same models in the same order.
  // With system M at 0 and model type M at 1, this pass maps M to 1.
  for (size_t i = 0; i < doc_models.size(); ++i)
    if (doc_models[i].kind != ast::ModelKind::System)
      model_by_name.try_emplace(doc_models[i].name, ModelId(static_cast<uint32_t>(i)));
  // try_emplace keeps existing entries, so this pass adds just the names the first one left out;
  // swapping the passes would let a system hide a model type.
  for (size_t i = 0; i < doc_models.size(); ++i)
    model_by_name.try_emplace(doc_models[i].name, ModelId(static_cast<uint32_t>(i)));
}

std::optional<TypeId> Hir::type_id(std::string_view name) const {
  if (const TypeId* id = type_by_name.find(name)) return *id;
  return std::nullopt;
}

std::optional<ModelId> Hir::model_id(std::string_view name) const {
  if (const ModelId* id = model_by_name.find(name)) return *id;
  return std::nullopt;
}

std::optional<RecordId> Hir::record_id(std::string_view name) const {
  if (const RecordId* id = record_by_name.find(name)) return *id;
  return std::nullopt;
}

const ast::FunctionDef* Hir::function(std::string_view name) const {
  const size_t* pos = function_by_name.find(name);
  // The pointer refers into `functions` and is invalidated if that list reallocates.
  return pos && *pos < functions.size() ? &functions[*pos] : nullptr;
}

std::optional<ModelId> Hir::system_id(std::string_view name) const {
  for (size_t i = 0; i < models.size(); ++i)
    if (models[i].kind == ast::ModelKind::System && models[i].name == name)
      return ModelId(static_cast<uint32_t>(i));
  return std::nullopt;
}

std::optional<uint64_t> Hir::domain_extent(std::string_view name) const {
  const size_t* pos = domain_by_name.find(name);
  if (!pos || *pos >= domains.size()) return std::nullopt;
  return domains[*pos].intervals;
}

std::vector<const Model*> Hir::systems() const {
  std::vector<const Model*> out;
  for (const Model& m : models)
    if (m.kind == ast::ModelKind::System) out.push_back(&m);
  return out;
}

std::vector<std::string_view> Hir::foreign_type_names() const {
  std::vector<std::string_view> out;
  out.reserve(foreign_types.size());
  for (TypeId id : foreign_types) out.emplace_back(types[id.index()].name);
  return out;
}

Result<std::vector<PathId>, HirError> path_ids(const Hir& hir, std::span<const std::string> texts) {
  std::vector<PathId> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    const std::optional<PathId> id = hir.path_id(t);
    // Returning here drops the ids gathered so far.
    if (!id) return kivo_core::err(HirError(HirError::UnknownPath{t}));
    out.push_back(*id);
  }
  return out;
}

std::vector<kivo_core::units::UnitDecl> decls_of(const Hir& hir) {
  std::vector<kivo_core::units::UnitDecl> out;
  out.reserve(hir.units.size());
  for (const ast::UnitDef& u : hir.units) out.push_back({u.name, u.base, u.scale, u.offset});
  return out;
}

}  // namespace kivo_hir
