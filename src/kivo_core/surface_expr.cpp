// Surface expression tree: construction, non-recursive release, equality,
// the text and debug forms, the reference rewrites and the node walk.
#include "kivo_core/surface_expr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_core::surface_expr {

namespace {

// Relies on the order of Kind: the leaves Num, Bool, Str and Ref come first, with Ref last among
// them. A call without arguments still answers true here, so callers must cope with zero children.
bool node_has_children(const Node& n) { return n.kind > Kind::Ref; }

template <class T>
constexpr bool is_binary =
    std::is_same_v<T, Add> || std::is_same_v<T, Sub> || std::is_same_v<T, Mul> ||
    std::is_same_v<T, Div> || std::is_same_v<T, Pow>;

using detail::with_node_of;

// Calls fn on every child handle of a node in field order. N is Node or
// const Node; fn receives Expr& or const Expr& accordingly.
template <class N, class Fn>
void for_each_child(N& n, Fn&& fn) {
  // The order below is a contract: rebuild() takes new children by these positions, and operator==
  // pairs two nodes' children by them. Index gives its base before the indices, Array goes row by
  // row, and Comprehension gives body, lo, hi. Leaves match no branch, so fn is not called for
  // them.
  with_node_of(n, [&](auto& full) {
    auto& alt = full.alt;
    using T = std::decay_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, Neg>) {
      fn(alt.operand);
    } else if constexpr (is_binary<T>) {
      fn(alt.left);
      fn(alt.right);
    } else if constexpr (std::is_same_v<T, Call>) {
      for (auto& a : alt.args) fn(a);
    } else if constexpr (std::is_same_v<T, Index>) {
      fn(alt.base);
      for (auto& a : alt.indices) fn(a);
    } else if constexpr (std::is_same_v<T, Field>) {
      fn(alt.base);
    } else if constexpr (std::is_same_v<T, Array>) {
      for (auto& row : alt.rows)
        for (auto& a : row) fn(a);
    } else if constexpr (std::is_same_v<T, IfElse>) {
      fn(alt.cond);
      fn(alt.then_value);
      fn(alt.else_value);
    } else if constexpr (std::is_same_v<T, Comprehension>) {
      fn(alt.body);
      fn(alt.lo);
      fn(alt.hi);
    }
  });
}

// Ends a node and returns its block to its alternative's pool.
void destroy_node(const Node* n) noexcept {
  with_node_of(*n, [](const auto& full) {
    using Full = std::decay_t<decltype(full)>;
    using T = std::decay_t<decltype(full.alt)>;
    // The destructor runs explicitly because the block came from a pool, and the block must go
    // back to the pool of the same alternative T.
    full.~Full();
    pool_of<T>().deallocate(const_cast<Full*>(&full));
  });
}

size_t child_count(const Node& n) {
  // Must agree with the number of calls for_each_child makes: rewrite_refs cuts that many results
  // off its stack, and operator== uses the count to pair children.
  switch (n.kind) {
    case Kind::Num:
    case Kind::Bool:
    case Kind::Str:
    case Kind::Ref:
      return 0;
    case Kind::Neg:
    case Kind::Field:
      return 1;
    case Kind::Call:
      return static_cast<const NodeOf<Call>&>(n).alt.args.size();
    case Kind::Index:
      // The base counts as a child too: `a[i,j]` has three.
      return 1 + static_cast<const NodeOf<Index>&>(n).alt.indices.size();
    case Kind::Array: {
      size_t k = 0;
      // Rows are flattened: rows of two and one elements give 3.
      for (const auto& row : static_cast<const NodeOf<Array>&>(n).alt.rows) k += row.size();
      return k;
    }
    case Kind::IfElse:
    case Kind::Comprehension:
      return 3;
    // Reached by the two-operand kinds Add, Sub, Mul, Div and Pow. A new kind with another number
    // of children needs its own case.
    default:
      return 2;
  }
}

}  // namespace

// The placeholder node, shared by every default handle and never destroyed.
Expr::Expr() {
  // A function-local static is built once even when threads race here. The handle counts as one
  // more user of the node, hence the retain before the pointer is stored.
  static const Node* placeholder = new (pool_of<Num>().allocate()) NodeOf<Num>(Num{0.0});
  node_pool::retain(placeholder->refs);
  p_ = placeholder;
}

