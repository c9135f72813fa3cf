// RExpr: the resolved expression tree that every stage after flattening works
// on. Leaves are constants, truth values, symbols and time derivatives of
// symbols of one Symbols table.
//
// An RExpr is a cheap-to-copy handle to an immutable node: copies share the
// node, so derivatives and rewrites share subtrees instead of copying them.
// Nothing changes a node after it is built. A node is one block of a node
// pool, sized to its alternative, and carries its own count of handles, so
// any thread may copy or drop handles of any tree. A symbol leaf is the
// exception: it is no node of its own but a handle that names its symbol's
// entry in one table shared by the whole program (marked in the handle's
// lowest bit, never counted), so the occurrences of a symbol in every tree
// take no room of their own. Every walk uses an
// explicit stack and dropping the last handle of a deep tree does not
// recurse, so rows may be millions of nodes deep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <type_traits>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/node_pool.hpp"

namespace kivo_core::sym {
class Symbols;
}

namespace kivo_core::rexpr {

using ids::SymId;
using sym::Symbols;

struct Node;
struct Sym;

// Node tags, in the order of the node alternatives.
enum class Kind : uint8_t {
  Const,
  Bool,
  Sym,
  Der,
  OpaqueDerivative,
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Call,
  IfElse,
};

class RExpr : private node_pool::Handle<Node, RExpr> {
 public:
  // The placeholder, Const 0.0 (it fills slots whose expression was moved out).
  // A moved-from handle may only be assigned to or destroyed.
  RExpr();
  RExpr(const RExpr&) noexcept = default;
  RExpr(RExpr&&) noexcept = default;
  RExpr& operator=(const RExpr&) noexcept = default;
  RExpr& operator=(RExpr&&) noexcept = default;
  ~RExpr() = default;

  // Builds a node from one of the alternatives below: RExpr(Add{a, b}).
  template <class Alt, class = std::enable_if_t<!std::is_same_v<std::decay_t<Alt>, RExpr>>>
  explicit RExpr(Alt&& alt);

  static RExpr constant(double v);
  static RExpr boolean(bool v);
  static RExpr sym(SymId s);
  static RExpr der(SymId s, uint32_t order = 1);
  static RExpr opaque_derivative(std::string name, std::vector<RExpr> args, SymId s, uint32_t k);
  static RExpr neg(RExpr a);
  static RExpr add(RExpr a, RExpr b);
  static RExpr sub(RExpr a, RExpr b);
  static RExpr mul(RExpr a, RExpr b);
  static RExpr div(RExpr a, RExpr b);
  static RExpr pow(RExpr base, RExpr exponent);
  static RExpr call(std::string name, std::vector<RExpr> args);
  static RExpr if_else(RExpr cond, RExpr then_value, RExpr else_value);

  Kind kind() const;
  // The node of a handle that is not a Sym leaf (a Sym leaf has none).
  const Node& node() const { return *p_; }
  // False when a NaN constant occurs in the tree.
  bool nan_free() const;
  template <class T>
  const T* get_if() const;
  template <class T>
  bool is() const { return get_if<T>() != nullptr; }
  // The payload of a node known to be of alternative T (internal error
  // otherwise).
  template <class T>
  const T& get() const;

  bool is_leaf() const { return kind() <= Kind::Der; }
  // Number of children: 0 for leaves, 1 for Neg, 2 for Add..Pow, 3 for
  // IfElse, the argument count for Call and OpaqueDerivative.
  size_t arity() const;

  // Identity of the shared node, for memo tables over shared subtrees; every
  // Sym leaf of one symbol has the same identity.
  const void* identity() const { return p_; }

  // Structural equality: same alternatives, equal payloads and children; numbers
  // compare as numbers (NaN is unequal to itself, 0 equals -0).
  friend bool operator==(const RExpr& a, const RExpr& b);

  // Text form through the symbol table that issued the tree's identifiers.
  std::string render(const Symbols& symbols) const;
  // A new tree with the algebraic clean-up rules applied once per node.
  RExpr simplify() const;
  // FNV-1a structural hash; symbols count by identifier.
  uint64_t fingerprint() const;
  // FNV-1a structural hash; symbols count by their path text.
  uint64_t fingerprint_content(const Symbols& symbols) const;

  // Calls f(SymId) for every Sym and Der node (not the symbol of an
  // OpaqueDerivative). Nodes are met before their children and children
  // last-first, so symbols come in reverse text order.
  template <class F>
  void for_each_sym(F&& f) const;
  // Calls f(SymId, uint32_t) with (symbol, order) of every Der node and
  // (sym, k) of every OpaqueDerivative node, in the same order.
  template <class F>
  void for_each_deriv(F&& f) const;

