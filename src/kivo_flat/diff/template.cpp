/*
 * Differentiates the equations of a flat model once per shape and evaluates each row's partials
 * from the shared result. Building hashes every row with its symbols replaced by
 * instance-independent tokens, numbers those tokens as placeholders, and differentiates a copy of
 * the row written in placeholders. Rows whose symbols lie in one scope share a template through
 * that hash, while rows that span scopes get a template of their own. Each row keeps a binding
 * that maps placeholders back to its real symbols and columns. Evaluation loads the bound values
 * into per-thread buffers indexed by placeholder and runs the template's expressions on them.
 */
#include "kivo_flat/diff/template.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "kivo_flat/diff/feed.hpp"
#include "kivo_flat/diff/partial.hpp"

namespace kivo_flat::diff::templates {

namespace {

namespace rx = kivo_core::rexpr;
using kivo_core::ScopeId;
using feed::Feed;

using ScopeOf = std::optional<std::pair<ScopeId, size_t>>;  // scope and its path length

// Memo of per-symbol answers, keyed by the bare symbol value. The keys mean something only within
// one Flat, so a Caches must not outlive a build or be used with a second model.
struct Caches {
  std::unordered_map<uint32_t, uint64_t> token;
  std::unordered_map<uint32_t, ScopeOf> scope;
};

// The longest registered prefix of the symbol's path.
ScopeOf sym_scope(const Flat& flat, SymId s, Caches& caches) {
  auto it = caches.scope.find(s.value);
  if (it != caches.scope.end()) return it->second;
  const auto& path = flat.symbols.path(s);
  ScopeOf out;
  // A symbol outside every scope is cached too, as an empty value, so its path is not searched
  // again.
  if (auto id = flat.scope_of_path(path)) out = std::pair{*id, flat.scopes[id->index()].path.size()};
  caches.scope.emplace(s.value, out);
  return out;
}

// The symbol's name as seen from inside its model: equal for the same
// declaration in two instances of one model.
uint64_t token_hash_of(const Flat& flat, SymId s, Caches& caches) {
  auto it = caches.token.find(s.value);
  if (it != caches.token.end()) return it->second;
  const auto& path = flat.symbols.path(s);
  Feed f;
  size_t from = 0;
  // The scope's name replaces its path. If scopes at r1 and r2 are both named R, then r1.v and
  // r2.v both feed "R", "v" and get one token. Without a scope, "?" and the whole path are fed.
  if (const ScopeOf sc = sym_scope(flat, s, caches)) {
    f.str(flat.scopes[sc->first.index()].name.str());
    from = sc->second;
  } else {
    f.str("?");
  }
  for (size_t i = from; i < path.size(); ++i) f.str(path[i]);
  const uint64_t t = f.finish();
  caches.token.emplace(s.value, t);
  return t;
}

// Per-row placeholder numbering by token.
struct RowState {
  std::unordered_map<uint64_t, uint32_t> placeholder;  // token -> number
  std::vector<std::pair<uint64_t, SymId>> first_symbol;  // token -> first symbol, in order
  uint32_t next = 0;

