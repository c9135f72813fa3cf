// Resolved expression tree: construction, non-recursive release, equality,
// text form, simplification, fingerprints and the constant probe.
#include "kivo_core/rexpr.hpp"
#include "kivo_core/rexpr_simplify.hpp"

#include <atomic>
#include <bit>
#include <memory>
#include <cmath>
#include <stdexcept>

#include "kivo_core/num_text.hpp"
#include "kivo_core/sym.hpp"

namespace kivo_core::rexpr {

namespace {

// Relies on the order of Kind: everything up to Der is a leaf, everything after it has child
// slots. A Call with an empty argument list still counts as having children here and then simply
// yields none. A new leaf kind must be placed before OpaqueDerivative, or this test and
// RExpr::is_leaf() misjudge it.
bool node_has_children(const Node& n) { return n.kind > Kind::Der; }

// Calls f(NodeOf<T>&) for the node's own alternative T.
template <class N, class F>
decltype(auto) with_alt(N& n, F&& f) {
  using Base = std::remove_const_t<N>;
  static_assert(std::is_same_v<Base, Node>);
  // The tag object carries only the type T, so the switch below can pick the cast at run time.
  // Constness follows N, and because the return type is deduced, f must return the same type for
  // every alternative.
  auto as = [&](auto tag) -> decltype(auto) {
    using T = typename decltype(tag)::type;
    using Full = std::conditional_t<std::is_const_v<N>, const NodeOf<T>, NodeOf<T>>;
    return f(static_cast<Full&>(n));
  };
  switch (n.kind) {
    case Kind::Const: return as(std::type_identity<Const>{});
    case Kind::Bool: return as(std::type_identity<Bool>{});
    case Kind::Sym: return as(std::type_identity<Sym>{});
    case Kind::Der: return as(std::type_identity<Der>{});
    case Kind::OpaqueDerivative: return as(std::type_identity<OpaqueDerivative>{});
    case Kind::Neg: return as(std::type_identity<Neg>{});
    case Kind::Add: return as(std::type_identity<Add>{});
    case Kind::Sub: return as(std::type_identity<Sub>{});
    case Kind::Mul: return as(std::type_identity<Mul>{});
    case Kind::Div: return as(std::type_identity<Div>{});
    case Kind::Pow: return as(std::type_identity<Pow>{});
    case Kind::Call: return as(std::type_identity<Call>{});
    // IfElse leaves the switch and is handled by the return below, so every path returns without a
    // default label and compilers can still warn about an unlisted kind.
    case Kind::IfElse: break;
  }
  return as(std::type_identity<IfElse>{});
}

// Moves the child handles of a node that nobody else can see onto `out`.
template <class Sink>
void steal_children(Node& n, Sink&& out) {
  // Hands out references to the child handles in child order and moves nothing itself. The
  // callback decides: release() empties each slot, while adopt() only reads a flag from it. For
  // leaf alternatives no branch matches and the callback is not called.
  with_alt(n, [&](auto& full) {
    auto& alt = full.alt;
    using T = std::decay_t<decltype(alt)>;
    if constexpr (std::is_same_v<T, Neg>) {
      out(alt.operand);
    } else if constexpr (std::is_same_v<T, Add> || std::is_same_v<T, Sub> || std::is_same_v<T, Mul> ||
                         std::is_same_v<T, Div> || std::is_same_v<T, Pow>) {
      out(alt.left);
      out(alt.right);
    } else if constexpr (std::is_same_v<T, IfElse>) {
      out(alt.cond);
      out(alt.then_value);
      out(alt.else_value);
    } else if constexpr (std::is_same_v<T, Call> || std::is_same_v<T, OpaqueDerivative>) {
      for (auto& a : alt.args) out(a);
    }
  });
}

// Ends a node and returns its block to its alternative's pool.
void destroy_node(const Node* n) noexcept {
  with_alt(*n, [](const auto& full) {
    using Full = std::decay_t<decltype(full)>;
    using T = std::decay_t<decltype(full.alt)>;
    // The payload, including any name string or argument vector, must end before its block goes
    // back to the pool. The pool is chosen by T, the same choice make() used to allocate the
    // block.
    full.~Full();
    pool_of<T>().deallocate(const_cast<Full*>(&full));
  });
}

}  // namespace

// The placeholder node, shared by every default handle and never destroyed.
RExpr::RExpr() {
  // A function-local static is initialised once even when threads race. The node's starting count
  // of 1 belongs to no handle, so the count cannot fall to zero. It is built without adopt(),
  // which is fine because nan_free already defaults to true and 0.0 is not NaN.
  static const Node* placeholder = new (pool_of<Const>().allocate()) NodeOf<Const>(Const{0.0});
  node_pool::retain(placeholder->refs);
  p_ = placeholder;
}

// Reached through get<T>() when the handle holds another alternative; a caller that is unsure of
// the kind should use get_if<T>() instead.
void RExpr::wrong_kind() { throw std::logic_error("internal error: node read as another alternative"); }

void RExpr::release(const Node* root) noexcept {
  node_pool::release_tree(
      root, node_has_children,
      [](Node& n, const auto& take) {
        // Taking the pointer and leaving null in the slot passes the child's count to the release
        // loop. Without that, the payload's destructor would drop the same child a second time.
        steal_children(n, [&](RExpr& child) { take(std::exchange(child.p_, nullptr)); });
      },
      destroy_node);
}

// Computes nan_free from one level only: children are built first and never change, so their flags
// are final. For NaN + x, the Const gets false and the Add gets false && true = false. This must
// happen before the handle is given out, since the flag is written without synchronisation.
RExpr RExpr::adopt(Node* n) {
  bool nan_free = true;
  if (n->kind == Kind::Const) {
    nan_free = !std::isnan(static_cast<NodeOf<Const>*>(n)->alt.value);
  } else if (node_has_children(*n)) {
    steal_children(*n, [&](RExpr& child) { nan_free = nan_free && child.nan_free(); });
  }
  n->nan_free = nan_free;
  // A Node starts with a count of 1, and that count stands for the handle returned here.
  return RExpr(Own{}, n);
}

RExpr RExpr::constant(double v) { return RExpr(Const{v}); }
RExpr RExpr::boolean(bool v) { return RExpr(Bool{v}); }
RExpr RExpr::sym(SymId s) { return sym_leaf(s); }

// The shared table of symbol entries: entry n holds SymId n. It is kept in
// chunks made on first use and never freed, so that an entry's address (a
// leaf's handle word) stays valid for the whole program and the table holds
// room only for the stretches of identifiers in use. Threads race to make a
// chunk and all but one give theirs up.
namespace {
// A chunk holds 2^12 = 4096 entries, so 2^32 / 4096 = 1,048,576 chunk pointers cover every 32-bit
// identifier.
constexpr unsigned kSymChunkBits = 12;
constexpr std::size_t kSymChunk = std::size_t{1} << kSymChunkBits;
constexpr std::size_t kSymChunks = (std::size_t{1} << 32) / kSymChunk;
// Static storage starts out as null pointers, and null means that the chunk has not been made yet.
std::atomic<Sym*> sym_chunks[kSymChunks];

[[gnu::noinline]] Sym* make_sym_chunk(std::size_t c) {
  auto fresh = std::make_unique<Sym[]>(kSymChunk);
  // Every entry is filled in before the chunk is published, so readers need no lock. Entry 904 of
  // chunk 1 gets 4096 | 904 = 5000.
  for (std::size_t i = 0; i < kSymChunk; ++i) fresh[i].sym = SymId(static_cast<uint32_t>((c << kSymChunkBits) | i));
  Sym* expected = nullptr;
  // On success the exchange publishes the filled entries to other threads, and release() keeps the
  // unique_ptr from freeing them. On failure `expected` receives the winner's pointer, and the
  // local chunk is freed on return.
  if (sym_chunks[c].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return fresh.release();
  return expected;
}
}  // namespace

// The upper bits of the identifier choose the chunk and the low 12 bits the entry: 5000 gives
// chunk 1 and entry 5000 - 4096 = 904.
const Sym* RExpr::sym_entry(SymId s) {
  const std::size_t c = s.value >> kSymChunkBits;
  // The acquire load pairs with the exchange in make_sym_chunk(), so a thread that sees the
  // pointer also sees the filled entries.
  Sym* chunk = sym_chunks[c].load(std::memory_order_acquire);
  if (chunk == nullptr) [[unlikely]]
    chunk = make_sym_chunk(c);
  return chunk + (s.value & (kSymChunk - 1));
}

RExpr RExpr::sym_leaf(SymId s) {
  // Adding 1 sets the lowest bit that holds_sym() tests, which requires entries and nodes to lie
  // at even addresses. The result is not a real Node pointer and must not be dereferenced;
  // get_if<Sym>() subtracts the 1 again.
  return RExpr(Own{}, reinterpret_cast<const Node*>(reinterpret_cast<std::uintptr_t>(sym_entry(s)) + 1u));
}
RExpr RExpr::der(SymId s, uint32_t order) { return RExpr(Der{s, order}); }
RExpr RExpr::opaque_derivative(std::string name, std::vector<RExpr> args, SymId s, uint32_t k) {
  return RExpr(OpaqueDerivative{std::move(name), std::move(args), s, k});
}
// The operator factories build exactly the node asked for. neg(constant(2)) stays a Neg over a
// Const until simplify() folds it to -2.
RExpr RExpr::neg(RExpr a) { return RExpr(Neg{std::move(a)}); }
RExpr RExpr::add(RExpr a, RExpr b) { return RExpr(Add{std::move(a), std::move(b)}); }
RExpr RExpr::sub(RExpr a, RExpr b) { return RExpr(Sub{std::move(a), std::move(b)}); }
RExpr RExpr::mul(RExpr a, RExpr b) { return RExpr(Mul{std::move(a), std::move(b)}); }
RExpr RExpr::div(RExpr a, RExpr b) { return RExpr(Div{std::move(a), std::move(b)}); }
RExpr RExpr::pow(RExpr base, RExpr exponent) {
  return RExpr(Pow{std::move(base), std::move(exponent)});
}
RExpr RExpr::call(std::string name, std::vector<RExpr> args) {
  return RExpr(Call{std::move(name), std::move(args)});
}
RExpr RExpr::if_else(RExpr cond, RExpr then_value, RExpr else_value) {
  return RExpr(IfElse{std::move(cond), std::move(then_value), std::move(else_value)});
}

size_t RExpr::arity() const {
  switch (kind()) {
    case Kind::Const:
    case Kind::Bool:
    case Kind::Sym:
    case Kind::Der:
      return 0;
    case Kind::Neg:
      return 1;
    case Kind::IfElse:
      return 3;
    case Kind::Call:
      return get<Call>().args.size();
    case Kind::OpaqueDerivative:
      return get<OpaqueDerivative>().args.size();
    // Covers Add to Pow. A new kind with another number of children needs its own case, here and
    // in arity_inline().
    default:
      return 2;
  }
}

namespace {
// Meant for two-operand nodes only. Any other kind ends in get<Pow>(), which throws.
const RExpr& left_of(const RExpr& e) {
  switch (e.kind()) {
    case Kind::Add: return e.get<Add>().left;
    case Kind::Sub: return e.get<Sub>().left;
    case Kind::Mul: return e.get<Mul>().left;
    case Kind::Div: return e.get<Div>().left;
    default: return e.get<Pow>().left;
  }
}
const RExpr& right_of(const RExpr& e) {
  switch (e.kind()) {
    case Kind::Add: return e.get<Add>().right;
    case Kind::Sub: return e.get<Sub>().right;
    case Kind::Mul: return e.get<Mul>().right;
    case Kind::Div: return e.get<Div>().right;
    default: return e.get<Pow>().right;
  }
}
}  // namespace

const RExpr& child_at(const RExpr& node, size_t i) {
  const RExpr& v = node;
  switch (node.kind()) {
    case Kind::Const:
    case Kind::Bool:
    case Kind::Sym:
    case Kind::Der:
      throw std::logic_error("internal error: entered unreachable code: leaf has no children");
    case Kind::Neg:
      return v.get<Neg>().operand;
    case Kind::IfElse: {
      const auto& c = v.get<IfElse>();
      return i == 0 ? c.cond : i == 1 ? c.then_value : c.else_value;
    }
    case Kind::Call:
    case Kind::OpaqueDerivative: {
      // Both choices are const lvalues of one type, so this binds to the node's own list and
      // copies nothing. The reference returned below lives as long as that node does.
      const auto& args = node.kind() == Kind::Call ? node.get<Call>().args
                                                   : node.get<OpaqueDerivative>().args;
      // Only the argument lists check i, because indexing a vector past its end is undefined
      // behaviour.
      if (i >= args.size())
        throw std::logic_error("internal error: child index beyond the argument list");
      return args[i];
    }
    default:
      return i == 0 ? left_of(v) : right_of(v);
  }
}

// Compares pairs of subtrees from an explicit stack and stops at the first mismatch. The stack
// holds borrowed pointers, so both trees must stay alive during the call.
bool operator==(const RExpr& a, const RExpr& b) {
  std::vector<std::pair<const RExpr*, const RExpr*>> stack;
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Shared subtrees are skipped without a walk. The nan_free test is needed because a tree
    // holding NaN must compare unequal even to itself, which identity alone would miss.
    if (x->identity() == y->identity() && x->nan_free()) continue;
    if (x->kind() != y->kind()) return false;
    const RExpr& vx = *x;
    const RExpr& vy = *y;
    switch (x->kind()) {
      case Kind::Const:
        if (!(vx.get<Const>().value == vy.get<Const>().value)) return false;
        continue;
      case Kind::Bool:
        if (vx.get<Bool>().value != vy.get<Bool>().value) return false;
        continue;
      case Kind::Sym:
        if (vx.get<Sym>().sym != vy.get<Sym>().sym) return false;
        continue;
      case Kind::Der: {
        const auto& dx = vx.get<Der>();
        const auto& dy = vy.get<Der>();
        if (dx.sym != dy.sym || dx.order != dy.order) return false;
        continue;
      }
      case Kind::OpaqueDerivative: {
        const auto& ox = vx.get<OpaqueDerivative>();
        const auto& oy = vy.get<OpaqueDerivative>();
        // The list lengths must match before children are pushed, since the loop below uses the
        // arity of x to index the children of y as well.
        if (ox.name != oy.name || ox.sym != oy.sym || ox.k != oy.k ||
            ox.args.size() != oy.args.size())
          return false;
        break;
      }
      case Kind::Call: {
        const auto& cx = vx.get<Call>();
        const auto& cy = vy.get<Call>();
        if (cx.name != cy.name || cx.args.size() != cy.args.size()) return false;
        break;
      }
      default:
        break;
    }
    const size_t n = arity_inline(*x);
    for (size_t i = 0; i < n; ++i) stack.emplace_back(&child_inline(*x, i), &child_inline(*y, i));
  }
  return true;
}

// ---- text form ----------------------------------------------------------

namespace {

void append_dotted(std::string& out, const Symbols& symbols, SymId s) {
  const auto& path = symbols.path(s);
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
}

// One pending piece of output: a subtree to render, a fixed literal, or a
// symbol path followed by a literal.
struct RenderTask {
  // A task with a null `lit` is a subtree. `sym` is read only when both `lit` and `has_sym` are
  // set, so a symbol task always needs a literal to follow it.
  const RExpr* expr = nullptr;
  const char* lit = nullptr;
  bool has_sym = false;
  SymId sym;
};

}  // namespace

// Text before the first child is written at once; the rest is pushed in reverse, because the last
// task pushed runs first. For a - b it writes "(", then pushes ")", b, " - " and a, which come off
// as "a - b)".
std::string RExpr::render(const Symbols& symbols) const {
  std::string out;
  std::vector<RenderTask> stack;
  stack.push_back(RenderTask{this, nullptr, false, SymId{}});
  auto lit = [&](const char* s) { stack.push_back(RenderTask{nullptr, s, false, SymId{}}); };
  auto sub = [&](const RExpr& e) { stack.push_back(RenderTask{&e, nullptr, false, SymId{}}); };
  // Pushes the tasks of an argument list "a, b, c" (in reverse, stack order).
  auto args_rev = [&](const std::vector<RExpr>& args) {
    // The condition tests i before decrementing it, so the unsigned index stops cleanly at 0 and
    // an empty list pushes nothing. For three arguments it pushes c, ", ", b, ", ", a.
    for (size_t i = args.size(); i-- > 0;) {
      sub(args[i]);
      if (i) lit(", ");
    }
  };
  while (!stack.empty()) {
    RenderTask t = stack.back();
    stack.pop_back();
    if (t.lit) {
      if (t.has_sym) append_dotted(out, symbols, t.sym);
      out += t.lit;
      continue;
    }
    const RExpr& e = *t.expr;
    const RExpr& v = e;
    switch (e.kind()) {
      case Kind::Const:
        append_number_text(out, v.get<Const>().value);
        break;
      case Kind::Bool:
        out += v.get<Bool>().value ? "true" : "false";
        break;
      case Kind::Sym:
        append_dotted(out, symbols, v.get<Sym>().sym);
        break;
      case Kind::Der: {
        const auto& d = v.get<Der>();
        // Order 1 prints as Der(x), any other order with its number, such as D2(x).
        if (d.order == 1) {
          out += "Der(";
        } else {
          out += 'D';
          out += std::to_string(d.order);
          out += '(';
        }
        append_dotted(out, symbols, d.sym);
        out += ')';
        break;
      }
      case Kind::OpaqueDerivative: {
        const auto& o = v.get<OpaqueDerivative>();
        out += 'D';
        out += std::to_string(o.k);
        out += '(';
        out += o.name;
        out += '(';
        // The symbol has to wait on the stack because the arguments come before it in the text.
        // With name f, arguments a and b, k = 1 and symbol x, the result is "D1(f(a, b) /
        // Der(x))".
        stack.push_back({nullptr, "))", true, o.sym});
        lit(") / Der(");
        args_rev(o.args);
        break;
      }
      case Kind::Neg:
        // No parentheses are added: a two-operand node brings its own, so the negated sum prints
        // as -(a + b).
        out += '-';
        sub(v.get<Neg>().operand);
        break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow: {
        static constexpr const char* ops[] = {" + ", " - ", " * ", " / ", "^"};
        // The index is the distance from Kind::Add, so `ops` must follow the enum order: Mul is 2
        // places after Add and gives " * ".
        const auto op = ops[static_cast<size_t>(e.kind()) - static_cast<size_t>(Kind::Add)];
        out += '(';
        lit(")");
        sub(right_of(v));
        lit(op);
        sub(left_of(v));
        break;
      }
      case Kind::Call: {
        const auto& c = v.get<Call>();
        out += c.name;
        out += '(';
        lit(")");
        args_rev(c.args);
        break;
      }
      case Kind::IfElse: {
        const auto& c = v.get<IfElse>();
        out += "ifelse(";
        lit(")");
        sub(c.else_value);
        lit(", ");
        sub(c.then_value);
        lit(", ");
        sub(c.cond);
        break;
      }
    }
  }
  return out;
}

// ---- simplification -----------------------------------------------------

namespace {

const Const* as_const(const RExpr& e) { return e.get_if<Const>(); }
// Matches -0.0 as well, since it equals 0.0, but never NaN.
bool is_zero(const RExpr& e) {
  const Const* c = as_const(e);
  return c && c->value == 0.0;
}
bool is_one(const RExpr& e) {
  const Const* c = as_const(e);
  return c && c->value == 1.0;
}

// Rebuilds a node of the same shape over new children, reusing the node
// itself when no child changed.
RExpr rebuild(const RExpr& node, std::span<RExpr> kids) {
  // Children are compared by identity, not by structure. An equal but separately built child
  // therefore causes a new node, which keeps the test cheap.
  bool same = true;
  for (size_t i = 0; i < kids.size(); ++i)
    if (kids[i].identity() != child_inline(node, i).identity()) same = false;
  // Returning the old node keeps unchanged subtrees shared between the input and the result.
  if (same) return node;
  // Nodes of a fixed arity take their children straight from the slots;
  // only calls need a list of their own.
  auto take = [&](size_t i) { return std::exchange(kids[i], RExpr{}); };
  switch (node.kind()) {
    case Kind::Call:
      return RExpr::call(node.get_if<Call>()->name, take_children(kids));
    case Kind::OpaqueDerivative: {
      const auto* o = node.get_if<OpaqueDerivative>();
      return RExpr::opaque_derivative(o->name, take_children(kids), o->sym, o->k);
    }
    case Kind::IfElse: {
      RExpr c = take(0);
      RExpr t = take(1);
      return RExpr::if_else(std::move(c), std::move(t), take(2));
    }
    case Kind::Neg:
      return RExpr::neg(take(0));
    case Kind::Add: {
      RExpr a = take(0);
      return RExpr::add(std::move(a), take(1));
    }
    case Kind::Sub: {
      RExpr a = take(0);
      return RExpr::sub(std::move(a), take(1));
    }
    case Kind::Mul: {
      RExpr a = take(0);
      return RExpr::mul(std::move(a), take(1));
    }
    case Kind::Div: {
      RExpr a = take(0);
      return RExpr::div(std::move(a), take(1));
    }
    case Kind::Pow: {
      RExpr a = take(0);
      return RExpr::pow(std::move(a), take(1));
    }
    // A leaf has no slots to compare, so it has already been returned above as unchanged.
    default:
      return node;
  }
}

}  // namespace

// Applies the rules for one node. `kids` holds the already simplified children and is what the
// rules look at; `node` supplies the kind, the payload and the old children for rebuild(). The
// slots may be moved from, so they must not be read after a return value has been taken.
RExpr simplify_node(const RExpr& node, std::span<RExpr> kids) {
  switch (node.kind()) {
    case Kind::Const:
    case Kind::Bool:
    case Kind::Sym:
    case Kind::Der:
      return node;
    case Kind::Call:
    case Kind::OpaqueDerivative:
    case Kind::IfElse:
      return rebuild(node, kids);
    case Kind::Neg: {
      RExpr& a = kids[0];
      if (const Const* c = as_const(a)) return RExpr::constant(-c->value);
      // Drops a double negation: -(-x) becomes x, and x needs no more work because it was
      // simplified earlier.
      if (const Neg* n = a.get_if<Neg>()) return n->operand;
      return rebuild(node, kids);
    }
    case Kind::Add: {
      RExpr& a = kids[0];
      RExpr& b = kids[1];
      const Const* ca = as_const(a);
      const Const* cb = as_const(b);
      // Two constants fold first, so the zero rules below only meet a zero beside a non-constant:
      // 0 + x and x + 0 both become x.
      if (ca && cb) return RExpr::constant(ca->value + cb->value);
      if (is_zero(a) && !cb) return std::move(b);
      if (is_zero(b) && !ca) return std::move(a);
      return rebuild(node, kids);
    }
    case Kind::Sub: {
      RExpr& a = kids[0];
      RExpr& b = kids[1];
      const Const* ca = as_const(a);
      const Const* cb = as_const(b);
      if (ca && cb) return RExpr::constant(ca->value - cb->value);
      if (is_zero(b) && !ca) return std::move(a);
      // The new Neg is not simplified again in this pass, so 0 - (-y) comes out as a Neg of a Neg.
      if (is_zero(a) && !cb) return RExpr::neg(std::move(b));
      return rebuild(node, kids);
    }
    case Kind::Mul: {
      RExpr& a = kids[0];
      RExpr& b = kids[1];
      // Tested before the constants fold, so one zero operand is enough: 0 * x gives 0.0 even when
      // x is not a constant.
      if (is_zero(a) || is_zero(b)) return RExpr::constant(0.0);
      const Const* ca = as_const(a);
      const Const* cb = as_const(b);
      if (ca && cb) return RExpr::constant(ca->value * cb->value);
      if (is_one(a) && !cb) return std::move(b);
      if (is_one(b) && !ca) return std::move(a);
      return rebuild(node, kids);
    }
    case Kind::Div: {
      RExpr& a = kids[0];
      RExpr& b = kids[1];
      const Const* ca = as_const(a);
      const Const* cb = as_const(b);
      // 0 / x becomes 0.0 unless the divisor is a constant zero; 0 / 0 stays as it is.
      if (is_zero(a)) return is_zero(b) ? rebuild(node, kids) : RExpr::constant(0.0);
      // From here on the numerator is a constant. 6 / 3 becomes 2, while 6 / y and 6 / 0 keep
      // their division.
      if (!ca) return is_one(b) ? std::move(a) : rebuild(node, kids);
      // A division by a constant zero is never folded.
      if (cb && !(cb->value == 0.0)) return RExpr::constant(ca->value / cb->value);
      return rebuild(node, kids);
    }
    case Kind::Pow: {
      RExpr& a = kids[0];
      RExpr& b = kids[1];
      // Only the exponent is examined: x^1 becomes x and x^0 becomes 1.0 for every base, while 2^3
      // stays a Pow.
      if (is_one(b)) return std::move(a);
      if (is_zero(b)) return RExpr::constant(1.0);
      return rebuild(node, kids);
    }
  }
  return node;
}

// The fold keeps no memo, so a subtree shared by two parents is simplified once for each path that
// reaches it.
RExpr RExpr::simplify() const { return map_postorder<RExpr>(*this, simplify_node); }

// ---- fingerprints -------------------------------------------------------

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

struct Fnv {
  uint64_t h;
  // A whole 64-bit word goes in with one multiplication, while text goes in byte by byte. Changing
  // either changes the stored value of every fingerprint.
  void mix(uint64_t v) { h = (h ^ v) * kFnvPrime; }
  void mix_text(std::string_view s) {
    // Reading the bytes as unsigned char keeps those above 0x7F from being sign-extended when
    // widened to 64 bits.
    for (unsigned char c : s) mix(c);
  }
};

// Pre-order walk: a node's own data, then its children in child order.
template <class MixSym>
uint64_t fingerprint_walk(const RExpr& root, uint64_t seed, MixSym&& mix_sym) {
  // `mix_sym` is the only difference between the two public fingerprints: it decides whether a
  // symbol counts by number or by path.
  Fnv f{seed};
  std::vector<const RExpr*> stack;
  stack.push_back(&root);
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    const RExpr& v = *e;
    switch (e->kind()) {
      case Kind::Const:
        f.mix(std::bit_cast<uint64_t>(v.get<Const>().value));
        continue;
      case Kind::Bool:
        f.mix(v.get<Bool>().value ? 1 : 0);
        continue;
      case Kind::Sym:
        f.mix(1);
        mix_sym(f, v.get<Sym>().sym);
        continue;
      case Kind::Der: {
        const auto& d = v.get<Der>();
        f.mix(2);
        mix_sym(f, d.sym);
        f.mix(d.order);
        continue;
      }
      case Kind::OpaqueDerivative: {
        const auto& o = v.get<OpaqueDerivative>();
        f.mix(11);
        mix_sym(f, o.sym);
        f.mix(o.k);
        f.mix_text(o.name);
        break;
      }
      case Kind::Neg:
        f.mix(3);
        break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
        // Add to Pow take the tags 4 to 8, between Neg at 3 and Call at 9. Another operator inside
        // that range would collide with the tag of Call.
        f.mix(4 + (static_cast<uint64_t>(e->kind()) - static_cast<uint64_t>(Kind::Add)));
        break;
      case Kind::Call:
        f.mix(9);
        f.mix_text(v.get<Call>().name);
        break;
      case Kind::IfElse:
        f.mix(10);
        break;
    }
    // Pushing the last child first makes child 0 come off first, so operand order counts and a - b
    // feeds the hash differently from b - a.
    for (size_t i = arity_inline(*e); i-- > 0;) stack.push_back(&child_inline(*e, i));
  }
  return f.h;
}

}  // namespace

