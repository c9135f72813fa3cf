// Reverse-mode row differentiation on the shared graph.
#include "kivo_solve/solve/reverse.hpp"

#include <cmath>
#include <stdexcept>

#include "kivo_flat/diff/partial.hpp"
#include "kivo_solve/solve/symbolic/subst.hpp"

namespace kivo_solve::solve::reverse {

using namespace kivo_core::rexpr;
using symdag::BinOp;
using symdag::NodeKind;

namespace {
// The placeholder for "the argument" when asking a call for its partials.
constexpr uint32_t kPlaceholder = UINT32_MAX;
}  // namespace

// Keeps the four per-node arrays the same length, so testing one size covers all. New stamps are
// 0, which no row uses because numbering starts at 1.
void Reverse::grow(NodeId id) {
  if (id < adjoint_.size()) return;
  const size_t n = static_cast<size_t>(id) + 1;
  adjoint_.resize(n);
  active_.resize(n, 0);
  partial_cache_.resize(n);
  stamp_.resize(n, 0);
}

// Needs the arguments' active flags for the current row, so the arguments must have been visited
// before the call node.
std::optional<std::vector<NodeId>> Reverse::call_partials(NodeId q, const RExpr& e) {
  if (partial_cache_[q]) return partial_cache_[q];
  const auto* call = e.get_if<Call>();
  // A copy: interning the partials below adds nodes, which may move the
  // node table and leave a reference into it dangling.
  const std::vector<NodeId> node_args = dag_.node(q).args;
  std::vector<NodeId> out;
  out.reserve(call->args.size());
  for (size_t i = 0; i < call->args.size(); ++i) {
    // No derivative is requested for an argument free of unknowns; a call that cannot be
    // differentiated in that argument therefore does not decline the row.
    if (!active_[node_args[i]]) {
      out.push_back(dag_.intern_num(0.0));
      continue;
    }
    std::vector<RExpr> args = call->args;
    // Replacing just this position separates the arguments: in f(x, x) the partial by the first
    // must not pick up the second.
    args[i] = RExpr::sym(SymId{kPlaceholder});
    auto p = kivo_flat::diff::partial::partial_in(RExpr::call(call->name, std::move(args)), SymId{kPlaceholder}, 0.0);
    if (!p || p->is<OpaqueDerivative>()) return std::nullopt;
    RExpr kept = *p;
    // A product is accepted only when its right factor is the literal 1, which is dropped; any
    // other product declines the call. A result that is not a product is kept whole.
    if (const auto* m = p->get_if<Mul>()) {
      const auto* one = m->right.get_if<Const>();
      if (!one || one->value != 1.0) return std::nullopt;
      kept = m->left;
    }
    // Puts the real argument back where the placeholder stood.
    symbolic::subst::SubstMap map{{kPlaceholder, call->args[i]}};
    out.push_back(dag_.intern_tree_counted(symbolic::subst::substitute_syms(kept, map)).first);
  }
  partial_cache_[q] = out;
  return out;
}

std::optional<std::vector<std::pair<uint32_t, NodeId>>> Reverse::row(
    const RExpr& row, std::span<const uint32_t> incidence, std::span<const SymId> unknowns,
    const std::unordered_map<uint32_t, uint32_t>& column_of, double alpha, size_t ncols) {
  const uint32_t r = ++row_number_;
  const bool with_der = alpha != 0.0;  // true for NaN too
  tape_.clear();
  struct Frame {
    const RExpr* node;
    size_t next;
  };
  // Post-order walk with an explicit stack, so deep expressions do not consume call stack.
  // Finished children leave their node ids on ids.
  std::vector<Frame> work{{&row, 0}};
  std::vector<NodeId> ids;
  std::vector<Edge> edges;
  while (!work.empty()) {
    Frame& top = work.back();
    const RExpr& e = *top.node;
    if (e.is<IfElse>() || e.is<OpaqueDerivative>()) return std::nullopt;
    const size_t arity = e.arity();
    if (top.next < arity) {
      // This push may move the stack and invalidate top, hence the immediate continue.
      work.push_back({&child_at(e, top.next++), 0});
      continue;
    }
    if (ids.size() < arity) throw std::logic_error("internal error: reverse: missing child result");
    // The last arity results belong to this node, in argument order. kid stays valid until ids is
    // resized below, since interning does not touch ids.
    const size_t base = ids.size() - arity;
    const NodeId* kid = ids.data() + base;
    edges.clear();
    NodeId q = 0;
    bool active = false;
    auto act = [&](NodeId c) { return active_[c] != 0; };
    switch (e.kind()) {
      case Kind::Const: q = dag_.intern_num(e.get_if<Const>()->value); break;
      case Kind::Bool: q = dag_.intern_bool(e.get_if<Bool>()->value); break;
      case Kind::Sym: {
        const SymId s = e.get_if<Sym>()->sym;
        q = dag_.intern_sym(s);
        // Recorded for every symbol, so the final loop can find an unknown's adjoint by symbol
        // index.
        sym_nodes_[s.index()] = q;
        active = column_of.count(s.index()) != 0;
        break;
      }
      case Kind::Der: {
        const auto* d = e.get_if<Der>();
        q = dag_.intern_deriv(d->sym, d->order);
        der_nodes_[{d->sym.index(), d->order}] = q;
        // Only first-order derivatives carry alpha; a higher order is treated as a constant.
        active = d->order == 1 && with_der && column_of.count(d->sym.index()) != 0;
        break;
      }
      case Kind::Neg:
        q = dag_.intern_neg(kid[0]);
        active = act(kid[0]);
        edges.push_back({EdgeWeight::Negated, 0, q, kid[0]});
        break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow: {
        const NodeId a = kid[0], b = kid[1];
        // Relies on Add, Sub, Mul, Div and Pow being consecutive in Kind and in the same order in
        // BinOp, starting at 0.
        const BinOp op = static_cast<BinOp>(static_cast<int>(e.kind()) - static_cast<int>(Kind::Add));
        q = dag_.intern_bin(op, a, b);
        active = act(a) || act(b);
        switch (op) {
          case BinOp::Add:
            edges.push_back({EdgeWeight::Unit, 0, q, a});
            edges.push_back({EdgeWeight::Unit, 0, q, b});
            break;
          case BinOp::Sub:
            edges.push_back({EdgeWeight::Unit, 0, q, a});
            edges.push_back({EdgeWeight::Negated, 0, q, b});
            break;
          case BinOp::Mul:
            edges.push_back({EdgeWeight::Scaled, b, q, a});
            edges.push_back({EdgeWeight::Scaled, a, q, b});
            break;
          // For q = a/b the weights are 1/b and -a/b²; with a = 3 and b = -0.5 the second is
          // -3/0.25 = -12.
          case BinOp::Div: {
            const NodeId one = dag_.intern_num(1.0);
            const NodeId inv = dag_.intern_bin(BinOp::Div, one, b);
            const NodeId num = dag_.intern_neg(dag_.intern_bin(BinOp::Mul, a, one));
            const NodeId den = dag_.intern_bin(BinOp::Pow, b, dag_.intern_num(2.0));
            edges.push_back({EdgeWeight::Scaled, inv, q, a});
            edges.push_back({EdgeWeight::Scaled, dag_.intern_bin(BinOp::Div, num, den), q, b});
            break;
          }
          case BinOp::Pow:
            // A constant exponent uses c·a^(c-1), which needs no logarithm or division by the
            // base: a² at a = 1.5 gives 2·1.5 = 3. Otherwise the weights are q·b/a for the base
            // and q·ln(a) for the exponent.
            if (const auto* c = e.get_if<Pow>()->right.get_if<Const>()) {
              const NodeId cm1 = dag_.intern_num(c->value + (-1.0));
              const NodeId coef =
                  dag_.intern_bin(BinOp::Mul, dag_.intern_num(c->value), dag_.intern_bin(BinOp::Pow, a, cm1));
              edges.push_back({EdgeWeight::Scaled, coef, q, a});
            } else {
              edges.push_back({EdgeWeight::Scaled, dag_.intern_bin(BinOp::Div, dag_.intern_bin(BinOp::Mul, q, b), a), q, a});
              edges.push_back({EdgeWeight::Scaled, dag_.intern_bin(BinOp::Mul, q, dag_.intern_call("ln", {a})), q, b});
            }
            break;
        }
        break;
      }
      case Kind::Call: {
        q = dag_.intern_call(e.get_if<Call>()->name, std::vector<NodeId>(kid, kid + arity));
        for (size_t i = 0; i < arity; ++i) active = active || act(kid[i]);
        // The call node may be new, so its stamp needs a slot before it is read.
        grow(q);
        if (stamp_[q] != r) {
          auto partials = call_partials(q, e);
          if (!partials) return std::nullopt;
          for (size_t i = 0; i < arity; ++i) edges.push_back({EdgeWeight::Scaled, (*partials)[i], q, kid[i]});
        }
        break;
      }
      default:
        return std::nullopt;
    }
    // Covers the coefficient nodes interned above as well as q.
    grow(dag_.size() - 1);
    active_[q] = active ? 1 : 0;
    // A subexpression shared within the row maps to one node but is visited at each occurrence.
    // Recording its edges once prevents double counting: in (x + y)·(x + y) the product has two
    // edges to the sum, while the sum's own edges appear once.
    if (stamp_[q] != r) {
      stamp_[q] = r;
      tape_.insert(tape_.end(), edges.begin(), edges.end());
    }
    ids.resize(base);
    ids.push_back(q);
    work.pop_back();
  }
  if (ids.size() != 1) throw std::logic_error("internal error: reverse: no single root after the forward pass");
  const NodeId root = ids.back();
  grow(dag_.size() - 1);

  // Clears just the adjoints set by the previous sweep, so the cost does not follow the size of
  // the graph.
  for (NodeId t : touched_) adjoint_[t].reset();
  touched_.clear();
  adjoint_[root] = dag_.intern_num(1.0);
  touched_.push_back(root);
  // A node's edges are taped after those of its children, so going backwards every contribution to
  // a parent has arrived before it is passed on.
  for (size_t k = tape_.size(); k-- > 0;) {
    const Edge& ed = tape_[k];
    // Skips children free of unknowns and parents that no contribution reached.
    if (!active_[ed.child] || !adjoint_[ed.parent]) continue;
    const NodeId g = *adjoint_[ed.parent];
    NodeId contrib = g;
    if (ed.weight == EdgeWeight::Negated) {
      contrib = dag_.intern_neg(g);
    } else if (ed.weight == EdgeWeight::Scaled) {
      // This reference is read only before the next interning, which may move the node table.
      const auto& cn = dag_.node(ed.coef);
      if (cn.kind == NodeKind::Num && cn.num == 0.0) continue;
      contrib = dag_.intern_bin(BinOp::Mul, g, ed.coef);
    }
    auto& adj = adjoint_[ed.child];
    adj = adj ? dag_.intern_bin(BinOp::Add, *adj, contrib) : contrib;
    touched_.push_back(ed.child);
    // Comes last because growing may move adjoint_ and invalidate adj.
    grow(dag_.size() - 1);
  }

  std::vector<std::pair<uint32_t, NodeId>> out;
  out.reserve(incidence.size());
  for (uint32_t c : incidence) {
    // Tested before the unknowns bound, so a column past ncols is skipped rather than treated as
    // an error.
    if (c >= ncols) continue;
    if (c >= unknowns.size()) throw std::logic_error("internal error: reverse: column outside the unknowns");
    const uint32_t s = unknowns[c].index();
    std::optional<NodeId> A, D;
    if (auto it = sym_nodes_.find(s); it != sym_nodes_.end() && it->second < adjoint_.size()) A = adjoint_[it->second];
    if (with_der)
      if (auto it = der_nodes_.find({s, 1}); it != der_nodes_.end() && it->second < adjoint_.size())
        D = adjoint_[it->second];
    NodeId entry;
    // The entry is A + alpha·D. For der(x) - 2y with alpha = 4, column x gets 4·1 and column y
    // gets -2. A column the row does not reach still gets an explicit zero node.
    if (A && D) entry = dag_.intern_bin(BinOp::Add, *A, dag_.intern_bin(BinOp::Mul, dag_.intern_num(alpha), *D));
    else if (D) entry = dag_.intern_bin(BinOp::Mul, dag_.intern_num(alpha), *D);
    else if (A) entry = *A;
    else entry = dag_.intern_num(0.0);
    out.emplace_back(c, entry);
  }
  return out;
}

}  // namespace kivo_solve::solve::reverse
