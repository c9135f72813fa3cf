// Scoped `within` blocks: the blocks are read into scoped equations while a
// model is read, and rewritten into flat instance names once the whole
// document is known, removing the instance type's equations they override.
#include "kivo_syntax/parser/within.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::within {

namespace {

namespace se = kivo_core::surface_expr;
using se::Expr;

// A hash that agrees with structural equality of Expr: equal trees hash
// alike (0 and -0 included). It hashes every node in the walk order of
// for_each_node together with the child counts that the kind leaves open.
uint64_t structural_hash(const Expr& e) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0x100000001b3ULL;
  };
  auto mix_text = [&mix](const std::string& s) { mix(std::hash<std::string>{}(s)); };
  auto visit = [&](const Expr& n) {
    mix(static_cast<uint64_t>(n.kind()) + 1);
    switch (n.kind()) {
      case se::Kind::Num: {
        double v = n.get_if<se::Num>()->value;
        if (v == 0.0) v = 0.0;  // -0 equals 0
        mix(std::bit_cast<uint64_t>(v));
        break;
      }
      case se::Kind::Bool:
        mix(n.get_if<se::Bool>()->value ? 1 : 0);
        break;
      case se::Kind::Str:
        mix_text(n.get_if<se::Str>()->value);
        break;
      case se::Kind::Ref: {
        const auto& segs = n.get_if<se::Ref>()->segments;
        mix(segs.size());
        for (const std::string& s : segs) mix_text(s);
        break;
      }
      case se::Kind::Call: {
        const auto* c = n.get_if<se::Call>();
        mix_text(c->name);
        mix(c->args.size());
        break;
      }
      case se::Kind::Index:
        mix(n.get_if<se::Index>()->indices.size());
        break;
      case se::Kind::Field:
        mix_text(n.get_if<se::Field>()->name);
        break;
      case se::Kind::Array: {
        const auto& rows = n.get_if<se::Array>()->rows;
        mix(rows.size());
        for (const auto& row : rows) mix(row.size());
        break;
      }
      case se::Kind::Comprehension:
        mix_text(n.get_if<se::Comprehension>()->var);
        break;
      default:
        break;
    }
  };
  e.for_each_node(visit);
  return h;
}

// The left-hand sides that rewritten equations override in one model type,
// bucketed by structural hash.
struct Overrides {
  std::unordered_map<uint64_t, std::vector<Expr>> by_hash;

  void add(Expr lhs) {
    const uint64_t h = structural_hash(lhs);
    by_hash[h].push_back(std::move(lhs));
  }
  bool contains(const Expr& lhs) const {
    const auto it = by_hash.find(structural_hash(lhs));
    if (it == by_hash.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Expr& x) { return x == lhs; });
  }
};

using NameSet = std::unordered_set<std::string_view>;

// The declared names (parameters and variables) of the document's models,
// found by model name; a later model of the same name wins. The name sets
// are built when first asked for.
class DeclaredNames {
 public:
  explicit DeclaredNames(const std::vector<ast::Model>& models) : models_(models) {
    for (size_t i = 0; i < models.size(); ++i) {
      if (!models[i].name.empty()) index_[models[i].name] = i;
    }
  }
  bool empty() const { return index_.empty(); }

  // The names declared by the model called `type`; nothing when the
  // document has no such model.
  const NameSet* find(std::string_view type) {
    const auto it = index_.find(type);
    if (it == index_.end()) return nullptr;
    auto [slot, fresh] = sets_.try_emplace(it->second);
    if (fresh) {
      const ast::Model& m = models_[it->second];
      for (const auto& d : m.parameters) slot->second.insert(d.name);
      for (const auto& d : m.variables) slot->second.insert(d.name);
    }
    return &slot->second;
  }

 private:
  const std::vector<ast::Model>& models_;
  std::unordered_map<std::string_view, size_t> index_;
  std::unordered_map<size_t, NameSet> sets_;
};

// The names among `declared` that occur as one-segment references in the
// two sides, each once. Renaming with this short list gives the same result
// as renaming with every declared name, at a cost bounded by the equation.
std::vector<std::string> used_names(const ast::Equation& eq, const NameSet& declared) {
  std::vector<std::string> out;
  NameSet seen;
  auto collect = [&](std::span<const std::string> segs) {
    if (segs.size() != 1) return;
    const std::string& name = segs.front();
    if (declared.count(name) && seen.insert(name).second) out.push_back(name);
  };
  eq.lhs.for_each_ref(collect);
  eq.rhs.for_each_ref(collect);
  return out;
}

}  // namespace

Result<void, ParseError> push_within_block(Node within, std::vector<ast::Equation>& equations) {
  const std::optional<std::string_view> scope_attr = common::attr(within, "scope");
  if (!scope_attr || scope_attr->empty()) return {};
  const std::string scope(*scope_attr);

  std::string scratch;
  for (Node child : common::children(within)) {
    // Only direct `equation` children count; a nested `within` or any other
    // element is ignored with its content.
    if (child.norm_name() != "equation") continue;
    KIVO_TRY_ASSIGN(auto eq, common::collect_equation(child, scope));
    if (eq) equations.push_back(std::move(*eq));
  }
  return {};
}

void resolve_within_scope(ast::Document& doc) {
  DeclaredNames declared(doc.models);
  if (declared.empty()) return;

  std::unordered_map<std::string, Overrides> overrides;
  for (ast::Model& m : doc.models) {
    const bool any_scoped = std::any_of(m.equations.begin(), m.equations.end(),
                                        [](const ast::Equation& e) { return e.scope.has_value(); });
    if (!any_scoped) continue;

    std::unordered_map<std::string_view, std::string_view> instance_type;
    for (const ast::Instance& inst : m.instances) instance_type[inst.name] = inst.type;

    for (ast::Equation& eq : m.equations) {
      if (!eq.scope) continue;
      const std::string& scope = *eq.scope;
      const auto inst = instance_type.find(scope);
      if (inst == instance_type.end()) continue;
      const NameSet* names = declared.find(inst->second);
      if (!names) continue;

      Expr original_lhs = eq.lhs;
      const std::vector<std::string> used = used_names(eq, *names);
      eq.lhs = eq.lhs.within_scoped(scope, used);
      eq.rhs = eq.rhs.within_scoped(scope, used);
      if (eq.desc.empty()) eq.desc = fmt::format("within {}", scope);
      overrides[std::string(inst->second)].add(std::move(original_lhs));
      eq.scope.reset();
    }
  }
  if (overrides.empty()) return;

  for (ast::Model& m : doc.models) {
    const auto it = overrides.find(m.name);
    if (it == overrides.end()) continue;
    const Overrides& gone = it->second;
    std::erase_if(m.equations, [&](const ast::Equation& e) { return gone.contains(e.lhs); });
  }
}

}  // namespace kivo_syntax::parser::within