void Expr::wrong_kind() {
  throw std::logic_error("internal error: node read as another alternative");
}

void Expr::release(const Node* root) noexcept {
  node_pool::release_tree(
      root, node_has_children,
      [](Node& n, const auto& take) {
        // Each child pointer is handed to `take` and its handle left null, so the parent no longer
        // owns the child and the tree can be taken apart without recursion through handles.
        for_each_child(n, [&](Expr& child) { take(std::exchange(child.p_, nullptr)); });
      },
      destroy_node);
}

Expr Expr::adopt(Node* n) {
  // nan_free tells whether the tree under this node contains no NaN number. A node looks only at
  // its direct children, whose flags were settled when they were adopted: a NaN literal gets
  // false, and so does each node built above it. operator== depends on this flag for its shortcut.
  bool nan_free = true;
  const char* fault = nullptr;
  switch (n->kind) {
    case Kind::Num:
      nan_free = !std::isnan(static_cast<NodeOf<Num>*>(n)->alt.value);
      break;
    case Kind::Ref:
      if (static_cast<NodeOf<Ref>*>(n)->alt.segments.empty())
        fault = "internal error: a reference without segments";
      break;
    case Kind::Bool:
    case Kind::Str:
      break;
    default:
      if (n->kind == Kind::Index && static_cast<NodeOf<Index>*>(n)->alt.indices.empty())
        fault = "internal error: an index expression without indices";
      for_each_child(*n, [&](const Expr& child) { nan_free = nan_free && child.p_->nan_free; });
      break;
  }
  // The handle takes the node before the fault is thrown, so unwinding releases the node and its
  // children instead of leaking them.
  Expr e(Own{}, n);
  if (fault) throw std::logic_error(fault);
  n->nan_free = nan_free;
  return e;
}

Expr Expr::num(double v) { return Expr(Num{v}); }
Expr Expr::length(double v, int8_t power) {
  // The power is a mark beside the value, not part of it, but operator== compares it: length(2, 1)
  // and length(2, 2) are unequal.
  Expr e(Num{v});
  // The node is new and held only here: marking it changes nothing shared.
  const_cast<Node*>(e.p_)->length_power = power;
  return e;
}
// Other kinds answer 0, so callers need not test the kind first.
int8_t Expr::length_power() const { return kind() == Kind::Num ? p_->length_power : 0; }
Expr Expr::boolean(bool v) { return Expr(Bool{v}); }
Expr Expr::str(std::string text) { return Expr(Str{std::move(text)}); }
Expr Expr::ref(Segments segments) { return Expr(Ref{std::move(segments)}); }
Expr Expr::neg(Expr operand) { return Expr(Neg{std::move(operand)}); }
Expr Expr::add(Expr left, Expr right) { return Expr(Add{std::move(left), std::move(right)}); }
Expr Expr::sub(Expr left, Expr right) { return Expr(Sub{std::move(left), std::move(right)}); }
Expr Expr::mul(Expr left, Expr right) { return Expr(Mul{std::move(left), std::move(right)}); }
Expr Expr::div(Expr left, Expr right) { return Expr(Div{std::move(left), std::move(right)}); }
Expr Expr::pow(Expr base, Expr exponent) {
  return Expr(Pow{std::move(base), std::move(exponent)});
}
Expr Expr::call(std::string name, std::vector<Expr> args) {
  return Expr(Call{std::move(name), std::move(args)});
}
Expr Expr::index(Expr base, std::vector<Expr> indices) {
  return Expr(Index{std::move(base), std::move(indices)});
}
Expr Expr::field(Expr base, std::string name) {
  return Expr(Field{std::move(base), std::move(name)});
}
Expr Expr::array(std::vector<std::vector<Expr>> rows) { return Expr(Array{std::move(rows)}); }
Expr Expr::if_else(Expr cond, Expr then_value, Expr else_value) {
  return Expr(IfElse{std::move(cond), std::move(then_value), std::move(else_value)});
}
Expr Expr::comprehension(Expr body, std::string var, Expr lo, Expr hi) {
  return Expr(Comprehension{std::move(body), std::move(var), std::move(lo), std::move(hi)});
}

// ---------------------------------------------------------------------------
// Equality

