// The shared-subexpression graph: interning, expansion, folding, evaluation.
#include "kivo_solve/solve/symdag.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace kivo_solve::solve::symdag {

using namespace kivo_core::rexpr;

namespace {

constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;

uint64_t fnv_bytes(std::string_view s) {
  uint64_t h = kBasis;
  for (unsigned char ch : s) h = (h ^ ch) * kPrime;
  return h;
}

// Raised for a broken graph, such as an id outside the node list. It is a logic error and is not
// turned into an evaluation error that a solver could handle.
[[noreturn]] void fault(const char* what) { throw std::logic_error(std::string("internal error: symdag: ") + what); }

}  // namespace

// Children are compared by id, which is enough because equal children have already been interned
// to the same id. Numbers are compared by their bits, so 0.0 and -0.0 stay separate nodes and a
// NaN matches itself. Fields that a kind does not use are compared too, so they must keep their
// default values.
bool Node::same(const Node& o) const {
  return kind == o.kind && op == o.op && flag == o.flag && a == o.a && b == o.b && c == o.c &&
         std::bit_cast<uint64_t>(num) == std::bit_cast<uint64_t>(o.num) && args == o.args;
}

size_t Node::child_count() const {
  switch (kind) {
    case NodeKind::Neg: return 1;
    case NodeKind::Bin: return 2;
    case NodeKind::IfElse: return 3;
    case NodeKind::Call:
    // The children are the arguments alone; `b` and `c` of an opaque derivative hold a symbol
    // index and a number, not node ids.
    case NodeKind::OpaqueDeriv: return args.size();
    default: return 0;
  }
}

NodeId Node::child(size_t i) const {
  switch (kind) {
    case NodeKind::Call:
    case NodeKind::OpaqueDeriv: return args[i];
    case NodeKind::Neg:
    case NodeKind::Bin:
    case NodeKind::IfElse: return i == 0 ? a : i == 1 ? b : c;
    default: fault("leaf asked for children");
  }
}

