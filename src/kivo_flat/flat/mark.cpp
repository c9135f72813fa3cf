/*
 * Turns equation rows headed by a min, max, abs, pos or neg call into three rows: two slack
 * definitions and the product of the slacks. A search first finds whether any row holds such a
 * call, or a mid; if none does, only the folded rows are brought level with the rows. Otherwise
 * one pass replaces non-symbol operands by new unknowns, and a second splits the rows, counting on
 * symbols as operands by then. Both passes append to the same unknowns and register them in one
 * StartValues, so a later start value can build on an earlier new unknown.
 */
#include "kivo_flat/flat/mark.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_flat/flat/row_runs.hpp"

namespace kivo_flat::flat::mark {

namespace {

using namespace kivo_core::rexpr;

// Leaves out mid, which operand_count knows: the first two operands of mid are replaced by
// symbols, but a row headed by mid is never split.
bool is_marked_name(std::string_view n) {
  return n == "min" || n == "max" || n == "abs" || n == "pos" || n == "neg";
}

// How many leading arguments of a call are complementarity operands.
size_t operand_count(std::string_view n) {
  if (n == "min" || n == "max" || n == "mid") return 2;
  if (n == "abs" || n == "pos" || n == "neg") return 1;
  return 0;
}

// Children that the argument substitution searches: the else-branch of a
// conditional and the arguments of opaque derivatives are left alone.
size_t searched_children(const RExpr& e) {
  switch (e.kind()) {
    case Kind::Neg:
      return 1;
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Pow:
    case Kind::IfElse:
      return 2;
    case Kind::Call:
      return e.arity();
    default:
      return 0;
  }
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The unknown must be in `vars` before note() reads it by index, and `vars` must be the vector
// that `starts` was built on.
SymId new_unknown(std::string name, double start, Symbols& symbols, std::vector<VarInfo>& vars,
                  StartValues& starts) {
  const SymId s = symbols.intern(std::string_view(name));
  vars.push_back(VarInfo{s, types::VarRole::Algebraic, start});
  starts.note(vars.size() - 1);
  return s;
}

// Clamps the operand's own start at 0, without regard to r: -2 gives 0 and 3 gives 3. NaN is
// tested first because std::max(NaN, 0.0) returns NaN. An operand that is only a parameter gives
// 0.
double slack_start(const StartValues& starts, SymId operand) {
  const std::optional<double> s = starts.start_of(operand);
  if (!s || std::isnan(*s)) return 0.0;
  return std::max(*s, 0.0);
}

}  // namespace

// Keeps references, so both containers must outlive this object; unknowns appended later are found
// once note() is called for them.
StartValues::StartValues(const std::vector<VarInfo>& vars, const OrderedMap<SymId, double>& params)
    : vars_(vars), params_(params) {
  for (size_t i = 0; i < vars.size(); ++i) note(i);
}

// Stores index + 1 so that the zeros filled in by resize mean "no unknown": symbol 5 at index 0
// grows the table to 6 entries and stores 1. A later duplicate of the symbol changes nothing.
void StartValues::note(size_t index) {
  const uint32_t s = vars_[index].sym.value;
  if (s >= first_.size()) first_.resize(static_cast<size_t>(s) + 1, 0);
  if (first_[s] == 0) first_[s] = static_cast<uint32_t>(index + 1);
}

std::optional<double> StartValues::start_of(SymId s) const {
  if (s.value >= first_.size() || first_[s.value] == 0) return std::nullopt;
  return vars_[first_[s.value] - 1].start;
}

std::optional<double> StartValues::param_of(SymId s) const {
  if (const double* v = params_.get(s)) return *v;
  return std::nullopt;
}

std::optional<double> eval_init_expr(const RExpr& e, const StartValues& starts) {
  using R = std::optional<double>;
  // Conditionals and derivatives have no start value; their children are
  // still visited by the fold, which is harmless.
  return map_postorder<R>(e, [&](const RExpr& n, std::span<R> k) -> R {
    auto all = [&]() {
      return std::all_of(k.begin(), k.end(), [](const R& r) { return r.has_value(); });
    };
    switch (n.kind()) {
      case Kind::Const:
        return finite(n.get_if<Const>()->value);
      case Kind::Bool:
        return n.get_if<Bool>()->value ? 1.0 : 0.0;
      case Kind::Sym: {
        const SymId s = n.get_if<Sym>()->sym;
        // An unknown hides a parameter of the same symbol, even when the unknown's start is not
        // finite and the result is therefore none.
        R v = starts.start_of(s);
        if (!v) v = starts.param_of(s);
        return v ? finite(*v) : std::nullopt;
      }
      case Kind::Neg:
        return k[0] ? finite(-*k[0]) : std::nullopt;
      case Kind::Add:
        return all() ? finite(*k[0] + *k[1]) : std::nullopt;
      case Kind::Sub:
        return all() ? finite(*k[0] - *k[1]) : std::nullopt;
      case Kind::Mul:
        return all() ? finite(*k[0] * *k[1]) : std::nullopt;
      case Kind::Div:
        if (!k[1] || *k[1] == 0.0 || !k[0]) return std::nullopt;
        return finite(*k[0] / *k[1]);
      case Kind::Pow:
        return all() ? finite(std::pow(*k[0], *k[1])) : std::nullopt;
      case Kind::Call: {
        if (!all()) return std::nullopt;
        const std::string& name = n.get_if<Call>()->name;
        // min and max have a value only with two arguments. Names not listed, such as mid or sin,
        // give none, and an argument unknown built on them then starts at 0.
        if (k.size() == 1) {
          const double a = *k[0];
          if (name == "ln" || name == "log") return finite(std::log(a));
          if (name == "exp") return finite(std::exp(a));
          if (name == "sqrt") return finite(std::sqrt(a));
          if (name == "abs") return finite(std::fabs(a));
          if (name == "pos") return finite(std::max(a, 0.0));
          if (name == "neg") return finite(std::max(-a, 0.0));
        } else if (k.size() == 2) {
          if (name == "min") return finite(std::min(*k[0], *k[1]));
          if (name == "max") return finite(std::max(*k[0], *k[1]));
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  });
}

namespace {

// Some node of the searched part of the row is a call to min, max, mid,
// abs, pos or neg: only then can the substitution change it.
bool has_searched_call(const RExpr& row, std::vector<const RExpr*>& stack) {
  // The children of searched_children, read from the payloads directly:
  // this walk meets every row, and the order it meets them in does not
  // matter for the answer.
  stack.clear();
  stack.push_back(&row);
  const auto push_two = [&](const RExpr& a, const RExpr& b) {
    stack.push_back(&a);
    stack.push_back(&b);
  };
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Kind::Neg: stack.push_back(&e->get<Neg>().operand); break;
      case Kind::Add: push_two(e->get<Add>().left, e->get<Add>().right); break;
      case Kind::Sub: push_two(e->get<Sub>().left, e->get<Sub>().right); break;
      case Kind::Mul: push_two(e->get<Mul>().left, e->get<Mul>().right); break;
      case Kind::Div: push_two(e->get<Div>().left, e->get<Div>().right); break;
      case Kind::Pow: push_two(e->get<Pow>().left, e->get<Pow>().right); break;
      case Kind::IfElse: push_two(e->get<IfElse>().cond, e->get<IfElse>().then_value); break;
      case Kind::Call: {
        const auto& c = e->get<Call>();
        // True does not promise a substitution: min(a, b) has symbol operands already but may
        // still be a row to split.
        if (operand_count(c.name) != 0) return true;
        for (const RExpr& a : c.args) stack.push_back(&a);
        break;
      }
      default: break;
    }
  }
  return false;
}

}  // namespace

// Walks the tree in postorder with an explicit stack, so deep expressions do not use up the call
// stack. `results` and `changed` run in parallel, and a finished frame's children are their last
// `count` entries. Inner calls come first: in min(a, max(b, c + 1)) the sum becomes argument 0 and
// max(b, argument 0) becomes argument 1.
void substitute_non_sym_args(RExpr& row, Symbols& symbols, std::vector<VarInfo>& vars,
                             StartValues& starts, std::vector<RExpr>& arg_rows,
                             uint64_t& arg_counter) {
  struct Frame {
    const RExpr* node;
    size_t next;
    size_t count;
    bool changed;
  };
  std::vector<Frame> work;
  std::vector<RExpr> results;
  std::vector<bool> changed;
  work.push_back({&row, 0, searched_children(row), false});
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.count) {
      // `next` is advanced before the push, since push_back may move the frames and leave `top`
      // dangling.
      const RExpr* child = &child_at(*top.node, top.next++);
      work.push_back({child, 0, searched_children(*child), false});
      continue;
    }
    const size_t base = results.size() - top.count;
    bool any = false;
    for (size_t i = base; i < results.size(); ++i) any = any || changed[i];
    const RExpr& node = *top.node;
    std::vector<RExpr> kids(std::make_move_iterator(results.begin() + base),
                            std::make_move_iterator(results.end()));
    results.resize(base);
    changed.resize(base);
    // The else-branch is not searched and is kept as it stands.
    if (const auto* ie = node.get_if<IfElse>()) kids.push_back(ie->else_value);
    if (const auto* c = node.get_if<Call>()) {
      const size_t n = std::min(operand_count(c->name), kids.size());
      for (size_t i = 0; i < n; ++i) {
        // Only symbols are kept, so a constant gets an unknown too: max(a, 2) adds one that starts
        // at 2.
        if (kids[i].is<Sym>()) continue;
        const double start = eval_init_expr(kids[i], starts).value_or(0.0);
        const SymId s = new_unknown(fmt::format("__mncp_arg_{}", arg_counter++), start, symbols,
                                    vars, starts);
        // The new symbol stands on the left, so mark_one passes this row through unsplit even when
        // the operand is itself a min or max call.
        arg_rows.push_back(RExpr::sub(RExpr::sym(s), kids[i]));
        kids[i] = RExpr::sym(s);
        any = true;
      }
    }
    results.push_back(any ? with_children(node, kids) : node);
    changed.push_back(any);
    work.pop_back();
  }
  // Assigned only now, because the frames point into the old tree of `row` until the walk ends.
  row = std::move(results.back());
}

void mark_complementarity(Flat& flat) {
  std::vector<const RExpr*> stack;
  // Without a marked call anywhere in the searched part of a row nothing is
  // rewritten or added: the rows stay as they are and are copied to the
  // folded rows as the full pass would copy them.
  const auto run_has_call = row_runs::map_runs(flat.eqs.size(), [&](size_t from, size_t to) {
    std::vector<const RExpr*> run_stack;
    return static_cast<uint8_t>(std::any_of(flat.eqs.begin() + static_cast<std::ptrdiff_t>(from),
                                            flat.eqs.begin() + static_cast<std::ptrdiff_t>(to),
                                            [&](const RExpr& row) { return has_searched_call(row, run_stack); }));
  });
  const bool any_call = std::find(run_has_call.begin(), run_has_call.end(), uint8_t{1}) != run_has_call.end();
  if (!any_call) {
    // Only ever grows: folded rows beyond the last equation are kept. The zero constants are
    // placeholders that the loop below overwrites.
    if (flat.folded_eqs.size() < flat.eqs.size()) flat.folded_eqs.resize(flat.eqs.size(), RExpr::constant(0.0));
    for (size_t i = 0; i < flat.eqs.size(); ++i)
      if (flat.folded_eqs[i].identity() != flat.eqs[i].identity()) flat.folded_eqs[i] = flat.eqs[i];
    return;
  }
  std::vector<RExpr> rows = std::move(flat.eqs);
  flat.eqs.clear();
  StartValues starts(flat.vars, flat.params);
  uint64_t arg_counter = 0;
  uint64_t slack_counter = 0;
  std::vector<RExpr> arg_rows;
  for (RExpr& row : rows) {
    if (!has_searched_call(row, stack)) continue;
    substitute_non_sym_args(row, flat.symbols, flat.vars, starts, arg_rows, arg_counter);
  }

  std::vector<RExpr> out;
  out.reserve(arg_rows.size() + rows.size());
  std::vector<types::ComplementarityPair> pairs;
  auto mark_one = [&](RExpr row) {
    const RExpr* cand = &row;
    const auto* sub = row.get_if<Sub>();
    // The call must be the whole row, read as call = 0, or the left side of a difference, read as
    // call = r. In y - min(a, b) it is on the right, and the row is kept.
    if (sub != nullptr) cand = &sub->left;
    const auto* call = cand->get_if<Call>();
    if (call == nullptr || !is_marked_name(call->name) || call->args.empty() ||
        call->args.size() > 2 ||
        !std::all_of(call->args.begin(), call->args.end(),
                     [](const RExpr& a) { return a.is<Sym>(); })) {
      out.push_back(std::move(row));
      return;
    }
    const RExpr r = sub != nullptr ? sub->right : RExpr::constant(0.0);
    const SymId x = call->args[0].get_if<Sym>()->sym;
    // With one argument, front and back are the same symbol, so abs, pos and neg record the pair
    // (x, x).
    const SymId y = call->args.back().get_if<Sym>()->sym;
    const std::string name = call->name;
    const double sa_start = slack_start(starts, x);
    const double sb_start = slack_start(starts, y);
    // Both slacks draw on one counter, so the names run sa_0, sb_1, sa_2, sb_3.
    const SymId sa = new_unknown(fmt::format("__mncp_sa_{}", slack_counter++), sa_start,
                                 flat.symbols, flat.vars, starts);
    const SymId sb = new_unknown(fmt::format("__mncp_sb_{}", slack_counter++), sb_start,
                                 flat.symbols, flat.vars, starts);
    const RExpr X = RExpr::sym(x), Y = RExpr::sym(y), SA = RExpr::sym(sa), SB = RExpr::sym(sb);
    uint8_t kind = kMinMax;
    if (name == "min") {
      // For x = -2, y = 3 and r = -2 the slacks are 0 and 5.
      out.push_back(RExpr::sub(RExpr::sub(X, r), SA));
      out.push_back(RExpr::sub(RExpr::sub(Y, r), SB));
    } else if (name == "max") {
      out.push_back(RExpr::sub(RExpr::sub(r, X), SA));
      out.push_back(RExpr::sub(RExpr::sub(r, Y), SB));
    } else if (name == "abs") {
      // r = |x|: r - x >= 0, r + x >= 0, one of them zero.
      out.push_back(RExpr::sub(RExpr::sub(r, X), SA));
      out.push_back(RExpr::sub(RExpr::add(r, X), SB));
      kind = kAbs;
    } else if (name == "pos") {
      // r = max(x, 0): r - x >= 0, r >= 0, one of them zero.
      out.push_back(RExpr::sub(RExpr::sub(r, X), SA));
      out.push_back(RExpr::sub(r, SB));
      kind = kPosNeg;
    } else {
      // neg: r = max(-x, 0): r + x >= 0, r >= 0, one of them zero.
      out.push_back(RExpr::sub(RExpr::add(r, X), SA));
      out.push_back(RExpr::sub(r, SB));
      kind = kPosNeg;
    }
    // The product alone does not fix the sign of the slacks: min(-2, 3) = r with r = 3 gives
    // slacks -5 and 0, which satisfy all three rows. The recorded pair is what tells the solver of
    // the condition.
    out.push_back(RExpr::mul(SA, SB));
    pairs.push_back({x, y, kind});
  };
  for (RExpr& row : arg_rows) mark_one(std::move(row));
  for (RExpr& row : rows) mark_one(std::move(row));

  flat.eqs = std::move(out);
  if (flat.folded_eqs.size() < flat.eqs.size()) {
    flat.folded_eqs.resize(flat.eqs.size(), RExpr::constant(0.0));
  }
  std::copy(flat.eqs.begin(), flat.eqs.end(), flat.folded_eqs.begin());

  // Duplicates are judged by the ordered symbol pair and not by kind, so the first kind wins:
  // abs(a) followed by pos(a) leaves one pair of kind kAbs. Pairs already in flat.complementarity
  // before the call are not compared.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& p : pairs) {
    if (seen.insert({p.a.value, p.b.value}).second) flat.complementarity.push_back(p);
  }
}

}  // namespace kivo_flat::flat::mark
