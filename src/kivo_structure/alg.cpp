// Affine split on an explicit work stack, the vanishing probe and solving for
// one unknown.
#include "kivo_structure/alg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_eval/eval.hpp"

namespace kivo_structure::alg {
namespace {

namespace rx = kivo_core::rexpr;
using rx::Kind;
using Known = std::optional<double>;

// The constant that simplify() turns a node into, when it turns it into a
// single Const, from the same answer for the node's operands: the constant
// rules of simplify applied once per node. Kept alongside the split so that
// the zero tests of products and quotients cost O(1) instead of simplifying
// a coefficient tree at every level of a deep row.
Known fold_neg(Known a) { return a ? Known(-*a) : std::nullopt; }
Known fold_add(Known a, Known b) { return a && b ? Known(*a + *b) : std::nullopt; }
Known fold_sub(Known a, Known b) { return a && b ? Known(*a - *b) : std::nullopt; }
Known fold_mul(Known a, Known b) {
  if ((a && *a == 0.0) || (b && *b == 0.0)) return 0.0;
  return a && b ? Known(*a * *b) : std::nullopt;
}
Known fold_div(Known a, Known b) {
  if (a && *a == 0.0) return b && *b == 0.0 ? std::nullopt : Known(0.0);
  if (a && b && *b != 0.0) return *a / *b;
  return std::nullopt;
}
Known fold_pow(Known a, Known b) {
  if (b && *b == 1.0) return a;
  if (b && *b == 0.0) return 1.0;
  return std::nullopt;
}
bool is_zero(Known k) { return k && *k == 0.0; }

// Per node: its split (with the simplified constant of its coefficient) and
// the simplified constant of the node itself.
struct Partial {
  std::optional<AffineSplit> split;
  Known coeff;
  Known self;
};

// The probe point grows once per thread and is then reused: slot i holds
// i + 1 and every derivative is 0, so no call allocates vectors of its own.
struct ProbePoint {
  std::vector<double> values;
  std::vector<double> zeros;
  void ensure(std::size_t n) {
    if (values.size() >= n) return;
    std::size_t grown = std::max(n, values.size() * 2);
    values.reserve(grown);
    for (std::size_t i = values.size(); i < grown; ++i) values.push_back(static_cast<double>(i) + 1.0);
    zeros.assign(grown, 0.0);
  }
};

// Shared leaves of the splits: copies of one handle instead of new nodes.
const RExpr& zero() {
  static const RExpr z = RExpr::constant(0.0);
  return z;
}
const RExpr& one() {
  static const RExpr o = RExpr::constant(1.0);
  return o;
}

}  // namespace

bool contains_sym(const RExpr& e, SymId x) {
  bool found = false;
  e.for_each_sym([&](SymId s) {
    if (s == x) found = true;
  });
  return found;
}

bool holds_call_or_conditional(const RExpr& e) {
  thread_local std::vector<const RExpr*> stack;
  stack.clear();
  stack.push_back(&e);
  while (!stack.empty()) {
    const RExpr& n = *stack.back();
    stack.pop_back();
    const Kind k = n.kind();
    if (k == Kind::Call || k == Kind::IfElse) return true;
    // linear_in looks below these nodes only.
    if (k < Kind::Neg || k > Kind::Pow) continue;
    for (std::size_t i = n.arity(); i-- > 0;) {
      const RExpr& child = rx::child_at(n, i);
      if (!child.is_leaf()) stack.push_back(&child);
    }
  }
  return false;
}

std::optional<AffineSplit> linear_in(const RExpr& e, SymId x) {
  Partial root = rx::map_postorder<Partial>(e, [&](const RExpr& node, std::span<Partial> kids) -> Partial {
    Partial out;
    switch (node.kind()) {
      case Kind::Const:
        out.self = node.get_if<rx::Const>()->value;
        out.split = AffineSplit{zero(), node};
        out.coeff = 0.0;
        return out;
      case Kind::Bool:
      case Kind::Der:
        out.split = AffineSplit{zero(), node};
        out.coeff = 0.0;
        return out;
      case Kind::Sym:
        if (node.get_if<rx::Sym>()->sym == x) {
          out.split = AffineSplit{one(), zero()};
          out.coeff = 1.0;
        } else {
          out.split = AffineSplit{zero(), node};
          out.coeff = 0.0;
        }
        return out;
      case Kind::OpaqueDerivative:
        if (node.get_if<rx::OpaqueDerivative>()->sym != x) {
          out.split = AffineSplit{zero(), node};
          out.coeff = 0.0;
        }
        return out;
      case Kind::Call:
      case Kind::IfElse:
        return out;
      default:
        break;
    }
    const Known a = kids[0].self;
    const Known b = kids.size() > 1 ? kids[1].self : std::nullopt;
    switch (node.kind()) {
      case Kind::Neg: out.self = fold_neg(a); break;
      case Kind::Add: out.self = fold_add(a, b); break;
      case Kind::Sub: out.self = fold_sub(a, b); break;
      case Kind::Mul: out.self = fold_mul(a, b); break;
      case Kind::Div: out.self = fold_div(a, b); break;
      case Kind::Pow: out.self = fold_pow(a, b); break;
      default: break;
    }
    for (const Partial& k : kids)
      if (!k.split) return out;
    auto& sa = *kids[0].split;
    switch (node.kind()) {
      case Kind::Neg:
        out.split = AffineSplit{RExpr::neg(std::move(sa.coeff)), RExpr::neg(std::move(sa.rest))};
        out.coeff = fold_neg(kids[0].coeff);
        break;
      case Kind::Add:
        out.split = AffineSplit{RExpr::add(std::move(sa.coeff), std::move(kids[1].split->coeff)),
                                RExpr::add(std::move(sa.rest), std::move(kids[1].split->rest))};
        out.coeff = fold_add(kids[0].coeff, kids[1].coeff);
        break;
      case Kind::Sub:
        out.split = AffineSplit{RExpr::sub(std::move(sa.coeff), std::move(kids[1].split->coeff)),
                                RExpr::sub(std::move(sa.rest), std::move(kids[1].split->rest))};
        out.coeff = fold_sub(kids[0].coeff, kids[1].coeff);
        break;
      case Kind::Mul: {
        auto& sb = *kids[1].split;
        if (is_zero(kids[0].coeff)) {
          out.split = AffineSplit{RExpr::mul(std::move(sb.coeff), rx::child_at(node, 0)),
                                  RExpr::mul(std::move(sb.rest), rx::child_at(node, 0))};
          out.coeff = fold_mul(kids[1].coeff, a);
        } else if (is_zero(kids[1].coeff)) {
          out.split = AffineSplit{RExpr::mul(std::move(sa.coeff), rx::child_at(node, 1)),
                                  RExpr::mul(std::move(sa.rest), rx::child_at(node, 1))};
          out.coeff = fold_mul(kids[0].coeff, b);
        }
        break;
      }
      case Kind::Div:
        if (is_zero(kids[1].coeff)) {
          out.split = AffineSplit{RExpr::div(std::move(sa.coeff), rx::child_at(node, 1)),
                                  RExpr::div(std::move(sa.rest), rx::child_at(node, 1))};
          out.coeff = fold_div(kids[0].coeff, b);
        }
        break;
      case Kind::Pow: {
        const auto* exponent = rx::child_at(node, 1).get_if<rx::Const>();
        if (exponent != nullptr && exponent->value == 1.0 && is_zero(kids[0].coeff)) {
          out.split = std::move(kids[0].split);
          out.coeff = kids[0].coeff;
        }
        break;
      }
      default:
        break;
    }
    return out;
  });
  return std::move(root.split);
}

namespace {

// The answer of one node for one unknown: the split exists, and the constant
// of its simplified coefficient. The same rules as linear_in, on the folded
// constants alone.
// Sixteen bytes of plain fields, so that an answer travels in registers:
// returned through memory, each one was read back wide right after its
// narrow fields were stored.
struct Answer {
  double value = 0.0;
  bool has = false;
  bool known = false;
  Known coeff() const { return known ? Known(value) : std::nullopt; }
};

// The answer of a node that has a split, with the constant of its
// coefficient when known.
Answer split_with(Known c) {
  Answer a;
  a.has = true;
  if (c) {
    a.known = true;
    a.value = *c;
  }
  return a;
}

Answer combine(const RExpr& node, const Answer& a, const Answer& b, Known self_a, Known self_b) {
  const Kind k = node.kind();
  if (k == Kind::Neg) return a.has ? split_with(fold_neg(a.coeff())) : Answer{};
  if (!a.has || !b.has) return {};
  switch (k) {
    case Kind::Add: return split_with(fold_add(a.coeff(), b.coeff()));
    case Kind::Sub: return split_with(fold_sub(a.coeff(), b.coeff()));
    case Kind::Mul:
      if (is_zero(a.coeff())) return split_with(fold_mul(b.coeff(), self_a));
      if (is_zero(b.coeff())) return split_with(fold_mul(a.coeff(), self_b));
      return {};
    case Kind::Div: return is_zero(b.coeff()) ? split_with(fold_div(a.coeff(), self_b)) : Answer{};
    case Kind::Pow: {
      const auto* exponent = rx::child_at(node, 1).get_if<rx::Const>();
      if (exponent != nullptr && exponent->value == 1.0 && is_zero(a.coeff())) return split_with(a.coeff());
      return {};
    }
    default: return {};
  }
}

constexpr uint32_t kNoNode = UINT32_MAX;

// One node of a row in post order. Calls, conditionals and opaque
// derivatives are leaves: linear_in never looks below them.
// What the path from a node to the root does to the answer of an unknown
// met only below the node, when every node on the way is a negation, a sum
// or a difference whose other side is free of the unknown with a zero
// coefficient. Such a step keeps a non-zero coefficient or negates it and
// at most fixes the sign of a zero one: x + (+0) turns -0 into +0, while
// x + (-0) and x - (+0) change nothing. `general` marks paths that hold any
// other step; `kill` paths whose other side has no split.
struct PathMap {
  bool general = false;
  bool kill = false;
  bool negate = false;
  bool force_zero = false;  // a zero coefficient becomes `zero`
  double zero = 0.0;

