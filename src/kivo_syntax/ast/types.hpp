// Variable types and declared quantities of the syntax tree.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/boxed.hpp"
#include "kivo_syntax/ast/optional_text.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// A constant attribute value.
struct Value {
  struct Num {
    double value = 0.0;
    friend bool operator==(const Num&, const Num&) = default;
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  // Texts and references are rare among a document's values, and a number
  // is most of them: each keeps its text behind one pointer, which leaves a
  // value 16 bytes where an in-place text would make it 40.
  struct Text {
    BoxedText value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // A reference by name (never produced by the attribute reader).
  struct Ref {
    BoxedText value;
    friend bool operator==(const Ref&, const Ref&) = default;
  };
  using Variant = std::variant<Num, Bool, Text, Ref>;
  Variant v;
  friend bool operator==(const Value&, const Value&) = default;
};
static_assert(sizeof(Value) == 2 * sizeof(void*));

// One variable type (a `type` element).
struct TypeDef {
  std::string name;
  bool is_enum = false;
  std::vector<std::string> values;  // enumeration literals
  std::optional<std::string> unit;
  std::optional<Value> default_;
  std::optional<Expr> lower;
  std::optional<Expr> upper;
  std::string doc;
  Span span;
};

enum class Role { Algebraic, State, Parameter, Discrete, Flow, Potential, Stream, Input, Output };

// The variant name, as diagnostics print it.
const char* role_name(Role r);

// One declared parameter, variable, port variable or record field. A
// document may hold millions, so the parts most declarations leave out sit
// in one block that exists only once any of them is set: a declaration is
// 88 bytes. Read them with the accessors (an absent block reads as all
// parts absent); write them through extras(), which makes the block.
struct VarDecl {
  struct Extras {
    OptionalText carrier;
    TextList dims;  // array extents, one per axis
    TextList dist;  // distribution items
    Boxed<Value> default_;
    Boxed<Expr> lower;
    Boxed<Expr> upper;
    BoxedText desc;
  };

  std::string name;
  OptionalText ty;
  std::optional<Value> init;
  Span span;
  Role role = Role::Algebraic;
  bool redeclare = false;

  const OptionalText& carrier() const { return read().carrier; }
  const TextList& dims() const { return read().dims; }
  const TextList& dist() const { return read().dist; }
  const Boxed<Value>& default_() const { return read().default_; }
  const Boxed<Expr>& lower() const { return read().lower; }
  const Boxed<Expr>& upper() const { return read().upper; }
  const BoxedText& desc() const { return read().desc; }

  // The block of the rarely set parts, made on first use: for writing.
  Extras& extras() {
    if (!extras_) extras_.emplace();
    return *extras_;
  }
  bool has_extras() const { return extras_.has_value(); }

 private:
  const Extras& read() const { return extras_ ? *extras_ : kNoExtras; }
  static const Extras kNoExtras;
  Boxed<Extras> extras_;
};
static_assert(sizeof(VarDecl) <= 88, "a declaration keeps its rarely set parts out of line");

}  // namespace kivo_syntax::ast
