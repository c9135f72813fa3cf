// Replacement of enumeration literals (`Type.Literal`) by their positions,
// over the expressions and declared values of a whole document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/events.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::parser::enums {

using kivo_core::surface_expr::Expr;

// Hashing for lookups by string_view into maps keyed by std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The literals of one enumeration type, in declared order.
struct EnumLiterals {
  std::vector<std::string> values;
  // The first position of every literal, for lookups in constant time.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> first_position;

  // The 0-based position of the first literal equal to `literal`.
  std::optional<size_t> position(std::string_view literal) const;
};

// Enumeration type name (exact text) -> its literals.
struct LiteralTable {
  std::unordered_map<std::string, EnumLiterals, TextHash, std::equal_to<>> types;

  const EnumLiterals* find(std::string_view type_name) const;
  bool empty() const { return types.empty(); }
};

// The table of the enumeration types among `types`, in order: a later type
// of the same name replaces the earlier entry; basic types are not entered.
LiteralTable build_literal_table(const std::vector<ast::TypeDef>& types);

// A copy of `e` in which every two-segment reference `T.L`, where T is a
// type of the table and L one of its literals (exact text), is the number
// of L's position. Subtrees without such a reference are shared with `e`.
Expr rewrite_expr(const Expr& e, const LiteralTable& table);

// Rewrites the condition of every transition of `sm` and of every machine
// nested in it; the equations inside states are left as written.
void rewrite_state_machine_enums(ast::StateMachine& sm, const LiteralTable& table);

// Rewrites the enumeration literals of the document's own enumeration types
// in place: type defaults, the expressions of every model (equations and
// their loops, cases and if-blocks, initial values, sets, presets, instance
// settings, fixed rows, events, method commands, schedule steps, state
// machine guards, function bodies), the text defaults and initial values of
// declarations of an enumeration type, and document-level function bodies.
// A literal that cannot be placed stays as written. Never fails.
void resolve_enum_literals(ast::Document& doc);

}  // namespace kivo_syntax::parser::enums