bool operator==(const Expr& a, const Expr& b) {
  // Pairs still to compare are kept on an explicit stack, so a very deep tree cannot exhaust the
  // call stack. The pointers lead into the two trees, which must outlive the comparison.
  std::vector<std::pair<const Expr*, const Expr*>> stack;
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Two handles on one node are equal without a walk, except when a NaN lies below: NaN differs
    // from itself, so such a tree has to be compared in full and comes out unequal even to itself.
    if (x->identity() == y->identity() && x->node().nan_free) continue;
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Num:
        // Values follow floating-point rules: 0.0 equals -0.0, and NaN equals nothing.
        if (!(x->get<Num>().value == y->get<Num>().value) ||
            x->node().length_power != y->node().length_power)
          return false;
        continue;
      case Kind::Bool:
        if (x->get<Bool>().value != y->get<Bool>().value) return false;
        continue;
      case Kind::Str:
        if (x->get<Str>().value != y->get<Str>().value) return false;
        continue;
      case Kind::Ref:
        if (x->get<Ref>().segments != y->get<Ref>().segments) return false;
        continue;
      case Kind::Call:
        if (x->get<Call>().name != y->get<Call>().name) return false;
        break;
      case Kind::Field:
        if (x->get<Field>().name != y->get<Field>().name) return false;
        break;
      case Kind::Comprehension:
        if (x->get<Comprehension>().var != y->get<Comprehension>().var) return false;
        break;
      case Kind::Array: {
        const auto& rx = x->get<Array>().rows;
        const auto& ry = y->get<Array>().rows;
        if (rx.size() != ry.size()) return false;
        // The flat child count checked below cannot tell row shapes apart: rows of 2 and 1
        // elements and rows of 1 and 2 both have three children.
        for (size_t i = 0; i < rx.size(); ++i)
          if (rx[i].size() != ry[i].size()) return false;
        break;
      }
      default:
        break;
    }
    // Same kind and payload: the child lists have the same shape (Call and
    // Index lengths are compared through the counts).
    if (child_count(x->node()) != child_count(y->node())) return false;
    // The first pass pushes x's children with an empty partner, and the second fills in the
    // partners from the same position. For `a + b` against `c + d` the stack gains (a, -), (b, -),
    // which become (a, c), (b, d). The equal counts checked above keep k within the stack.
    const size_t base = stack.size();
    for_each_child(x->node(), [&](const Expr& c) { stack.emplace_back(&c, nullptr); });
    size_t k = base;
    for_each_child(y->node(), [&](const Expr& c) { stack[k++].second = &c; });
  }
  return true;
}

// ---------------------------------------------------------------------------
// Node walk and reference rewrites

namespace {
// Pushes a two-operand node's operands so that the left one is popped first.
template <class T>
void push_two_last_first(std::vector<const Expr*>& stack, const T& b) {
  stack.push_back(&b.right);
  stack.push_back(&b.left);
}
}  // namespace