// Mixes high bits down into low ones, because `find_slot` keeps just the low bits of the result as
// its table index.
size_t FastHasher::operator()(uint64_t x) const {
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

uint64_t SymDag::structural_hash(const Node& n) const {
  uint64_t tag = 0;
  switch (n.kind) {
    case NodeKind::Num: tag = 16; break;
    case NodeKind::Bool: tag = 17; break;
    case NodeKind::Sym: tag = 18; break;
    case NodeKind::Deriv: tag = 19; break;
    case NodeKind::Neg: tag = 20; break;
    case NodeKind::Call: tag = 21; break;
    case NodeKind::OpaqueDeriv: tag = 22; break;
    case NodeKind::IfElse: tag = 26; break;
    // The operator is folded into the tag, so x + y and x * y hash differently over the same
    // operands.
    case NodeKind::Bin: tag = 4 + static_cast<uint64_t>(n.op); break;
  }
  uint64_t h = (kBasis ^ tag) * kPrime;
  auto word = [&](uint64_t x) { h = (h ^ x) * kPrime; };
  switch (n.kind) {
    case NodeKind::Num: word(std::bit_cast<uint64_t>(n.num)); break;
    case NodeKind::Bool: word(n.flag); break;
    case NodeKind::Sym: word(n.a); break;
    case NodeKind::Deriv: word(n.a); word(n.b); break;
    case NodeKind::Neg: word(n.a); break;
    case NodeKind::Call:
      // Hashes the stored hash of the name's text and not its id, since ids depend on the order in
      // which names were first seen. The argument count follows, ahead of the arguments.
      word(names_[n.a].second);
      word(n.args.size());
      for (NodeId x : n.args) word(x);
      break;
    case NodeKind::OpaqueDeriv:
      word(names_[n.a].second);
      word(n.args.size());
      for (NodeId x : n.args) word(x);
      word(n.b);
      word(n.c);
      break;
    case NodeKind::IfElse: word(n.a); word(n.b); word(n.c); break;
    case NodeKind::Bin: word(n.a); word(n.b); break;
  }
  return h;
}

// Linear probing that stops at a free slot or at one whose node has this very hash. It ends
// because `intern` keeps the table at most half full, and the mask needs a power-of-two size,
// which starting at 64 and doubling provides.
NodeId* SymDag::find_slot(uint64_t h) {
  const size_t mask = by_hash_.size() - 1;
  for (size_t i = FastHasher{}(h) & mask;; i = (i + 1) & mask) {
    NodeId& slot = by_hash_[i];
    if (slot == kEnd || hashes_[slot] == h) return &slot;
  }
}

void SymDag::grow_table() {
  std::vector<NodeId> old = std::move(by_hash_);
  by_hash_.assign(old.empty() ? 64 : old.size() * 2, kEnd);
  // The table holds one id per distinct hash, the newest node with it. Older nodes hang off
  // `prev_same_hash_`, which is indexed by node id and needs no change when the table grows.
  for (NodeId id : old)
    if (id != kEnd) *find_slot(hashes_[id]) = id;
}

// Returns the existing id for a node seen before, otherwise appends it. Ids are therefore dense
// and follow creation order, and they stay valid for the life of the graph since nothing is
// removed.
NodeId SymDag::intern(Node n) {
  const uint64_t h = structural_hash(n);
  // Growth must come before the lookup, as it would invalidate the slot pointer. With 64 slots the
  // table doubles at the 33rd node: (32 + 1) * 2 = 66 exceeds 64.
  if ((nodes_.size() + 1) * 2 > by_hash_.size()) grow_table();
  NodeId* slot = find_slot(h);
  // Equal hashes do not prove equal nodes, so the whole chain is compared field by field.
  for (NodeId id = *slot; id != kEnd; id = prev_same_hash_[id])
    if (nodes_[id].same(n)) return id;
  const NodeId id = static_cast<NodeId>(nodes_.size());
  // Every child must have a smaller id than its parent. `prune` and `compact_fold` depend on this:
  // walking ids upwards meets all children first. It also rules out cycles.
  for (size_t i = 0; i < n.child_count(); ++i)
    if (n.child(i) >= id) fault("child id outside the node list");
  // The former head of the chain, or `kEnd` for a new hash, becomes the predecessor of this node
  // before the slot is pointed at it.
  prev_same_hash_.push_back(*slot);
  nodes_.push_back(std::move(n));
  hashes_.push_back(h);
  *slot = id;
  return id;
}

NameId SymDag::intern_name(std::string_view text) {
  auto it = name_ids_.find(std::string(text));
  if (it != name_ids_.end()) return it->second;
  const NameId id = static_cast<NameId>(names_.size());
  // The hash of the text is kept beside it, so `structural_hash` need not go over the characters
  // for every call node.
  names_.emplace_back(std::string(text), fnv_bytes(text));
  name_ids_.emplace(std::string(text), id);
  return id;
}

NodeId SymDag::intern_num(double v) {
  Node n;
  n.kind = NodeKind::Num;
  n.num = v;
  return intern(std::move(n));
}
NodeId SymDag::intern_bool(bool v) {
  Node n;
  n.kind = NodeKind::Bool;
  n.flag = v ? 1 : 0;
  return intern(std::move(n));
}
NodeId SymDag::intern_sym(SymId s) {
  Node n;
  n.kind = NodeKind::Sym;
  n.a = s.index();
  return intern(std::move(n));
}
NodeId SymDag::intern_deriv(SymId s, uint32_t order) {
  Node n;
  n.kind = NodeKind::Deriv;
  n.a = s.index();
  n.b = order;
  return intern(std::move(n));
}
NodeId SymDag::intern_neg(NodeId c) {
  Node n;
  n.kind = NodeKind::Neg;
  n.a = c;
  return intern(std::move(n));
}
NodeId SymDag::intern_bin(BinOp op, NodeId l, NodeId r) {
  Node n;
  n.kind = NodeKind::Bin;
  n.op = op;
  n.a = l;
  n.b = r;
  return intern(std::move(n));
}
NodeId SymDag::intern_call(std::string_view name, std::vector<NodeId> args) {
  Node n;
  n.kind = NodeKind::Call;
  n.a = intern_name(name);
  n.args = std::move(args);
  return intern(std::move(n));
}

namespace {

// The graph node of one expression node over the ids of its children.
Node node_of(SymDag& d, const RExpr& e, std::span<const NodeId> kids) {
  Node n;
  switch (e.kind()) {
    case Kind::Const: n.kind = NodeKind::Num; n.num = e.get_if<Const>()->value; break;
    case Kind::Bool: n.kind = NodeKind::Bool; n.flag = e.get_if<Bool>()->value ? 1 : 0; break;
    case Kind::Sym: n.kind = NodeKind::Sym; n.a = e.get_if<Sym>()->sym.index(); break;
    case Kind::Der: {
      const auto* der = e.get_if<Der>();
      n.kind = NodeKind::Deriv;
      n.a = der->sym.index();
      n.b = der->order;
      break;
    }
    case Kind::OpaqueDerivative: {
      const auto* o = e.get_if<OpaqueDerivative>();
      n.kind = NodeKind::OpaqueDeriv;
      n.a = d.intern_name(o->name);
      n.b = o->sym.index();
      n.c = o->k;
      n.args.assign(kids.begin(), kids.end());
      break;
    }
    case Kind::Neg: n.kind = NodeKind::Neg; n.a = kids[0]; break;
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Pow:
      n.kind = NodeKind::Bin;
      // Maps by distance from `Kind::Add`, so both enums must list Add, Sub, Mul, Div and Pow
      // consecutively and in the same order. `Kind::Mul`, for instance, lies two after `Kind::Add`
      // and gives the value 2.
      n.op = static_cast<BinOp>(static_cast<int>(e.kind()) - static_cast<int>(Kind::Add));
      n.a = kids[0];
      n.b = kids[1];
      break;
    case Kind::Call:
      n.kind = NodeKind::Call;
      n.a = d.intern_name(e.get_if<Call>()->name);
      n.args.assign(kids.begin(), kids.end());
      break;
    case Kind::IfElse:
      n.kind = NodeKind::IfElse;
      n.a = kids[0];
      n.b = kids[1];
      n.c = kids[2];
      break;
  }
  return n;
}

// The expression node of one graph node over rebuilt children.
RExpr expr_of(const SymDag& d, const Node& n, std::span<RExpr> kids) {
  switch (n.kind) {
    case NodeKind::Num: return RExpr::constant(n.num);
    case NodeKind::Bool: return RExpr::boolean(n.flag != 0);
    case NodeKind::Sym: return RExpr::sym(SymId{n.a});
    case NodeKind::Deriv: return RExpr::der(SymId{n.a}, n.b);
    case NodeKind::OpaqueDeriv: return RExpr::opaque_derivative(d.name(n.a), take_children(kids), SymId{n.b}, n.c);
    case NodeKind::Neg: return RExpr::neg(std::move(kids[0]));
    case NodeKind::Bin:
      switch (n.op) {
        case BinOp::Add: return RExpr::add(std::move(kids[0]), std::move(kids[1]));
        case BinOp::Sub: return RExpr::sub(std::move(kids[0]), std::move(kids[1]));
        case BinOp::Mul: return RExpr::mul(std::move(kids[0]), std::move(kids[1]));
        case BinOp::Div: return RExpr::div(std::move(kids[0]), std::move(kids[1]));
        case BinOp::Pow: return RExpr::pow(std::move(kids[0]), std::move(kids[1]));
      }
      break;
    case NodeKind::Call: return RExpr::call(d.name(n.a), take_children(kids));
    case NodeKind::IfElse: return RExpr::if_else(std::move(kids[0]), std::move(kids[1]), std::move(kids[2]));
  }
  // Also reached by a binary node whose operator is none of the five, through the `break` after
  // the inner switch.
  fault("unknown node kind");
}

}  // namespace

std::pair<NodeId, size_t> SymDag::intern_tree_counted(const RExpr& e) {
  size_t count = 0;
  const NodeId id = map_postorder<NodeId>(e, [&](const RExpr& n, std::span<NodeId> kids) {
    // Counts before sharing takes effect: a visit that finds an existing node is counted like one
    // that adds a node, so the count can exceed the growth of the graph.
    ++count;
    return intern(node_of(*this, n, kids));
  });
  return {id, count};
}

// Expands without remembering results, so a node used by several parents is rebuilt for each use.
// A chain of n squarings has n + 1 nodes but 2^n leaves once expanded, so the size matters before
// calling this. The explicit stack keeps deep graphs from exhausting the call stack.
RExpr SymDag::to_expr(NodeId root) const {
  if (root >= nodes_.size()) fault("node id outside the node list");
  std::vector<std::pair<NodeId, size_t>> stack{{root, 0}};
  std::vector<RExpr> values;
  while (!stack.empty()) {
    auto& [id, k] = stack.back();
    const Node& n = nodes_[id];
    if (k < n.child_count()) {
      // The child index is advanced before the push, because the push may move the stack and leave
      // `id` and `k` dangling.
      const NodeId c = n.child(k++);
      stack.push_back({c, 0});
      continue;
    }
    const size_t cc = n.child_count();
    if (values.size() < cc) fault("missing child result");
    // The node's children finished last and in order, so their results are the top `cc` values;
    // they are replaced by the one result for the node.
    const size_t base = values.size() - cc;
    RExpr r = expr_of(*this, n, std::span<RExpr>(values.data() + base, cc));
    values.resize(base);
    values.push_back(std::move(r));
    stack.pop_back();
  }
  if (values.size() != 1) fault("expansion did not end with one result");
  return std::move(values.back());
}

std::vector<bool> SymDag::reachable(std::span<const NodeId> roots) const {
  std::vector<bool> mark(nodes_.size(), false);
  std::vector<NodeId> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (id >= nodes_.size()) fault("node id outside the node list");
    // A node may be pushed by several parents before it is first popped; the mark makes sure its
    // children are expanded once.
    if (mark[id]) continue;
    mark[id] = true;
    const Node& n = nodes_[id];
    for (size_t i = 0; i < n.child_count(); ++i) stack.push_back(n.child(i));
  }
  return mark;
}

