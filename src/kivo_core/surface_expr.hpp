// Expr: an expression exactly as a model document writes it, before any name
// is resolved, with its text forms and the rewrites and visits stages share.
//
// An Expr is a cheap-to-copy handle to an immutable node: copies share the
// node, which stands in for a deep copy since nothing changes a node after it
// is built. A node is one block of a node pool and carries its own count of
// handles, so any thread may copy or drop handles of any tree. Every walk
// uses an explicit stack and dropping the last handle of a deep tree does not
// recurse, so trees may be millions of nodes deep.
#pragma once

#include "kivo_core/node_pool.hpp"
#include "kivo_core/segments.hpp"
#include "kivo_core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kivo_core::surface_expr {

struct Node;

// Node tags, in the order of the node alternatives.
enum class Kind : uint8_t {
  Num,
  Bool,
  Str,
  Ref,
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Call,
  Index,
  Field,
  Array,
  IfElse,
  Comprehension,
};

class Expr;

// A borrowed callable for the node walk, so that the walk itself stays out of
// the header.
class NodeVisitor {
 public:
  // Implicit on purpose: built in place from a lambda, which must outlive
  // the call it is passed to (a temporary lives to the end of the statement).
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, NodeVisitor>>>
  NodeVisitor(F&& f)
      : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* c, const Expr& e) { (*static_cast<std::remove_reference_t<F>*>(c))(e); }) {}
  void operator()(const Expr& e) const { call_(ctx_, e); }

 private:
  void* ctx_;
  void (*call_)(void*, const Expr&);
};

class Expr : private node_pool::Handle<Node, Expr> {
 public:
  // The placeholder, Num 0.0 (it fills slots whose expression was moved out).
  // A moved-from handle may only be assigned to or destroyed.
  Expr();
  Expr(const Expr&) noexcept = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr() = default;

  // Builds a node from one of the alternatives below: Expr(Add{a, b}).
  // A Ref without segments or an Index without indices is an internal error.
  template <class Alt, class = std::enable_if_t<!std::is_same_v<std::decay_t<Alt>, Expr>>>
  explicit Expr(Alt&& alt);

  static Expr num(double v);
  // A number that carries length^power: the spacing of a domain's grid
  // (power 1, its square 2) or a node's coordinate along the domain (1).
  static Expr length(double v, int8_t power);
  static Expr boolean(bool v);
  static Expr str(std::string text);
  static Expr ref(Segments segments);
  // A path that converts to a list of texts (a symbol table's view of one).
  template <class P>
    requires(!std::is_convertible_v<P, Segments> && std::is_convertible_v<P, std::vector<std::string>>)
  static Expr ref(P&& path) {
    return ref(Segments(static_cast<std::vector<std::string>>(std::forward<P>(path))));
  }
  static Expr neg(Expr operand);
  static Expr add(Expr left, Expr right);
  static Expr sub(Expr left, Expr right);
  static Expr mul(Expr left, Expr right);
  static Expr div(Expr left, Expr right);
  static Expr pow(Expr base, Expr exponent);
  static Expr call(std::string name, std::vector<Expr> args);
  static Expr index(Expr base, std::vector<Expr> indices);
  static Expr field(Expr base, std::string name);
  static Expr array(std::vector<std::vector<Expr>> rows);
  static Expr if_else(Expr cond, Expr then_value, Expr else_value);
  static Expr comprehension(Expr body, std::string var, Expr lo, Expr hi);

  Kind kind() const;
  const Node& node() const { return *p_; }
  template <class T>
  const T* get_if() const;
  template <class T>
  bool is() const { return get_if<T>() != nullptr; }
  // The payload of a node known to be of alternative T (internal error
  // otherwise).
  template <class T>
  const T& get() const;

  // Identity of the shared node, for memo tables over shared subtrees.
  const void* identity() const { return p_; }
  // The power of length a number carries (see `length`); 0 for every
  // number written in a document and for other nodes.
  int8_t length_power() const;

  // Structural equality: same alternatives, equal payloads and children; numbers
  // compare as doubles (NaN is unequal to itself, 0 equals -0).
  friend bool operator==(const Expr& a, const Expr& b);

  // The tree with every one-segment Ref equal to params[i] (first match)
  // replaced by args[i]; a parameter without an argument (i >= args.size())
  // leaves its references alone. Call names and field names are not
  // references and stay; inside a comprehension whose variable is a
  // parameter name, the body's references to that name are the loop variable
  // and stay too (the bounds lie outside the binding). Subtrees without a
  // change are shared with this tree.
  Expr substituted(std::span<const std::string> params, std::span<const Expr> args) const;

