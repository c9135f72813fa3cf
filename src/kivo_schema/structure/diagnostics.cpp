// Structural diagnostics over the residual rows; every walk runs on an
// explicit stack and counts the nodes it visits.
#include "kivo_schema/structure/diagnostics.hpp"

#include <algorithm>
#include <utility>

#include "kivo_flat/flat/types.hpp"

namespace kivo_schema::structure {

namespace {

using kivo_core::rexpr::child_at;
using kivo_flat::flat::types::VarRole;
namespace rx = kivo_core::rexpr;

// Running total for the current thread: finished walks add to it through note_scan_nodes and
// take_scan_nodes resets it, so work done on one thread does not show up on another.
thread_local uint64_t scan_nodes = 0;

// Calls f on every node of e (any order) and counts them.
// The stack's storage is kept per thread between walks, so a walk allocates
// nothing once the deepest row has been seen.
thread_local std::vector<const RExpr*> walk_storage;

// Children are pushed left to right and popped from the back, so nodes arrive parent first,
// rightmost subtree first. Callers may rely only on seeing each node once. There is no early exit,
// so the node count does not depend on what f finds.
template <class F>
void walk(const RExpr& e, F&& f) {
  // Taking the buffer out of the thread-local slot leaves an empty vector there, so a walk started
  // from inside f gets its own stack instead of overwriting this one.
  std::vector<const RExpr*> stack = std::exchange(walk_storage, {});
  stack.clear();
  stack.push_back(&e);
  uint64_t n = 0;
  while (!stack.empty()) {
    const RExpr* x = stack.back();
    stack.pop_back();
    ++n;
    f(*x);
    for (size_t i = 0, k = x->arity(); i < k; ++i) stack.push_back(&child_at(*x, i));
  }
  walk_storage = std::move(stack);
  note_scan_nodes(n);
}

// The separator is added only once out holds text, so the path pump, x becomes pump__x and a
// one-part path stays bare.
std::string flat_name(const Flat& flat, SymId s) {
  std::string out;
  for (const auto& c : flat.symbols.path(s)) {
    if (!out.empty()) out += "__";
    out += c;
  }
  return out;
}

std::vector<SymId> syms_with_role(const Flat& flat, VarRole role) {
  std::vector<SymId> out;
  for (const auto& v : flat.vars)
    if (v.role == role) out.push_back(v.sym);
  return out;
}

// The cheap look at the left side of a subtraction comes first and accepts a derivative of any
// symbol, state or not. It also settles der(x) - der(y), which the second test refuses because two
// states are differentiated. The second test needs stamps sized to states and pos built from the
// same list.
bool is_ode_residual(const RExpr& e, const std::vector<SymId>& states, const SymPositions& pos, Stamps& stamps) {
  if (auto sub = e.get_if<rx::Sub>(); sub && deriv_coeff_local(sub->left)) return true;
  return explicit_ode_of_one(e, states, pos, stamps).has_value();
}

}  // namespace

std::string_view to_text(SquareVerdict v) {
  switch (v) {
    case SquareVerdict::Square: return "square";
    case SquareVerdict::UnderSpecified: return "under-specified";
    case SquareVerdict::OverSpecified: return "over-specified";
    case SquareVerdict::StructurallySingular: return "structurally-singular";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "square";
}

// Must run before the marks are indexed by state position. A call with the current size keeps
// marks and epoch, which is fine because stale marks differ from the next epoch.
void Stamps::sized(size_t n) {
  if (mention.size() == n) return;
  mention.assign(n, 0);
  touch.assign(n, 0);
  level.assign(n, 0);
}

// Starting a new pass costs one increment instead of clearing the arrays. It has to run before
// marks are compared, because fresh marks are 0 and so is the initial epoch: without it every
// state would look already seen.
void Stamps::advance() {
  // On wrap-around the old marks could equal a reused epoch, so they are cleared and counting
  // restarts at 1, keeping 0 for never marked. level needs no clearing, since it is read only
  // where touch was set in the current pass.
  if (epoch == UINT32_MAX) {
    std::fill(mention.begin(), mention.end(), 0);
    std::fill(touch.begin(), touch.end(), 0);
    epoch = 1;
    return;
  }
  ++epoch;
}

void note_scan_nodes(uint64_t n) { scan_nodes += n; }

// Reading also resets, so each call reports the nodes walked on this thread since the previous
// call.
uint64_t take_scan_nodes() {
  uint64_t n = scan_nodes;
  scan_nodes = 0;
  return n;
}

// The symbol of an opaque derivative does not count as a mention; only Sym and Der nodes do,
// including those among its children.
bool mentions(const RExpr& e, SymId s) {
  bool hit = false;
  walk(e, [&](const RExpr& x) {
    if (auto v = x.get_if<rx::Sym>(); v && v->sym == s) hit = true;
    if (auto d = x.get_if<rx::Der>(); d && d->sym == s) hit = true;
  });
  return hit;
}

// Unlike mentions, this ignores plain uses of s and does count an opaque derivative taken with
// respect to s. The order of the derivative is not looked at.
bool has_deriv_of(const RExpr& e, SymId s) {
  bool hit = false;
  walk(e, [&](const RExpr& x) {
    if (auto d = x.get_if<rx::Der>(); d && d->sym == s) hit = true;
    if (auto o = x.get_if<rx::OpaqueDerivative>(); o && o->sym == s) hit = true;
  });
  return hit;
}

// Looks only at the top node and, for a product, its two factors. der(x) gives (x, 1) and 2*der(x)
// gives (x, 2), while x*der(x) gives nothing because the coefficient mentions x. Deeper shapes
// such as 2*der(x) + x are left to linear_in_deriv_one.
std::optional<std::pair<SymId, RExpr>> deriv_coeff_local(const RExpr& e) {
  auto first = [](const RExpr& x) -> std::optional<SymId> {
    if (auto d = x.get_if<rx::Der>(); d && d->order == 1) return d->sym;
    return std::nullopt;
  };
  if (auto s = first(e)) return std::make_pair(*s, RExpr::constant(1.0));
  if (auto m = e.get_if<rx::Mul>()) {
    if (auto s = first(m->left); s && !mentions(m->right, *s)) return std::make_pair(*s, m->right);
    if (auto s = first(m->right); s && !mentions(m->left, *s)) return std::make_pair(*s, m->left);
  }
  return std::nullopt;
}

std::unordered_set<SymId> named_symbols(const std::vector<RExpr>& exprs) {
  std::unordered_set<SymId> out;
  for (const auto& e : exprs)
    walk(e, [&](const RExpr& x) {
      if (auto v = x.get_if<rx::Sym>()) out.insert(v->sym);
      if (auto d = x.get_if<rx::Der>()) out.insert(d->sym);
    });
  return out;
}

// A symbol listed twice keeps both positions in rising order, so front() is its first occurrence.
SymPositions sym_positions(const std::vector<SymId>& syms) {
  SymPositions out;
  for (size_t i = 0; i < syms.size(); ++i) out[syms[i]].push_back(i);
  return out;
}

std::optional<std::pair<RExpr, RExpr>> linear_in_deriv_one(const RExpr& e, SymId x) {
  // One bottom-up pass: each node learns from its children whether it holds
  // a derivative of x and, where defined, its split (coefficient, rest).
  struct Split {
    // has_d is kept apart from ok so that products and quotients can tell a derivative-free
    // operand from one that cannot be split. A failed split here has has_d set as well, which lets
    // some cases below test has_d alone.
    bool has_d = false;
    bool ok = true;
    RExpr c, r;
  };
  // A subtree without the wanted derivative is all rest: coefficient 0, rest the node itself.
  auto zero_rest = [](const RExpr& n) { return Split{false, true, RExpr::constant(0.0), n}; };
  // Traced for (2*der(x) + x) - u: der(x) gives (1, 0), the product (2*1, 2*0), the sum (2*1 + 0,
  // 2*0 + x) and the whole (2*1 + 0 - 0, 2*0 + x - u). This function does no simplifying of its
  // own.
  Split out = rx::map_postorder<Split>(e, [&](const RExpr& n, std::span<Split> kids) -> Split {
    bool kids_d = std::any_of(kids.begin(), kids.end(), [](const Split& s) { return s.has_d; });
    auto fail = [&](bool has_d) { return Split{has_d, false, {}, {}}; };
    switch (n.kind()) {
      case rx::Kind::Der: {
        const auto* d = n.get_if<rx::Der>();
        if (d->sym != x) return zero_rest(n);
        if (d->order == 1) return Split{true, true, RExpr::constant(1.0), RExpr::constant(0.0)};
        // A derivative of x of another order stays in the rest with coefficient 0, but has_d is
        // set so that enclosing products, divisors and calls still treat it as a derivative.
        Split s = zero_rest(n);
        s.has_d = true;
        return s;
      }
      case rx::Kind::OpaqueDerivative: {
        if (n.get_if<rx::OpaqueDerivative>()->sym == x) return fail(true);
        Split s = zero_rest(n);
        s.has_d = kids_d;
        return s;
      }
      case rx::Kind::Neg:
        if (!kids[0].ok) return fail(kids_d);
        return Split{kids_d, true, RExpr::neg(kids[0].c), RExpr::neg(kids[0].r)};
      case rx::Kind::Add:
      case rx::Kind::Sub: {
        if (!kids[0].ok || !kids[1].ok) return fail(kids_d);
        bool add = n.kind() == rx::Kind::Add;
        return Split{kids_d, true, add ? RExpr::add(kids[0].c, kids[1].c) : RExpr::sub(kids[0].c, kids[1].c),
                     add ? RExpr::add(kids[0].r, kids[1].r) : RExpr::sub(kids[0].r, kids[1].r)};
      }
      case rx::Kind::Mul: {
        const auto* m = n.get_if<rx::Mul>();
        // At most one factor may hold the derivative, or the product would not be linear:
        // der(x)*der(x) fails here. The other factor then scales both parts of the split.
        if (kids[0].has_d) {
          if (kids[1].has_d || !kids[0].ok) return fail(kids_d);
          return Split{true, true, RExpr::mul(m->right, kids[0].c), RExpr::mul(m->right, kids[0].r)};
        }
        // The left factor holds no derivative here, so its split cannot have failed and only the
        // right one needs checking.
        if (!kids[1].ok) return fail(kids_d);
        return Split{kids_d, true, RExpr::mul(m->left, kids[1].c), RExpr::mul(m->left, kids[1].r)};
      }
      case rx::Kind::Div: {
        const auto* d = n.get_if<rx::Div>();
        // A derivative in the divisor is never linear. A derivative-free divisor divides both
        // parts, so der(x)/2 becomes (1/2, 0/2).
        if (kids[1].has_d || !kids[0].ok) return fail(kids_d);
        return Split{kids_d, true, RExpr::div(kids[0].c, d->right), RExpr::div(kids[0].r, d->right)};
      }
      case rx::Kind::Pow:
      case rx::Kind::Call:
      case rx::Kind::IfElse:
        // These kinds are not looked into: a derivative in any operand fails the split, as in
        // sin(der(x)) or der(x)^2.
        if (kids_d) return fail(true);
        return zero_rest(n);
      // Any kind not listed is taken as free of the derivative, so a new kind with operands needs
      // its own case above.
      default:
        return zero_rest(n);
    }
  });
  // An expression without der(x) also succeeds, with a coefficient built from zeros. Callers must
  // establish by themselves that the derivative occurs, as explicit_ode_of_one does by counting.
  if (!out.ok) return std::nullopt;
  return std::make_pair(std::move(out.c), std::move(out.r));
}

// Finds the single differentiated state, then asks whether e is linear in its derivative with a
// coefficient free of that state. Uses one stamp epoch, so marks from an earlier pass on the same
// stamps are no longer current afterwards.
std::optional<SymId> explicit_ode_of_one(const RExpr& e, const std::vector<SymId>& states, const SymPositions& pos,
                                         Stamps& stamps) {
  stamps.advance();
  size_t counted = 0, last = 0;
  walk(e, [&](const RExpr& x) {
    std::optional<SymId> s;
    if (auto d = x.get_if<rx::Der>()) s = d->sym;
    if (auto o = x.get_if<rx::OpaqueDerivative>()) s = o->sym;
    if (!s) return;
    auto it = pos.find(*s);
    if (it == pos.end()) return;
    for (size_t p : it->second) {
      // Marks make repeated derivatives of one state count once, so der(x) + 2*der(x) still has a
      // single candidate.
      if (stamps.mention[p] == stamps.epoch) continue;
      stamps.mention[p] = stamps.epoch;
      ++counted;
      last = p;
    }
  });
  if (counted != 1) return std::nullopt;
  SymId x = states[last];
  auto split = linear_in_deriv_one(e, x);
  // The coefficient may depend on other symbols but not on x itself: u - der(x)/2 passes, u -
  // der(x)/x does not.
  if (!split || mentions(split->first, x)) return std::nullopt;
  return x;
}

// Two walks with two epochs: the first collects states named by Sym or Der, the second the highest
// derivative order per state. Each position appears at most once in either list, in walk order
// rather than sorted.
EqTouch touch_states(const RExpr& e, const SymPositions& pos, Stamps& stamps) {
  EqTouch out;
  stamps.advance();
  // Saved because the second advance moves epoch on, while the final filter still has to recognise
  // marks of the first walk.
  const uint32_t mention_epoch = stamps.epoch;
  walk(e, [&](const RExpr& x) {
    std::optional<SymId> s;
    if (auto v = x.get_if<rx::Sym>()) s = v->sym;
    if (auto d = x.get_if<rx::Der>()) s = d->sym;
    if (!s) return;
    auto it = pos.find(*s);
    if (it == pos.end()) return;
    for (size_t p : it->second) {
      if (stamps.mention[p] == mention_epoch) continue;
      stamps.mention[p] = mention_epoch;
      out.mentioned.push_back(p);
    }
  });
  stamps.advance();
  std::vector<size_t> candidates;
  walk(e, [&](const RExpr& x) {
    std::optional<SymId> s;
    uint32_t level = 0;
    if (auto d = x.get_if<rx::Der>()) {
      s = d->sym;
      level = d->order;
    }
    if (auto o = x.get_if<rx::OpaqueDerivative>()) {
      s = o->sym;
      level = o->k;
    }
    if (!s) return;
    auto it = pos.find(*s);
    if (it == pos.end()) return;
    for (size_t p : it->second) {
      // The first touch in this pass overwrites whatever level an earlier pass left; later touches
      // only raise it.
      if (stamps.touch[p] == stamps.epoch) {
        stamps.level[p] = std::max(stamps.level[p], level);
      } else {
        stamps.touch[p] = stamps.epoch;
        stamps.level[p] = level;
        candidates.push_back(p);
      }
    }
  });
  for (size_t p : candidates)
    if (stamps.mention[p] == mention_epoch && stamps.level[p] != 0) out.derived.push_back(p);
  return out;
}

// Counts residuals, not covered states: three equations for der(y) and none for x give (3, 2).
// Without states it returns zeros and walks nothing.
std::pair<size_t, size_t> state_ode_balance(const Flat& flat) {
  auto states = syms_with_role(flat, VarRole::State);
  if (states.empty()) return {0, 0};
  auto pos = sym_positions(states);
  Stamps stamps;
  stamps.sized(states.size());
  size_t odes = 0;
  for (const auto& e : flat.eqs) odes += is_ode_residual(e, states, pos, stamps) ? 1 : 0;
  return {odes, states.size()};
}

std::vector<MissingOdeInfo> diagnose_missing_odes(const Flat& flat) {
  auto states = syms_with_role(flat, VarRole::State);
  if (states.empty()) return {};
  auto pos = sym_positions(states);
  Stamps stamps;
  stamps.sized(states.size());
  std::vector<bool> covered(states.size(), false);
  std::vector<std::vector<size_t>> candidates(states.size()), with_derivative(states.size()),
      local_defs(states.size());
  // A state is covered either by the left-side form or by the linear split. For der(x) - der(y)
  // the first covers x and the second finds two candidates, so y stays uncovered unless another
  // equation covers it.
  for (size_t k = 0; k < flat.eqs.size(); ++k) {
    const RExpr& e = flat.eqs[k];
    std::optional<SymId> local;
    if (auto sub = e.get_if<rx::Sub>())
      if (auto lc = deriv_coeff_local(sub->left)) {
        local = lc->first;
        if (auto it = pos.find(lc->first); it != pos.end()) covered[it->second.front()] = true;
      }
    // at() cannot miss, because the returned symbol comes from states and pos was built from that
    // list.
    if (auto x = explicit_ode_of_one(e, states, pos, stamps)) covered[pos.at(*x).front()] = true;
    EqTouch t = touch_states(e, pos, stamps);
    // Equations are visited in rising order, so each list holds rising indices into flat.eqs.
    for (size_t p : t.mentioned) {
      candidates[p].push_back(k);
      if (local && *local == states[p]) local_defs[p].push_back(k);
    }
    for (size_t p : t.derived) with_derivative[p].push_back(k);
  }
  std::vector<MissingOdeInfo> out;
  for (size_t i = 0; i < states.size(); ++i) {
    if (covered[i]) continue;
    out.push_back(MissingOdeInfo{flat_name(flat, states[i]), std::move(candidates[i]), std::move(with_derivative[i]),
                                 std::move(local_defs[i]), states[i]});
  }
  return out;
}

// Compares counts first and looks at names second. Square means equal counts and every algebraic
// unknown named in some residual; no pairing of residuals with unknowns is attempted.
SquareReport diagnose_algebraic_squareness(const Flat& flat) {
  SquareReport rep;
  auto alg = syms_with_role(flat, VarRole::Algebraic);
  auto states = syms_with_role(flat, VarRole::State);
  auto pos = sym_positions(states);
  Stamps stamps;
  stamps.sized(states.size());
  for (SymId s : alg) rep.alg_names.push_back(flat_name(flat, s));
  std::vector<RExpr> residuals;
  for (const auto& e : flat.eqs)
    if (!is_ode_residual(e, states, pos, stamps)) residuals.push_back(e);
  rep.alg_residuals = residuals.size();
  rep.alg_unknowns = alg.size();
  // With too few residuals the report lists those naming no algebraic unknown and returns early,
  // leaving in_no_residual empty. The indices count within residuals, after ODE rows were dropped,
  // not within flat.eqs.
  if (residuals.size() < alg.size()) {
    rep.verdict = SquareVerdict::UnderSpecified;
    std::unordered_set<SymId> set(alg.begin(), alg.end());
    for (size_t j = 0; j < residuals.size(); ++j) {
      bool any = false;
      walk(residuals[j], [&](const RExpr& x) {
        if (auto v = x.get_if<rx::Sym>(); v && set.contains(v->sym)) any = true;
        if (auto d = x.get_if<rx::Der>(); d && set.contains(d->sym)) any = true;
      });
      if (!any) rep.orphan_residuals.push_back(j);
    }
    return rep;
  }
  auto named = named_symbols(residuals);
  for (size_t i = 0; i < alg.size(); ++i)
    if (!named.contains(alg[i])) rep.in_no_residual.push_back(rep.alg_names[i]);
  // A surplus of residuals decides the verdict even when in_no_residual is not empty, so both
  // facts can appear in one report.
  if (residuals.size() > alg.size()) rep.verdict = SquareVerdict::OverSpecified;
  else rep.verdict = rep.in_no_residual.empty() ? SquareVerdict::Square : SquareVerdict::StructurallySingular;
  return rep;
}

}  // namespace kivo_schema::structure