// Same walk as `reachable`, but it stops at the first opaque derivative. A hit means that
// evaluating the roots may fail, not that it must, since the node can sit in a branch that is not
// taken.
bool SymDag::mentions_opaque(std::span<const NodeId> roots) const {
  std::vector<bool> mark(nodes_.size(), false);
  std::vector<NodeId> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (mark[id]) continue;
    mark[id] = true;
    const Node& n = nodes_[id];
    if (n.kind == NodeKind::OpaqueDeriv) return true;
    for (size_t i = 0; i < n.child_count(); ++i) stack.push_back(n.child(i));
  }
  return false;
}

// Rebuilds node `i` one level deep: its children become leaves, numbers as constants so that
// `simplify` can compute with them, and everything else as placeholder symbols numbered from `w`.
// With w = 3, a child whose image is node 5 of `d` appears as symbol 8.
RExpr SymDag::skeleton(NodeId i, const SymDag& d, std::span<const NodeId> image, uint32_t w) const {
  const Node& n = nodes_[i];
  const size_t cc = n.child_count();
  std::vector<RExpr> kids;
  kids.reserve(cc);
  for (size_t k = 0; k < cc; ++k) {
    const NodeId j = image[n.child(k)];
    const Node& dj = d.node(j);
    kids.push_back(dj.kind == NodeKind::Num ? RExpr::constant(dj.num) : RExpr::sym(SymId{w + j}));
  }
  return expr_of(*this, n, kids);
}

