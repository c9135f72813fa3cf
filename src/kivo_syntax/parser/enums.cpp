// Enumeration-literal rewrite: the literal table, the expression rebuild on
// an explicit stack, and the walk over every value-holding record of a
// document.
#include "kivo_syntax/parser/enums.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::enums {

namespace sx = kivo_core::surface_expr;

// Gives the position of the literal's first occurrence, or nothing for an unknown name, which
// callers take to mean that the text stays as it is.
std::optional<size_t> EnumLiterals::position(std::string_view literal) const {
  const auto it = first_position.find(literal);
  if (it == first_position.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into the table and must not outlive it. Null means that the name is not an
// enumeration.
const EnumLiterals* LiteralTable::find(std::string_view type_name) const {
  const auto it = types.find(type_name);
  return it == types.end() ? nullptr : &it->second;
}

LiteralTable build_literal_table(const std::vector<ast::TypeDef>& types) {
  LiteralTable table;
  for (const ast::TypeDef& t : types) {
    // Other types get no entry, so references and declarations that use their names are left
    // alone.
    if (!t.is_enum) continue;
    EnumLiterals lits;
    lits.values = t.values;
    lits.first_position.reserve(t.values.size());
    // try_emplace keeps the first index of a repeated literal: for values A, B, A the map holds A
    // at 0 and B at 1.
    for (size_t i = 0; i < t.values.size(); ++i) lits.first_position.try_emplace(t.values[i], i);
    // When two enumerations share a name, the later one replaces the earlier one whole; their
    // literals are not merged.
    table.types.insert_or_assign(t.name, std::move(lits));
  }
  return table;
}

namespace {

// The position of the literal a two-segment reference names, if it names one.
std::optional<size_t> literal_of(const sx::Ref& r, const LiteralTable& table) {
  // Exactly two segments are needed, the type and the literal. A bare name or a longer path stays
  // a reference, even if part of it spells a literal.
  if (r.segments.size() != 2) return std::nullopt;
  const EnumLiterals* lits = table.find(r.segments[0]);
  return lits ? lits->position(r.segments[1]) : std::nullopt;
}

// A cheap test made before any rebuilding. The walk still visits every node after a hit, but
// `found` spares the remaining lookups.
bool has_literal(const Expr& e, const LiteralTable& table) {
  bool found = false;
  e.for_each_node([&](const Expr& n) {
    if (const sx::Ref* r = n.get_if<sx::Ref>(); r && !found)
      found = literal_of(*r, table).has_value();
  });
  return found;
}

template <class T>
constexpr bool is_binary =
    std::is_same_v<T, sx::Add> || std::is_same_v<T, sx::Sub> || std::is_same_v<T, sx::Mul> ||
    std::is_same_v<T, sx::Div> || std::is_same_v<T, sx::Pow>;

// Calls fn on each child of `e` in field order.
template <class Fn>
void for_each_child(const Expr& e, Fn&& fn) {
  // The order of the calls is a contract: rebuild takes the children back by position. An
  // alternative not listed here counts as a leaf and is kept whole, so a new one that holds
  // expressions needs a branch both here and in rebuild.
  sx::visit(e, [&](const auto& alt) {
    using T = std::decay_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, sx::Neg>) {
      fn(alt.operand);
    } else if constexpr (is_binary<T>) {
      fn(alt.left);
      fn(alt.right);
    } else if constexpr (std::is_same_v<T, sx::Call>) {
      for (const Expr& a : alt.args) fn(a);
    } else if constexpr (std::is_same_v<T, sx::Index>) {
      fn(alt.base);
      for (const Expr& a : alt.indices) fn(a);
    } else if constexpr (std::is_same_v<T, sx::Field>) {
      fn(alt.base);
    } else if constexpr (std::is_same_v<T, sx::Array>) {
      for (const auto& row : alt.rows)
        for (const Expr& a : row) fn(a);
    } else if constexpr (std::is_same_v<T, sx::IfElse>) {
      fn(alt.cond);
      fn(alt.then_value);
      fn(alt.else_value);
    } else if constexpr (std::is_same_v<T, sx::Comprehension>) {
      fn(alt.body);
      fn(alt.lo);
      fn(alt.hi);
    }
  });
}

// Tells rewrite_expr how many entries at the end of its result stack belong to this node.
size_t child_count(const Expr& e) {
  size_t n = 0;
  for_each_child(e, [&](const Expr&) { ++n; });
  return n;
}

// `e` with its children replaced by `kids` (field order); `e` itself when no
// child changed.
Expr rebuild(const Expr& e, std::span<Expr> kids) {
  bool same = true;
  size_t k = 0;
  // Once a child differs, the && stops evaluating and `k` stops advancing. That is harmless, since
  // the answer is already settled.
  for_each_child(e, [&](const Expr& c) { same = same && c.identity() == kids[k++].identity(); });
  if (same) return e;
  // Moves `n` children, starting at `from`, out of `kids` into a new vector. Each child may be
  // taken once, because its slot is moved from afterwards.
  auto run = [&](size_t from, size_t n) {
    return std::vector<Expr>(
        std::make_move_iterator(kids.begin() + static_cast<ptrdiff_t>(from)),
        std::make_move_iterator(kids.begin() + static_cast<ptrdiff_t>(from + n)));
  };
  return sx::visit(e, [&](const auto& alt) -> Expr {
    using T = std::decay_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, sx::Neg>) {
      return Expr(sx::Neg{std::move(kids[0])});
    } else if constexpr (is_binary<T>) {
      return Expr(T{std::move(kids[0]), std::move(kids[1])});
    } else if constexpr (std::is_same_v<T, sx::Call>) {
      return Expr(sx::Call{alt.name, run(0, kids.size())});
    } else if constexpr (std::is_same_v<T, sx::Index>) {
      // The base is child 0, so the indices are the remaining size - 1 children.
      return Expr(sx::Index{std::move(kids[0]), run(1, kids.size() - 1)});
    } else if constexpr (std::is_same_v<T, sx::Field>) {
      return Expr(sx::Field{std::move(kids[0]), alt.name});
    } else if constexpr (std::is_same_v<T, sx::Array>) {
      std::vector<std::vector<Expr>> rows;
      rows.reserve(alt.rows.size());
      size_t at = 0;
      // Cuts the flat list back into the original row lengths. Rows of 2 and 1 take children 0 and
      // 1, then child 2.
      for (const auto& row : alt.rows) {
        rows.push_back(run(at, row.size()));
        at += row.size();
      }
      return Expr(sx::Array{std::move(rows)});
    } else if constexpr (std::is_same_v<T, sx::IfElse>) {
      return Expr(sx::IfElse{std::move(kids[0]), std::move(kids[1]), std::move(kids[2])});
    } else if constexpr (std::is_same_v<T, sx::Comprehension>) {
      return Expr(sx::Comprehension{std::move(kids[0]), alt.var, std::move(kids[1]),
                                    std::move(kids[2])});
    } else {
      // Alternatives without children have nothing that can differ and have already returned
      // above, but the visitor needs a result for every type.
      return e;
    }
  });
}

void rewrite_in_place(Expr& e, const LiteralTable& table) { e = rewrite_expr(e, table); }

// A text value naming a literal (`Type.Literal` with `prefix` as the type,
// or the bare literal) becomes the number of its position; anything else
// stays. `position` maps a literal to its position.
template <class Opt, class Position>
void rewrite_value(Opt& value, std::string_view prefix, Position&& position) {
  if (!value) return;
  // Values that are not text, such as a number already written by this pass, are left alone, so
  // running the pass again changes nothing.
  const auto* text = std::get_if<ast::Value::Text>(&value->v);
  if (!text) return;
  std::string_view rest = common::trim(text->value.str());
  // Strips the type name only when a dot follows it. With prefix Color, "Color.Red" becomes "Red",
  // while "Colored" stays whole and is looked up as it is.
  if (rest.size() > prefix.size() && rest.starts_with(prefix) && rest[prefix.size()] == '.')
    rest.remove_prefix(prefix.size() + 1);
  // The lookup finishes before the assignment, which replaces the alternative that `text` points
  // to.
  if (const std::optional<size_t> at = position(rest))
    value->v = ast::Value::Num{static_cast<double>(*at)};
}

void rewrite_type_default(ast::TypeDef& t) {
  // Searches the type's own values and not the table, so a default is resolved correctly even if
  // another enumeration has the same name. std::find gives the first occurrence, the same rule as
  // in the table.
  rewrite_value(t.default_, t.name, [&](std::string_view lit) -> std::optional<size_t> {
    const auto it = std::find(t.values.begin(), t.values.end(), lit);
    if (it == t.values.end()) return std::nullopt;
    return static_cast<size_t>(it - t.values.begin());
  });
}

void rewrite_decl(ast::VarDecl& d, const LiteralTable& table) {
  if (!d.ty) return;
  const EnumLiterals* lits = table.find(*d.ty);
  // A declaration of a type outside the table is left alone, even when its text happens to match a
  // literal of some enumeration.
  if (!lits) return;
  const auto position = [&](std::string_view lit) { return lits->position(lit); };
  if (d.has_extras()) rewrite_value(d.extras().default_, *d.ty, position);
  rewrite_value(d.init, *d.ty, position);
}

void rewrite_equations(std::vector<ast::Equation>& eqs, const LiteralTable& table) {
  for (ast::Equation& eq : eqs) {
    rewrite_in_place(eq.lhs, table);
    rewrite_in_place(eq.rhs, table);
  }
}

void rewrite_function(ast::FunctionDef& f, const LiteralTable& table) {
  if (f.body) rewrite_in_place(*f.body, table);
}

// Lists each place in a model where this pass rewrites expressions. A new field that holds
// expressions must be added here, or its literals stay unresolved references.
void rewrite_model(ast::Model& m, const LiteralTable& table) {
  rewrite_equations(m.equations, table);
  for (ast::EqFor& loop : m.eq_loops) rewrite_equations(loop.body, table);
  for (ast::Case& c : m.cases)
    for (ast::CaseBranch& b : c.branches) rewrite_equations(b.equations, table);
  for (ast::IfBlock& b : m.if_blocks) {
    rewrite_in_place(b.cond, table);
    rewrite_equations(b.then_eqs, table);
    rewrite_equations(b.else_eqs, table);
  }
  for (ast::InitialAssign& a : m.initial) {
    rewrite_in_place(a.lhs, table);
    rewrite_in_place(a.rhs, table);
  }
  for (ast::SetAssign& s : m.sets) rewrite_in_place(s.value, table);
  for (ast::PresetAssign& p : m.presets) rewrite_in_place(p.value, table);
  for (ast::Instance& inst : m.instances)
    for (auto& set : inst.sets) rewrite_in_place(set.second, table);
  // The expression is the third element of each tuple; the others are not touched.
  for (auto& row : m.fixed) rewrite_in_place(std::get<2>(row), table);
  for (ast::Event& ev : m.events) {
    rewrite_in_place(ev.condition, table);
    for (ast::EventAction& a : ev.actions) rewrite_in_place(a.value, table);
  }
  for (ast::Method& method : m.methods) {
    for (ast::MethodCmd& cmd : method.commands) {
      if (auto* set = std::get_if<ast::MethodCmd::Set>(&cmd.v)) rewrite_in_place(set->value, table);
      if (auto* fix = std::get_if<ast::MethodCmd::Fix>(&cmd.v)) rewrite_in_place(fix->value, table);
    }
  }
  for (kivo_core::ScheduleStep& step : m.schedule) {
    std::visit(
        [&](auto& s) {
          using T = std::decay_t<decltype(s)>;
          // Only these three kinds of step are rewritten; the others pass through the visitor
          // unchanged.
          if constexpr (std::is_same_v<T, kivo_core::init_schedule::ContinueUntil>) {
            rewrite_in_place(s.condition, table);
          } else if constexpr (std::is_same_v<T, kivo_core::init_schedule::Reset> ||
                               std::is_same_v<T, kivo_core::init_schedule::Reassign>) {
            rewrite_in_place(s.value, table);
          }
        },
        step);
  }
  for (ast::StateMachine& sm : m.state_machines) rewrite_state_machine_enums(sm, table);
  for (ast::FunctionDef& f : m.functions) rewrite_function(f, table);
  for (ast::VarDecl& d : m.parameters) rewrite_decl(d, table);
  for (ast::VarDecl& d : m.variables) rewrite_decl(d, table);
}

}  // namespace

