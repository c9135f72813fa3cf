// The lowering driver, its error texts and the shared expression helpers.
#include "kivo_structure/lowering.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_flat/diff/presence.hpp"
#include "kivo_flat/diff/time.hpp"
#include "kivo_structure/alg.hpp"
#include "kivo_structure/verify.hpp"

namespace kivo_structure::lowering {

using kivo_flat::flat::types::VarRole;

std::string_view to_text(LoweringStage s) {
  switch (s) {
    case LoweringStage::Balance: return "balance";
    case LoweringStage::Pantelides: return "pantelides";
    case LoweringStage::ConstraintSet: return "constraint-set";
    case LoweringStage::MatchedLowering: return "matched-lowering";
    case LoweringStage::DummyLowering: return "dummy-lowering";
    case LoweringStage::Verify: return "verify";
  }
  // Reached only by a value outside the enumerators; it keeps the function defined for such a
  // value.
  return "verify";
}

// Optional parts appear only when set, except the original index, which is spelled out as unknown.
// A reduction failure at equation 3 reads `lowering[pantelides] original_index=<unknown>
// equation=3: ` and then the message.
std::string to_text(const LoweringFailure& f) {
  std::string out = fmt::format("lowering[{}]", to_text(f.stage));
  if (f.original_index)
    out += fmt::format(" original_index={}", *f.original_index);
  else
    out += " original_index=<unknown>";
  if (f.equation) out += fmt::format(" equation={}", *f.equation);
  if (f.variable) out += fmt::format(" variable=`{}`", *f.variable);
  out += ": ";
  out += f.message;
  return out;
}

std::string to_text(const LoweringError& e) {
  if (const auto* b = std::get_if<LoweringError::Balance>(&e.v))
    return fmt::format("lowering[balance]: {} states + {} algebraic ≠ {} equations", b->states,
                       b->algebraic, b->equations);
  if (const auto* f = std::get_if<LoweringError::Findings>(&e.v))
    return kivo_core::diag::render_all(f->items);
  // Whatever is neither Balance nor Findings is read as a LoweringFailure; std::get would throw on
  // a further alternative, so a new one needs its own branch above.
  return to_text(std::get<LoweringFailure>(e.v));
}

// The range test comes first, so path() is not asked about a symbol outside the table. Such a
// symbol, or one with an empty path, prints as symbol#7 for value 7.
std::string display_name(const kivo_core::sym::Symbols& symbols, SymId s) {
  if (s.value >= symbols.size() || symbols.path(s).empty()) return fmt::format("symbol#{}", s.value);
  return fmt::format("{}", fmt::join(symbols.path(s), "."));
}

bool has_deriv(const RExpr& e) { return kivo_flat::diff::has_deriv(e); }

// Reads the row as `left - right` and returns the right side without looking at what the left side
// holds; a row that is not a subtraction yields 0.
RExpr explicit_ode_rhs(const RExpr& row) {
  if (const auto* s = row.get_if<kivo_core::rexpr::Sub>()) return s->right;
  return RExpr::constant(0.0);
}

// Keys are (symbol, order) pairs, so an entry for the first derivative of x leaves its second
// derivative alone, and plain symbols are not replaced. Replacements are inserted as they are: a
// derivative inside one stays until the caller substitutes again.
RExpr substitute_map(const RExpr& e, const SubstMap& map) {
  if (map.empty()) return e;
  return kivo_core::rexpr::map_postorder<RExpr>(e, [&](const RExpr& node, std::span<RExpr> kids) {
    if (const auto* d = node.get_if<kivo_core::rexpr::Der>()) {
      auto it = map.find({d->sym, d->order});
      if (it != map.end()) return it->second;
      return node;
    }
    if (kids.empty()) return node;
    return kivo_core::rexpr::with_children(node, kids);
  });
}

// Walks the old declaration list, so the result keeps its order. A symbol survives if it is among
// the new unknowns or was a parameter of the old model.
OrderedSet<SymId> retained_builtin_scalars(const Flat& old, std::span<const VarInfo> vars) {
  std::unordered_set<SymId> unknowns;
  for (const auto& v : vars) unknowns.insert(v.sym);
  OrderedSet<SymId> out;
  for (SymId s : old.declared_dimensionless)
    if (unknowns.count(s) || old.params.contains(s)) out.insert(s);
  return out;
}

// Accepts first derivatives of the given states and returns the first other one as (symbol,
// order). The walk does not stop early, hence the test of `bad`, which keeps later finds from
// overwriting the first.
std::optional<NodeKey> first_bad_deriv(const RExpr& row, const std::unordered_set<SymId>& states) {
  std::optional<NodeKey> bad;
  row.for_each_deriv([&](SymId s, uint32_t k) {
    if (!bad && (k != 1 || !states.count(s))) bad = NodeKey{s, k};
  });
  return bad;
}

namespace {

// Marks per symbol index of the unknowns with the given role.
std::vector<char> role_marks(const Flat& f, VarRole role) {
  std::vector<char> marks(f.symbols.size(), 0);
  for (const auto& v : f.vars) {
    if (v.role != role) continue;
    // The marks grow when an unknown's index lies beyond the symbol table, and marked() reads
    // indices past the end as unmarked.
    if (v.sym.index() >= marks.size()) marks.resize(v.sym.index() + 1, 0);
    marks[v.sym.index()] = 1;
  }
  return marks;
}

bool marked(const std::vector<char>& marks, SymId s) { return s.index() < marks.size() && marks[s.index()]; }

// Whether some (symbol, order) of a Der or OpaqueDerivative node of any row
// satisfies `bad`; one walk stack serves every row.
template <class Bad>
bool any_deriv(const std::vector<RExpr>& rows, Bad&& bad) {
  std::vector<const RExpr*> stack;
  for (const RExpr& row : rows) {
    // The walk also reports plain symbol mentions, which are filtered out before `bad` is asked.
    const bool found = pantelides::find_mention(row, stack, [&](kivo_core::rexpr::Kind kind, SymId s, uint32_t k) {
      return kind != kivo_core::rexpr::Kind::Sym && bad(s, k);
    });
    if (found) return true;
  }
  return false;
}

bool all_valid_derivs(const Flat& f) {
  const std::vector<char> states = role_marks(f, VarRole::State);
  return !any_deriv(f.eqs, [&](SymId s, uint32_t k) { return k != 1 || !marked(states, s); });
}

// Explicit definitions of algebraic unknowns, found by passes over the rows
// until one adds nothing.
std::unordered_map<SymId, RExpr> algebraic_def_map(const Flat& flat,
                                                   const std::unordered_set<SymId>& alg) {
  // Starts with the unknowns that need no definition. An algebraic unknown joins once it is solved
  // for, so later rows may build on it: with a = x and then b = a, one pass defines both, while
  // the reverse order takes a second pass.
  std::unordered_set<SymId> known;
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Algebraic) known.insert(v.sym);
  std::unordered_map<SymId, RExpr> defs;
  std::vector<SymId> syms;
  bool added = true;
  // Terminates because a further pass needs a new definition, and an unknown is defined at most
  // once.
  while (added) {
    added = false;
    for (const RExpr& row : flat.eqs) {
      syms.clear();
      row.for_each_sym([&](SymId s) { syms.push_back(s); });
      // An unknown that appears only under a derivative counts as a mention too, so such a row is
      // not mistaken for one with a single open unknown.
      row.for_each_deriv([&](SymId s, uint32_t) { syms.push_back(s); });
      std::sort(syms.begin(), syms.end());
      syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
      std::optional<SymId> cand;
      std::size_t count = 0;
      for (SymId s : syms)
        if (alg.count(s) && !known.count(s)) {
          cand = s;
          ++count;
        }
      // `cand` is read only after count has been found to be 1, which guarantees that it is set.
      if (count != 1 || defs.count(*cand)) continue;
      std::optional<RExpr> sol = alg::solve_for(row, *cand);
      // A solution that still mentions its own unknown defines nothing, so the row is left for a
      // later pass or dropped.
      if (!sol || alg::contains_sym(*sol, *cand)) continue;
      defs.emplace(*cand, std::move(*sol));
      known.insert(*cand);
      added = true;
    }
  }
  return defs;
}

}  // namespace