NodeId rebuild_folded(SymDag& d, const RExpr& e, uint32_t w) {
  // Placeholders are leaves of the walk that map straight to their node.
  struct Frame {
    const RExpr* node;
    size_t next;
  };
  std::vector<Frame> work{{&e, 0}};
  std::vector<NodeId> ids;
  while (!work.empty()) {
    Frame& top = work.back();
    const RExpr& n = *top.node;
    if (const auto* s = n.get_if<Sym>(); s && s->sym.index() >= w) {
      // Undoes the numbering of `skeleton`: with w = 3, symbol 8 is node 5 of `d`. If simplifying
      // left nothing but a child, its existing id is the result and no node is added.
      ids.push_back(s->sym.index() - w);
      work.pop_back();
      continue;
    }
    const size_t arity = n.arity();
    // Children are pushed left to right and finished before their parent is interned, so the last
    // `arity` ids are the operands in order.
    if (top.next < arity) {
      work.push_back({&child_at(n, top.next++), 0});
      continue;
    }
    if (ids.size() < arity) fault("missing child result");
    const size_t base = ids.size() - arity;
    const NodeId id = d.intern(node_of(d, n, std::span<const NodeId>(ids.data() + base, arity)));
    ids.resize(base);
    ids.push_back(id);
    work.pop_back();
  }
  return ids.back();
}