  // This step first, then `then`.
  PathMap followed_by(const PathMap& then) const {
    if (general || then.general) return {true};
    PathMap out;
    out.kill = kill || then.kill;
    out.negate = negate != then.negate;
    if (then.force_zero) {
      out.force_zero = true;
      out.zero = then.zero;
    } else if (force_zero) {
      out.force_zero = true;
      out.zero = then.negate ? -zero : zero;
    }
    return out;
  }
  Answer apply(const Answer& a) const {
    if (kill || !a.has) return {};
    if (!a.coeff()) return a;
    const double v = *a.coeff();
    if (v == 0.0 && force_zero) return split_with(zero);
    return split_with(negate ? -v : v);
  }
};

// The step from a child to its parent, with the other child's answer.
PathMap step_map(Kind parent, bool right, const Answer& other) {
  if (parent == Kind::Neg) return {false, false, true};
  if (parent != Kind::Add && parent != Kind::Sub) return {true};
  if (!other.has) return {false, true};
  if (!other.coeff() || *other.coeff() != 0.0) return {true};
  const bool minus_zero = std::signbit(*other.coeff());
  if (parent == Kind::Add) {
    // v + (-0) is v; v + (+0) is v with -0 turned into +0.
    return minus_zero ? PathMap{} : PathMap{false, false, false, true, 0.0};
  }
  if (!right) return minus_zero ? PathMap{false, false, false, true, 0.0} : PathMap{};
  // (+0) - v is -v with zero made +0; (-0) - v is -v.
  return minus_zero ? PathMap{false, false, true} : PathMap{false, false, true, true, 0.0};
}

struct RowNode {
  const RExpr* node = nullptr;
  uint32_t parent = kNoNode;
  uint32_t kids[2] = {kNoNode, kNoNode};
  Known self;
  Answer free;  // the answer for any unknown the subtree does not mention
  PathMap to_root;
};

bool walks_into(Kind k) { return k >= Kind::Neg && k <= Kind::Pow; }

// A leaf's answer for the unknowns it does not mention, and the unknown it
// mentions in linear_in's sense: a Sym's symbol or an opaque derivative's
// symbol (a Der is x-free for the split). Written straight into the node:
// the same answers passed back as optional values stalled on being read
// back wide.
void fill_leaf(const RExpr& node, uint32_t at, RowNode& n, std::vector<std::pair<SymId, uint32_t>>& occurrences) {
  switch (node.kind()) {
    case Kind::Call:
    case Kind::IfElse: return;
    case Kind::Const: n.self = node.get_if<rx::Const>()->value; break;
    case Kind::Sym: occurrences.emplace_back(node.get_if<rx::Sym>()->sym, at); break;
    case Kind::OpaqueDerivative: occurrences.emplace_back(node.get_if<rx::OpaqueDerivative>()->sym, at); break;
    default: break;
  }
  n.free.has = true;
  n.free.known = true;
  n.free.value = 0.0;
}

struct RowScratch {
  std::vector<RowNode> nodes;
  std::vector<std::pair<SymId, uint32_t>> occurrences;
  std::vector<uint32_t> stamp;
  std::vector<Answer> answer;
  std::vector<uint32_t> touched;
  std::vector<std::pair<const RExpr*, uint32_t>> work;
  std::vector<uint32_t> done;
  uint32_t round = 0;
};

void flatten_row(const RExpr& e, RowScratch& w) {
  w.nodes.clear();
  w.occurrences.clear();
  w.work.clear();
  w.done.clear();
  w.work.push_back({&e, 0});
  while (!w.work.empty()) {
    auto& [node, next] = w.work.back();
    const Kind k = node->kind();
    const uint32_t arity = walks_into(k) ? static_cast<uint32_t>(node->arity()) : 0;
    if (next < arity) {
      const RExpr* child = &rx::child_at(*node, next++);
      w.work.push_back({child, 0});
      continue;
    }
    const auto at = static_cast<uint32_t>(w.nodes.size());
    // The node is filled where it is stored: a node assembled aside and
    // copied in is read back wide right after its narrow fields were
    // written, which stalls every node of every row.
    uint32_t kid0 = kNoNode, kid1 = kNoNode;
    if (arity > 0) {
      const std::size_t base = w.done.size() - arity;
      kid0 = w.done[base];
      if (arity > 1) kid1 = w.done[base + 1];
      w.done.resize(base);
    }
    RowNode& n = w.nodes.emplace_back();
    n.node = node;
    if (arity == 0) {
      fill_leaf(*node, at, n, w.occurrences);
    } else {
      n.kids[0] = kid0;
      n.kids[1] = kid1;
      RowNode& a = w.nodes[kid0];
      a.parent = at;
      static const RowNode none;
      const RowNode* b = &none;
      if (kid1 != kNoNode) {
        w.nodes[kid1].parent = at;
        b = &w.nodes[kid1];
      }
      switch (k) {
        case Kind::Neg: n.self = fold_neg(a.self); break;
        case Kind::Add: n.self = fold_add(a.self, b->self); break;
        case Kind::Sub: n.self = fold_sub(a.self, b->self); break;
        case Kind::Mul: n.self = fold_mul(a.self, b->self); break;
        case Kind::Div: n.self = fold_div(a.self, b->self); break;
        case Kind::Pow: n.self = fold_pow(a.self, b->self); break;
        default: break;
      }
      n.free = combine(*node, a.free, b->free, a.self, b->self);
    }
    w.done.push_back(at);
    w.work.pop_back();
  }
  std::sort(w.occurrences.begin(), w.occurrences.end(),
            [](const auto& p, const auto& q) { return p.first < q.first || (p.first == q.first && p.second < q.second); });
}

}  // namespace

void affine_scores(const RExpr& e, std::span<const SymId> xs, std::vector<AffineScore>& out) {
  thread_local RowScratch w;
  flatten_row(e, w);
  const std::size_t n = w.nodes.size();
  if (w.stamp.size() < n) {
    w.stamp.assign(n, 0);
    w.answer.resize(n);
    w.round = 0;
  }
  out.clear();
  out.reserve(xs.size());
  const auto root = static_cast<uint32_t>(n - 1);
  // Parents follow their children in post order: one pass from the root
  // down gives every node its path map.
  w.nodes[root].to_root = PathMap{};
  for (uint32_t i = root; i-- > 0;) {
    RowNode& node = w.nodes[i];
    const RowNode& p = w.nodes[node.parent];
    const bool right = p.kids[1] == i;
    const uint32_t other = right ? p.kids[0] : p.kids[1];
    const Answer none;
    node.to_root = step_map(p.node->kind(), right, other == kNoNode ? none : w.nodes[other].free)
                       .followed_by(p.to_root);
  }
  for (const SymId x : xs) {
    auto first = std::lower_bound(w.occurrences.begin(), w.occurrences.end(), x,
                                  [](const auto& p, SymId s) { return p.first < s; });
    const bool single = first != w.occurrences.end() && first->first == x &&
                        (first + 1 == w.occurrences.end() || (first + 1)->first != x);
    if (single) {
      // One occurrence: every other side on its path is free of x, so the
      // walk stops at the first node whose path to the root is a plain map.
      uint32_t at = first->second;
      Answer cur = w.nodes[at].node->kind() == Kind::Sym ? split_with(1.0) : Answer{};
      while (w.nodes[at].to_root.general) {
        const uint32_t p = w.nodes[at].parent;
        const RowNode& pn = w.nodes[p];
        const RowNode& a = w.nodes[pn.kids[0]];
        if (pn.kids[1] == kNoNode) {
          cur = combine(*pn.node, cur, Answer{}, a.self, std::nullopt);
        } else {
          const RowNode& b = w.nodes[pn.kids[1]];
          cur = pn.kids[0] == at ? combine(*pn.node, cur, b.free, a.self, b.self)
                                 : combine(*pn.node, a.free, cur, a.self, b.self);
        }
        at = p;
      }
      const Answer r = w.nodes[at].to_root.apply(cur);
      out.push_back({r.has, r.has ? r.coeff() : std::nullopt});
      continue;
    }
    if (++w.round == 0) {
      std::fill(w.stamp.begin(), w.stamp.end(), 0);
      w.round = 1;
    }
    const uint32_t round = w.round;
    // The nodes on the paths from x's occurrences to the root.
    w.touched.clear();
    for (auto it = first; it != w.occurrences.end() && it->first == x; ++it) {
      const uint32_t leaf = it->second;
      w.stamp[leaf] = round;
      w.answer[leaf] = w.nodes[leaf].node->kind() == Kind::Sym ? split_with(1.0) : Answer{};
      for (uint32_t p = w.nodes[leaf].parent; p != kNoNode && w.stamp[p] != round; p = w.nodes[p].parent) {
        w.stamp[p] = round;
        w.touched.push_back(p);
      }
    }
    // Post order puts every child before its parent.
    std::sort(w.touched.begin(), w.touched.end());
    auto of = [&](uint32_t i) -> const Answer& { return w.stamp[i] == round ? w.answer[i] : w.nodes[i].free; };
    for (const uint32_t i : w.touched) {
      const RowNode& node = w.nodes[i];
      const RowNode& a = w.nodes[node.kids[0]];
      if (node.kids[1] == kNoNode) {
        w.answer[i] = combine(*node.node, of(node.kids[0]), Answer{}, a.self, std::nullopt);
      } else {
        w.answer[i] = combine(*node.node, of(node.kids[0]), of(node.kids[1]), a.self, w.nodes[node.kids[1]].self);
      }
    }
    const Answer& r = of(root);
    out.push_back({r.has, r.has ? r.coeff() : std::nullopt});
  }
}

namespace {

// The vanishing test on the once-simplified coefficient s1.
bool simplified_vanishes(const RExpr& s1) {
  const RExpr s2 = s1.simplify();
  if (const auto* k = s2.get_if<rx::Const>(); k != nullptr && k->value == 0.0) return true;
  // A constant evaluates to itself at every point.
  if (const auto* k = s1.get_if<rx::Const>()) return std::fabs(k->value) < 1e-9;
  thread_local ProbePoint probe;
  const std::size_t n = max_sym(s1) + 1;
  probe.ensure(n);
  const kivo_eval::Env env = kivo_eval::Env::bare(std::span<const double>(probe.values.data(), n),
                                                  std::span<const double>(probe.zeros.data(), n));
  const auto v = kivo_eval::eval(s1, env);
  return v.ok() && std::fabs(v.value()) < 1e-9;
}

}  // namespace

bool coefficient_vanishes(const RExpr& c) { return simplified_vanishes(c.simplify()); }

bool is_affine_in(const RExpr& e, SymId x) {
  const auto split = linear_in(e, x);
  return split && !coefficient_vanishes(split->coeff);
}

std::optional<RExpr> solve_split(const AffineSplit& split, SymId x) {
  if (contains_sym(split.coeff, x)) return std::nullopt;
  RExpr s1 = split.coeff.simplify();
  if (simplified_vanishes(s1)) return std::nullopt;
  return RExpr::div(RExpr::neg(split.rest), std::move(s1)).simplify();
}

std::optional<RExpr> solve_for(const RExpr& e, SymId x) {
  const auto split = linear_in(e, x);
  if (!split) return std::nullopt;
  return solve_split(*split, x);
}

std::size_t max_sym(const RExpr& e) {
  std::size_t m = 0;
  e.for_each_sym([&](SymId s) { m = std::max<std::size_t>(m, s.value); });
  e.for_each_deriv([&](SymId s, uint32_t) { m = std::max<std::size_t>(m, s.value); });
  return m;
}

}  // namespace kivo_structure::alg