// Replaces derivatives of algebraic unknowns by differentiating their explicit definitions. The
// result is all or nothing: none means either that there was nothing to replace or that some
// derivative could not be resolved, and the caller keeps its rows in both cases.
std::optional<std::vector<RExpr>> algebraic_derivative_rows(const Flat& flat) {
  {
    // Mark vectors answer the common case, no such derivative, before any hash set or definition
    // is built.
    const std::vector<char> algebraic = role_marks(flat, VarRole::Algebraic);
    if (!any_deriv(flat.eqs, [&](SymId s, uint32_t) { return marked(algebraic, s); })) return std::nullopt;
  }
  std::unordered_set<SymId> alg;
  for (const auto& v : flat.vars)
    if (v.role == VarRole::Algebraic) alg.insert(v.sym);

  const auto defs = algebraic_def_map(flat, alg);
  std::unordered_set<SymId> unknowns;
  for (const auto& v : flat.vars) unknowns.insert(v.sym);

  std::vector<RExpr> rows;
  rows.reserve(flat.eqs.size());
  for (const RExpr& row : flat.eqs) {
    RExpr r = row;
    // A round removes one (symbol, order) pair from the row but may bring in others: with b = a
    // and a = x, der(b) becomes der(a) and then der(x). The counter bounds definitions that keep
    // producing new derivatives; a row that still holds one after 64 rounds gives the whole
    // attempt up.
    for (int count = 0;; ++count) {
      std::optional<NodeKey> first;
      r.for_each_deriv([&](SymId s, uint32_t k) {
        if (!first && alg.count(s)) first = NodeKey{s, k};
      });
      if (!first) break;
      if (count == 64 || defs.empty()) return std::nullopt;
      auto def = defs.find(first->first);
      if (def == defs.end()) return std::nullopt;
      RExpr d = def->second;
      // The definition is differentiated as many times as the order says, so a second derivative
      // takes two passes.
      for (uint32_t i = 0; i < first->second; ++i) {
        auto next = kivo_flat::diff::differentiate(d, unknowns, flat.time);
        if (!next) return std::nullopt;
        d = std::move(*next);
      }
      SubstMap one;
      one.emplace(*first, std::move(d));
      r = substitute_map(r, one);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Flat reduce_algebraic_derivatives(const Flat& flat) {
  Flat out = flat;
  if (auto rows = algebraic_derivative_rows(flat)) {
    // The copy into folded_eqs must come before the move, which empties the source rows.
    out.folded_eqs = *rows;
    out.eqs = std::move(*rows);
  }
  return out;
}

bool perfect_matching(const Pantelides& p, const Flat& flat) {
  // Without differentiation there is one active node per unknown, and a
  // row's node of an unknown stands for a plain or differentiated mention,
  // which the structure check's incidence holds too; opaque derivatives are
  // nodes there but not in the incidence, so they leave the question open.
  if (!p.diff.empty() || p.opaque_derivatives || p.n_original != flat.eqs.size()) return false;
  // Symbol indices may exceed the table size, so the arrays are sized by the largest index in use
  // and can then be indexed by any unknown without a test.
  std::size_t symbols = flat.symbols.size();
  for (const auto& v : flat.vars) symbols = std::max<std::size_t>(symbols, std::size_t{v.sym.index()} + 1);
  std::vector<char> continuous(symbols, 0), taken(symbols, 0);
  std::size_t n = 0;
  for (const auto& v : flat.vars) {
    if (v.role == VarRole::Discrete) continue;
    if (continuous[v.sym.index()]) return false;  // one unknown listed twice
    continuous[v.sym.index()] = 1;
    ++n;
  }
  // With differing counts no matching can pair each continuous unknown with its own row, so the
  // assignment need not be read.
  if (n != flat.eqs.size()) return false;
  std::size_t matched = 0;
  for (std::size_t v = 0; v < p.assign.size(); ++v) {
    if (!p.assign[v] || *p.assign[v] >= p.n_original) continue;
    const std::size_t s = p.var_sym[v].index();
    // Discrete symbols, and a second node of a symbol already taken, end the check; otherwise
    // `matched` could reach n while some unknown is left without a row.
    if (s >= symbols || !continuous[s] || taken[s]) return false;
    taken[s] = 1;
    ++matched;
  }
  return matched == n;
}

bool needs_lowering(const Flat& flat) {
  return std::any_of(flat.eqs.begin(), flat.eqs.end(), [](const RExpr& e) { return has_deriv(e); });
}

namespace {

// The balance of a model that holds derivatives: its error, or nothing when
// the states and algebraic unknowns match the rows.
std::optional<LoweringError> unbalanced(const Flat& flat) {
  // Discrete unknowns enter neither count. Two states and one algebraic unknown need exactly three
  // rows; with four, the error carries 2, 1 and 4.
  std::size_t states = 0, algebraic = 0;
  for (const auto& v : flat.vars) {
    if (v.role == VarRole::State) ++states;
    if (v.role == VarRole::Algebraic) ++algebraic;
  }
  if (states + algebraic == flat.eqs.size()) return std::nullopt;
  return LoweringError{LoweringError::Balance{states, algebraic, flat.eqs.size()}};
}

// The lowering of a balanced model with derivatives, which it owns: a model
// that needs no reassembly comes back as it went in (its rows replaced only
// where algebraic derivatives were), without a copy.
kivo_core::Result<Lowered, LoweringError> lower_owned(Flat f, std::optional<MatchedAsIs> as_is) {
  const std::size_t n_in = f.eqs.size();
  // Rows that match every unknown as they stand leave the reduction
  // nothing to differentiate: its index is 1, and with no discrete unknown
  // among its nodes its matching pairs each continuous unknown with a row
  // exactly when the caller's did. When every derivative is a first one of
  // a state that is no algebraic unknown too, the algebraic-derivative pass
  // has nothing to replace either, and one walk over the rows answers both.
  const bool any_discrete =
      std::any_of(f.vars.begin(), f.vars.end(), [](const VarInfo& v) { return v.role == VarRole::Discrete; });
  if (as_is && !any_discrete) {
    std::vector<char> states, algebraic;
    // The role marks are built only when the caller has not already vouched for the derivatives,
    // because that flag makes the walk over the rows unnecessary.
    if (!as_is->first_state_derivatives) {
      states = role_marks(f, VarRole::State);
      algebraic = role_marks(f, VarRole::Algebraic);
    }
    if (as_is->first_state_derivatives ||
        !any_deriv(f.eqs, [&](SymId s, uint32_t k) { return k != 1 || !marked(states, s) || marked(algebraic, s); })) {
      // The size is taken before f is moved: the braces below are evaluated left to right, so
      // reading f.eqs there would see the emptied model. The other returns follow the same
      // pattern.
      const std::size_t n = f.eqs.size();
      return Lowered{std::move(f), 1, 1, 0, 0, n_in, n, LoweringRoute::NotNeeded, as_is->regular};
    }
  }
  {
    kivo_core::profile::Stage stage("lower/algebraic_derivatives");
    if (auto rows = algebraic_derivative_rows(f)) {
      f.folded_eqs = *rows;
      f.eqs = std::move(*rows);
      as_is.reset();  // the caller matched other rows
    }
  }
  // Gets here with as_is set only if no rows were replaced. Unlike the earlier test, this one
  // accepts a first derivative of a state that is also listed as algebraic, since the pass above
  // has by now left it standing.
  if (as_is && !any_discrete && all_valid_derivs(f)) {
    const std::size_t n = f.eqs.size();
    return Lowered{std::move(f), 1, 1, 0, 0, n_in, n, LoweringRoute::NotNeeded, as_is->regular};
  }

  auto pr = [&] {
    kivo_core::profile::Stage stage("lower/pantelides");
    return pantelides::pantelides(f, 20);
  }();
  if (!pr) {
    LoweringFailure fail;
    fail.stage = LoweringStage::Pantelides;
    fail.equation = pr.error().equation;
    fail.message = pantelides::to_text(pr.error());
    return kivo_core::err(LoweringError{std::move(fail)});
  }
  const Pantelides& p = pr.value();

  // Enforced before either route reads the reduction, so an inconsistent one is reported as
  // findings rather than as a routing failure.
  auto checked = kivo_core::profile::timed("verify/lower", [&] {
    return kivo_core::diag::enforce(verify::check_pantelides(f, p));
  });
  if (!checked) return kivo_core::err(LoweringError{LoweringError::Findings{std::move(checked).error()}});

  // A reduction that reports index 0 is recorded as 1, the lowest index this function returns.
  const std::size_t index = std::max<std::size_t>(p.index, 1);
  const std::size_t diffs = p.diff.size();
  // A low index alone is not enough: a second derivative or a derivative of a non-state still has
  // to be rewritten by one of the routes below.
  if (p.index <= 1 && all_valid_derivs(f)) {
    const std::size_t n = f.eqs.size();
    const bool regular = perfect_matching(p, f);
    return Lowered{std::move(f), index, 1, diffs, 0, n_in, n, LoweringRoute::NotNeeded, regular};
  }

  // The matched route is tried first and the dummy route only after it fails. Both report
  // `regular` as false, because the matching that was checked belongs to the rows before
  // reassembly.
  auto matched = lower_matched(p, f);
  if (matched) {
    Flat m = std::move(matched).value();
    const std::size_t n = m.eqs.size();
    return Lowered{std::move(m), index, 1, diffs, 0, n_in, n, LoweringRoute::Matched, false};
  }
  auto dummy = lower_with_dummy(p, f);
  if (dummy) {
    DummyLowered d = std::move(dummy).value();
    const std::size_t n = d.flat.eqs.size();
    return Lowered{std::move(d.flat), index, 1, diffs, d.dummy_count, n_in, n, LoweringRoute::Dummy, false};
  }
  // The failure keeps the stage and location of the dummy route and gains the matched route's
  // error in its message, so neither reason is lost.
  LoweringFailure fail = std::move(dummy).error();
  fail.message = fmt::format("{} (matched route first failed: {})", fail.message, to_text(matched.error()));
  return kivo_core::err(LoweringError{std::move(fail)});
}

}  // namespace

// The tests run on the caller's model; the copy for lower_owned is made only for a balanced model
// with derivatives, so an unbalanced one costs none.
kivo_core::Result<Lowered, LoweringError> lower_impl(const Flat& flat) {
  const std::size_t n_in = flat.eqs.size();
  if (!needs_lowering(flat)) return Lowered{flat, 1, 1, 0, 0, n_in, n_in, LoweringRoute::NotNeeded, false};
  if (auto e = unbalanced(flat)) return kivo_core::err(std::move(*e));
  return lower_owned(flat, std::nullopt);
}

kivo_core::Result<Lowered, LoweringError> lower_impl(Flat&& flat) { return lower_impl(std::move(flat), std::nullopt); }

// A model without derivatives is returned before the balance test, so its counts are not judged
// here and `as_is` is ignored. For the others, `as_is` must describe a matching of exactly the
// rows passed in.
kivo_core::Result<Lowered, LoweringError> lower_impl(Flat&& flat, std::optional<MatchedAsIs> as_is) {
  const std::size_t n_in = flat.eqs.size();
  if (!needs_lowering(flat))
    return Lowered{std::move(flat), 1, 1, 0, 0, n_in, n_in, LoweringRoute::NotNeeded, false};
  if (auto e = unbalanced(flat)) return kivo_core::err(std::move(*e));
  return lower_owned(std::move(flat), as_is);
}

// Keeps just the model; a caller that needs the index, the route or the counts should use
// lower_impl.
kivo_core::Result<Flat, LoweringError> lower_to_index1(const Flat& flat) {
  auto r = lower_impl(flat);
  if (!r) return kivo_core::err(std::move(r).error());
  return std::move(std::move(r).value().flat);
}

}  // namespace kivo_structure::lowering