std::pair<SymDag, std::vector<NodeId>> SymDag::prune(std::span<const NodeId> roots) const {
  const std::vector<bool> mark = reachable(roots);
  SymDag f;
  std::vector<NodeId> renum(nodes_.size(), kEnd);
  // Going upwards by id guarantees that `renum` already holds the new id of every child, and a
  // marked node's children are marked too.
  for (NodeId i = 0; i < nodes_.size(); ++i) {
    if (!mark[i]) continue;
    Node n = nodes_[i];
    // Only these kinds keep node ids in `a`, `b` and `c`. Elsewhere those fields hold symbol
    // indices, an order or a name, and renumbering them would corrupt the node.
    if (n.kind == NodeKind::Neg || n.kind == NodeKind::Bin || n.kind == NodeKind::IfElse) {
      n.a = renum[n.a];
      if (n.kind != NodeKind::Neg) n.b = renum[n.b];
      if (n.kind == NodeKind::IfElse) n.c = renum[n.c];
    }
    if (n.kind == NodeKind::Call || n.kind == NodeKind::OpaqueDeriv) {
      // Name ids belong to one graph, so the text is interned again in the new one; names used
      // just by dropped nodes do not carry over.
      n.a = f.intern_name(names_[n.a].first);
      for (auto& x : n.args) x = renum[x];
    }
    renum[i] = f.intern(std::move(n));
  }
  std::vector<NodeId> out;
  out.reserve(roots.size());
  // The result matches `roots` position by position, duplicates included.
  for (NodeId r : roots) out.push_back(renum[r]);
  return {std::move(f), std::move(out)};
}