void Expr::for_each_node(NodeVisitor f) const {
  // Walks reuse one stack per thread; a walk started from inside another
  // (the visitor walking a subtree) gets its own.
  thread_local std::vector<const Expr*> spare;
  thread_local bool spare_busy = false;
  std::vector<const Expr*> own;
  // The outermost walk on a thread borrows `spare` and keeps its capacity for the next walk. A
  // nested walk finds it busy and uses `own`, because clearing the shared stack would lose the
  // outer walk's pending nodes.
  const bool borrowed = !spare_busy;
  std::vector<const Expr*>& stack = borrowed ? spare : own;
  struct Release {
    bool borrowed;
    // Runs on an exception from the visitor as well; otherwise spare_busy would stay set and later
    // walks on this thread would each allocate their own stack.
    ~Release() {
      if (borrowed) {
        spare.clear();
        spare_busy = false;
      }
    }
  } release{borrowed};
  // Set only after `release` exists, so that the flag is certain to be reset.
  if (borrowed) spare_busy = true;
  stack.clear();
  stack.push_back(this);
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    // A node is visited before its children, and children from left to right: `a + b * c` gives
    // the sum, a, the product, b, c. The stack holds pointers to handles inside the tree, so the
    // visitor must not let the tree go.
    f(*e);
    if (!node_has_children(e->node())) continue;
    // The operators expressions are mostly made of push their operands
    // last-first in place; the others go through the general reader.
    switch (e->kind()) {
      case Kind::Neg:
        stack.push_back(&e->get<Neg>().operand);
        continue;
      case Kind::Add:
        push_two_last_first(stack, e->get<Add>());
        continue;
      case Kind::Sub:
        push_two_last_first(stack, e->get<Sub>());
        continue;
      case Kind::Mul:
        push_two_last_first(stack, e->get<Mul>());
        continue;
      case Kind::Div:
        push_two_last_first(stack, e->get<Div>());
        continue;
      case Kind::Pow:
        push_two_last_first(stack, e->get<Pow>());
        continue;
      default:
        break;
    }
    // Children arrive in field order but the stack pops the last one first, so just the newly
    // pushed part is reversed; entries below `base` belong to earlier nodes.
    const size_t base = stack.size();
    for_each_child(e->node(), [&](const Expr& c) { stack.push_back(&c); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
  }
}

namespace {

// The node `e` with its children replaced by `kids` (in field order), or `e`
// itself when every new child is the old one.
Expr rebuild(const Expr& e, std::span<Expr> kids) {
  bool same = true;
  size_t k = 0;
  // Compares node identity, not value, which costs one check per child. Returning `e` itself keeps
  // unchanged subtrees shared and lets the parent see its child as unchanged too.
  for_each_child(e.node(), [&](const Expr& c) { same = same && c.identity() == kids[k++].identity(); });
  if (same) return e;
  // Moves the handle out of `kids`, so each position may be taken once; the caller drops the
  // emptied slots afterwards.
  auto take = [&](size_t i) { return std::move(kids[i]); };
  auto take_run = [&](size_t from, size_t n) {
    std::vector<Expr> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(take(from + i));
    return out;
  };
  return visit(e, [&](const auto& alt) -> Expr {
    using T = std::decay_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, Neg>) {
      return Expr(Neg{take(0)});
    } else if constexpr (is_binary<T>) {
      return Expr(T{take(0), take(1)});
    } else if constexpr (std::is_same_v<T, Call>) {
      return Expr(Call{alt.name, take_run(0, kids.size())});
    } else if constexpr (std::is_same_v<T, Index>) {
      // Position 0 is the base and the indices follow: for `a[i,j]` the kids are a, i, j, and
      // take_run(1, 2) yields i and j.
      return Expr(Index{take(0), take_run(1, kids.size() - 1)});
    } else if constexpr (std::is_same_v<T, Field>) {
      return Expr(Field{take(0), alt.name});
    } else if constexpr (std::is_same_v<T, Array>) {
      std::vector<std::vector<Expr>> rows;
      rows.reserve(alt.rows.size());
      // Start of the current row in the flat child list: rows of 2 and 1 elements start at 0 and
      // 2.
      size_t at = 0;
      for (const auto& row : alt.rows) {
        rows.push_back(take_run(at, row.size()));
        at += row.size();
      }
      return Expr(Array{std::move(rows)});
    } else if constexpr (std::is_same_v<T, IfElse>) {
      return Expr(IfElse{take(0), take(1), take(2)});
    } else if constexpr (std::is_same_v<T, Comprehension>) {
      // The kids come as body, lo, hi; the variable's name is not a child and is copied from the
      // old node.
      return Expr(Comprehension{take(0), alt.var, take(1), take(2)});
    } else {
      return e;  // leaves have no children
    }
  });
}

// Post-order rebuild on an explicit stack: `leaf(ref, e)` gives the result
// for a Ref node `e`; other leaves stay; inner nodes are rebuilt only when a
// child changed. `bind(var, entering)` is called when the walk enters and
// leaves the body of a comprehension (its bounds are outside the body).
template <class Leaf, class Bind>
Expr rewrite_refs(const Expr& root, Leaf&& leaf, Bind&& bind) {
  // An inner node is met twice: as Fresh it schedules its children, as Expanded it collects their
  // results. EnterBody and LeaveBody frames point at a comprehension, yield no result and only
  // trigger `bind`.
  enum class Step : uint8_t { Fresh, Expanded, EnterBody, LeaveBody };
  struct Frame {
    const Expr* e;
    Step step;
  };
  std::vector<Frame> work;
  std::vector<Expr> results;
  work.push_back({&root, Step::Fresh});
  while (!work.empty()) {
    // Copied, not referenced: the pushes below may reallocate `work`.
    const Frame f = work.back();
    const Expr* e = f.e;
    if (f.step == Step::EnterBody || f.step == Step::LeaveBody) {
      bind(e->get<Comprehension>().var, f.step == Step::EnterBody);
      work.pop_back();
      continue;
    }
    if (!node_has_children(e->node())) {
      const Ref* r = e->get_if<Ref>();
      results.push_back(r ? leaf(*r, *e) : *e);
      work.pop_back();
      continue;
    }
    if (f.step == Step::Fresh) {
      work.back().step = Step::Expanded;
      if (const auto* c = e->get_if<Comprehension>()) {
        // Pushed in reverse of the running order, which is EnterBody, body, LeaveBody, lo, hi. The
        // bounds are thus rewritten after the variable is released, and the results still arrive
        // in the field order rebuild() expects.
        work.push_back({&c->hi, Step::Fresh});
        work.push_back({&c->lo, Step::Fresh});
        work.push_back({e, Step::LeaveBody});
        work.push_back({&c->body, Step::Fresh});
        work.push_back({e, Step::EnterBody});
        continue;
      }
      const size_t base = work.size();
      for_each_child(e->node(), [&](const Expr& c) { work.push_back({&c, Step::Fresh}); });
      std::reverse(work.begin() + static_cast<std::ptrdiff_t>(base), work.end());
      continue;
    }
    // By now the children's results are the last n entries, in field order. For `a + b * c` the
    // results grow to a, b, c; the product replaces b and c, leaving a and the product, and the
    // sum replaces those two. A call without arguments has n = 0 and comes back unchanged.
    const size_t n = child_count(e->node());
    const size_t base = results.size() - n;
    Expr r = rebuild(*e, std::span<Expr>(results.data() + base, n));
    // Drops the children's slots before the rebuilt node takes their place, so each finished
    // subtree occupies exactly one entry.
    results.resize(base);
    results.push_back(std::move(r));
    work.pop_back();
  }
  // One result is left, that of the root.
  return std::move(results.back());
}

}  // namespace