uint64_t fingerprint_rec(const RExpr& e, uint64_t seed) {
  // Mixes the identifier's number, so results are comparable only between trees that use the same
  // symbol table.
  return fingerprint_walk(e, seed, [](Fnv& f, SymId s) { f.mix(s.value); });
}

uint64_t RExpr::fingerprint() const { return fingerprint_rec(*this, kFnvOffset); }

uint64_t RExpr::fingerprint_content(const Symbols& symbols) const {
  return fingerprint_walk(*this, kFnvOffset, [&](Fnv& f, SymId s) {
    for (const auto& comp : symbols.path(s)) {
      f.mix_text(comp);
      // Marks the end of each path component, so the paths "ab", "c" and "a", "bc" feed different
      // sequences. 0xFF is a byte that valid UTF-8 text never contains.
      f.mix(0xFF);
    }
  });
}

// ---- constant probe -----------------------------------------------------

RExpr with_children(const RExpr& node, std::span<RExpr> kids) { return rebuild(node, kids); }

// Walks down a single chain of nodes without allocating and does no arithmetic, so 1 + 2 yields
// nothing. For -noEvent(-3), `negate` turns true at the outer Neg and false at the inner one, and
// the result is 3.
std::optional<double> const_value(const RExpr& e) {
  const RExpr* cur = &e;
  bool negate = false;
  for (;;) {
    switch (cur->kind()) {
      case Kind::Const: {
        double v = cur->get_if<Const>()->value;
        return negate ? -v : v;
      }
      case Kind::Neg:
        negate = !negate;
        cur = &cur->get_if<Neg>()->operand;
        continue;
      case Kind::Call: {
        const Call* c = cur->get_if<Call>();
        // Both the name and the single argument are required; any other call ends the search with
        // no value.
        if (c->name == "noEvent" && c->args.size() == 1) {
          cur = &c->args[0];
          continue;
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }
}

}  // namespace kivo_core::rexpr