std::pair<SymDag, std::vector<NodeId>> SymDag::compact_fold(std::span<const NodeId> roots) const {
  const std::vector<bool> mark = reachable(roots);
  // `w` is one past the largest index of any symbol node, so placeholders cannot be mistaken for
  // real symbols. Derivative nodes need not be counted, because `rebuild_folded` tests plain
  // symbols alone.
  uint32_t w = 0;
  for (const Node& n : nodes_)
    if (n.kind == NodeKind::Sym) w = std::max(w, n.a + 1);
  SymDag d;
  std::vector<NodeId> image(nodes_.size(), kEnd);
  for (NodeId i = 0; i < nodes_.size(); ++i) {
    if (!mark[i]) continue;
    // Folding proceeds from the leaves up, and each step hands `simplify` a piece one level deep
    // over children already folded. The work therefore follows the number of nodes and not the
    // size of the expanded trees.
    const RExpr folded = skeleton(i, d, image, w).simplify();
    image[i] = rebuild_folded(d, folded, w);
  }
  std::vector<NodeId> mid;
  mid.reserve(roots.size());
  for (NodeId r : roots) mid.push_back(image[r]);
  // Folding can strand nodes in `d`: if 2 * 3 becomes 6, the nodes for 2 and 3 may have no user
  // left. The final prune drops them and renumbers the roots.
  return d.prune(mid);
}

// Slot numbers start at 1, so that 0 can mean no error; slot 1 is `errors[0]`. A symbol missing
// from the environment is thrown instead of returned, as it signals a mismatch between graph and
// environment and not a failed evaluation.
std::optional<EvalError> DagValues::error_of(const SymDag& dag, NodeId id) const {
  const uint32_t slot = error_slot[id];
  if (slot == 0) return std::nullopt;
  const DagError& e = errors[slot - 1];
  switch (e.kind) {
    case DagError::Kind::Eval: return e.eval;
    case DagError::Kind::OpaqueDerivative: return EvalError{EvalError::Kind::OpaqueDerivative, dag.name(e.name)};
    case DagError::Kind::MissingSymbol: break;
  }
  throw std::logic_error("internal error: symbolic Jacobian read SymId(" + std::to_string(e.sym.index()) +
                         ") outside the value environment");
}