 private:
  friend class node_pool::Handle<Node, RExpr>;
  struct Own {};
  RExpr(Own, const Node* p) : Handle(p) {}
  // A Sym leaf's handle word is the address of its symbol's entry in the
  // shared table plus one.
  bool holds_sym() const { return (reinterpret_cast<std::uintptr_t>(p_) & 1u) != 0; }
  // The shared table's entry of `s`, made on first use; entries never move.
  static const Sym* sym_entry(SymId s);
  static RExpr sym_leaf(SymId s);
  // A node built in a block of its alternative's pool, and the handle of
  // such a node (fills in nan_free).
  template <class Alt>
  static RExpr make(Alt&& alt);
  static RExpr adopt(Node* n);
  [[noreturn]] static void wrong_kind();
  // Destroys a node whose last handle went away, and every descendant that
  // was only held by it, without recursing.
  static void release(const Node* p) noexcept;
};

struct Const {
  double value = 0.0;
};
struct Bool {
  bool value = false;
};
struct Sym {
  SymId sym;
};
struct Der {
  SymId sym;
  uint32_t order = 1;
};
// Derivative of name(args), a function whose derivative cannot be formed
// symbolically, with respect to the derivative of order k of sym.
struct OpaqueDerivative {
  std::string name;
  std::vector<RExpr> args;
  SymId sym;
  uint32_t k = 0;
};
struct Neg {
  RExpr operand;
};
struct Add {
  RExpr left, right;
};
struct Sub {
  RExpr left, right;
};
struct Mul {
  RExpr left, right;
};
struct Div {
  RExpr left, right;
};
// left is the base, right the exponent.
struct Pow {
  RExpr left, right;
};
struct Call {
  std::string name;
  std::vector<RExpr> args;
};
struct IfElse {
  RExpr cond, then_value, else_value;
};

// The header of every node; the alternative's payload follows it directly
// (NodeOf), so a leaf or one-operand node is 16 bytes, a two-operand node 24
// and an IfElse 32. Nodes of one size share a pool.
struct Node {
  explicit Node(Kind k) noexcept : kind(k) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The handles of this node.
  mutable node_pool::RefCount refs{1};
  Kind kind;
  // False when a NaN constant occurs in the subtree; shared subtrees without
  // NaN compare equal by identity.
  bool nan_free = true;
  // A cache for evaluators: how a Call node is evaluated, worked out from the
  // node's own name and argument count on its first evaluation (0 until
  // then). Racing evaluators store the same value.
  mutable std::atomic<uint16_t> eval_plan{0};
};
static_assert(sizeof(Node) == 8, "the node header is eight bytes");

// The tag of each alternative.
template <class T>
inline constexpr Kind kind_of =
    node_pool::tag_among<Kind, T, Const, Bool, Sym, Der, OpaqueDerivative, Neg, Add, Sub, Mul, Div, Pow, Call, IfElse>();
static_assert(kind_of<Const> == Kind::Const &&
              kind_of<Sym> == Kind::Sym &&
              kind_of<OpaqueDerivative> == Kind::OpaqueDerivative &&
              kind_of<Call> == Kind::Call &&
              kind_of<IfElse> == Kind::IfElse,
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

inline bool RExpr::nan_free() const { return holds_sym() || p_->nan_free; }

inline Kind RExpr::kind() const { return holds_sym() ? Kind::Sym : p_->kind; }

template <class T>
const T* RExpr::get_if() const {
  if constexpr (std::is_same_v<T, Sym>) {
    return holds_sym() ? reinterpret_cast<const Sym*>(reinterpret_cast<std::uintptr_t>(p_) - 1u) : nullptr;
  } else {
    return !holds_sym() && p_->kind == kind_of<T> ? &static_cast<const NodeOf<T>*>(p_)->alt : nullptr;
  }
}

template <class T>
const T& RExpr::get() const {
  const T* alt = get_if<T>();
  if (alt == nullptr) wrong_kind();
  return *alt;
}

template <class Alt, class>
RExpr::RExpr(Alt&& alt) : RExpr(make(std::forward<Alt>(alt))) {}

template <class Alt>
RExpr RExpr::make(Alt&& alt) {
  using T = std::decay_t<Alt>;
  if constexpr (std::is_same_v<T, Sym>) return sym_leaf(alt.sym);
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

// Child i of a node, counted from 0 in child order. A two-operand node gives
// its right operand for every i other than 0, IfElse its else-value for every
// i above 1, Neg its operand for every i; a leaf has no children (internal
// error).
const RExpr& child_at(const RExpr& node, size_t i);

// The number of children, as RExpr::arity(), with the operators rows are
// mostly made of read without a call.
[[gnu::always_inline]] inline std::size_t arity_inline(const RExpr& x) {
  const Kind k = x.kind();
  if (k <= Kind::Der) return 0;
  if (k == Kind::Neg) return 1;
  if (k >= Kind::Add && k <= Kind::Pow) return 2;
  return x.arity();
}

// Child i of a node that has one, as child_at(x, i), read in place for
// Neg and the two-operand nodes.
[[gnu::always_inline]] inline const RExpr& child_inline(const RExpr& x, std::size_t i) {
  switch (x.kind()) {
    case Kind::Neg:
      return x.get<Neg>().operand;
    case Kind::Add:
      return i == 0 ? x.get<Add>().left : x.get<Add>().right;
    case Kind::Sub:
      return i == 0 ? x.get<Sub>().left : x.get<Sub>().right;
    case Kind::Mul:
      return i == 0 ? x.get<Mul>().left : x.get<Mul>().right;
    case Kind::Div:
      return i == 0 ? x.get<Div>().left : x.get<Div>().right;
    case Kind::Pow:
      return i == 0 ? x.get<Pow>().left : x.get<Pow>().right;
    default:
      return child_at(x, i);
  }
}

// Moves the expressions of a run of slots into a new list, leaving the
// placeholder (or a default value) in each slot.
template <class R>
std::vector<R> take_children(std::span<R> slots) {
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::exchange(s, R{}));
  return out;
}

// The value of a constant in an accepted shape: Const, Neg of a constant, or
// noEvent(x) with one constant argument; nothing otherwise.
std::optional<double> const_value(const RExpr& e);

// A node of the same kind and payload over new children (one per child, in
// child order); the node itself when every child is the node's own child.
RExpr with_children(const RExpr& node, std::span<RExpr> kids);

// The FNV-1a structural hash started from the given seed; fingerprint() is
// fingerprint_rec(e, 0xcbf29ce484222325).
uint64_t fingerprint_rec(const RExpr& e, uint64_t seed);

// Bottom-up fold on an explicit stack: f(node, children_results) is called
// once per node after all of its children, with the run of their results in
// child order (f may move them out with take_children); the root's result is
// returned.
template <class R, class F>
R map_postorder(const RExpr& root, F&& f) {
  struct Frame {
    const RExpr* node;
    size_t next;
    size_t arity;
  };
  std::vector<Frame> work;
  std::vector<R> results;
  work.push_back({&root, 0, arity_inline(root)});
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.arity) {
      const RExpr* child = &child_inline(*top.node, top.next++);
      work.push_back({child, 0, arity_inline(*child)});
      continue;
    }
    const size_t base = results.size() - top.arity;
    std::span<R> kids(results.data() + base, top.arity);
    R r = f(*top.node, kids);
    results.resize(base);
    results.push_back(std::move(r));
    work.pop_back();
  }
  return std::move(results.back());
}