  // A token seen again keeps its number and its first symbol: tokens A, B, A give A = 0, B = 1 and
  // two entries in first_symbol. Since r1.v and r2.v can share a token, this numbering is used
  // only for rows within a single scope.
  void note(uint64_t token, SymId s) {
    if (placeholder.try_emplace(token, next).second) {
      ++next;
      first_symbol.push_back({token, s});
    }
  }
};

// Feeds the shape hash of a row and numbers its tokens in feed order.
void hash_row(const RExpr& root, const Flat& flat, Caches& caches, RowState& st, Feed& f) {
  // Symbols enter the hash as tokens and never as their ids, or no two instances would match. The
  // leading bytes keep a plain symbol, a time derivative and an opaque derivative of the same
  // symbol apart.
  struct ByToken {
    const Flat& flat;
    Caches& caches;
    RowState& st;
    void token(Feed& f, SymId s) {
      const uint64_t t = token_hash_of(flat, s, caches);
      st.note(t, s);
      f.u64(t);
    }
    void sym(Feed& f, SymId s) {
      f.u8(2);
      token(f, s);
    }
    void der(Feed& f, const rx::Der& d) {
      f.u8(3);
      f.u8(2);
      token(f, d.sym);
      f.u32(d.order);
    }
    void opaque(Feed& f, const rx::OpaqueDerivative& o) {
      f.u8(4);
      f.str(o.name);
      f.u32(o.k);
      f.u8(2);
      token(f, o.sym);
    }
  } policy{flat, caches, st};
  feed::feed_rexpr(root, f, policy);
}

// A copy of the row with every symbol replaced by `place(symbol)`, rebuilt
// bottom-up (so an opaque derivative's own symbol comes after its arguments').
template <class Place>
RExpr replace_symbols(const RExpr& row, Place&& place) {
  return rx::map_postorder<RExpr>(row, [&](const RExpr& n, std::span<RExpr> kids) {
    switch (n.kind()) {
      case rx::Kind::Sym:
        return RExpr::sym(place(n.get_if<rx::Sym>()->sym));
      case rx::Kind::Der: {
        const auto& d = *n.get_if<rx::Der>();
        return RExpr::der(place(d.sym), d.order);
      }
      case rx::Kind::OpaqueDerivative: {
        const auto& o = *n.get_if<rx::OpaqueDerivative>();
        std::vector<RExpr> args = rx::take_children(kids);
        return RExpr::opaque_derivative(o.name, std::move(args), place(o.sym), o.k);
      }
      default:
        return rx::with_children(n, kids);
    }
  });
}

// The state must come from hash_row on the same row; a symbol it did not number is a programming
// error and throws.
uint32_t placeholder_of(const Flat& flat, Caches& caches, const RowState& st, SymId s) {
  auto it = st.placeholder.find(token_hash_of(flat, s, caches));
  if (it == st.placeholder.end()) throw std::logic_error("hash_row assigned every symbol");
  return it->second;
}

// The symbols of the result are placeholder numbers, not symbols of the model. If v, R and i are
// numbered 0, 1 and 2, then r1.v - r1.R * r1.i and the same row of r2 both become 0 - 1 * 2.
RExpr canonical_with(const RExpr& row, const Flat& flat, Caches& caches, const RowState& st) {
  return replace_symbols(row, [&](SymId s) { return SymId(placeholder_of(flat, caches, st, s)); });
}

bool has_two_scopes(const RExpr& row, const Flat& flat, Caches& caches) {
  // A separate flag is needed because an empty id is itself a valid answer, "in no scope". A row
  // that mixes scoped and unscoped symbols therefore counts as two scopes, and a row without
  // symbols does not.
  bool seen = false;
  std::optional<ScopeId> first;
  bool two = false;
  row.for_each_sym([&](SymId s) {
    if (two) return;
    const ScopeOf sc = sym_scope(flat, s, caches);
    const std::optional<ScopeId> id = sc ? std::optional(sc->first) : std::nullopt;
    if (!seen) {
      seen = true;
      first = id;
    } else if (id != first) {
      two = true;
    }
  });
  return two;
}

// The key of a symbol in a scoped row: its scope and its name inside it,
// which tells instances of one model apart.
std::pair<std::optional<ScopeId>, uint64_t> scope_key(const Flat& flat, SymId s, Caches& caches) {
  // Unlike the token, the key holds the scope's id instead of its name, so r1.v and r2.v share the
  // hash of "v" but differ in the first part.
  const ScopeOf sc = sym_scope(flat, s, caches);
  const auto& path = flat.symbols.path(s);
  Feed f;
  for (size_t i = sc ? sc->second : 0; i < path.size(); ++i) f.str(path[i]);
  return {sc ? std::optional(sc->first) : std::nullopt, f.finish()};
}

struct KeyHash {
  size_t operator()(const std::pair<std::optional<ScopeId>, uint64_t>& k) const {
    // The added one keeps scope 0 distinct from no scope, which hashes as 0.
    const uint64_t s = k.first ? k.first->value + 1ull : 0ull;
    return static_cast<size_t>(k.second ^ (s * 0x9E3779B97F4A7C15ull));
  }
};

struct Scoped {
  RExpr canonical;
  std::unordered_map<std::pair<std::optional<ScopeId>, uint64_t>, uint32_t, KeyHash> placeholder;
  std::vector<std::pair<SymId, SymId>> bound;
};

Scoped canonicalize_scoped(const RExpr& row, const Flat& flat, Caches& caches) {
  Scoped out;
  uint32_t next = 0;
  // Numbers are handed out during the rebuild itself, in the order symbols are met, so entry i of
  // bound describes placeholder i.
  out.canonical = replace_symbols(row, [&](SymId s) {
    auto [it, fresh] = out.placeholder.try_emplace(scope_key(flat, s, caches), next);
    if (fresh) {
      out.bound.push_back({SymId(next), s});
      ++next;
    }
    return SymId(it->second);
  });
  return out;
}

// Scratch space for eval_row, one pair per thread so that concurrent evaluations do not overwrite
// each other. Reusing them keeps their capacity between rows.
thread_local std::vector<double> t_values;
thread_local std::vector<double> t_derivs;

}  // namespace

std::vector<RExpr> take_all(std::span<RExpr> list) {
  std::vector<RExpr> out;
  out.reserve(list.size());
  // Each taken element is replaced by a zero constant, so the source list keeps its length and
  // still holds usable expressions.
  for (auto& e : list) out.push_back(std::exchange(e, RExpr::constant(0.0)));
  return out;
}

// Entries of incidence[r] index columns, whose entries index flat.vars; incidence needs one list
// per equation.
TemplatePlan build_template_plan(const Flat& flat, std::span<const std::vector<size_t>> incidence,
                                 std::span<const size_t> columns) {
  TemplatePlan plan;
  if (!flat.foreign_objects.empty()) {
    // The plan owns a copy of the foreign objects, so evaluation does not need the Flat for them.
    // With none, the pointer stays null.
    plan.foreign_objects =
        std::make_shared<const std::vector<kivo_syntax::ast::ForeignObject>>(flat.foreign_objects);
  }
  Caches caches;
  std::unordered_map<uint64_t, size_t> shapes;
  plan.bindings.reserve(flat.eqs.size());
  for (size_t r = 0; r < flat.eqs.size(); ++r) {
    const RExpr& row = flat.eqs[r];
    const std::vector<size_t>& inc = incidence[r];
    RowBinding binding;
    RowState st;
    Feed f;
    hash_row(row, flat, caches, st, f);
    const uint64_t shape = f.finish();
    if (!has_two_scopes(row, flat, caches)) {
      auto hit = shapes.find(shape);
      if (hit != shapes.end()) {
        binding.template_index = hit->second;
        ++plan.reused_rows;
      } else {
        const RExpr canonical = canonical_with(row, flat, caches, st);
        Template tpl;
        for (size_t c : inc) {
          const SymId s = flat.vars[columns[c]].sym;
          auto p = st.placeholder.find(token_hash_of(flat, s, caches));
          if (p != st.placeholder.end()) {
            // The coefficient 0.0 treats a time derivative as independent of its variable: der(x)
            // + x by x gives 1. If a partial cannot be formed, the whole template is left empty,
            // and rows bound to it evaluate to an empty list.
            auto d = partial::partial_in(canonical, SymId(p->second), 0.0);
            if (!d) {
              tpl.clear();
              break;
            }
            tpl.emplace_back(SymId(p->second), d->simplify());
          } else {
            // A column the row does not mention has no placeholder, so the original row is
            // differentiated by the real symbol. A zero result, of either sign, just adds no
            // entry.
            auto d = partial::partial_in(row, s, 0.0);
            const auto* k = d ? d->get_if<rx::Const>() : nullptr;
            if (k != nullptr && k->value == 0.0) continue;
            tpl.clear();
            break;
          }
        }
        binding.template_index = plan.templates.size();
        shapes.emplace(shape, plan.templates.size());
        plan.templates.push_back(std::move(tpl));
        ++plan.built_templates;
      }
      // This runs for reused templates as well: the template is shared, but columns and bound
      // symbols always come from the row at hand.
      for (size_t c : inc) {
        auto p = st.placeholder.find(token_hash_of(flat, flat.vars[columns[c]].sym, caches));
        if (p != st.placeholder.end()) binding.columns.push_back({c, p->second});
      }
      binding.bound_symbols.reserve(st.first_symbol.size());
      for (const auto& [token, s] : st.first_symbol) {
        binding.bound_symbols.push_back({SymId(st.placeholder.at(token)), s});
      }
    } else {
      // A template made here is not entered in shapes, so no other row picks it up.
      Scoped sc = canonicalize_scoped(row, flat, caches);
      binding.bound_symbols = std::move(sc.bound);
      for (size_t c : inc) {
        auto p = sc.placeholder.find(scope_key(flat, flat.vars[columns[c]].sym, caches));
        if (p != sc.placeholder.end()) binding.columns.push_back({c, p->second});
      }
      Template tpl;
      for (const auto& [c, p] : binding.columns) {
        auto d = partial::partial_in(sc.canonical, SymId(p), 0.0);
        if (!d) {
          tpl.clear();
          break;
        }
        tpl.emplace_back(SymId(p), d->simplify());
      }
      binding.template_index = plan.templates.size();
      plan.templates.push_back(std::move(tpl));
      ++plan.built_templates;
    }
    // One binding is pushed per equation, in order, which lets eval_row index bindings by row
    // number.
    plan.bindings.push_back(std::move(binding));
    ++plan.row_count;
  }
  plan.template_count = plan.templates.size();
  return plan;
}

// The values are indexed by symbol value, not by column, and must reach every symbol bound in the
// row. With placeholders 0 and 1 bound to symbols 7 and 4, n is 2 and the buffer holds values[7],
// values[4].
kivo_eval::EvalResult<std::vector<std::pair<size_t, double>>> TemplatePlan::eval_row(
    size_t row, std::span<const double> values) const {
  const RowBinding& b = bindings[row];
  size_t n = 0;
  for (const auto& [p, s] : b.bound_symbols) n = std::max<size_t>(n, p.value + 1ull);
  t_values.assign(n, 0.0);
  t_derivs.assign(n, 0.0);
  for (const auto& [p, s] : b.bound_symbols) t_values[p.value] = values[s.value];
  std::span<const kivo_syntax::ast::ForeignObject> objects;
  if (foreign_objects) objects = *foreign_objects;
  const kivo_eval::Env env{t_values, t_derivs, kivo_eval::RuntimeContext::capture(objects)};
  const Template& tpl = templates[b.template_index];
  std::vector<std::pair<size_t, double>> out;
  out.reserve(b.columns.size());
  for (const auto& [column, p] : b.columns) {
    const auto placeholder = p;  // clang 14 cannot capture a structured binding
    auto it = std::find_if(tpl.begin(), tpl.end(), [&](const auto& e) { return e.first.value == placeholder; });
    // A column without a template entry is left out of the result, which can thus be shorter than
    // the binding's column list.
    if (it == tpl.end()) continue;
    auto v = kivo_eval::eval(it->second, env);
    // The first expression that fails ends the row with its error, and the pairs gathered so far
    // are dropped.
    if (!v.ok()) return kivo_core::err(std::move(v).error());
    out.push_back({column, v.value()});
  }
  return out;
}

kivo_eval::EvalResult<std::vector<std::pair<size_t, double>>> TemplatePlan::eval_row(
    size_t row, const std::function<std::span<const double>()>& values) const {
  // The callback is called once, and the span it returns must stay valid until the row is
  // evaluated.
  return eval_row(row, values());
}

}  // namespace kivo_flat::diff::templates