// Evaluates just what the entries need. Nodes under branches that were not taken keep the value 0
// and no error slot, so values should be read at entry roots and not at arbitrary ids.
DagValues SymDagTable::eval_entries(const kivo_eval::Env& env, DagScratch& scratch) const {
  const size_t n = dag.size();
  DagValues out;
  out.values.assign(n, 0.0);
  out.error_slot.assign(n, 0);
  out.env_values = env.vars;
  out.env_derivs = env.derivs;
  std::vector<uint8_t> done(n, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto record = [&](NodeId id, DagError e) {
    out.values[id] = nan;
    out.errors.push_back(std::move(e));
    out.error_slot[id] = static_cast<uint32_t>(out.errors.size());
  };
  // A parent of a failed node points at the same error record, so the original cause reaches the
  // entry without being copied.
  auto inherit = [&](NodeId id, NodeId from) {
    out.values[id] = nan;
    out.error_slot[id] = out.error_slot[from];
  };
  auto taken = [&](const Node& nd) { return out.values[nd.a] != 0.0 ? nd.b : nd.c; };  // NaN != 0 is true
  auto eval_node = [&](NodeId id) {
    const Node& nd = dag.node(id);
    switch (nd.kind) {
      case NodeKind::Num: out.values[id] = nd.num; return;
      case NodeKind::Bool: out.values[id] = nd.flag ? 1.0 : 0.0; return;
      case NodeKind::Sym:
      case NodeKind::Deriv: {
        const auto list = nd.kind == NodeKind::Sym ? env.vars : env.derivs;
        if (nd.a >= list.size()) record(id, DagError{DagError::Kind::MissingSymbol, {}, 0, SymId{nd.a}});
        else out.values[id] = list[nd.a];
        return;
      }
      // An opaque derivative has no value, so reaching one always records an error. That error
      // matters to an entry only if it lies on the path actually evaluated.
      case NodeKind::OpaqueDeriv: record(id, DagError{DagError::Kind::OpaqueDerivative, {}, nd.a, SymId{}}); return;
      case NodeKind::Neg:
        if (out.error_slot[nd.a]) inherit(id, nd.a);
        else out.values[id] = -out.values[nd.a];
        return;
      case NodeKind::Bin: {
        // The left operand's error wins when both sides failed, so the reported cause does not
        // vary from run to run.
        if (out.error_slot[nd.a]) return inherit(id, nd.a);
        if (out.error_slot[nd.b]) return inherit(id, nd.b);
        const double x = out.values[nd.a], y = out.values[nd.b];
        double r = 0.0;
        switch (nd.op) {
          case BinOp::Add: r = x + y; break;
          case BinOp::Sub: r = x - y; break;
          case BinOp::Mul: r = x * y; break;
          case BinOp::Div: r = x / y; break;
          case BinOp::Pow: r = std::pow(x, y); break;
        }
        out.values[id] = r;
        return;
      }
      case NodeKind::Call: {
        // The argument buffer is reused from call to call, which saves an allocation for each call
        // node.
        scratch.args.clear();
        for (NodeId x : nd.args) {
          if (out.error_slot[x]) return inherit(id, x);
          scratch.args.push_back(out.values[x]);
        }
        auto r = kivo_eval::call_with_ctx(dag.name(nd.a), scratch.args,
                                          env.ctx);
        if (r.ok()) out.values[id] = *r;
        else record(id, DagError{DagError::Kind::Eval, std::move(r).error(), 0, SymId{}});
        return;
      }
      case NodeKind::IfElse: {
        if (out.error_slot[nd.a]) return inherit(id, nd.a);
        const NodeId t = taken(nd);
        if (out.error_slot[t]) inherit(id, t);
        else out.values[id] = out.values[t];
        return;
      }
    }
  };
  for (const auto& row : entries) {
    for (const auto& [col, root] : row) {
      // `done` carries over from entry to entry, so a root or subexpression shared with an earlier
      // entry is not computed again.
      if (done[root]) continue;
      scratch.stack.clear();
      scratch.stack.push_back({root, 0});
      while (!scratch.stack.empty()) {
        auto& [id, k] = scratch.stack.back();
        const Node& nd = dag.node(id);
        // A conditional goes through two steps: `k` = 0 schedules the condition, and `k` = 1 picks
        // a branch from its value. The other branch is not scheduled, so a failing call there
        // cannot spoil the entry. If the condition failed, no branch is scheduled and the node
        // inherits its error.
        if (nd.kind == NodeKind::IfElse) {
          if (k == 0) {
            k = 1;
            if (!done[nd.a]) {
              scratch.stack.push_back({nd.a, 0});
              continue;
            }
          }
          if (k == 1) {
            k = 2;
            if (!out.error_slot[nd.a]) {
              const NodeId t = taken(nd);
              if (!done[t]) {
                scratch.stack.push_back({t, 0});
                continue;
              }
            }
          }
        } else {
          const size_t cc = nd.child_count();
          bool pushed = false;
          while (k < cc) {
            // Children already done are skipped without a push. Once one is pushed, the loop must
            // restart from the top of the stack, because `id` and `k` may refer to moved storage.
            const NodeId c = nd.child(k++);
            if (!done[c]) {
              scratch.stack.push_back({c, 0});
              pushed = true;
              break;
            }
          }
          if (pushed) continue;
        }
        const NodeId cur = id;
        if (!done[cur]) {
          eval_node(cur);
          done[cur] = 1;
          // Counts evaluated nodes, each at most once per call; `triplets` and `dense` report it
          // as a profile counter.
          ++out.visits;
        }
        scratch.stack.pop_back();
      }
    }
  }
  return out;
}

// The number of distinct nodes that the entries reach. A node shared by several entries counts
// once, and both branches of a conditional count, so this can exceed the `visits` of an
// evaluation.
size_t SymDagTable::entry_reachable() const {
  std::vector<NodeId> roots;
  for (const auto& row : entries)
    for (const auto& [col, id] : row) roots.push_back(id);
  const auto mark = dag.reachable(roots);
  size_t count = 0;
  for (bool b : mark) count += b;
  return count;
}

}  // namespace kivo_solve::solve::symdag