namespace detail {
// Explicit-stack walk shared by for_each_sym and for_each_deriv: nodes before
// children, children last-first.
// A stack of node pointers that lives in the frame up to a fixed depth and
// moves to the heap only beyond it: most rows are small, and a walk per row
// should not allocate.
class NodeStack {
 public:
  bool empty() const { return size_ == 0; }
  void push_back(const RExpr* e) {
    if (size_ < kInline) {
      inline_[size_++] = e;
      return;
    }
    spill_.push_back(e);
    ++size_;
  }
  const RExpr* back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void pop_back() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 64;
  const RExpr* inline_[kInline];
  std::vector<const RExpr*> spill_;
  std::size_t size_ = 0;
};

template <bool Derivs, class F>
void walk_syms(const RExpr& root, F& f) {
  NodeStack stack;
  // The operands of a two-operand node, read in place.
  auto push_two = [&stack](const auto& b) {
    stack.push_back(&b.left);
    stack.push_back(&b.right);
  };
  stack.push_back(&root);
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Kind::Const:
      case Kind::Bool:
        break;
      case Kind::Sym:
        if constexpr (!Derivs) f(e->get<Sym>().sym);
        break;
      case Kind::Der: {
        const auto& d = e->get<Der>();
        if constexpr (Derivs) f(d.sym, d.order); else f(d.sym);
        break;
      }
      case Kind::OpaqueDerivative: {
        const auto& o = e->get<OpaqueDerivative>();
        if constexpr (Derivs) f(o.sym, o.k);
        for (const auto& a : o.args) stack.push_back(&a);
        break;
      }
      case Kind::Call:
        for (const auto& a : e->get<Call>().args) stack.push_back(&a);
        break;
      case Kind::Neg:
        stack.push_back(&e->get<Neg>().operand);
        break;
      case Kind::IfElse: {
        const auto& c = e->get<IfElse>();
        stack.push_back(&c.cond);
        stack.push_back(&c.then_value);
        stack.push_back(&c.else_value);
        break;
      }
      case Kind::Add:
        push_two(e->get<Add>());
        break;
      case Kind::Sub:
        push_two(e->get<Sub>());
        break;
      case Kind::Mul:
        push_two(e->get<Mul>());
        break;
      case Kind::Div:
        push_two(e->get<Div>());
        break;
      case Kind::Pow:
        push_two(e->get<Pow>());
        break;
    }
  }
}
}  // namespace detail

template <class F>
void RExpr::for_each_sym(F&& f) const {
  detail::walk_syms<false>(*this, f);
}

template <class F>
void RExpr::for_each_deriv(F&& f) const {
  detail::walk_syms<true>(*this, f);
}

}  // namespace kivo_core::rexpr

namespace kivo_core {
using rexpr::RExpr;
}