Expr Expr::substituted(std::span<const std::string> params, std::span<const Expr> args) const {
  // The first parameter of a name decides, as for the references; a
  // comprehension whose variable is that name binds it in its body, and
  // references bound there are left alone.
  const auto first_param = [&](const std::string& name) -> size_t {
    // Yields params.size() when the name is not a parameter; the callers below test for that
    // before indexing.
    return static_cast<size_t>(std::find(params.begin(), params.end(), name) - params.begin());
  };
  // A depth per parameter rather than a flag, since comprehensions over the same name can nest:
  // leaving the inner body must not free the name while the outer one still binds it.
  std::vector<uint32_t> bound(params.size(), 0);
  return rewrite_refs(
      *this,
      [&](const Ref& r, const Expr& e) -> Expr {
        // Only a reference of one segment can name a parameter; `p.x` stays as it is even when p
        // is one.
        if (r.segments.size() != 1) return e;
        const size_t i = first_param(r.segments.front());
        // Unknown names, names bound by an enclosing comprehension and parameters without a
        // matching argument keep the reference.
        if (i >= params.size() || bound[i] > 0 || i >= args.size()) return e;
        // The argument is put in as it stands and not rewritten again, so replacement is
        // simultaneous: with parameters a, b and arguments b, a, the text `a + b` becomes `b + a`.
        return args[i];
      },
      [&](const std::string& var, bool entering) {
        const size_t i = first_param(var);
        if (i >= params.size()) return;
        if (entering) {
          ++bound[i];
        } else {
          --bound[i];
        }
      });
}