Expr rewrite_expr(const Expr& e, const LiteralTable& table) {
  // Returning `e` itself spares the rebuild for expressions that name no literal.
  if (table.empty() || !has_literal(e, table)) return e;
  // Post-order on an explicit stack: a node's rewritten children sit at the
  // end of `results` when it is met the second time.
  struct Frame {
    const Expr* e;
    bool expanded;
  };
  std::vector<Frame> work;
  std::vector<Expr> results;
  std::vector<const Expr*> kids;
  work.push_back({&e, false});
  while (!work.empty()) {
    // Copied, because the pushes below may reallocate `work` and leave a reference to its last
    // frame dangling. `cur` refers to the input tree and stays valid.
    const Frame f = work.back();
    const Expr& cur = *f.e;
    if (!f.expanded) {
      if (const sx::Ref* r = cur.get_if<sx::Ref>()) {
        const std::optional<size_t> at = literal_of(*r, table);
        // With Color listing Red and Green, the reference Color.Green becomes the number 1. Other
        // references are passed on unchanged.
        results.push_back(at ? Expr::num(static_cast<double>(*at)) : cur);
        work.pop_back();
        continue;
      }
      kids.clear();
      for_each_child(cur, [&](const Expr& c) { kids.push_back(&c); });
      // Covers leaves as well as nodes that happen to be empty, such as a call without arguments.
      if (kids.empty()) {
        results.push_back(cur);
        work.pop_back();
        continue;
      }
      work.back().expanded = true;
      // Pushed last to first, so the first child is finished first and `results` ends up in field
      // order. For a + b the stack holds the sum, b, a, and the results become a, b.
      for (size_t i = kids.size(); i-- > 0;) work.push_back({kids[i], false});
      continue;
    }
    const size_t n = child_count(cur);
    const size_t base = results.size() - n;
    // The span points into `results`, so the new node is built in a local before the entries of
    // its children are cut off and it takes their place.
    Expr rebuilt = rebuild(cur, std::span<Expr>(results.data() + base, n));
    results.resize(base);
    results.push_back(std::move(rebuilt));
    work.pop_back();
  }
  // Each finished node replaces its children by one entry, so only the root's result is left here.
  return std::move(results.back());
}

void rewrite_state_machine_enums(ast::StateMachine& sm, const LiteralTable& table) {
  // Nested machines are handled with a list and not by recursion, so depth does not use the call
  // stack. The pointers stay valid because the loop edits conditions and does not resize any
  // container of machines.
  std::vector<ast::StateMachine*> pending = {&sm};
  while (!pending.empty()) {
    ast::StateMachine* cur = pending.back();
    pending.pop_back();
    for (ast::TransitionDecl& t : cur->transitions) rewrite_in_place(t.condition, table);
    for (auto& entry : cur->sub_machines) pending.push_back(&entry.second);
  }
}

void resolve_enum_literals(ast::Document& doc) {
  // Built once from all types before anything is rewritten. Rewriting defaults changes neither
  // names nor literals, so the table stays correct throughout.
  const LiteralTable table = build_literal_table(doc.types);
  // Without enumerations there is nothing to resolve, and the document is left as it was.
  if (table.empty()) return;
  for (ast::TypeDef& t : doc.types)
    if (t.is_enum) rewrite_type_default(t);
  for (ast::Model& m : doc.models) rewrite_model(m, table);
  for (ast::FunctionDef& f : doc.functions) rewrite_function(f, table);
}

}  // namespace kivo_syntax::parser::enums
