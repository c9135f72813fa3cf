// Instance expansion: declarations, ports, selectors, cases, bindings,
// equations and closed links of every instance of one model level.
#include "kivo_flat/flat/instances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>
#include <unordered_set>

#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_flat/flat/clock.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/elements.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/inits.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/flat/limits.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/pre_links.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/surface_walk.hpp"
#include "kivo_flat/flat/units.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_flat::flat::instances {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_syntax::ast::Value;
using types::VarInfo;
using types::VarRole;
namespace se = kivo_core::surface_expr;

namespace {

// Only State and Discrete survive as roles of their own. Every other declared role, such as the
// Flow and Potential of port variables, becomes an algebraic unknown, so code that needs to tell a
// flow from a potential must look at the declaration, as pin_closed_link does.
VarRole role_of(kivo_hir::Role r) {
  if (r == kivo_hir::Role::State) return VarRole::State;
  if (r == kivo_hir::Role::Discrete) return VarRole::Discrete;
  return VarRole::Algebraic;
}

// This is the last fallback in the chains of start_of and declare_params. A missing type, a type
// index past the table, a type without a default and a default given as text all come out as 0.0,
// while a boolean default becomes 1.0 or 0.0. The number is still in the declared unit and goes
// through to_si at the caller.
double type_default(const kivo_hir::Hir &hir, const kivo_hir::Var &v) {
  if (!v.ty || v.ty->index() >= hir.types.size()) return 0.0;
  const auto &d = hir.types[v.ty->index()].default_;
  if (!d) return 0.0;
  if (const auto *n = std::get_if<Value::Num>(&d->v)) return n->value;
  if (const auto *b = std::get_if<Value::Bool>(&d->v)) return b->value ? 1.0 : 0.0;
  return 0.0;
}

// The text of an expression value (a text or a reference by name), read in
// place from an optional or a boxed value.
template <class Optional>
const std::string *expr_text(const Optional &v) {
  // A number or a boolean gives null just as an absent value does. Callers rely on this to tell an
  // expression that must be evaluated from a literal that `literal` can read directly.
  if (!v) return nullptr;
  if (const auto *t = std::get_if<Value::Text>(&v->v)) return &t->value.str();
  if (const auto *r = std::get_if<Value::Ref>(&v->v)) return &r->value.str();
  return nullptr;
}

// No text and text that fails to parse give the same empty result, so a caller cannot tell them
// apart. It either moves on to its next source of a value or reports the raw text itself.
std::optional<Expr> parsed(const std::string *text) {
  if (text == nullptr) return std::nullopt;
  auto r = kivo_syntax::expr::parse(*text);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// Only real number and boolean values count here. A number kept as text is not a literal in this
// sense and has to be evaluated through shell_value.
std::optional<double> literal(const std::optional<Value> &v) {
  if (!v) return std::nullopt;
  if (const auto *n = std::get_if<Value::Num>(&v->v)) return n->value;
  if (const auto *b = std::get_if<Value::Bool>(&v->v)) return b->value ? 1.0 : 0.0;
  return std::nullopt;
}

// Settings are keyed by the instance's dotted path and the member name together, so an entry for
// one instance does not reach another instance of the same model. Null means that nothing was set;
// a set value of 0.0 is a non-null pointer, so callers must test the pointer and not the number.
const double *setting(const InstanceCtx &ctx, std::string_view member) {
  // Most documents set nothing: no key is built for an empty table.
  if (ctx.sets.empty()) return nullptr;
  return ctx.sets.get(settings::SetKey{ctx.path_text, std::string(member)});
}

// The offset is added after scaling. With scale 1 and offset 273.15 a value of 20 becomes 293.15;
// with scale 1000 and offset 0 a value of 2.5 becomes 2500. Without a unit the value passes
// through unchanged.
double to_si(double v, const std::optional<kivo_core::units::registry::Unit> &u) {
  return u ? v * u->scale + u->offset : v;
}

// There are three outcomes. A known unit is stored, a scalar declared without a type is marked
// dimensionless, and anything else enters neither table. A typed variable for which no unit was
// found therefore stays unknown to later unit handling instead of passing as dimensionless.
void record_unit(Flat &flat, SymId sym, const std::optional<kivo_core::units::registry::Unit> &u,
                 const kivo_hir::Var &v) {
  if (u) {
    flat.declared_units.insert_or_assign(sym, *u);
  } else if (!v.ty && v.scalar) {
    flat.declared_dimensionless.insert(sym);
  }
}

// The sizes are evaluated against the flat model as filled so far, which is why expand_one
// declares the parameters before the variables that may use them in their dimensions.
std::vector<uint64_t> extents_of(const InstanceCtx &ctx, std::span<const std::string> dims, const Flat &flat) {
  std::vector<uint64_t> out;
  out.reserve(dims.size());
  for (const auto &d : dims) out.push_back(dof::dim_count(d, ctx.model, ctx.path, flat));
  return out;
}

uint64_t product(std::span<const uint64_t> e) {
  uint64_t n = 1;
  // The division tests for overflow before multiplying. For extents 2^40 and 2^40 the running
  // product exceeds UINT64_MAX / 2^40, so the result sticks at UINT64_MAX and the count check
  // refuses it, where a wrapped product could look small. A later extent of zero still brings the
  // result to 0, meaning no elements.
  for (uint64_t x : e) n = (x != 0 && n > UINT64_MAX / x) ? UINT64_MAX : n * x;
  return e.empty() ? 1 : n;
}

// Array-literal elements row by row; none when the expression is no literal.
std::optional<std::vector<Expr>> literal_elements(const Expr &e) {
  // `{1, 2; 3, 4}` gives 1, 2, 3, 4. That is the order in which element_names counts, last index
  // fastest, so the two lists can be paired by position. The rows' lengths are not compared here;
  // callers check only the total.
  const auto *a = e.get_if<se::Array>();
  if (a == nullptr) return std::nullopt;
  std::vector<Expr> out;
  for (const auto &row : a->rows)
    for (const auto &x : row) out.push_back(x);
  return out;
}

// Whether a member name is one piece: not empty, without "." and without
// "__". One pass over its few bytes (a model of very many members asks this
// of every one).
bool plain_member(std::string_view member) {
  if (member.empty()) return false;
  bool underscore = false;
  for (const char c : member) {
    if (c == '.' || (c == '_' && underscore)) return false;
    underscore = c == '_';
  }
  return true;
}

SymId member_sym(const InstanceCtx &ctx, Flat &flat, std::string_view member) {
  // A plain name is one piece: prefix, instance name, member, interned
  // without building the path.
  if (plain_member(member)) {
    const std::string_view more[] = {ctx.name, member};
    // The system's own members are declared with an empty instance name. Skipping it keeps an
    // empty piece out of the path, so a system variable `x` is interned as the prefix followed by
    // `x` alone.
    const size_t skip = ctx.name.empty() ? 1 : 0;
    return flat.symbols.intern_strs(ctx.prefix, std::span<const std::string_view>(more + skip, 2 - skip));
  }
  const auto ref = paths::decl_path_ref(ctx.prefix, ctx.name, member);
  return flat.symbols.intern(std::span<const std::string_view>(ref));
}

// Variable `v`'s start value and whether it counts as declared.
kivo_core::Result<std::pair<double, bool>, FlatError> start_of(const InstanceCtx &ctx, const kivo_hir::Var &v,
                                                               Flat &flat) {
  // The sources are tried in a fixed order: a setting, the initial value, the default, then the
  // type's default. The first two count as declared and put the variable into declared_init at the
  // caller; the last two only supply a number. The value returned is in the declared unit, and
  // declare_vars converts it once, whichever source it came from.
  const bool is_array = !v.dims().empty();
  if (const double *s = setting(ctx, v.name)) return std::pair{*s, true};
  auto folded = [&](const std::optional<Value> &val, std::string_view what,
                    bool array_uses_type_default) -> kivo_core::Result<double, FlatError> {
    if (auto l = literal(val)) return *l;
    // An array's initial value is usually a list, which has no single number. The type default
    // stands in here, and declare_vars then overwrites the elements from the literal. This
    // exception is made for `init` alone: a `default` goes on to evaluation and is an error when
    // it gives no constant.
    if (is_array && array_uses_type_default) return type_default(ctx.hir, v);
    if (auto s = shell_value(ctx.model, ctx.path, flat, val)) return *s;
    const std::string *text = expr_text(val);
    std::string detail = what == "initial" ? fmt::format(
                                                 "initial value `{}` does not resolve to a constant over the "
                                                 "model's "
                                                 "parameters — a silent 0.0 would corrupt the trajectory",
                                                 text ? *text : "")
                                           : fmt::format(
                                                 "default value `{}` does not resolve to a constant "
                                                 "over the model's "
                                                 "parameters",
                                                 text ? *text : "");
    return kivo_core::err(
        FlatError(FlatError::BadDefault{fmt::format("{}.{}", ctx.path_text, v.name), std::move(detail)}));
  };
  if (v.init) {
    auto r = folded(v.init, "initial", true);
    if (!r.ok()) return kivo_core::err(std::move(r).error());
    return std::pair{*r, true};
  }
  if (v.default_()) {
    auto r = folded(v.default_(), "default", false);
    if (!r.ok()) return kivo_core::err(std::move(r).error());
    return std::pair{*r, false};
  }
  return std::pair{type_default(ctx.hir, v), false};
}

void register_array(Flat &flat, types::Path path, std::vector<uint64_t> extents, std::vector<SymId> elems) {
  // Both tables must use the same path, since one holds the shape and the other the element
  // symbols in element_names order. The path is copied into this table first because the next
  // statement moves it away.
  flat.array_dims.insert_or_assign(path, std::vector<size_t>(extents.begin(), extents.end()));
  flat.arrays.insert_or_assign(std::move(path), std::move(elems));
}

// Parameters are settled in two passes. The first enters them in declaration order and puts aside
// a scalar whose expression does not resolve yet; the second tries those once more when the others
// are in. With `a = 2 * b` declared before `b = 3`, and `b` not found at first, `a` is put aside,
// `b` is entered, and the retry gives `a` the value 6.
Status declare_params(const InstanceCtx &ctx, Flat &flat) {
  std::vector<const kivo_hir::Var *> deferred;
  for (const auto &p : ctx.model.params) {
    const auto unit = units::unit_of_decl(ctx.hir, ctx.units, p);
    if (!p.dims().empty()) {
      // Arrays are handled in the first pass only. An element that does not resolve here ends the
      // instance with an error and gets no second try, unlike a scalar, so the order of
      // declaration can matter for what an array literal refers to.
      const auto extents = extents_of(ctx, p.dims(), flat);
      const uint64_t n = product(extents);
      // This check must come before any list is sized: n may have saturated at UINT64_MAX, and the
      // assignments and reservations below allocate n entries.
      if (auto e = limits::check_count(p.name, n)) return kivo_core::err(*e);
      std::vector<double> defaults;
      if (auto e = parsed(expr_text(p.default_()))) {
        const auto *call = e->get_if<se::Call>();
        if (call != nullptr && (call->name == "ones" || call->name == "zeros") && call->args.size() == 1) {
          // The call's own argument is not evaluated. The declared dimensions have already fixed
          // n, so `ones(k)` on a parameter of three elements gives three times 1.0.
          defaults.assign(n, call->name == "ones" ? 1.0 : 0.0);
        } else if (auto elems = literal_elements(*e)) {
          const std::string param = fmt::format("{}.{}", ctx.path_text, p.name);
          if (elems->size() != n)
            return kivo_core::err(FlatError(
                FlatError::ArrayDefault{param, fmt::format("expected {} value(s) but found {}", n, elems->size())}));
          for (const auto &x : *elems) {
            auto v = dof::eval_shell(ctx.model, ctx.path, x, flat);
            if (!v)
              return kivo_core::err(
                  FlatError(FlatError::ArrayDefault{param, fmt::format("element `{}` does not resolve to a "
                                                                       "constant — a silent NaN would corrupt "
                                                                       "the model, so the engine refuses",
                                                                       render_expr(x))}));
            defaults.push_back(*v);
          }
        }
      }
      // A complete literal or a `ones` or `zeros` call already holds n values and is left as it
      // is. A parameter without a default has none and starts at zero, so the loop below can index
      // the list for every i.
      defaults.resize(n, 0.0);
      const auto names = element_names(p.name, extents);
      std::vector<SymId> elems;
      elems.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        // Settings are looked up by element name, so one element can be overridden while its
        // neighbours keep their defaults. The override is read in the declared unit, like the
        // default it replaces.
        const double *s = setting(ctx, names[i]);
        const double value = s ? *s : defaults[i];
        const SymId sym = member_sym(ctx, flat, names[i]);
        flat.params.insert_or_assign(sym, to_si(value, unit));
        record_unit(flat, sym, unit, p);
        elems.push_back(sym);
      }
      const std::string_view tail[] = {ctx.name, p.name};
      register_array(flat, paths::path_of(ctx.prefix, tail), extents, std::move(elems));
      continue;
    }
    // A setting wins over the default. An expression comes before a literal without hiding it,
    // because shell_value gives nothing for a plain number or boolean. An expression that fails
    // goes to the second pass instead of falling through to the type default, which would hide the
    // failure.
    double value = 0.0;
    if (const double *s = setting(ctx, p.name)) {
      value = *s;
    } else if (auto sv = shell_value(ctx.model, ctx.path, flat, p.default_())) {
      value = *sv;
    } else if (expr_text(p.default_()) != nullptr) {
      deferred.push_back(&p);
      continue;
    } else if (auto l = literal(p.default_())) {
      value = *l;
    } else {
      value = type_default(ctx.hir, p);
    }
    const SymId sym = member_sym(ctx, flat, p.name);
    // Whatever its source, the value is taken to be in the parameter's declared unit and is stored
    // in SI. Expressions evaluated later against flat.params therefore see SI values.
    flat.params.insert_or_assign(sym, to_si(value, unit));
    record_unit(flat, sym, unit, p);
  }
  for (const kivo_hir::Var *p : deferred) {
    if (auto sv = shell_value(ctx.model, ctx.path, flat, p->default_())) {
      const auto unit = units::unit_of_decl(ctx.hir, ctx.units, *p);
      const SymId sym = member_sym(ctx, flat, p->name);
      flat.params.insert_or_assign(sym, to_si(*sv, unit));
      record_unit(flat, sym, unit, *p);
      continue;
    }
    // A parameter that still has no value is an error only when something would read it: an
    // equation of the model, or the default of another parameter. One that neither mentions is
    // left out of flat.params without a message.
    bool used = false;
    for (const auto &eq : ctx.model.equations) {
      if (expr_mentions_name(eq.lhs, p->name) || expr_mentions_name(eq.rhs, p->name)) used = true;
    }
    for (const auto &q : ctx.model.params) {
      // Its own default is passed over, since an expression that mentions its own parameter does
      // not show that anything else needs it.
      if (&q == p) continue;
      if (auto e = parsed(expr_text(q.default_())); e && expr_mentions_name(*e, p->name)) used = true;
    }
    if (used) {
      const std::string *text = expr_text(p->default_());
      return kivo_core::err(
          FlatError(FlatError::BadDefault{fmt::format("{}.{}", ctx.path_text, p->name),
                                          fmt::format("`{}` does not resolve to a constant over the model's "
                                                      "parameters — a silent 0.0 would "
                                                      "corrupt every downstream residual",
                                                      text ? *text : "")}));
    }
  }
  return {};
}

// Levels with fewer instances than this, and fewer members than
// kSizedMembers, grow their lists as they go.
constexpr size_t kSizedLevel = 256;
// The same size also decides when declare_vars starts fetching symbol slots ahead and when
// IndexAhead uses a thread of its own.
constexpr size_t kSizedMembers = 4096;

// How many members or instances ahead a long walk that interns their names
// fetches the names' slots in the symbol table.
constexpr size_t kFetchAhead = 8;

// Room for `more` further elements: at least twice the capacity when it
// grows, so that many sized levels in a row do not each copy the list.
template <class V>
void reserve_more(V &v, size_t more) {
  // With 90 elements in a capacity of 100 and 20 more to come, this reserves 200 and not 110, so
  // the next levels of the same size fit without another move.
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Room in the declared start values for one instance of a model with very
// many variables: without settings, the scalar variables with an initial
// value are the ones declare_vars enters (port variables among them are
// not, so this may leave a little room unused).
void reserve_declared(const InstanceCtx &ctx, Flat &flat) {
  // A setting makes a variable declared even when it has no initial value, so with settings
  // present the count below would not describe what gets entered.
  if (ctx.model.vars.size() < kSizedMembers || !ctx.sets.empty()) return;
  size_t declared = 0;
  for (const auto &v : ctx.model.vars)
    if (v.init && !v.record && v.dist().empty() && v.dims().empty() && !v.is_complex) ++declared;
  reserve_more(flat.declared_init, declared);
}

// Each variable takes one path by its shape: record, spread over domains, scalar, complex or
// array. A scalar that is also a port variable is not declared here, because its unknown is only
// created later by declare_ports. Its role and start are queued in `pending`, and apply_pending
// puts them on that unknown. The port symbols must therefore be interned before this runs.
Status declare_vars(const InstanceCtx &ctx, std::span<const SymId> port_syms, std::vector<PendingPortVar> &pending,
                    Flat &flat) {
  // Ports hold few variables; past a handful they are searched sorted.
  std::vector<SymId> sorted_port_syms;
  if (port_syms.size() > 16) {
    sorted_port_syms.assign(port_syms.begin(), port_syms.end());
    std::sort(sorted_port_syms.begin(), sorted_port_syms.end());
  }
  const auto is_port_var = [&](SymId sym) {
    if (!sorted_port_syms.empty())
      return std::binary_search(sorted_port_syms.begin(), sorted_port_syms.end(), sym);
    return std::find(port_syms.begin(), port_syms.end(), sym) != port_syms.end();
  };
  reserve_declared(ctx, flat);
  // A model with very many members interns a new text for nearly every
  // one: each text's slot in the symbol table is fetched a few members
  // ahead, so that interning finds it in cache.
  const auto &vars = ctx.model.vars;
  const bool fetch_ahead = vars.size() >= kSizedMembers;
  for (size_t k = 0; k < vars.size(); ++k) {
    const auto &v = vars[k];
    if (fetch_ahead && k + kFetchAhead < vars.size()) flat.symbols.prefetch_text(vars[k + kFetchAhead].name);
    auto st = start_of(ctx, v, flat);
    if (!st.ok()) return kivo_core::err(std::move(st).error());
    const auto unit = units::unit_of_decl(ctx.hir, ctx.units, v);
    const double s = to_si(st->first, unit);
    const bool declared = st->second;
    const VarRole role = role_of(v.role);
    if (v.record) {
      const auto &fields = ctx.hir.records[v.record->index()];
      // A record becomes one unknown per field, named instance, variable, field. All fields share
      // the record's role and its one start value.
      for (const auto &f : fields) {
        const std::string_view tail[] = {ctx.name, v.name, f};
        flat.vars.push_back(VarInfo{flat.symbols.intern(paths::path_of(ctx.prefix, tail)), role, s});
      }
      continue;
    }
    if (v.dims().empty() && !v.dist().empty()) {
      std::vector<uint64_t> extents;
      for (const auto &d : v.dist()) {
        auto e = ctx.hir.domain_extent(d);
        // A domain of extent e has e + 1 points, both ends included, and one without a known
        // extent counts as a single point. A variable over domains of extent 10 and 4 gets 11 * 5
        // = 55 elements.
        extents.push_back(e ? *e + 1 : 1);
      }
      const uint64_t n = product(extents);
      if (auto e = limits::check_count(v.name, n)) return kivo_core::err(*e);
      std::vector<SymId> elems;
      const auto names = element_names(v.name, extents);
      for (uint64_t i = 0; i < n; ++i) {
        const std::string_view tail[] = {ctx.name, names[i]};
        const SymId sym = flat.symbols.intern(paths::path_of(ctx.prefix, tail));
        flat.vars.push_back(VarInfo{sym, role, s});
        record_unit(flat, sym, unit, v);
        elems.push_back(sym);
      }
      const std::string_view tail[] = {ctx.name, v.name};
      // Only the element list is registered for a variable over domains; array_dims receives no
      // entry, unlike the declared arrays below.
      flat.arrays.insert_or_assign(paths::path_of(ctx.prefix, tail), std::move(elems));
      continue;
    }
    const SymId base = member_sym(ctx, flat, v.name);
    if (v.dims().empty() && !v.is_complex) {
      if (is_port_var(base)) {
        // An algebraic re-declaration keeps the port variable's role but
        // still gives it its start value.
        const std::optional<double> start = declared ? std::optional<double>(s) : std::nullopt;
        // The role is carried over only when it says more than algebraic. A plain re-declaration
        // must not overwrite the role the port gave the variable, and one that brings neither a
        // role nor a declared start is not queued at all.
        if (role != VarRole::Algebraic) {
          pending.push_back({base, role, start});
        } else if (start) {
          pending.push_back({base, std::nullopt, start});
        }
        continue;
      }
      flat.vars.push_back(VarInfo{base, role, s});
      if (v.lower() || v.upper()) flat.bounds.insert_or_assign(base, types::Bounds{v.lower(), v.upper()});
      if (declared) flat.declared_init.insert(base);
      record_unit(flat, base, unit, v);
      continue;
    }
    if (v.dims().empty()) {  // complex
      // A complex variable has no unknown under its own name. It is split in two: `z` gives
      // `z__re` and `z__im`, and complex_parts leads from the symbol of `z` to this pair, real
      // part first.
      const std::string re = v.name + "__re", im = v.name + "__im";
      const std::string_view tre[] = {ctx.name, re}, tim[] = {ctx.name, im};
      const SymId sre = flat.symbols.intern(paths::path_of(ctx.prefix, tre));
      const SymId sim = flat.symbols.intern(paths::path_of(ctx.prefix, tim));
      flat.vars.push_back(VarInfo{sre, role, 0.0});
      flat.vars.push_back(VarInfo{sim, role, 0.0});
      flat.complex_parts.insert_or_assign(base, std::pair{sre, sim});
      continue;
    }
    // The port symbols stand for whole variables without an element index, so an array is
    // recognised by its base name. Its elements are then left to declare_ports; declaring them
    // here too would give two unknowns for one symbol.
    if (is_port_var(base)) continue;
    const auto extents = extents_of(ctx, v.dims(), flat);
    const uint64_t n = product(extents);
    if (auto e = limits::check_count(v.name, n)) return kivo_core::err(*e);
    // Every element begins with the common start value. An array literal replaces them only when
    // it has exactly n entries and all of them resolve; otherwise the common value stands for the
    // whole array. With a unit of scale 1000, `{1, 2}` over two elements gives 1000 and 2000.
    std::vector<double> starts(n, s);
    if (auto e = parsed(expr_text(v.init))) {
      if (auto elems = literal_elements(*e); elems && elems->size() == n) {
        if (auto vals = shell_value_array(ctx.model, ctx.path, flat, *elems)) {
          for (uint64_t i = 0; i < n; ++i) starts[i] = to_si((*vals)[i], unit);
        }
      }
    }
    const auto names = element_names(v.name, extents);
    std::vector<SymId> elems;
    elems.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const SymId sym = member_sym(ctx, flat, names[i]);
      flat.vars.push_back(VarInfo{sym, role, starts[i]});
      if (v.lower() || v.upper()) flat.bounds.insert_or_assign(sym, types::Bounds{v.lower(), v.upper()});
      if (declared) flat.declared_init.insert(sym);
      record_unit(flat, sym, unit, v);
      elems.push_back(sym);
    }
    const std::string_view tail[] = {ctx.name, v.name};
    register_array(flat, paths::path_of(ctx.prefix, tail), extents, std::move(elems));
  }
  return {};
}

// The first unknown of the symbol among those the instance added; the
// instance's own members never have unknowns created before it began.
// A short list is scanned; a long one is indexed once and the index is
// extended by what was added since.
VarInfo *own_unknown(const InstanceCtx &ctx, Flat &flat, SymId sym) {
  constexpr size_t kScanned = 64;
  const size_t n = flat.vars.size();
  // first_var is the length of flat.vars when the instance began, so everything from there on was
  // added by this instance. Unknowns are only appended, which is what makes a position usable as
  // the boundary. The inner minimum keeps the unsigned difference at 0 if first_var lies past the
  // end.
  if (n - std::min(n, ctx.first_var) <= kScanned) {
    for (size_t i = ctx.first_var; i < n; ++i)
      if (flat.vars[i].sym == sym) return &flat.vars[i];
    return nullptr;
  }
  // The index is valid for a range that starts at first_var and ends within the list. If the
  // recorded position lies outside that range, on first use or after the list became shorter, the
  // index is rebuilt from the start.
  if (ctx.own_indexed < ctx.first_var || ctx.own_indexed > n) {
    ctx.own_vars.clear();
    ctx.own_indexed = ctx.first_var;
  }
  // try_emplace keeps the position entered first, so a symbol that occurs twice gives the same
  // unknown as the scan above. Each position is indexed once, so repeated lookups cost only what
  // was added in between.
  for (; ctx.own_indexed < n; ++ctx.own_indexed)
    ctx.own_vars.try_emplace(flat.vars[ctx.own_indexed].sym.index(), static_cast<uint32_t>(ctx.own_indexed));
  const auto it = ctx.own_vars.find(sym.index());
  // The pointer leads into flat.vars and is void as soon as an unknown is added. Use it at once,
  // as apply_pending and apply_bindings do, and do not hold it across a push_back.
  return it == ctx.own_vars.end() ? nullptr : &flat.vars[it->second];
}

std::optional<double> parse_decimal(const std::string &text) {
  // Without this test an empty text would pass as 0.0: strtod converts nothing and leaves `end` at
  // the beginning, which for an empty text is also its end.
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed. "2" gives 2.0, while "2x" and "2 " are refused and not cut
  // down to their leading number.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The path of a machine nested in a state is the outer path, the state and the machine's name,
// with `fsm` for a machine without one: `m`, state `run` and no name give `m.run.fsm`. Declaring
// the states, lowering the transitions and collecting the actions all go through here and so
// arrive at the same symbols.
std::vector<std::string> nested_path(std::span<const std::string> path, std::string_view state,
                                     std::string_view machine_name) {
  std::vector<std::string> out(path.begin(), path.end());
  out.emplace_back(state);
  out.emplace_back(machine_name.empty() ? "fsm" : machine_name);
  return out;
}

// Interning the same path again gives the same symbol, so the unknown made by
// intern_sm_states_recursive, the triggers and the entry and exit actions meet here without being
// handed to one another.
SymId activity(Flat &flat, std::span<const std::string> path, std::string_view state) {
  const std::string_view more[] = {state, "active"};
  return flat.symbols.intern_strs(path, std::span<const std::string_view>(more));
}

// One state's share in an equation: `rhs` counts while the flag `active` is 1. Entries with the
// same left side are summed into a single equation by flatten_instance_state_machines.
struct SmGroupEntry {
  Expr lhs;
  SymId active;
  Expr rhs;
};
using SmGroups = std::map<std::string, std::vector<SmGroupEntry>>;

// Transitions go straight into flat.events, while state equations are only collected in `groups`,
// because states that write the same left side must end up in one equation. Conditions are
// resolved under the instance's path; the activity flags lie under the machine's path, which grows
// with the nesting.
void lower_sm(const InstanceCtx &ctx, const kivo_syntax::ast::StateMachine &root, SmGroups &groups, Flat &flat) {
  // The recursive order on an explicit stack: a machine's transitions, then
  // state by state its equations followed by the machines nested in it.
  struct Work {
    const kivo_syntax::ast::StateMachine *m;
    std::vector<std::string> path;
    bool started;
    size_t next_state;
  };
  std::vector<Work> stack;
  stack.push_back({&root, std::vector<std::string>(ctx.path.begin(), ctx.path.end()), false, 0});
  while (!stack.empty()) {
    // A machine's first turn handles its transitions and leaves it on the stack. Its later turns
    // take one state each until none is left.
    if (!stack.back().started) {
      stack.back().started = true;
      const auto &m = *stack.back().m;
      const std::vector<std::string> wpath = stack.back().path;
      for (const auto &tr : m.transitions) {
        const SymId source = activity(flat, wpath, tr.from);
        const auto pair_in = [&](const auto &list) {
          return std::any_of(list.begin(), list.end(),
                             [&](const auto &p) { return p.first == tr.from && p.second && *p.second == tr.to; });
        };
        // A synchronized transition waits for the machines nested in its source state. That has a
        // meaning only if the state holds one; without one the transition is treated like a plain
        // one.
        bool owns_nested = false;
        for (const auto &[st, nested] : m.sub_machines) owns_nested |= st == tr.from;
        types::EventTrigger trigger;
        if (pair_in(m.synchronized) && owns_nested) {
          RExpr p = RExpr::call(
              ">", {resolve::resolve(ctx.hir, flat, tr.condition, ctx.path, ctx.model), RExpr::constant(0.5)});
          for (const auto &[st, nested] : m.sub_machines) {
            if (st != tr.from) continue;
            const auto npath = nested_path(wpath, st, nested.name);
            RExpr f = RExpr::constant(0.0);
            bool any = false;
            // A nested state that no transition leaves is a final one. In a nested machine with
            // the single transition a to b only `b` is final, so the trigger product is (condition
            // > 0.5) * (b.active > 0.5) and passes 0.5 only when both hold. A nested machine
            // without a final state contributes 0 > 0.5, which keeps the transition from firing.
            for (const auto &s : nested.states) {
              const bool is_source = std::any_of(nested.transitions.begin(), nested.transitions.end(),
                                                 [&](const auto &t) { return t.from == s.name; });
              if (is_source) continue;
              f = RExpr::add(f, RExpr::sym(activity(flat, npath, s.name)));
              any = true;
            }
            if (!any) f = RExpr::constant(0.0);
            p = RExpr::mul(p, RExpr::call(">", {f, RExpr::constant(0.5)}));
          }
          trigger = types::EventTrigger::Compare{p, types::CmpOp::Gt, RExpr::constant(0.5)};
        } else if (auto at = clock::time_guard(tr.condition)) {
          // A condition that time_guard can turn into a point in time becomes a time event, which
          // needs no comparison. The other conditions are compared with 0.5, the midpoint between
          // false as 0 and true as 1.
          trigger = types::EventTrigger::Time{*at, std::nullopt};
        } else {
          trigger = types::EventTrigger::Compare{resolve::resolve(ctx.hir, flat, tr.condition, ctx.path, ctx.model),
                                                 types::CmpOp::Gt, RExpr::constant(0.5)};
        }
        types::FlatEvent ev;
        ev.trigger = std::move(trigger);
        collect_sm_entry_actions(m, wpath, tr.to, flat, ev.actions);
        collect_sm_exit_actions(m, wpath, tr.from, flat, ev.actions);
        if (pair_in(m.resets)) {
          for (const auto &v : flat.vars)
            if (v.role == VarRole::State)
              ev.actions.push_back({v.sym, RExpr::constant(0.0), types::ActionKind::Reinit});
        }
        ev.priority = tr.priority;
        ev.immediate = tr.immediate;
        ev.source_state = source;
        flat.events.push_back(std::move(ev));
      }
      continue;
    }
    Work &top = stack.back();
    if (top.next_state >= top.m->states.size()) {
      stack.pop_back();
      continue;
    }
    const auto *m = top.m;
    const auto &s = m->states[top.next_state++];
    // The path is copied because the pushes below can move the stack's storage and leave `top`
    // dangling. `m` and `s` point into the syntax tree, not the stack, and stay valid.
    const std::vector<std::string> path = top.path;
    const SymId act = activity(flat, path, s.name);
    // The key is the text of the unresolved left side, so two states share an equation only when
    // they write it alike. The map is ordered by that text, which fixes the order in which the
    // equations are later pushed.
    for (const auto &eq : s.equations) groups[se::debug_text(eq.lhs)].push_back({eq.lhs, act, eq.rhs});
    // Nested machines are pushed last to first, so the first declared is on top. Each is finished
    // before this machine's next state, since only the top of the stack is worked on.
    for (auto it = m->sub_machines.rbegin(); it != m->sub_machines.rend(); ++it)
      if (it->first == s.name) stack.push_back({&it->second, nested_path(path, it->first, it->second.name), false, 0});
  }
}

}  // namespace

// Names are numbered from 1 with the last index fastest: extents 2 and 3 give (1,1), (1,2), (1,3),
// (2,1), (2,2), (2,3). Registered element lists, starts and literals are matched to the names by
// position, so this order must not change by itself. An extent of zero gives no names.
std::vector<std::string> element_names(std::string_view name, std::span<const uint64_t> extents) {
  const uint64_t n = product(extents);
  std::vector<std::string> out;
  if (n == 0) return out;
  out.reserve(n);
  std::vector<uint64_t> idx(extents.size(), 1);
  for (uint64_t i = 0; i < n; ++i) {
    out.push_back(elements::element_name(name, idx));
    // This counts like an odometer. The last index goes up first; when it passes its extent it
    // returns to 1 and the carry moves left, so with extents 2 and 3 the index (1,3) becomes
    // (2,1). The loop ends at the first index that did not overflow.
    for (size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] <= extents[d]) break;
      idx[d] = 1;
    }
  }
  return out;
}