Expr Expr::within_scoped(std::string_view scope, std::span<const std::string> names) const {
  return rewrite_refs(*this, [&](const Ref& r, const Expr& e) -> Expr {
    // Dotted references are left alone, as are names missing from `names`. With scope `m` and
    // names {x}, `x` becomes `m__x`, one segment, while `x.y` and `z` stay.
    if (r.segments.size() != 1) return e;
    const std::string& name = r.segments.front();
    if (std::find(names.begin(), names.end(), name) == names.end()) return e;
    std::string scoped;
    scoped.reserve(scope.size() + 2 + name.size());
    scoped.append(scope).append("__").append(name);
    return Expr::ref({std::move(scoped)});
  }, [](const std::string&, bool) {});
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// One pending piece of a text walk: node `e` resumed at `step` (0 when first
// met). Arrays keep the row in `step` - 1 and the next element in `col`.
struct TextFrame {
  // Borrowed from the tree being written, which must stay alive during the walk.
  const Expr* e;
  uint32_t step;
  uint32_t col;
};

const char* binary_infix(Kind k) {
  switch (k) {
    case Kind::Add: return " + ";
    case Kind::Sub: return " - ";
    case Kind::Mul: return " * ";
    case Kind::Div: return " / ";
    // Stands for Pow; the callers pass no kind other than the five two-operand ones.
    default: return " ** ";
  }
}

const Expr& binary_child(const Expr& e, uint32_t i) {
  return visit(e, [&](const auto& alt) -> const Expr& {
    using T = std::decay_t<decltype(alt)>;
    if constexpr (is_binary<T>) {
      return i == 0 ? alt.left : alt.right;
    } else {
      throw std::logic_error("internal error: not a two-operand node");
    }
  });
}

// Drives a resumable walk: `emit(out, frame, push)` writes what belongs to the
// frame's step and pushes what comes next with push(e, step, col) (the
// resumption of the node first, then the child that runs before it).
template <class Emit>
void walk_text(std::string& out, const Expr& root, Emit&& emit) {
  std::vector<TextFrame> stack;
  stack.push_back({&root, 0, 0});
  auto push = [&](const Expr& e, uint32_t step, uint32_t col) { stack.push_back({&e, step, col}); };
  while (!stack.empty()) {
    // Copied and popped first, because `emit` pushes onto the same stack. A frame that pushes
    // nothing is finished. Text is appended in the order frames are popped, so deep expressions
    // need no recursion.
    TextFrame f = stack.back();
    stack.pop_back();
    emit(out, f, push);
  }
}

// Shared stepping of the list-shaped parts of both text forms. Emits the
// separator before element `i` of `items` (none before the first) and pushes
// it, or the closing text after the last one.
template <class Push>
void step_list(std::string& out, const Expr& e, uint32_t step, uint32_t first_step,
               const std::vector<Expr>& items, const char* sep, const char* close, Push& push) {
  // Call starts its list at step 0, Index at step 1 because its step 0 writes the base;
  // subtracting first_step gives the element's position in both cases.
  const size_t i = step - first_step;
  if (i < items.size()) {
    if (i > 0) out += sep;
    // The node's own resumption goes below the child, so the child is written completely first.
    // For `f(a, b)`: step 0 writes a, step 1 the separator and b, step 2 finds no element left and
    // writes the closing text. An empty list closes at once.
    push(e, step + 1, 0);
    push(items[i], 0, 0);
  } else {
    out += close;
  }
}

// Array rows: row = step - 1, element col. Writes row_open and row_close
// around each row, row_sep between rows and elem_sep between elements.
template <class Push>
void step_rows(std::string& out, const Expr& e, uint32_t step, uint32_t col,
               const std::vector<std::vector<Expr>>& rows, const char* row_open,
               const char* row_close, const char* row_sep, const char* elem_sep,
               const char* close, Push& push) {
  // Trace for rows a,b and c in the plain form: (row 0, col 0) writes a and resumes at col 1; that
  // writes `,b` and resumes at col 2; that ends the row, moves on and writes `;c`; the last
  // resumption ends row 1 and writes the closing text.
  size_t r = step - 1;
  size_t c = col;
  while (r < rows.size()) {
    // A resumption after an element has col of at least 1, so a row's opening is written once. An
    // empty row opens and closes within this loop without a push.
    if (c == 0) {
      if (r > 0) out += row_sep;
      out += row_open;
    }
    if (c < rows[r].size()) {
      if (c > 0) out += elem_sep;
      push(e, static_cast<uint32_t>(r + 1), static_cast<uint32_t>(c + 1));
      push(rows[r][c], 0, 0);
      return;
    }
    out += row_close;
    ++r;
    c = 0;
  }
  out += close;
}

void append_segments(std::string& out, std::span<const std::string> segs) {
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '.';
    out += segs[i];
  }
}

}  // namespace