  // The tree with every one-segment Ref whose name is in `names` renamed to
  // "<scope>__<name>". Subtrees without a change are shared with this tree.
  Expr within_scoped(std::string_view scope, std::span<const std::string> names) const;

  // Calls f(const Expr&) for every node: depth-first, a node before its
  // children, children in field order (Index: base then indices; Array: row
  // by row; Comprehension: body, lo, hi).
  void for_each_node(NodeVisitor f) const;

  // Calls f(std::span<const std::string> segments) for every Ref, in the
  // order of for_each_node. A call's function name is not a Ref.
  template <class F>
  void for_each_ref(F&& f) const;
  // Calls f(const std::string& name, std::span<const Expr> args) for every
  // Call, in the order of for_each_node (a call before its arguments).
  template <class F>
  void for_each_call(F&& f) const;

 private:
  friend class node_pool::Handle<Node, Expr>;
  struct Own {};
  Expr(Own, const Node* p) : Handle(p) {}
  // A node built in a block of its alternative's pool, and the handle of
  // such a node (checks it and fills in nan_free; on a failed check the node
  // is destroyed and the error thrown).
  template <class Alt>
  static Expr make(Alt&& alt);
  static Expr adopt(Node* n);
  [[noreturn]] static void wrong_kind();
  // Destroys a node whose last handle went away, and every descendant that
  // was only held by it, without recursing.
  static void release(const Node* p) noexcept;
};

struct Num {
  double value = 0.0;
};
struct Bool {
  bool value = false;
};
// The literal's characters, without the quotes.
struct Str {
  std::string value;
};
// `a.b.c` has three segments; never empty. Nearly every name has one
// segment, which the node then holds without a block of its own.
struct Ref {
  Segments segments;
};
struct Neg {
  Expr operand;
};
struct Add {
  Expr left, right;
};
struct Sub {
  Expr left, right;
};
struct Mul {
  Expr left, right;
};
struct Div {
  Expr left, right;
};
// left is the base, right the exponent.
struct Pow {
  Expr left, right;
};
// Dotted function names are stored joined with ".". Comparisons, logical
// operators, ranges, complex literals and embedded text are calls with the
// reserved names "==", "!=", "<", "<=", ">", ">=", "and", "or", "not", ":",
// "complex" and "@".
struct Call {
  std::string name;
  std::vector<Expr> args;
};
// At least one index.
struct Index {
  Expr base;
  std::vector<Expr> indices;
};
struct Field {
  Expr base;
  std::string name;
};
// Rows may differ in length; an empty array has no rows.
struct Array {
  std::vector<std::vector<Expr>> rows;
};
struct IfElse {
  Expr cond, then_value, else_value;
};
// `var` binds its name inside `body` for substitution (not in `lo`/`hi`);
// scoping treats references to it like any other one-segment reference.
struct Comprehension {
  Expr body;
  std::string var;
  Expr lo, hi;
};

// The header of every node; the alternative's payload follows it directly
// (NodeOf), so a number or one-operand node is 16 bytes, a two-operand node
// 24 and an IfElse 32. Nodes of one size share a pool.
struct Node {
  explicit Node(Kind k) noexcept : kind(k) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The handles of this node.
  mutable node_pool::RefCount refs{1};
  Kind kind;
  // False when a NaN number occurs in the subtree; shared subtrees without
  // NaN compare equal by identity.
  bool nan_free = true;
  // Numbers only: the power of length the number carries (Expr::length).
  int8_t length_power = 0;
};
static_assert(sizeof(Node) == 8, "the node header is eight bytes");

// The tag of each alternative.
template <class T>
inline constexpr Kind kind_of = node_pool::tag_among<Kind, T, Num, Bool, Str, Ref, Neg, Add, Sub, Mul, Div, Pow, Call,
                                                     Index, Field, Array, IfElse, Comprehension>();
static_assert(kind_of<Num> == Kind::Num &&
              kind_of<Ref> == Kind::Ref &&
              kind_of<Call> == Kind::Call &&
              kind_of<IfElse> == Kind::IfElse &&
              kind_of<Comprehension> == Kind::Comprehension,
              "the alternatives are listed in the order of their tags");

// A node of alternative T: the header, then the payload.
template <class T>
using NodeOf = node_pool::Tagged<Node, T, kind_of<T>>;

// The pool of the nodes of alternative T; alternatives of one node size
// share it.
template <class T>
node_pool::Pool& pool_of() {
  return node_pool::sized_pool_for<NodeOf<T>>();
}

inline Kind Expr::kind() const { return p_->kind; }