// A literal number or boolean gives nothing here, because it has no expression text. Callers that
// accept both kinds have to ask `literal` as well. A text that fails to parse and one that does
// not come to a constant are equally empty.
std::optional<double> shell_value(const kivo_hir::Model &model, std::span<const std::string> path, const Flat &flat,
                                  const std::optional<Value> &value) {
  auto e = parsed(expr_text(value));
  if (!e) return std::nullopt;
  return dof::eval_shell(model, path, *e, flat);
}

std::optional<std::vector<double>> shell_value_array(const kivo_hir::Model &model, std::span<const std::string> path,
                                                     const Flat &flat, std::span<const Expr> elements) {
  std::vector<double> out;
  out.reserve(elements.size());
  for (const auto &e : elements) {
    auto v = dof::eval_shell(model, path, e, flat);
    // The result is all or nothing: one element without a constant discards the rest, so a caller
    // never sees a list shorter than the one it passed.
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Operators are written without parentheses, so (a + b) * c reads `a + b * c`. The text is meant
// for error messages and not for parsing again.
std::string render_expr(const Expr &root) {
  // Post-order over an explicit stack: each node's text from its children's.
  std::vector<std::string> done;
  struct Frame {
    const Expr *e;
    bool expanded;
  };
  std::vector<Frame> work{{&root, false}};
  std::vector<const Expr *> kids;
  while (!work.empty()) {
    Frame f = work.back();
    work.pop_back();
    if (!f.expanded) {
      // The node goes back under its children and is finished only when their texts are ready. The
      // children are pushed in reverse so that they are worked off, and their texts stored, in
      // source order.
      work.push_back({f.e, true});
      kids.clear();
      surface_walk::children_of(*f.e, kids);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back({*it, false});
      continue;
    }
    kids.clear();
    surface_walk::children_of(*f.e, kids);
    const size_t n = kids.size();
    // The last n texts in `done` belong to this node's children, in order. They are moved out and
    // replaced by the node's single text: for `a + b` the list goes from "a", "b" to "a + b".
    std::vector<std::string> a(std::make_move_iterator(done.end() - static_cast<std::ptrdiff_t>(n)),
                               std::make_move_iterator(done.end()));
    done.resize(done.size() - n);
    const Expr &e = *f.e;
    std::string out;
    auto join = [&](size_t from, size_t to, std::string_view sep) {
      std::string t;
      for (size_t i = from; i < to; ++i) {
        if (i > from) t += sep;
        t += a[i];
      }
      return t;
    };
    if (const auto *x = e.get_if<se::Num>())
      out = kivo_core::number_text(x->value);
    else if (const auto *x = e.get_if<se::Bool>())
      out = x->value ? "true" : "false";
    else if (const auto *x = e.get_if<se::Str>())
      out = x->value;
    else if (const auto *x = e.get_if<se::Ref>()) {
      for (size_t i = 0; i < x->segments.size(); ++i) out += (i ? "." : "") + x->segments[i];
    } else if (e.is<se::Neg>())
      out = "-" + a[0];
    else if (e.is<se::Add>())
      out = a[0] + " + " + a[1];
    else if (e.is<se::Sub>())
      out = a[0] + " - " + a[1];
    else if (e.is<se::Mul>())
      out = a[0] + " * " + a[1];
    else if (e.is<se::Div>())
      out = a[0] + " / " + a[1];
    else if (e.is<se::Pow>())
      out = a[0] + " ^ " + a[1];
    else if (const auto *x = e.get_if<se::Call>())
      out = x->name + "(" + join(0, n, ", ") + ")";
    else if (e.is<se::Index>())
      out = a[0] + "[" + join(1, n, ",") + "]";
    else if (const auto *x = e.get_if<se::Field>())
      out = a[0] + "." + x->name;
    else if (const auto *x = e.get_if<se::Array>()) {
      // The children of an array arrive as one list across its rows, and `at` marks where the
      // current row begins. Rows of lengths 2 and 2 take texts 0 to 1 and 2 to 3, giving `{1, 2;
      // 3, 4}`.
      size_t at = 0;
      out = "{";
      for (size_t r = 0; r < x->rows.size(); ++r) {
        if (r) out += "; ";
        out += join(at, at + x->rows[r].size(), ", ");
        at += x->rows[r].size();
      }
      out += "}";
    } else if (e.is<se::IfElse>())
      out = "if " + a[0] + " then " + a[1] + " else " + a[2];
    else if (const auto *x = e.get_if<se::Comprehension>())
      out = "{ " + a[0] + " for " + x->var + " in " + a[1] + ".." + a[2] + " }";
    // Exactly one text is stored per node, an empty one for a kind without a branch above. Leaving
    // it out would shift the texts of the parent, which counts back by its number of children, and
    // the root's text would not be the one left at the end.
    done.push_back(std::move(out));
  }
  return std::move(done.back());
}

bool expr_mentions_name(const Expr &root, std::string_view name) {
  std::vector<const Expr *> stack{&root};
  while (!stack.empty()) {
    const Expr *e = stack.back();
    stack.pop_back();
    if (const auto *r = e->get_if<se::Ref>()) {
      // A match on one segment is enough, so `a.b` mentions both `a` and `b`. The answer leans
      // towards yes, which in declare_params means reporting an unresolved parameter instead of
      // dropping it.
      if (std::find(r->segments.begin(), r->segments.end(), name) != r->segments.end()) return true;
      continue;
    }
    // The comprehension's own variable hides an outer one of the same name, so the expression is
    // passed over whole. For other nodes children_of appends to the stack, and the search goes on
    // without recursion.
    if (const auto *c = e->get_if<se::Comprehension>(); c && c->var == name) continue;
    surface_walk::children_of(*e, stack);
  }
  return false;
}

bool is_builtin_scalar_type_name(const std::optional<std::string> &name, const kivo_hir::Hir &hir) {
  if (!name) return false;
  for (const auto &t : hir.types)
    if (t.name == *name) return false;
  std::string s;
  // Whitespace and case do not count, so ` Real ` matches `real`. The casts to unsigned char are
  // needed because isspace and tolower are undefined for negative values, which a plain char can
  // hold.
  for (char c : *name)
    if (!std::isspace(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "int" || s == "real" || s == "bool" || s == "string" || s == "integer" || s == "boolean";
}

namespace {

// port_var_syms into `out`, which it clears first.
void port_var_syms_into(const InstanceCtx &ctx, Flat &flat, std::vector<SymId> &out) {
  // There is one symbol per port variable, in port order, without the number of a port array's
  // element and without an array index. declare_ports walks the ports in the same order and finds
  // its entries by counting, so the two loops have to stay in step.
  out.clear();
  size_t count = 0;
  for (const auto &port : ctx.model.ports) count += port.vars.size();
  if (count == 0) return;
  out.reserve(count);
  constexpr auto npos = std::string_view::npos;
  // The instance name, the port name and the variable's pieces (a few),
  // in storage kept by the thread from instance to instance.
  thread_local std::vector<std::string_view> more;
  for (const auto &port : ctx.model.ports) {
    for (const auto &pv : port.vars) {
      more.assign({ctx.name, port.name});
      // The variable's name in pieces split at "." and at "__", empty pieces dropped.
      const std::string_view name = pv.name;
      // The outer loop cuts at dots and the inner one at double underscores. For `a.b__c` the
      // first piece is `a`; the second, `b__c`, has its mark at 1, gives `b`, goes on at 3 and
      // gives `c`. A single underscore stays inside its piece.
      for (size_t from = 0;;) {
        const size_t dot = name.find('.', from);
        const std::string_view piece = name.substr(from, dot == npos ? npos : dot - from);
        for (size_t start = 0;;) {
          const size_t at = piece.find("__", start);
          const std::string_view part = piece.substr(start, at == npos ? npos : at - start);
          if (!part.empty()) more.push_back(part);
          if (at == npos) break;
          start = at + 2;
        }
        if (dot == npos) break;
        from = dot + 1;
      }
      out.push_back(flat.symbols.intern_strs(ctx.prefix, more));
    }
  }
}

}  // namespace

std::vector<SymId> port_var_syms(const InstanceCtx &ctx, Flat &flat) {
  std::vector<SymId> out;
  port_var_syms_into(ctx, flat, out);
  return out;
}

// For each port its type's parameters are entered first, so that the start expressions of its
// variables can use them, and then one unknown per variable and element. An unknown the instance
// already has is kept. With ctx.port_syms set, the symbols are also listed for the connection
// stage.
void declare_ports(const InstanceCtx &ctx, std::span<const SymId> port_syms, Flat &flat) {
  // port_syms lists one symbol per port variable in port order; the next
  // port's variables start at `listed`.
  size_t listed = 0;
  // The element names and symbols of one port variable, reused.
  std::vector<std::string> names;
  std::vector<SymId> elems;
  for (const auto &port : ctx.model.ports) {
    const size_t first_listed = listed;
    listed += port.vars.size();
    const auto &pt = ctx.hir.port_types[port.port_type.index()];
    for (const auto &q : pt.params) {
      const std::string_view tail[] = {ctx.name, port.name, q.name};
      types::Path path = paths::path_of(ctx.prefix, tail);
      const SymId sym = flat.symbols.intern(path);
      // A port parameter can be set under three spellings, and the first one found wins. For port
      // `a` and parameter `R` they are `a.R`, `a__R` and `a_R`.
      const double *s = setting(ctx, fmt::format("{}.{}", port.name, q.name));
      if (!s) s = setting(ctx, fmt::format("{}__{}", port.name, q.name));
      if (!s) s = setting(ctx, fmt::format("{}_{}", port.name, q.name));
      const auto tid = q.ty ? ctx.hir.type_id(*q.ty) : std::nullopt;
      double value = 0.0;
      if (s) {
        value = *s;
      } else if (auto l = literal(q.default_())) {
        value = *l;
      } else if (!q.default_() && tid) {
        // type_default reads nothing but the type from its variable, so a temporary one that
        // carries just the type is enough here.
        kivo_hir::Var tmp;
        tmp.ty = tid;
        value = type_default(ctx.hir, tmp);
      }
      if (tid) {
        const auto &t = ctx.hir.types[tid->index()];
        if (t.unit) {
          if (auto u = ctx.units.resolve(*t.unit); u.ok()) value = value * u->scale + u->offset;
        }
      } else if (is_builtin_scalar_type_name(q.ty, ctx.hir)) {
        flat.declared_dimensionless.insert(sym);
      }
      flat.params.insert_or_assign(sym, value);
      // The first entry for a path stays. The symbol was interned from `path` earlier, so the path
      // can be moved away here.
      if (!flat.port_param_syms.contains(path)) flat.port_param_syms.insert_or_assign(std::move(path), sym);
    }
    // Sizes 0 and 1 both mean a single port, whose paths carry no element number. For a larger
    // port one kNone per variable is listed in advance, because the list has a single slot per
    // variable and no symbol could stand for all elements. The slots of later ports then keep
    // their places.
    const uint32_t mult = std::max<uint32_t>(port.size, 1);
    if (ctx.port_syms != nullptr && mult > 1)
      ctx.port_syms->insert(ctx.port_syms->end(), port.vars.size(), connect::PortSyms::kNone);
    for (uint32_t j = 1; j <= mult; ++j) {
      // The element's number is a path piece of a port array only.
      const std::string jt = port.size >= 2 ? std::to_string(j) : std::string();
      for (size_t vi = 0; vi < port.vars.size(); ++vi) {
        const auto &v = port.vars[vi];
        // A scalar variable of a single port whose name is one piece has the
        // symbol port_var_syms already interned.
        const bool listed_sym = port.size < 2 && v.dims.empty() && !v.name.empty() &&
                                v.name.find('.') == std::string::npos && v.name.find("__") == std::string::npos &&
                                first_listed + vi < port_syms.size();
        // A scalar variable is its own single element.
        std::span<const std::string> element_list(&v.name, 1);
        if (!v.dims.empty()) {
          names = element_names(v.name, extents_of(ctx, v.dims, flat));
          element_list = names;
        }
        const kivo_syntax::ast::VarDecl *decl = nullptr;
        for (const auto &d : pt.vars)
          if (d.name == v.name) decl = &d;
        // An array variable moves `elems` into the flat model further down. Clearing brings the
        // moved-from list back to a known empty state for the next variable.
        elems.clear();
        // The scalar's symbol, kept out of `elems` (which only an array
        // variable fills).
        SymId scalar_sym;
        for (const auto &en : element_list) {
          // Four pieces are the longest case: instance, port, element number and variable, as in
          // `m.p.2.x`. A single port leaves out the number and uses three.
          std::string_view more[4];
          size_t count = 0;
          more[count++] = ctx.name;
          more[count++] = port.name;
          if (port.size >= 2) more[count++] = jt;
          more[count++] = en;
          const SymId sym = listed_sym ? port_syms[first_listed + vi]
                                       : flat.symbols.intern_strs(ctx.prefix, std::span<const std::string_view>(more, count));
          if (v.dims.empty()) {
            scalar_sym = sym;
          } else {
            elems.push_back(sym);
          }
          // The symbol has been added to the variable's list before this test, so an element whose
          // unknown already exists still appears in the registered array; only a second unknown is
          // avoided.
          if (own_unknown(ctx, flat, sym) != nullptr) continue;
          flat.vars.push_back(VarInfo{sym, role_of(v.role), 0.0});
          if (decl == nullptr) continue;
          const auto tid = decl->ty ? ctx.hir.type_id(*decl->ty) : std::nullopt;
          std::optional<kivo_core::units::registry::Unit> unit;
          if (tid && ctx.hir.types[tid->index()].unit) {
            if (auto u = ctx.units.resolve(*ctx.hir.types[tid->index()].unit); u.ok()) {
              flat.declared_units.insert_or_assign(sym, *u);
              unit = *u;
            }
          }
          if (!unit && is_builtin_scalar_type_name(decl->ty, ctx.hir)) flat.declared_dimensionless.insert(sym);
          // The port type's own start value, in SI like every other one.
          if (decl->init) {
            // A literal is read directly and anything else is evaluated; an initial value that
            // does not resolve leaves the start at 0.0 and undeclared. Evaluation does not add
            // unknowns, so `back()` is still the one pushed above.
            std::optional<double> start = literal(decl->init);
            if (!start) start = shell_value(ctx.model, ctx.path, flat, decl->init);
            if (start) {
              flat.vars.back().start = to_si(*start, unit);
              flat.declared_init.insert(sym);
            }
          }
        }
        if (!v.dims.empty()) {
          std::vector<std::string_view> tail{ctx.name, port.name};
          if (port.size >= 2) tail.push_back(jt);
          tail.push_back(v.name);
          types::Path p = paths::path_of(ctx.prefix, tail);
          flat.array_dims.insert_or_assign(p, std::vector<size_t>{elems.size()});
          flat.arrays.insert_or_assign(std::move(p), std::move(elems));
        }
        if (ctx.port_syms != nullptr && mult == 1)
          ctx.port_syms->push_back(v.dims.empty() ? scalar_sym.index() : connect::PortSyms::kNone);
      }
    }
  }
}

// This has to follow declare_ports, which creates the unknowns looked up here. Because it runs
// later, a start from the model's own re-declaration replaces the one from the port type. An empty
// role or start leaves that part of the unknown as the port set it.
void apply_pending(const InstanceCtx &ctx, std::span<const PendingPortVar> pending, Flat &flat) {
  for (const auto &p : pending) {
    VarInfo *v = own_unknown(ctx, flat, p.sym);
    if (v == nullptr) continue;
    if (p.role) v->role = *p.role;
    if (p.start) {
      v->start = *p.start;
      flat.declared_init.insert(p.sym);
    }
  }
}

Status declare_selectors(const InstanceCtx &ctx, Flat &flat) {
  for (const auto &sel : ctx.model.selectors) {
    const auto it = std::find(sel.values.begin(), sel.values.end(), sel.default_);
    if (it == sel.values.end()) {
      std::string list = "[";
      for (size_t i = 0; i < sel.values.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", sel.values[i]);
      list += "]";
      return kivo_core::err(
          FlatError(FlatError::Structure{fmt::format("<selector name=\"{}\">: default `{}` is not in values "
                                                     "{} — refusing to silently start in mode 0",
                                                     sel.name, sel.default_, list)}));
    }
    const std::string_view tail[] = {ctx.name, sel.name};
    // The selector's value is the zero-based position of its default in the list. With values
    // `off`, `low`, `high` and default `low` it starts at 1.0. The branches in push_cases compare
    // it with numbers, not with these texts.
    flat.vars.push_back(VarInfo{flat.symbols.intern(paths::path_of(ctx.prefix, tail)), VarRole::Discrete,
                                static_cast<double>(it - sel.values.begin())});
  }
  return {};
}

Status push_cases(const InstanceCtx &ctx, Flat &flat) {
  auto res = [&](const Expr &e) { return resolve::resolve(ctx.hir, flat, e, ctx.path, ctx.model); };
  for (const auto &c : ctx.model.cases) {
    if (c.branches.empty()) continue;
    // The branches are checked before anything is resolved, since the code below reads
    // equations[0] of each one.
    for (const auto &b : c.branches) {
      if (b.equations.size() != 1)
        return kivo_core::err(
            FlatError(FlatError::Structure{fmt::format("<case on=\"{}\">: branch `{}` holds {} equations; a "
                                                       "branch takes exactly one — refusing to drop "
                                                       "or invent the rest silently",
                                                       c.on, b.value, b.equations.size())}));
    }
    const std::string_view tail[] = {ctx.name, c.on};
    const SymId s = flat.symbols.intern(paths::path_of(ctx.prefix, tail));
    const size_t m = c.branches.size();
    // The choice is built from the last branch outwards. Branches 0, 1 and 2 become: if s == 0
    // then r0, else if s == 1 then r1, else r2. The last branch is the fallback, so its value is
    // neither compared nor parsed, and a single branch gives its right side unconditionally.
    RExpr acc = res(c.branches[m - 1].equations[0].rhs);
    for (size_t i = m - 1; i-- > 0;) {
      const auto &b = c.branches[i];
      auto value = parse_decimal(b.value);
      if (!value)
        return kivo_core::err(FlatError(FlatError::Structure{
            fmt::format("<case on=\"{}\">: branch selector value `{}` is not a number", c.on, b.value)}));
      RExpr cond = RExpr::call("==", {RExpr::sym(s), RExpr::constant(*value)});
      acc = RExpr::if_else(std::move(cond), res(b.equations[0].rhs), std::move(acc));
    }
    // One row is pushed for the whole case, its residual being left side minus chosen value. The
    // left side comes from the last branch and stands for all of them.
    auto r = equations::push_eq(flat, RExpr::sub(res(c.branches[m - 1].equations[0].lhs), std::move(acc)));
    if (!r.ok()) return r;
  }
  for (const auto &blk : ctx.model.if_blocks) {
    if (blk.then_eqs.empty()) continue;
    if (blk.then_eqs.size() > 1 || blk.else_eqs.size() > 1)
      return kivo_core::err(FlatError(
          FlatError::Structure{fmt::format("<if cond=\"{}\">: holds {} then- and {} else-equations; each part "
                                           "takes at most one — refusing to "
                                           "drop the rest silently",
                                           render_expr(blk.cond), blk.then_eqs.size(), blk.else_eqs.size())}));
    // The row is the left side minus the chosen value, with 0 when there is no else-equation. For
    // `y = 5` under a condition this is y - (cond ? 5 : 0), so the number of equations does not
    // change when the condition does.
    RExpr lhs = res(blk.then_eqs[0].lhs);
    RExpr cond = res(blk.cond);
    RExpr then_v = res(blk.then_eqs[0].rhs);
    RExpr else_v = blk.else_eqs.empty() ? RExpr::constant(0.0) : res(blk.else_eqs[0].rhs);
    auto r = equations::push_eq(flat, RExpr::sub(std::move(lhs), RExpr::if_else(cond, then_v, else_v)));
    if (!r.ok()) return r;
  }
  return {};
}

void apply_bindings(const InstanceCtx &ctx, Flat &flat) {
  // The target's components after the prefix: the instance's name and the
  // bound path's pieces between its dots, borrowed, in storage kept by the
  // thread from instance to instance.
  thread_local std::vector<std::string_view> more;
  for (const auto &[pid, expr] : ctx.instance.settings) {
    // The expression was written in the parent, so it is evaluated with the parent's model and
    // path; names in it do not refer to members of this instance. One that gives no constant
    // leaves the declared value as it is.
    auto v = dof::eval_shell(ctx.parent, ctx.prefix, expr, flat);
    if (!v) continue;
    more.assign(1, ctx.name);
    const std::string_view bound = ctx.hir.paths[pid.index()];
    for (size_t start = 0;;) {
      const size_t dot = bound.find('.', start);
      more.push_back(bound.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    const SymId sym = flat.symbols.intern_strs(ctx.prefix, more);
    // The same syntax serves unknowns and parameters. An unknown of this instance takes the value
    // as its declared start, and any other name is stored as a parameter, replacing a default from
    // declare_params. This is why bindings are applied after the declarations.
    if (VarInfo *var = own_unknown(ctx, flat, sym)) {
      var->start = *v;
      flat.declared_init.insert(sym);
    } else {
      flat.params.insert_or_assign(sym, *v);
    }
  }
}

// Each state becomes a discrete unknown that starts at 1.0 when it is initial and the machines and
// states around it are active too. An initial state nested in a non-initial one thus starts at
// 0.0. With `root_active` false all flags start at 0.0.
void intern_sm_states_recursive(const kivo_syntax::ast::StateMachine &root, std::span<const std::string> root_path,
                                bool root_active, Flat &flat) {
  struct Work {
    const kivo_syntax::ast::StateMachine *m;
    std::vector<std::string> path;
    bool active;
    size_t next;  // next state
  };
  std::vector<Work> stack;
  stack.push_back({&root, {root_path.begin(), root_path.end()}, root_active, 0});
  while (!stack.empty()) {
    Work &w = stack.back();
    if (w.next >= w.m->states.size()) {
      stack.pop_back();
      continue;
    }
    const auto &s = w.m->states[w.next++];
    const bool on = w.active && s.initial;
    flat.vars.push_back(VarInfo{activity(flat, w.path, s.name), VarRole::Discrete, on ? 1.0 : 0.0});
    // Both are taken out of `w` before the pushes below, which can move the stack's storage and
    // make `w` dangle.
    const auto *m = w.m;
    const auto path = w.path;
    // Nested machines of this state, first one on top.
    for (auto it = m->sub_machines.rbegin(); it != m->sub_machines.rend(); ++it) {
      if (it->first != s.name) continue;
      stack.push_back({&it->second, nested_path(path, s.name, it->second.name), on, 0});
    }
  }
}

namespace {
// Entry (enter = true) or exit actions of one state, nested states included.
void sm_actions(const kivo_syntax::ast::StateMachine &machine, std::span<const std::string> path,
                std::string_view state, bool enter, Flat &flat, std::vector<types::EventAction> &actions) {
  // Entering a state also sets the nested machines back to their start. Entering `run`, which
  // holds `a` (initial) and `b`, assigns run = 1, a = 1, b = 0. Leaving it assigns 0 to all three,
  // because a nested state is switched on only when the state around it is.
  struct Work {
    const kivo_syntax::ast::StateMachine *m;
    std::vector<std::string> path;
    std::string state;
    bool enter;
  };
  std::vector<Work> stack;
  stack.push_back({&machine, {path.begin(), path.end()}, std::string(state), enter});
  while (!stack.empty()) {
    Work w = std::move(stack.back());
    stack.pop_back();
    actions.push_back(
        {activity(flat, w.path, w.state), RExpr::constant(w.enter ? 1.0 : 0.0), types::ActionKind::Assign});
    std::vector<Work> kids;
    for (const auto &[st, nested] : w.m->sub_machines) {
      if (st != w.state) continue;
      const auto np = nested_path(w.path, st, nested.name);
      for (const auto &s : nested.states) kids.push_back({&nested, np, s.name, w.enter && s.initial});
    }
    // Pushed in reverse, the nested states are handled in declared order, each with its own
    // descendants before the next one.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
}
}  // namespace

void collect_sm_entry_actions(const kivo_syntax::ast::StateMachine &machine, std::span<const std::string> path,
                              std::string_view state, Flat &flat, std::vector<types::EventAction> &actions) {
  sm_actions(machine, path, state, true, flat, actions);
}

void collect_sm_exit_actions(const kivo_syntax::ast::StateMachine &machine, std::span<const std::string> path,
                             std::string_view state, Flat &flat, std::vector<types::EventAction> &actions) {
  sm_actions(machine, path, state, false, flat, actions);
}

Status flatten_instance_state_machines(const InstanceCtx &ctx, Flat &flat) {
  for (const auto &m : ctx.model.state_machines) {
    // The state flags are declared first, so the conditions and right sides resolved by lower_sm
    // can refer to them.
    intern_sm_states_recursive(m, ctx.path, true, flat);
    SmGroups groups;
    lower_sm(ctx, m, groups, flat);
    for (const auto &[key, entries] : groups) {
      // The right sides are weighted by their flags. With der(x) = 1 in state A and der(x) = -1 in
      // B the row is der(x) - (A.active * 1 + B.active * -1), so A alone active gives 1 and
      // neither active gives 0. A group exists only through an entry pushed into it, so `front()`
      // is valid.
      RExpr sum = RExpr::constant(0.0);
      RExpr lhs = resolve::resolve(ctx.hir, flat, entries.front().lhs, ctx.path, ctx.model);
      for (const auto &e : entries)
        sum = RExpr::add(std::move(sum),
                         RExpr::mul(RExpr::sym(e.active), resolve::resolve(ctx.hir, flat, e.rhs, ctx.path, ctx.model)));
      auto r = equations::push_eq(flat, RExpr::sub(std::move(lhs), std::move(sum)));
      if (!r.ok()) return r;
    }
  }
  return {};
}

namespace {
// A leaf model without instances has no level below it, and starting flatten_model for it would do
// nothing useful.
bool descends(const kivo_hir::Model &m) { return m.kind != kivo_hir::ModelKind::Leaf || !m.instances.empty(); }
}  // namespace

// The answer true means the instance is done and expand_one must not add its own equations. That
// happens only for a model with a flow or potential on a port whose `closed` setting is at least
// 0.5. Its flows are then held at zero in place of its own equations, while nested instances are
// still expanded.
kivo_core::Result<bool, FlatError> pin_closed_link(const InstanceCtx &ctx, Flat &flat) {
  bool physical = false;
  for (const auto &port : ctx.model.ports) {
    for (const auto &v : ctx.hir.port_types[port.port_type.index()].vars)
      physical |= v.role == kivo_hir::Role::Flow || v.role == kivo_hir::Role::Potential;
  }
  if (!physical) return false;
  const double *closed = setting(ctx, "closed");
  // The comparison is written in this negated form so that NaN counts as not closed; `*closed <
  // 0.5` would let it through.
  if (closed == nullptr || !(*closed >= 0.5)) return false;
  for (const auto &port : ctx.model.ports) {
    for (const auto &v : ctx.hir.port_types[port.port_type.index()].vars) {
      if (v.role != kivo_hir::Role::Flow) continue;
      const std::string_view more[] = {ctx.name, port.name, v.name};
      const SymId sym = flat.symbols.intern_strs(ctx.prefix, std::span<const std::string_view>(more));
      // The expression is the residual, so pushing the bare symbol means flow = 0. A path without
      // an unknown of this instance gets no row, as that would constrain something nobody
      // declared.
      if (own_unknown(ctx, flat, sym) != nullptr) flat.push_eq(RExpr::sym(sym));
    }
  }
  if (descends(ctx.model)) {
    auto r = flatten_model(ctx.hir, ctx.units, ctx.model, ctx.path, ctx.sets, flat);
    if (!r.ok()) return kivo_core::err(std::move(r).error());
  }
  return true;
}

// Loops come first, then single equations and events, and the nested level last. The early return
// on an error leaves what was pushed so far in `flat`, so a caller must give up the flat model on
// failure.
Status flatten_instance_equations(const InstanceCtx &ctx, Flat &flat) {
  for (const auto &loop : ctx.model.equation_loops) {
    auto tokens = expand::for_tokens(loop.range, flat.sets);
    if (!tokens.ok()) return kivo_core::err(std::move(tokens).error());
    // The work grows with range values times body equations, so a loop over 1000 values with 3
    // equations is measured as 3000 when the number of threads is chosen.
    const size_t workers = equations::equation_workers(tokens->size() * loop.body.size());
    auto r = equations::push_loop_equations(ctx.hir, ctx.model, ctx.path, loop, *tokens, flat, workers);
    if (!r.ok()) return r;
  }
  // An instance of many equations that pushes each through push_equation
  // (no shared rows: the model's first instance) resolves them on several
  // threads.
  const size_t workers = equations::equation_workers(ctx.model.equations.size());
  if (workers > 1 && (ctx.templates == nullptr || ctx.templates->first_instance(ctx.model, ctx.first_sym))) {
    auto r = equations::push_equations(ctx.hir, ctx.model, ctx.path, ctx.model.equations, flat, workers);
    if (!r.ok()) return r;
  } else {
    for (const auto &eq : ctx.model.equations) {
      auto r = ctx.templates != nullptr
                   ? ctx.templates->push(ctx.hir, ctx.model, ctx.path, ctx.first_sym, eq, flat)
                   : equations::push_equation(ctx.hir, ctx.model, ctx.path, eq, flat);
      if (!r.ok()) return r;
    }
  }
  for (const auto &ev : ctx.model.events) {
    auto fe = inits::resolve_event(ctx.hir, flat, ctx.path, ctx.model, ev);
    if (!fe.ok()) return kivo_core::err(std::move(fe).error());
    flat.events.push_back(std::move(fe).value());
  }
  if (descends(ctx.model)) return flatten_model(ctx.hir, ctx.units, ctx.model, ctx.path, ctx.sets, flat);
  return {};
}

namespace {

// The name index of the instance's model, its storage taken here. For a
// model of at least kSizedMembers names, when more than one thread is
// configured, its names are entered on a thread of its own while the
// instance declares its members (which never read it); else when it is
// asked for.
class IndexAhead {
 public:
  // Each kind of member the names are drawn from is counted, so the threshold concerns the size of
  // the index and not just the number of variables.
  explicit IndexAhead(const kivo_hir::Model &model) : index_(paths::PreparedNameIndex::start(model)) {
    const size_t names = model.vars.size() + model.params.size() + model.selectors.size() + model.ports.size() +
                         model.instances.size();
    if (names < kSizedMembers || kivo_numeric::par::default_threads(2) < 2) return;
    try {
      thread_ = std::thread([this] { index_.fill(); });
    } catch (...) {
      // No thread: filled when taken.
    }
  }
  ~IndexAhead() {
    // expand_one can return early on an error without calling take. The thread still writes to
    // index_ then, and destroying a joinable std::thread ends the program, so it has to be waited
    // for here.
    if (thread_.joinable()) thread_.join();
  }
  // The thread holds `this`, so the object must stay where it is for as long as the thread runs.
  IndexAhead(const IndexAhead &) = delete;
  IndexAhead &operator=(const IndexAhead &) = delete;

  // The index is handed over filled on both ways: after waiting for the thread, or by filling it
  // now. It is moved out, so this may be called once only.
  paths::PreparedNameIndex take() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      index_.fill();
    }
    return std::move(index_);
  }

 private:
  paths::PreparedNameIndex index_;
  std::thread thread_;
};

// The order of the steps matters. Parameters come first because sizes and start values are
// evaluated over them; port symbols come before variables so that overlaps are seen; ports create
// the unknowns that apply_pending completes. The equations are resolved at the end, when the
// members they name exist.
Status expand_one(const InstanceCtx &ctx, Flat &flat) {
  IndexAhead index(ctx.model);
  std::vector<PendingPortVar> pending;
  if (auto r = declare_params(ctx, flat); !r.ok()) return r;
  // The symbols of the instance's port variables, in storage the thread
  // keeps from instance to instance: read only while the instance declares
  // its members, before any nested level expands.
  thread_local std::vector<SymId> port_syms;
  port_var_syms_into(ctx, flat, port_syms);
  if (auto r = declare_vars(ctx, port_syms, pending, flat); !r.ok()) return r;
  declare_ports(ctx, port_syms, flat);
  apply_pending(ctx, pending, flat);
  if (auto r = declare_selectors(ctx, flat); !r.ok()) return r;
  // The guard lives to the end of the function and so covers the cases, state machines and
  // equations below. Taking the index here waits for its thread, if there is one, after the
  // declarations have run beside it.
  paths::ModelNameIndexGuard guard(paths::push_model_name_index(index.take()));
  // The equations name the members just declared under the instance path.
  paths::note_member_syms(ctx.path, ctx.model, flat.symbols, ctx.first_sym);
  if (auto r = push_cases(ctx, flat); !r.ok()) return r;
  inits::promote_integral_states(ctx.model, ctx.path, flat);
  apply_bindings(ctx, flat);
  if (auto r = flatten_instance_state_machines(ctx, flat); !r.ok()) return r;
  auto closed = pin_closed_link(ctx, flat);
  if (!closed.ok()) return kivo_core::err(std::move(closed).error());
  // A closed link has already received its rows and its nested levels. Going on would add the
  // model's own equations on top of the pinned flows.
  if (*closed) return {};
  return flatten_instance_equations(ctx, flat);
}

}  // namespace

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Comparing with the limit minus b avoids the overflow it tests for. Saturated counts stay
// saturated through later sums, so an enormous model compares as too large and does not wrap
// around to a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kSaturated / b ? kSaturated : a * b; }

// The copies of `inst` counted before expansion: its count when it is known
// without instance values, else 1.
uint64_t precount(const kivo_hir::Model &owner, const kivo_hir::Instance &inst, const Flat &flat) {
  if (!inst.count) return 1;
  return dof::known_count(*inst.count, owner, {}, flat).value_or(1);
}

// Instances below one instance of each model type, including itself; a
// type that contains itself saturates.
std::vector<uint64_t> instances_below(const kivo_hir::Hir &hir, const Flat &flat) {
  const size_t n = hir.models.size();
  std::vector<uint64_t> below(n, 0);
  std::vector<uint8_t> state(n, 0);  // 0 unvisited, 1 on the stack, 2 done
  for (size_t root = 0; root < n; ++root) {
    if (state[root] != 0) continue;
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // (model, next instance)
    state[root] = 1;
    while (!stack.empty()) {
      // `m` and `next` refer into the stack, and the emplace_back below can move it. The position
      // is advanced before that push, and the `continue` after it keeps the old references from
      // being read again.
      auto &[m, next] = stack.back();
      const auto &model = hir.models[m];
      if (next < model.instances.size()) {
        const size_t sub = model.instances[next++].model.index();
        if (state[sub] == 0) {
          state[sub] = 1;
          stack.emplace_back(sub, 0);
        } else if (state[sub] == 1) {
          // A type met again while it is still on the stack contains itself. Its count is fixed at
          // the maximum at once; the types between see it when they finish, and it survives here
          // because the total below starts from the value already stored.
          below[sub] = kSaturated;
        }
        continue;
      }
      uint64_t total = below[m];
      for (const auto &inst : model.instances) {
        if (inst.is_statically_excluded()) continue;
        const uint64_t sub = below[inst.model.index()];
        // Each copy counts itself and what lies below it. If C holds nothing, B holds two C and A
        // holds three B, then C has 0, B has 2 * (0 + 1) = 2 and A has 3 * (2 + 1) = 9.
        total = saturating_add(total, saturating_mul(precount(model, inst, flat), saturating_add(sub, 1)));
      }
      below[m] = total;
      state[m] = 2;
      stack.pop_back();
    }
  }
  return below;
}

// The system's own parameters and variables, declared under the empty
// prefix exactly as an instance's members are (values, start values,
// `<set>` entries), so that its own equations find them.
Status declare_system_members(const kivo_hir::Hir &hir, const Units &units, const kivo_hir::Model &system,
                              const SetsMap &sets, Flat &flat) {
  if (system.params.empty() && system.vars.empty()) return {};
  // The context wants an instance and the system has none, so an empty one stands in. It is static
  // and therefore outlives whatever refers to it.
  static const kivo_hir::Instance kItself{};
  const InstanceCtx ctx{hir, units, system, system, kItself, {}, sets, {}, std::string(), std::string(),
                        flat.vars.size()};
  if (auto r = declare_params(ctx, flat); !r.ok()) return r;
  std::vector<PendingPortVar> pending;
  // No port symbols are passed, so no variable is taken for a port's and `pending` stays empty.
  if (auto r = declare_vars(ctx, {}, pending, flat); !r.ok()) return r;
  apply_pending(ctx, pending, flat);
  return {};
}

// Room in the flat model for what the plain (uncounted) instances of one
// level declare themselves: their parameters, unknowns, port members and
// equation rows, and the rows of the level's connections. A large network,
// or one instance of a model with very many members, then fills each list
// once instead of doubling it step by step (every doubling copies the list
// and touches fresh pages). An estimate: members of nested levels, arrays
// and counted instances are left out, and what is missing grows as before.
void reserve_level(const kivo_hir::Hir &hir, const kivo_hir::Model &model, std::span<const std::string> prefix,
                   std::span<const uint8_t> expanded, Flat &flat) {
  size_t symbols = 0, components = 0, texts = 0, vars = 0, params = 0, rows = 0;
  const size_t depth = prefix.size() + 2;  // the prefix, the instance's name and the member
  // The member names of a model are new texts at most once per level.
  std::unordered_set<const kivo_hir::Model *> named;
  for (size_t i = 0; i < model.instances.size(); ++i) {
    const auto &inst = model.instances[i];
    if (expanded[i] == 0 || inst.count || inst.model.index() >= hir.models.size()) continue;
    const auto &sub = hir.models[inst.model.index()];
    size_t port_vars = 0, port_params = 0;
    for (const auto &port : sub.ports) {
      if (port.port_type.index() >= hir.port_types.size()) continue;
      port_params += hir.port_types[port.port_type.index()].params.size();
      port_vars += std::max<size_t>(port.size, 1) * port.vars.size();
    }
    const size_t own = sub.params.size() + sub.vars.size();
    symbols += own + port_vars + port_params;
    // A member's path has one piece each for the instance and the member after the prefix, and a
    // port member has the port's name in addition. Under a prefix of one piece that is three
    // pieces for a variable and four for a port variable.
    components += own * depth + (port_vars + port_params) * (depth + 1);
    ++texts;
    // Instances of one model share their member names as texts, so these are counted the first
    // time the model is met, and only for models large enough to matter. The instance's own name
    // is counted each time.
    if (own >= kSizedMembers && named.insert(&sub).second) texts += own;
    vars += sub.vars.size() + port_vars;
    params += sub.params.size() + port_params;
    rows += sub.equations.size();
  }
  // Small levels return here before anything is reserved, since for them the growth step by step
  // costs little.
  if (model.instances.size() < kSizedLevel && symbols < kSizedMembers) return;
  // A connection set of k endpoints gives k rows (k - 1 equal potentials
  // and the flow sum), about one and a half per connection of a chain; a
  // little more is kept (a chain's end sets give a row over that), so that
  // the row lists are not moved for the last few node rows.
  const size_t connections = connect::connection_count(model);
  // For 100 connections this adds 100 + 50 + 1 + 1 = 152 rows.
  rows += connections + connections / 2 + connections / 64 + 1;
  flat.symbols.reserve(symbols, components, texts);
  reserve_more(flat.vars, vars);
  if (flat.params.size() + params > flat.params.capacity())
    flat.params.reserve(std::max(flat.params.size() + params, 2 * flat.params.capacity()));
  reserve_more(flat.eqs, rows);
  if (!flat.folded_rows_deferred()) reserve_more(flat.folded_eqs, rows);
}

}  // namespace

Status check_instance_total(const kivo_hir::Hir &hir, const kivo_hir::Model &system, const Flat &flat) {
  const std::vector<uint64_t> below = instances_below(hir, flat);
  const auto index_of = [&](const kivo_hir::Model &m) { return static_cast<size_t>(&m - hir.models.data()); };
  // The system may or may not be an element of the model table. Only for an element is the pointer
  // difference in index_of a valid index; otherwise its total is summed from its instances by the
  // same formula as in instances_below.
  const bool in_table = &system >= hir.models.data() && &system < hir.models.data() + hir.models.size();
  uint64_t total = 0;
  if (in_table) {
    total = below[index_of(system)];
  } else {
    for (const auto &inst : system.instances) {
      if (inst.is_statically_excluded()) continue;
      total = saturating_add(total, saturating_mul(precount(system, inst, flat),
                                                   saturating_add(below[inst.model.index()], 1)));
    }
  }
  if (total <= limits::kMaxGeneratedCount) return {};
  // Name the deepest instance whose own expansion is over the limit.
  const kivo_hir::Model *at = &system;
  std::string path;
  uint64_t count = total;
  while (true) {
    const kivo_hir::Instance *over = nullptr;
    uint64_t over_count = 0;
    for (const auto &inst : at->instances) {
      if (inst.is_statically_excluded()) continue;
      const uint64_t c = saturating_mul(precount(*at, inst, flat), saturating_add(below[inst.model.index()], 1));
      if (c > limits::kMaxGeneratedCount) {
        over = &inst;
        over_count = c;
        break;
      }
    }
    // No single instance is over the limit by itself, only their sum is. The walk stops and the
    // error names the level reached so far, or the system when it has not gone down at all.
    if (over == nullptr) break;
    const uint64_t copies = precount(*at, *over, flat);
    const std::string name = over->count ? fmt::format("{}_1", over->name) : over->name;
    const uint64_t sub = below[over->model.index()];
    // The walk goes down only if the number of copies is acceptable and the content of one copy is
    // not, because then the cause lies deeper. Otherwise the multiplication happens here and this
    // instance is named. A counted instance appears as its first copy, `name_1`, matching the
    // numbering in flatten_model.
    const bool descend = copies <= limits::kMaxGeneratedCount && sub > limits::kMaxGeneratedCount;
    if (!descend) {
      path += path.empty() ? over->name : "." + over->name;
      count = over_count;
      break;
    }
    path += path.empty() ? name : "." + name;
    count = sub;
    at = &hir.models[over->model.index()];
  }
  return kivo_core::err(FlatError(limits::instance_count_error(path.empty() ? system.name : path, count)));
}

// One level is built in stages: decide which instances exist, expand each, then add the
// connection, link and dangling-port equations and finally a system's own. expand_one calls back
// into this function for a model with instances of its own, passing the instance's path as the new
// prefix, so a nested level is complete before its parent connects to it.
Status flatten_model(const kivo_hir::Hir &hir, const Units &units, const kivo_hir::Model &model,
                     std::span<const std::string> prefix, const SetsMap &sets, Flat &flat) {
  flat.register_scope(prefix, model.name);
  // Whether each declared instance is expanded, by position (instance names
  // are unique within a model); `active` holds the same answer by name for
  // the connection stages.
  std::vector<uint8_t> expanded(model.instances.size(), 0);
  size_t expanded_count = 0;
  for (size_t i = 0; i < model.instances.size(); ++i) {
    const auto &inst = model.instances[i];
    if (!inst.condition) {
      expanded[i] = 1;
      ++expanded_count;
      continue;
    }
    auto cond = kivo_syntax::expr::parse(*inst.condition);
    // A condition that does not parse is treated like one that cannot be decided, and both are
    // errors. Leaving the instance out without a word would change the model.
    const auto truth = cond.ok() ? dof::eval_cond(model, prefix, *cond, flat) : dof::Truth::Undecidable;
    if (truth == dof::Truth::Undecidable)
      return kivo_core::err(FlatError(FlatError::UndecidableCondition{*inst.condition}));
    if (truth == dof::Truth::True) {
      expanded[i] = 1;
      ++expanded_count;
    }
  }
  connect::InstanceNames active;  // borrows the names of `model`
  if (expanded_count == model.instances.size()) {
    active.keep_all(model);
  } else {
    active.reserve(model.instances.size());
    for (size_t i = 0; i < model.instances.size(); ++i)
      if (expanded[i] != 0) active.insert(model.instances[i].name);
  }
  // Room for a scope per declared instance at once (a counted one is
  // counted once), growing at least twofold so that many small levels do
  // not each copy the list.
  if (const size_t wanted = flat.scopes.size() + model.instances.size(); wanted > flat.scopes.capacity())
    flat.scopes.reserve(std::max(wanted, 2 * flat.scopes.capacity()));
  flat.scope_index.reserve(model.instances.size());
  reserve_level(hir, model, prefix, expanded, flat);
  connect::PortSyms port_syms;
  {
    kivo_core::profile::Stage stage("flatten/instances");
    equations::RowTemplates templates;
    // The path of the instance being expanded: the prefix, then its name.
    std::vector<std::string> path(prefix.begin(), prefix.end());
    path.emplace_back();
    // Each instance gets the position where its port symbols begin in the shared list. Instances
    // that are left out or counted keep kNone: the first have no symbols, and the copies of the
    // second could not share one position.
    port_syms.start.assign(model.instances.size(), connect::PortSyms::kNone);
    for (size_t i = 0; i < model.instances.size(); ++i) {
      const auto &inst = model.instances[i];
      // Each instance's name is usually a text new to the symbol table:
      // its slot there is fetched a few instances ahead (see declare_vars).
      if (i + kFetchAhead < model.instances.size()) flat.symbols.prefetch_text(model.instances[i + kFetchAhead].name);
      if (expanded[i] == 0) continue;
      if (!inst.count) port_syms.start[i] = static_cast<uint32_t>(port_syms.syms.size());
      uint64_t n = 1;
      if (inst.count) {
        const std::optional<uint64_t> known = dof::known_count(*inst.count, model, prefix, flat);
        const std::string_view tail[] = {inst.name};
        std::string where;
        for (const std::string &piece : paths::path_of(prefix, tail)) where += (where.empty() ? "" : ".") + piece;
        if (!known) return kivo_core::err(FlatError(limits::bad_instance_count_error(where, *inst.count)));
        // Counts known only now (from instance values) meet the bound here;
        // the instances already made count against it too.
        if (*known > limits::kMaxGeneratedCount - std::min<uint64_t>(flat.scopes.size(), limits::kMaxGeneratedCount)) {
          // The bound is tested by subtraction, which cannot overflow as adding a huge count
          // could; the inner minimum keeps the difference from going below 0. With a bound of 100
          // and 30 scopes already made, a count of 70 passes and 71 ends here.
          return kivo_core::err(FlatError(limits::instance_count_error(where, *known)));
        }
        n = *known;
      }
      const auto &sub = hir.models.at(inst.model.index());
      // Copies are numbered from 1, so `r` with a count of 3 gives `r_1`, `r_2` and `r_3`. A count
      // of 0 gives no instance and is no error.
      for (uint64_t k = 1; k <= n; ++k) {
        std::string name = inst.count ? fmt::format("{}_{}", inst.name, k) : inst.name;
        // The prefix and the instance's name, the last piece replaced for
        // each instance of the level.
        path.back() = name;
        flat.register_scope(path, sub.name);
        std::string path_text;
        for (size_t i = 0; i < path.size(); ++i) {
          if (i) path_text += '.';
          path_text += path[i];
        }
        // The sizes of flat.vars and flat.symbols are taken before the instance adds anything. The
        // first is the boundary that own_unknown relies on, so nothing may be declared for the
        // instance before this point.
        const InstanceCtx ctx{hir,
                              units,
                              sub,
                              model,
                              inst,
                              prefix,
                              sets,
                              path,
                              std::move(path_text),
                              std::move(name),
                              flat.vars.size(),
                              flat.symbols.size(),
                              &templates,
                              inst.count ? nullptr : &port_syms.syms};
        if (auto r = expand_one(ctx, flat); !r.ok()) return r;
      }
    }
  }
  {
    kivo_core::profile::Stage stage("flatten/connect");
    // Connections join ports of different instances, so they have to wait until the whole level is
    // expanded. The symbols collected by declare_ports are handed over with them.
    if (auto r = connect::connect_eqs(hir, model, prefix, sets, active, flat, &port_syms); !r.ok()) return r;
  }
  {
    kivo_core::profile::Stage stage("flatten/link");
    if (auto r = pre_links::link_eqs(hir, model, prefix, flat); !r.ok()) return r;
  }
  {
    kivo_core::profile::Stage stage("flatten/dangling");
    if (auto r = connect::dangling_port_eqs(hir, model, prefix, flat); !r.ok()) return r;
  }
  if (model.kind == kivo_hir::ModelKind::System) {
    // A system nested as an instance already had its members declared by expand_one. Only the
    // outermost one, with an empty prefix, still needs it; doing it for both would declare the
    // unknowns twice.
    if (prefix.empty()) {
      if (auto r = declare_system_members(hir, units, model, sets, flat); !r.ok()) return r;
    }
    // The name index serves the equations below only.
    paths::ModelNameIndexGuard guard(!model.equations.empty() && paths::push_model_name_index(model));
    for (const auto &eq : model.equations) {
      auto r = equations::push_equation(hir, model, prefix, eq, flat);
      if (!r.ok()) return r;
    }
  }
  return {};
}

}  // namespace kivo_flat::flat::instances