void append_text(std::string& out, const Expr& root) {
  walk_text(out, root, [](std::string& out, const TextFrame& f, auto& push) {
    const Expr& e = *f.e;
    switch (e.kind()) {
      case Kind::Num:
        append_number_text(out, e.get<Num>().value);
        return;
      case Kind::Bool:
        out += e.get<Bool>().value ? "true" : "false";
        return;
      case Kind::Str:
        out += '"';
        out += e.get<Str>().value;
        out += '"';
        return;
      case Kind::Ref:
        append_segments(out, e.get<Ref>().segments);
        return;
      case Kind::Neg:
        if (f.step == 0) {
          // Negation carries its own parentheses, giving `(-a)`, so it can stand as an operand
          // without ambiguity.
          out += "(-";
          push(e, 1, 0);
          push(e.get<Neg>().operand, 0, 0);
        } else {
          out += ')';
        }
        return;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
        if (f.step == 0) {
          // Operators are written with parentheses whatever their neighbours, so no precedence is
          // needed: a plus the product of b and c gives `(a + (b * c))`.
          out += '(';
          push(e, 1, 0);
          push(binary_child(e, 0), 0, 0);
        } else if (f.step == 1) {
          out += binary_infix(e.kind());
          push(e, 2, 0);
          push(binary_child(e, 1), 0, 0);
        } else {
          out += ')';
        }
        return;
      case Kind::Call: {
        const auto& c = e.get<Call>();
        // The name and opening parenthesis belong to the first step alone; resumptions go straight
        // to the list.
        if (f.step == 0) {
          out += c.name;
          out += '(';
        }
        step_list(out, e, f.step, 0, c.args, ", ", ")", push);
        return;
      }
      case Kind::Index: {
        const auto& ix = e.get<Index>();
        // The base comes first and may itself be a large expression, so the bracket waits until
        // the node resumes at step 1.
        if (f.step == 0) {
          push(e, 1, 0);
          push(ix.base, 0, 0);
          return;
        }
        if (f.step == 1) out += '[';
        // Indices are joined by a bare comma, unlike call arguments, which get a comma and a
        // space.
        step_list(out, e, f.step, 1, ix.indices, ",", "]", push);
        return;
      }
      case Kind::Field:
        if (f.step == 0) {
          push(e, 1, 0);
          push(e.get<Field>().base, 0, 0);
        } else {
          out += '.';
          out += e.get<Field>().name;
        }
        return;
      case Kind::Array:
        if (f.step == 0) out += '{';
        // step_rows reads the row as step - 1, so the first visit has to enter as step 1. The row
        // texts are empty here: rows a,b and c give `{a,b;c}`.
        step_rows(out, e, f.step == 0 ? 1 : f.step, f.col, e.get<Array>().rows, "", "", ";",
                  ",", "}", push);
        return;
      case Kind::IfElse: {
        const auto& c = e.get<IfElse>();
        // The text written before each of the three operands, indexed by step; step 3 only closes
        // the parenthesis.
        static const char* const pre[] = {"ifelse(", ", ", ", "};
        if (f.step < 3) {
          out += pre[f.step];
          push(e, f.step + 1, 0);
          push(f.step == 0 ? c.cond : f.step == 1 ? c.then_value : c.else_value, 0, 0);
        } else {
          out += ')';
        }
        return;
      }
      case Kind::Comprehension: {
        const auto& c = e.get<Comprehension>();
        // Each of steps 0 to 2 writes the text before one child and then shares the pushes below;
        // the variable is written between body and bounds, as in `{ x for i in a:b }`.
        if (f.step == 0) {
          out += "{ ";
        } else if (f.step == 1) {
          out += " for ";
          out += c.var;
          out += " in ";
        } else if (f.step == 2) {
          out += ':';
        } else {
          out += " }";
          return;
        }
        push(e, f.step + 1, 0);
        push(f.step == 0 ? c.body : f.step == 1 ? c.lo : c.hi, 0, 0);
        return;
      }
    }
  });
}

std::string to_text(const Expr& e) {
  std::string out;
  append_text(out, e);
  return out;
}

namespace {

const char* kind_name(Kind k) {
  // Indexed by the numeric value of Kind, so the names must stand in the enumeration's order and a
  // new kind needs an entry at its own position.
  static const char* const names[] = {"Num", "Bool",  "Str",   "Ref",   "Neg",    "Add",
                                      "Sub", "Mul",   "Div",   "Pow",   "Call",   "Index",
                                      "Field", "Array", "IfElse", "Comprehension"};
  return names[static_cast<size_t>(k)];
}

}  // namespace