template <class T>
const T* Expr::get_if() const {
  return p_->kind == kind_of<T> ? &static_cast<const NodeOf<T>*>(p_)->alt : nullptr;
}

template <class T>
const T& Expr::get() const {
  if (p_->kind != kind_of<T>) wrong_kind();
  return static_cast<const NodeOf<T>*>(p_)->alt;
}

template <class Alt, class>
Expr::Expr(Alt&& alt) : Expr(make(std::forward<Alt>(alt))) {}

template <class Alt>
Expr Expr::make(Alt&& alt) {
  using T = std::decay_t<Alt>;
  node_pool::Pool& pool = pool_of<T>();
  void* block = pool.allocate();
  NodeOf<T>* n;
  try {
    n = new (block) NodeOf<T>(std::forward<Alt>(alt));
  } catch (...) {
    pool.deallocate(block);
    throw;
  }
  return adopt(n);
}

namespace detail {
// Calls f(NodeOf<T>&) for the node's own alternative T. N is Node or const
// Node.
template <class N, class F>
decltype(auto) with_node_of(N& n, F&& f) {
  auto as = [&](auto tag) -> decltype(auto) {
    using T = typename decltype(tag)::type;
    using Full = std::conditional_t<std::is_const_v<N>, const NodeOf<T>, NodeOf<T>>;
    return f(static_cast<Full&>(n));
  };
  switch (n.kind) {
    case Kind::Num: return as(std::type_identity<Num>{});
    case Kind::Bool: return as(std::type_identity<Bool>{});
    case Kind::Str: return as(std::type_identity<Str>{});
    case Kind::Ref: return as(std::type_identity<Ref>{});
    case Kind::Neg: return as(std::type_identity<Neg>{});
    case Kind::Add: return as(std::type_identity<Add>{});
    case Kind::Sub: return as(std::type_identity<Sub>{});
    case Kind::Mul: return as(std::type_identity<Mul>{});
    case Kind::Div: return as(std::type_identity<Div>{});
    case Kind::Pow: return as(std::type_identity<Pow>{});
    case Kind::Call: return as(std::type_identity<Call>{});
    case Kind::Index: return as(std::type_identity<Index>{});
    case Kind::Field: return as(std::type_identity<Field>{});
    case Kind::Array: return as(std::type_identity<Array>{});
    case Kind::IfElse: return as(std::type_identity<IfElse>{});
    case Kind::Comprehension: break;
  }
  return as(std::type_identity<Comprehension>{});
}
}  // namespace detail

// Calls f(const T&) with the payload of the node's own alternative T and
// returns what it returns (every call must return the same type).
template <class F>
decltype(auto) visit(const Expr& e, F&& f) {
  return detail::with_node_of(e.node(),
                              [&](const auto& full) -> decltype(auto) { return f(full.alt); });
}

template <class F>
void Expr::for_each_ref(F&& f) const {
  auto visit = [&f](const Expr& e) {
    if (const Ref* r = e.get_if<Ref>()) f(std::span<const std::string>(r->segments));
  };
  for_each_node(visit);
}

template <class F>
void Expr::for_each_call(F&& f) const {
  auto visit = [&f](const Expr& e) {
    if (const Call* c = e.get_if<Call>())
      f(static_cast<const std::string&>(c->name), std::span<const Expr>(c->args));
  };
  for_each_node(visit);
}

// Fully parenthesised infix text for messages and reports, e.g. `-a^2` as
// "((-a) ** 2)" and `[1, 2; 3, 4]` as "{1,2;3,4}". Not meant to be parsed
// back: powers print as `**` and operator calls as "==(a, b)".
std::string to_text(const Expr& e);
// Appends to_text(e) to out.
void append_text(std::string& out, const Expr& e);

// Structural debug text, deterministic and used as a grouping key: the
// variant name and its fields, as in `Num(2.0)`, `Ref(["a", "b"])`,
// `Call("f", [Ref(["x"])])` and `Comprehension { body: …, var: "i", lo: …,
// hi: … }`.
std::string debug_text(const Expr& e);

// Debug forms of the payload pieces, shared with other debug texts.
using text::append_debug_number;
using text::append_debug_quoted;
using text::debug_char;
using text::debug_number;
using text::debug_quoted;

}  // namespace kivo_core::surface_expr

namespace kivo_core {
using surface_expr::Expr;
}

// Writes the text form; format specifications are not supported.
template <>
struct fmt::formatter<kivo_core::surface_expr::Expr> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const kivo_core::surface_expr::Expr& e, Ctx& ctx) const {
    const std::string text = kivo_core::surface_expr::to_text(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