std::string debug_text(const Expr& root) {
  std::string out;
  walk_text(out, root, [](std::string& out, const TextFrame& f, auto& push) {
    const Expr& e = *f.e;
    // The kind name and opening parenthesis are written once, on the first visit; every branch
    // below except Comprehension must therefore write the matching `)` at its end. Comprehension
    // uses a braced form and writes its own name.
    if (f.step == 0 && e.kind() != Kind::Comprehension) {
      out += kind_name(e.kind());
      out += '(';
    }
    switch (e.kind()) {
      case Kind::Num:
        append_debug_number(out, e.get<Num>().value);
        out += ')';
        return;
      case Kind::Bool:
        out += e.get<Bool>().value ? "true)" : "false)";
        return;
      case Kind::Str:
        append_debug_quoted(out, e.get<Str>().value);
        out += ')';
        return;
      case Kind::Ref: {
        const auto& segs = e.get<Ref>().segments;
        out += '[';
        for (size_t i = 0; i < segs.size(); ++i) {
          if (i > 0) out += ", ";
          append_debug_quoted(out, segs[i]);
        }
        out += "])";
        return;
      }
      case Kind::Neg:
        if (f.step == 0) {
          push(e, 1, 0);
          push(e.get<Neg>().operand, 0, 0);
        } else {
          out += ')';
        }
        return;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
        if (f.step < 2) {
          // The step doubles as the operand's index: 0 is the left one, 1 the right one with a
          // separator before it, and 2 closes.
          if (f.step == 1) out += ", ";
          push(e, f.step + 1, 0);
          push(binary_child(e, f.step), 0, 0);
        } else {
          out += ')';
        }
        return;
      case Kind::Call: {
        const auto& c = e.get<Call>();
        if (f.step == 0) {
          append_debug_quoted(out, c.name);
          // Opens the argument list, which is bracketed even when empty; the closing text passed
          // to step_list ends both this bracket and the parenthesis opened at the top.
          out += ", [";
        }
        step_list(out, e, f.step, 0, c.args, ", ", "])", push);
        return;
      }
      case Kind::Index: {
        const auto& ix = e.get<Index>();
        if (f.step == 0) {
          push(e, 1, 0);
          push(ix.base, 0, 0);
          return;
        }
        // Written between base and indices, when the node resumes after its base.
        if (f.step == 1) out += ", [";
        step_list(out, e, f.step, 1, ix.indices, ", ", "])", push);
        return;
      }
      case Kind::Field:
        if (f.step == 0) {
          push(e, 1, 0);
          push(e.get<Field>().base, 0, 0);
        } else {
          out += ", ";
          append_debug_quoted(out, e.get<Field>().name);
          out += ')';
        }
        return;
      case Kind::Array:
        if (f.step == 0) out += '[';
        // In this form each row has brackets of its own, so row limits stay visible even for empty
        // rows: rows of two and one elements read `Array([[.., ..], [..]])`.
        step_rows(out, e, f.step == 0 ? 1 : f.step, f.col, e.get<Array>().rows, "[", "]",
                  ", ", ", ", "])", push);
        return;
      case Kind::IfElse: {
        const auto& c = e.get<IfElse>();
        if (f.step < 3) {
          // The opening `IfElse(` has already been written above, so step 0 adds no text here.
          if (f.step > 0) out += ", ";
          push(e, f.step + 1, 0);
          push(f.step == 0 ? c.cond : f.step == 1 ? c.then_value : c.else_value, 0, 0);
        } else {
          out += ')';
        }
        return;
      }
      case Kind::Comprehension: {
        const auto& c = e.get<Comprehension>();
        if (f.step == 0) {
          out += "Comprehension { body: ";
        } else if (f.step == 1) {
          out += ", var: ";
          append_debug_quoted(out, c.var);
          out += ", lo: ";
        } else if (f.step == 2) {
          out += ", hi: ";
        } else {
          out += " }";
          return;
        }
        // Common to steps 0 to 2; step 3 has returned above, so the walk ends after hi.
        push(e, f.step + 1, 0);
        push(f.step == 0 ? c.body : f.step == 1 ? c.lo : c.hi, 0, 0);
        return;
      }
    }
  });
  return out;
}

}  // namespace kivo_core::surface_expr
