// Equation pushing, row storing, integral and delay rewriting and the "end"
// substitution of indexes.
#include "kivo_flat/flat/equations.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/clock.hpp"
#include "kivo_flat/flat/complex.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/pre_links.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/sugar.hpp"
#include "kivo_flat/flat/surface_walk.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_flat::flat::equations {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;
using kivo_core::SymId;
using kivo_core::sym::Symbols;
using kivo_syntax::ast::Equation;
using surface_walk::Enter;

kivo_core::Result<void, FlatError> push_eq(Flat& flat, RExpr row) {
  auto lowered = complex::lower_complex_eq(row, flat.complex_parts);
  if (!lowered) return kivo_core::err(std::move(lowered).error());
  if (!*lowered) {
    flat.push_eq(std::move(row));
    return {};
  }
  for (RExpr& r : **lowered) flat.push_eq(std::move(r));
  return {};
}

Expr subst_end(const Expr& expr, std::optional<uint64_t> extent) {
  if (!extent) return expr;
  return surface_walk::map_surface(
      expr,
      [&](const Expr& e) {
        const auto* r = e.get_if<sx::Ref>();
        if (r && r->segments.size() == 1 && r->segments[0] == "end") {
          return Enter::replace(Expr::num(static_cast<double>(*extent)));
        }
        return surface_walk::is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

namespace {

bool is_integral_state_ref(const Expr& e, bool whole_path) {
  const auto* r = e.get_if<sx::Ref>();
  if (!r || r->segments.empty()) return false;
  if (!whole_path && r->segments.size() != 1) return false;
  const std::string& last = r->segments.back();
  return last.size() > 8 && last.rfind("integral_", 0) == 0;
}

// Which of the rewritten operators (integrals, delays) occur, in one walk.
struct OperatorUse {
  bool integrals = false;
  bool delays = false;
};

void note_call(std::string_view name, std::span<const Expr> args, OperatorUse& use) {
  use.integrals = use.integrals || (name == "integral" && args.size() == 1) ||
                  (name == "Der" && args.size() == 1 && is_integral_state_ref(args[0], false));
  use.delays = use.delays || (name == "delay" && args.size() == 2);
}

void note_operators(const Expr& expr, OperatorUse& use) {
  expr.for_each_call([&](const std::string& name, std::span<const Expr> args) { note_call(name, args, use); });
}

// Sugar expansion rewrites only indexing, if-expressions, comprehensions,
// linspace and reductions; an expression without them is left as it is. An
// index made of numbers only (u[3], or a loop body's u[i-1] once the loop
// value is in) is left as it is too.
bool is_sugar_node(const Expr& e) {
  switch (e.kind()) {
    case sx::Kind::Index: {
      const auto& indices = e.get<sx::Index>().indices;
      return !std::all_of(indices.begin(), indices.end(), [](const Expr& i) { return i.is<sx::Num>(); });
    }
    case sx::Kind::IfElse:
    case sx::Kind::Comprehension:
      return true;
    case sx::Kind::Call: {
      const std::string_view name = e.get<sx::Call>().name;
      return name == "linspace" || sugar::is_reduction(name);
    }
    default:
      return false;
  }
}

// What one walk over a side of an equation learns besides note_operators.
struct SideScan {
  bool sugar = false;          // the side may hold sugar
  bool placeholder = false;    // some call "@" (a cell placeholder)
  bool array_literal = false;  // some array literal
  // Every call keeps its name through resolution and no resolved row of the
  // side can hold a complex operator: no call is one, none names a document
  // function (whose body is inlined) and Der only takes a reference (a
  // derivative of an expression may bring in calls of its own). Left true
  // when no Hir is given.
  bool complex_free = true;
};

// Notes one call for scan_side: its operators, sugar, placeholder and
// complex operators.
void scan_call(const sx::Call& c, SideScan& scan, OperatorUse& use, const kivo_hir::Hir* hir) {
  const std::string_view name = c.name;
  scan.sugar = scan.sugar || name == "linspace" || sugar::is_reduction(name);
  note_call(name, c.args, use);
  if (name == "@") scan.placeholder = true;
  if (hir != nullptr && scan.complex_free) {
    const bool der_of_ref = name == "Der" && c.args.size() == 1 && c.args[0].is<sx::Ref>();
    // A Hir without document functions needs no lookup of the name.
    if (complex::is_complex_call_name(name) || (!hir->functions.empty() && hir->function(name) != nullptr) ||
        (name == "Der" && !der_of_ref))
      scan.complex_free = false;
  }
}

template <class Binary>
void push_operands(std::vector<const Expr*>& stack, const Binary& b) {
  stack.push_back(&b.left);
  stack.push_back(&b.right);
}

// Whether the side may hold sugar, with note_operators of it and the rest
// of SideScan, in one walk; document functions are looked up in `hir` when
// one is given. The walk knows the node alternatives: leaves cost no call
// and the operators push their operands in place. What it learns does not
// depend on the order of the nodes.
SideScan scan_side(const Expr& expr, OperatorUse& use, const kivo_hir::Hir* hir = nullptr) {
  SideScan scan;
  // Nothing the walk calls scans again, so one stack per thread serves
  // every side.
  thread_local std::vector<const Expr*> stack;
  stack.clear();
  stack.push_back(&expr);
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case sx::Kind::Num:
      case sx::Kind::Bool:
      case sx::Kind::Str:
      case sx::Kind::Ref:
        break;
      case sx::Kind::Neg:
        stack.push_back(&e.get<sx::Neg>().operand);
        break;
      case sx::Kind::Add: push_operands(stack, e.get<sx::Add>()); break;
      case sx::Kind::Sub: push_operands(stack, e.get<sx::Sub>()); break;
      case sx::Kind::Mul: push_operands(stack, e.get<sx::Mul>()); break;
      case sx::Kind::Div: push_operands(stack, e.get<sx::Div>()); break;
      case sx::Kind::Pow: push_operands(stack, e.get<sx::Pow>()); break;
      case sx::Kind::Call: {
        const auto& c = e.get<sx::Call>();
        scan_call(c, scan, use, hir);
        for (const Expr& a : c.args) stack.push_back(&a);
        break;
      }
      case sx::Kind::Array:
        scan.array_literal = true;
        surface_walk::children_of(e, stack);
        break;
      default:
        scan.sugar = scan.sugar || is_sugar_node(e);
        surface_walk::children_of(e, stack);
        break;
    }
  }
  return scan;
}

bool holds_array_literal(const Expr& expr) {
  bool found = false;
  expr.for_each_node([&](const Expr& e) { found = found || e.kind() == sx::Kind::Array; });
  return found;
}

bool any_call(const Expr& expr, bool integrals) {
  OperatorUse use;
  note_operators(expr, use);
  return integrals ? use.integrals : use.delays;
}

std::vector<std::string> path_plus(std::span<const std::string> scope, std::string last) {
  std::vector<std::string> p(scope.begin(), scope.end());
  p.push_back(std::move(last));
  return p;
}

// The first unknown whose symbol is `path`, when the symbol exists.
types::VarInfo* unknown_at(Flat& flat, std::span<const std::string> path) {
  const auto sym = flat.symbols.lookup(path);
  if (!sym) return nullptr;
  for (auto& v : flat.vars) {
    if (v.sym == *sym) return &v;
  }
  return nullptr;
}

std::optional<double> number_of(const kivo_syntax::ast::Value& v) {
  if (const auto* n = std::get_if<kivo_syntax::ast::Value::Num>(&v.v)) return n->value;
  if (const auto* t = std::get_if<kivo_syntax::ast::Value::Text>(&v.v)) {
    double x = 0.0;
    const char* b = t->value.str().data();
    const char* e = b + t->value.size();
    auto [ptr, ec] = std::from_chars(b, e, x);
    if (ec == std::errc() && ptr == e && b != e) return x;
  }
  return std::nullopt;
}

// One operator of integral or delay rewriting, applied at `call` (whose
// arguments are already rewritten).
Expr rewrite_one(bool integrals, const sx::Call& call, std::span<const std::string> scope,
                 const kivo_hir::Model& model, Flat& flat, PendingDerivs& pending) {
  const Expr& x = call.args[0];
  const std::string tag = argument_tag(x);
  const std::string_view op = integrals ? "integral" : "delay";
  if (!tag.empty()) {
    std::vector<std::string> reused = path_plus(scope, fmt::format("{}_{}", op, tag));
    if (types::VarInfo* v = unknown_at(flat, reused)) {
      v->role = types::VarRole::State;
      return Expr::ref(std::move(reused));
    }
  }
  uint64_t& counter = integrals ? flat.integral_counter : flat.delay_counter;
  const std::string name = tag.empty() ? fmt::format("{}__{}", op, ++counter) : fmt::format("{}__{}", op, tag);
  std::vector<std::string> p = path_plus(scope, name);
  types::PathMap<SymId>& table = integrals ? flat.integrals : flat.delays;
  if (table.contains(p)) return Expr::ref(std::move(p));
  // The auxiliary's symbol is the path that the reference to p resolves to,
  // so that the rows and the unknown agree: at the system's own level the
  // one-segment name "integral__x" reads as the path integral.x.
  const SymId sym = flat.symbols.intern(paths::resolve_path(p, scope, model));
  const double start = integrals ? 0.0 : delay_init(model, x);
  flat.vars.push_back(types::VarInfo{sym, types::VarRole::State, start});
  table.insert_or_assign(p, sym);
  if (integrals) {
    pending.emplace_back(sym, x);
  } else {
    pending.emplace_back(sym, Expr::div(Expr::sub(x, Expr::ref(p)), call.args[1]));
  }
  return Expr::ref(std::move(p));
}

Expr rewrite_in(bool integrals, const Expr& expr, std::span<const std::string> scope,
                const kivo_hir::Model& model, Flat& flat, PendingDerivs& pending) {
  return surface_walk::map_surface(
      expr,
      [](const Expr& e) {
        switch (e.kind()) {
          case sx::Kind::Num:
          case sx::Kind::Bool:
          case sx::Kind::Str:
          case sx::Kind::Ref:
            return Enter::keep();
          default:
            return Enter::descend();
        }
      },
      [&](const Expr&, Expr rebuilt) {
        const auto* c = rebuilt.get_if<sx::Call>();
        if (!c) return rebuilt;
        if (integrals && c->name == "Der" && c->args.size() == 1 && is_integral_state_ref(c->args[0], false)) {
          return Expr::call("Der", {Expr::ref(path_plus(scope, c->args[0].get_if<sx::Ref>()->segments[0]))});
        }
        if (integrals ? (c->name == "integral" && c->args.size() == 1) : (c->name == "delay" && c->args.size() == 2)) {
          return rewrite_one(integrals, *c, scope, model, flat, pending);
        }
        return rebuilt;
      });
}

}  // namespace

bool has_integral_sugar(const Expr& expr) { return any_call(expr, true); }
bool has_delay_sugar(const Expr& expr) { return any_call(expr, false); }

std::string argument_tag(const Expr& operand) {
  if (const auto* r = operand.get_if<sx::Ref>()) return r->segments.empty() ? std::string() : r->segments.back();
  std::string t = sx::debug_text(operand);
  for (char& c : t) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  const size_t b = t.find_first_not_of('_');
  if (b == std::string::npos) return {};
  t = t.substr(b, t.find_last_not_of('_') - b + 1);
  if (t.size() > 24) t.resize(24);
  return t;
}

double delay_init(const kivo_hir::Model& model, const Expr& operand) {
  const auto* r = operand.get_if<sx::Ref>();
  if (!r || r->segments.empty()) return 0.0;
  const std::string& name = r->segments.back();
  const kivo_hir::Var* decl = nullptr;
  for (const auto& p : model.params) {
    if (p.name == name) {
      decl = &p;
      break;
    }
  }
  if (!decl) {
    for (const auto& v : model.vars) {
      if (v.name == name) {
        decl = &v;
        break;
      }
    }
  }
  if (!decl) return 0.0;
  const kivo_syntax::ast::Value* value = decl->init ? &*decl->init : decl->default_() ? &*decl->default_() : nullptr;
  if (!value) return 0.0;
  return number_of(*value).value_or(0.0);
}

Expr rewrite_integrals_in(const Expr& expr, std::span<const std::string> scope, Flat& flat,
                          PendingDerivs& pending) {
  static const kivo_hir::Model kNoModel;
  return rewrite_in(true, expr, scope, kNoModel, flat, pending);
}

Expr rewrite_delays_in(const Expr& expr, std::span<const std::string> scope, const kivo_hir::Model& model,
                       Flat& flat, PendingDerivs& pending) {
  return rewrite_in(false, expr, scope, model, flat, pending);
}

std::optional<Equation> rewrite_operators(bool integrals, const kivo_hir::Model& model,
                                          std::span<const std::string> scope, const Equation& eq, Flat& flat,
                                          PendingDerivs& pending) {
  if (!any_call(eq.lhs, integrals) && !any_call(eq.rhs, integrals)) return std::nullopt;
  Equation out = eq;
  out.lhs = rewrite_in(integrals, eq.lhs, scope, model, flat, pending);
  out.rhs = rewrite_in(integrals, eq.rhs, scope, model, flat, pending);
  return out;
}

Equation aux_equation(const Equation& from, SymId aux, Expr rhs, const Flat& flat) {
  Equation e;
  e.span = from.span;
  e.lhs = Expr::call("Der", {Expr::ref(flat.symbols.path(aux))});
  e.rhs = std::move(rhs);
  return e;
}

namespace {

// What the scans of an equation's two sides tell the later stages.
struct EquationScan {
  bool placeholder = false;        // on either side
  bool lhs_array_literal = false;  // on the left
  bool complex_free = false;       // on both sides (see SideScan)
};

// The stages of push_equation after resolution: the clock checks, clocked
// operators and the row left - right. `scan` as for push_rewritten.
kivo_core::Result<void, FlatError> push_resolved(const kivo_hir::Model& model, std::span<const std::string> scope,
                                                 RExpr left, RExpr right, Flat& flat, const EquationScan* scan) {
  const auto* lsym = left.get_if<rx::Sym>();
  if (const auto* c = right.get_if<rx::Call>(); lsym && c && c->name == "sample" && c->args.size() == 2) {
    if (auto tick = clock::clock_spec_of_rexpr(flat, model.clocks, c->args[1])) {
      flat.clocks.insert_or_assign(lsym->sym, *tick);
    }
  }
  std::vector<types::ClockSpec> seen;
  KIVO_TRY(pre_links::collect_clocks(flat, model.clocks, scope, left, seen));
  KIVO_TRY(pre_links::collect_clocks(flat, model.clocks, scope, right, seen));
  if (seen.size() > 1) return kivo_core::err(pre_links::cross_clock(scope, seen.size()));
  if (seen.size() == 1 && lsym && !flat.clocks.contains(lsym->sym)) {
    flat.clocks.insert_or_assign(lsym->sym, seen[0]);
  }
  KIVO_TRY_ASSIGN(left, sugar::expand_clocked_owned(flat, model.clocks, scope, std::move(left)));
  KIVO_TRY_ASSIGN(right, sugar::expand_clocked_owned(flat, model.clocks, scope, std::move(right)));
  // A row that names no complex variable and holds no complex operator is
  // stored as it is: the complex lowering would find nothing to lower.
  if (scan != nullptr && scan->complex_free && flat.complex_parts.empty() && model.clocks.empty() &&
      flat.clocks.empty()) {
    flat.push_eq(RExpr::sub(std::move(left), std::move(right)));
    return {};
  }
  return push_eq(flat, RExpr::sub(std::move(left), std::move(right)));
}

// The stages of push_equation after sugar expansion and operator rewriting:
// domain, array and vector expansion, resolution, the clock checks, clocked
// operators and the row. `scan`, when given, is what the scans of `e` found
// and spares walking it again.
kivo_core::Result<void, FlatError> push_rewritten(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                  std::span<const std::string> scope, const Equation& e,
                                                  Flat& flat, const EquationScan* scan = nullptr) {
  // Without a cell placeholder the domain expansion has nothing to do.
  if (scan == nullptr || scan->placeholder) {
    KIVO_TRY_ASSIGN(const bool by_cells, expand::mol_expand(hir, model, scope, e, flat));
    if (by_cells) return {};
  }
  // Without arrays in the flat model, only an array literal on the left
  // can make an equation a vector one.
  if (!flat.arrays.empty() || !flat.array_dims.empty() ||
      (scan != nullptr ? scan->lhs_array_literal : holds_array_literal(e.lhs))) {
    KIVO_TRY_ASSIGN(const bool by_array, sugar::expand_array_equation(hir, model, scope, e, flat));
    if (by_array) return {};
    KIVO_TRY_ASSIGN(const bool by_vector, sugar::expand_vector_equation(hir, model, scope, e, flat));
    if (by_vector) return {};
  }
  RExpr left = resolve::resolve(hir, flat, e.lhs, scope, model);
  RExpr right = resolve::resolve(hir, flat, e.rhs, scope, model);
  return push_resolved(model, scope, std::move(left), std::move(right), flat, scan);
}

}  // namespace

kivo_core::Result<void, FlatError> push_equation(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                 std::span<const std::string> scope, const Equation& eq,
                                                 Flat& flat) {
  // An equation without sugar, integrals or delays (most of them) goes
  // straight to the later stages, without a copy.
  {
    OperatorUse use;
    const SideScan left = scan_side(eq.lhs, use, &hir);
    const SideScan right = scan_side(eq.rhs, use, &hir);
    if (!left.sugar && !right.sugar && !use.integrals && !use.delays) {
      const EquationScan scan{left.placeholder || right.placeholder, left.array_literal,
                              left.complex_free && right.complex_free};
      return push_rewritten(hir, model, scope, eq, flat, &scan);
    }
  }
  // Auxiliary equations of integral and delay operators are pushed before
  // the equation that held them; a job stack keeps that order without
  // recursion: a job is resumed after the jobs of its auxiliaries.
  enum Stage : uint8_t { Start, Delays, Rest };
  struct Job {
    Equation eq;
    Stage stage;
    // False once the equation is known to hold no delay: rewriting the
    // integrals moves operands out of an equation and never adds a delay.
    bool may_delay = true;
  };
  std::vector<Job> jobs;
  jobs.push_back({eq, Start});
  while (!jobs.empty()) {
    Job job = std::move(jobs.back());
    jobs.pop_back();
    if (job.stage == Start || job.stage == Delays) {
      // The operators in use, noted with the sugar test and noted again on
      // a side that sugar expansion rewrote.
      OperatorUse use;
      if (job.stage == Start) {
        bool rescan = false;
        for (Expr* side : {&job.eq.lhs, &job.eq.rhs}) {
          if (!scan_side(*side, use).sugar) continue;
          auto x = sugar::expand_sugar(*side, model, scope, flat);
          if (!x) return kivo_core::err(std::move(x).error());
          if (*x) {
            *side = std::move(**x);
            rescan = true;
          }
        }
        if (rescan) {
          use = OperatorUse{};
          note_operators(job.eq.lhs, use);
          note_operators(job.eq.rhs, use);
        }
      }
      const bool integrals = job.stage == Start;
      PendingDerivs pending;
      bool rewrite = true;
      if (integrals) {
        rewrite = use.integrals;
        job.may_delay = use.delays;
      } else {
        rewrite = job.may_delay;
      }
      if (!rewrite) {
        // Nothing to rewrite at this stage.
      } else if (auto rewritten = rewrite_operators(integrals, model, scope, job.eq, flat, pending)) {
        job.eq = std::move(*rewritten);
      }
      job.stage = integrals ? Delays : Rest;
      jobs.push_back(std::move(job));
      const Equation& parent = jobs.back().eq;
      std::vector<Job> aux;
      aux.reserve(pending.size());
      for (auto& [sym, rhs] : pending) aux.push_back({aux_equation(parent, sym, std::move(rhs), flat), Start});
      for (auto it = aux.rbegin(); it != aux.rend(); ++it) jobs.push_back(std::move(*it));
      continue;
    }
    KIVO_TRY(push_rewritten(hir, model, scope, job.eq, flat));
  }
  return {};
}

// ---- Pushing many equations ----

namespace {

// One equation as a worker resolved it ahead of pushing: its row left -
// right, when resolving both sides read the flat model only, and whether
// the row may hold a complex operator.
struct Ahead {
  std::optional<RExpr> row;
  bool complex_free = false;
};

// Fills `out` for `eq` when push_equation would go straight to resolution
// (no sugar, integrals, delays, cell placeholder or array expansion: the
// left side has no vector length, so neither expansion applies) and
// resolve_existing resolves both sides; else leaves it empty. Reads `flat`
// only.
void resolve_ahead(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> scope,
                   const Equation& eq, const Flat& flat, Ahead& out) {
  OperatorUse use;
  const SideScan left = scan_side(eq.lhs, use, &hir);
  const SideScan right = scan_side(eq.rhs, use, &hir);
  if (left.sugar || right.sugar || use.integrals || use.delays) return;
  if (left.placeholder || right.placeholder || left.array_literal) return;
  if ((!flat.arrays.empty() || !flat.array_dims.empty()) && sugar::vector_len(eq.lhs, scope, model, flat)) return;
  auto l = resolve::resolve_existing(hir, flat, eq.lhs, scope, model);
  if (!l) return;
  auto r = resolve::resolve_existing(hir, flat, eq.rhs, scope, model);
  if (!r) return;
  out.row = RExpr::sub(std::move(*l), std::move(*r));
  out.complex_free = left.complex_free && right.complex_free;
}

// Equations a worker takes at a time, in document order.
constexpr size_t kAheadBlock = 256;

// The workers of one push_equations: each takes the next block of
// equations not yet taken, resolves it ahead and marks it done. The caller
// may push the rows of done blocks meanwhile, as long as it changes nothing
// a worker reads (the symbols, ordered sets, arrays and name index); it
// stops the workers before anything else.
class AheadWorkers {
 public:
  // resolve(i, out) resolves the i-th of the n equations into `out`.
  using Resolve = std::function<void(size_t, Ahead&)>;
  // Each worker calls it once for the Resolve it uses, which may hold what
  // that worker alone touches.
  using MakeResolve = std::function<Resolve()>;
  AheadWorkers(size_t n, MakeResolve make, size_t workers)
      : n_(n), make_(std::move(make)), blocks_((n + kAheadBlock - 1) / kAheadBlock), ahead_(blocks_),
        done_(blocks_) {
    const paths::IndexLoan loan = paths::IndexLoan::of_this_thread();
    threads_.reserve(workers);
    for (size_t t = 0; t < workers; ++t) {
      try {
        threads_.emplace_back([this, loan] {
          const paths::IndexLoanGuard guard(loan);
          work();
        });
      } catch (...) {
        break;  // fewer workers; stop() resolves nothing further
      }
    }
    // Without any worker, every block is left to the caller.
    if (threads_.empty()) stop();
  }
  ~AheadWorkers() { stop(); }
  AheadWorkers(const AheadWorkers&) = delete;
  AheadWorkers& operator=(const AheadWorkers&) = delete;

  // The equation's entry once its block is done or the workers stopped;
  // none when no thread took the block. While its block is not done, the
  // calling thread resolves blocks no worker took yet instead of waiting.
  Ahead* wait_for(size_t i) {
    const size_t b = i / kAheadBlock;
    if (!stopped_) {
      const std::atomic<uint8_t>& d = done_[b];
      while (d.load(std::memory_order_acquire) == 0) {
        if (take_one()) continue;
        d.wait(0, std::memory_order_acquire);
      }
    }
    return ahead_[b] ? &ahead_[b][i % kAheadBlock] : nullptr;
  }
  // Frees the entries of the block of equation i once the caller is done
  // with them, so that at most the blocks in flight are held.
  void done_with(size_t i) {
    if ((i + 1) % kAheadBlock == 0 || i + 1 == n_) ahead_[i / kAheadBlock].reset();
  }

  // Lets no worker take another block and waits for all of them; blocks
  // not taken stay unresolved.
  void stop() {
    if (stopped_) return;
    next_.store(blocks_, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stopped_ = true;
  }
  bool stopped() const { return stopped_; }

 private:
  void work() {
    Resolve resolve;
    try {
      resolve = make_();
    } catch (...) {
      // Without its Resolve, this worker marks the blocks it takes done
      // and leaves them to the caller.
    }
    for (;;) {
      const size_t b = next_.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks_) return;
      resolve_block(b, resolve);
    }
  }

  // Resolves block b with `resolve` (none: leaves it unresolved) and marks
  // it done.
  void resolve_block(size_t b, const Resolve& resolve) {
    const size_t from = b * kAheadBlock;
    const size_t to = std::min(from + kAheadBlock, n_);
    try {
      if (!resolve) throw std::bad_function_call();
      auto block = std::make_unique<Ahead[]>(to - from);
      for (size_t i = from; i < to; ++i) resolve(i, block[i - from]);
      ahead_[b] = std::move(block);
    } catch (...) {
      // What the block left unresolved is pushed by the caller.
    }
    done_[b].store(1, std::memory_order_release);
    done_[b].notify_all();
  }

  // The caller's share of the work: the next block no thread took yet,
  // resolved with the caller's own Resolve; false when none is left.
  bool take_one() {
    const size_t b = next_.fetch_add(1, std::memory_order_relaxed);
    if (b >= blocks_) return false;
    if (!own_made_) {
      own_made_ = true;
      try {
        own_ = make_();
      } catch (...) {
        // The blocks the caller takes are left unresolved.
      }
    }
    resolve_block(b, own_);
    return true;
  }

  size_t n_;
  MakeResolve make_;
  size_t blocks_;
  std::vector<std::unique_ptr<Ahead[]>> ahead_;  // per block, from its worker until pushed
  std::vector<std::atomic<uint8_t>> done_;       // per block: 1 once resolved
  std::atomic<size_t> next_{0};             // the next block to take
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  Resolve own_;  // the caller's, made when it first takes a block
  bool own_made_ = false;
};

// A row left - right whose right side is a sample call: pushing it may
// record the clock of its left side.
bool samples(const RExpr& row) {
  const auto* c = rx::child_at(row, 1).get_if<rx::Call>();
  return c != nullptr && c->name == "sample" && c->args.size() == 2;
}

}  // namespace

size_t equation_workers(size_t n) {
  if (n < kParallelEquations) return 1;
  return std::max<size_t>(
      1, std::min({kivo_numeric::par::default_threads(n), n / kEquationsPerWorker, kMaxEquationWorkers}));
}

namespace {

// The n equations in order as push_equation of each would push them, the
// i-th resolved ahead on `workers` threads, each by the Resolve that `make`
// gives it, while this thread pushes the rows of those before it; `push(i)`
// is push_equation of the i-th, for one the workers left.
kivo_core::Result<void, FlatError> push_ahead(const kivo_hir::Model& model, std::span<const std::string> scope,
                                              size_t n, Flat& flat, size_t workers, AheadWorkers::MakeResolve make,
                                              const std::function<kivo_core::Result<void, FlatError>(size_t)>& push) {
  // Workers resolve the equations ahead, reading the flat model as it
  // stands; this thread pushes them in order. While the workers run, a
  // row goes in only when storing it touches nothing they read: no clock
  // (no sample call on the right) and the arrays and sets they saw. Any
  // other equation stops the workers first; one they could not resolve
  // goes through push_equation, which may add symbols.
  const size_t sets = flat.sets.size(), arrays = flat.arrays.size(), dims = flat.array_dims.size();
  AheadWorkers ahead(n, std::move(make), workers);
  for (size_t i = 0; i < n; ++i) {
    Ahead* a = ahead.wait_for(i);
    const bool usable = a != nullptr && a->row && flat.arrays.size() == arrays && flat.array_dims.size() == dims &&
                        flat.sets.size() == sets;
    if (usable && model.clocks.empty() && flat.clocks.empty() && !samples(*a->row)) {
      if (a->complex_free && flat.complex_parts.empty()) {
        flat.push_eq(std::move(*a->row));
      } else {
        KIVO_TRY(push_eq(flat, std::move(*a->row)));
      }
    } else {
      ahead.stop();
      if (usable) {
        const EquationScan scan{false, false, a->complex_free};
        KIVO_TRY(push_resolved(model, scope, rx::child_at(*a->row, 0), rx::child_at(*a->row, 1), flat, &scan));
      } else {
        KIVO_TRY(push(i));
      }
    }
    ahead.done_with(i);
  }
  return {};
}

// A loop body's equation with the loop variable replaced by `value`.
Equation loop_copy(const kivo_syntax::ast::EqFor& loop, const Expr& value, const Equation& eq) {
  Equation copy = eq;
  copy.lhs = expand::substitute_loop_value(eq.lhs, loop.var, value);
  copy.rhs = expand::substitute_loop_value(eq.rhs, loop.var, value);
  return copy;
}

}  // namespace

kivo_core::Result<void, FlatError> push_equations(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                  std::span<const std::string> scope,
                                                  std::span<const Equation> eqs, Flat& flat, size_t workers) {
  if (workers <= 1 || eqs.size() < 2) {
    for (const Equation& eq : eqs) KIVO_TRY(push_equation(hir, model, scope, eq, flat));
    return {};
  }
  return push_ahead(
      model, scope, eqs.size(), flat, workers,
      [&]() -> AheadWorkers::Resolve {
        return [&](size_t i, Ahead& out) { resolve_ahead(hir, model, scope, eqs[i], flat, out); };
      },
      [&](size_t i) { return push_equation(hir, model, scope, eqs[i], flat); });
}

kivo_core::Result<void, FlatError> push_loop_equations(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                       std::span<const std::string> scope,
                                                       const kivo_syntax::ast::EqFor& loop,
                                                       std::span<const Expr> values, Flat& flat, size_t workers) {
  const size_t per = loop.body.size();
  if (workers <= 1 || values.size() * per < 2) {
    for (const Expr& value : values) {
      for (const Equation& eq : loop.body) KIVO_TRY(push_equation(hir, model, scope, loop_copy(loop, value, eq), flat));
    }
    return {};
  }
  // Every copy of the body shares the nodes the substitution leaves alone
  // with the body it was made from, and copying or dropping a handle writes
  // the node's count: a worker substitutes into a body of its own, so that
  // no count is written by several threads at once.
  auto make = [&]() -> AheadWorkers::Resolve {
    auto body = std::make_shared<std::vector<Equation>>(loop.body);
    for (Equation& eq : *body) {
      eq.lhs = surface_walk::unshared_copy(eq.lhs);
      eq.rhs = surface_walk::unshared_copy(eq.rhs);
    }
    return [&, body](size_t i, Ahead& out) {
      resolve_ahead(hir, model, scope, loop_copy(loop, values[i / per], (*body)[i % per]), flat, out);
    };
  };
  return push_ahead(model, scope, values.size() * per, flat, workers, make, [&](size_t i) {
    return push_equation(hir, model, scope, loop_copy(loop, values[i / per], loop.body[i % per]), flat);
  });
}

// ---- RowTemplates ----

namespace {

// The names a model declares, looked up once per model.
struct ModelNames {
  std::unordered_set<std::string_view> members;  // variables, parameters, selectors
  std::unordered_set<std::string_view> ports;
  bool distributed = false;  // some variable is distributed over a domain

  explicit ModelNames(const kivo_hir::Model& model) {
    for (const auto& v : model.vars) {
      members.insert(v.name);
      distributed = distributed || !v.dist().empty();
    }
    for (const auto& p : model.params) members.insert(p.name);
    for (const auto& sel : model.selectors) members.insert(sel.name);
    for (const auto& p : model.ports) ports.insert(p.name);
  }
};

// A reference that resolves under the instance path whatever the instance:
// its head is a member of the model, or a port followed by a port variable.
bool plain_ref(const sx::Ref& ref, const ModelNames& names) {
  if (ref.segments.empty()) return false;
  std::string_view head = ref.segments[0];
  size_t pieces = ref.segments.size();
  if (pieces == 1) {
    const size_t at = head.find("__");
    if (at != std::string_view::npos) {
      head = head.substr(0, at);
      pieces = 2;
    }
  }
  if (names.members.count(head) != 0) return true;
  return pieces >= 2 && names.ports.count(head) != 0;
}

bool plain_expr(const Expr& root, const ModelNames& names) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case sx::Kind::Num:
      case sx::Kind::Bool:
        break;
      case sx::Kind::Ref:
        if (!plain_ref(e->get<sx::Ref>(), names)) return false;
        break;
      case sx::Kind::Neg:
        stack.push_back(&e->get<sx::Neg>().operand);
        break;
      case sx::Kind::Add:
        stack.push_back(&e->get<sx::Add>().left);
        stack.push_back(&e->get<sx::Add>().right);
        break;
      case sx::Kind::Sub:
        stack.push_back(&e->get<sx::Sub>().left);
        stack.push_back(&e->get<sx::Sub>().right);
        break;
      case sx::Kind::Mul:
        stack.push_back(&e->get<sx::Mul>().left);
        stack.push_back(&e->get<sx::Mul>().right);
        break;
      case sx::Kind::Div:
        stack.push_back(&e->get<sx::Div>().left);
        stack.push_back(&e->get<sx::Div>().right);
        break;
      case sx::Kind::Pow:
        stack.push_back(&e->get<sx::Pow>().left);
        stack.push_back(&e->get<sx::Pow>().right);
        break;
      case sx::Kind::Call: {
        const auto& c = e->get<sx::Call>();
        if (c.name != "Der" || c.args.size() != 1 || !c.args[0].is<sx::Ref>()) return false;
        stack.push_back(&c.args[0]);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool plain_equation(const Equation& eq, const ModelNames& names) {
  if (names.distributed) return false;
  OperatorUse use;
  note_operators(eq.lhs, use);
  note_operators(eq.rhs, use);
  if (use.integrals || use.delays) return false;
  return plain_expr(eq.lhs, names) && plain_expr(eq.rhs, names);
}

// No array, clock or complex variable exists, so no expansion of
// push_equation applies to a plain equation.
bool reusable_now(const kivo_hir::Model& model, const Flat& flat) {
  return model.clocks.empty() && flat.arrays.empty() && flat.array_dims.empty() && flat.clocks.empty() &&
         flat.complex_parts.empty();
}

// The sizes of everything push_equation may add to besides the rows.
struct SideTables {
  std::vector<size_t> sizes;
  explicit SideTables(const Flat& f)
      : sizes{f.symbols.size(),        f.vars.size(),         f.events.size(),       f.params.size(),
              f.integrals.size(),      f.delays.size(),       f.clocks.size(),       f.complex_parts.size(),
              f.arrays.size(),         f.array_dims.size(),   f.declared_init.size(), f.bounds.size(),
              f.sym_scope.size(),      f.state_inits.size(),  f.declared_units.size(),
              f.declared_dimensionless.size(),                f.warnings.size(),
              static_cast<size_t>(f.integral_counter),        static_cast<size_t>(f.delay_counter),
              static_cast<size_t>(f.clock_counter),           static_cast<size_t>(f.rng_counter)} {}
};

// One frame of a post-order rebuild: the node and its next child.
struct RebuildFrame {
  const RExpr* node;
  size_t next;
  size_t arity;
};

// rx::map_postorder over storage the caller keeps between rows, so that
// rebuilding a row allocates only its new nodes.
template <class F>
RExpr rebuild_postorder(const RExpr& root, std::vector<RebuildFrame>& work, std::vector<RExpr>& results, F&& f) {
  work.clear();
  results.clear();
  work.push_back({&root, 0, root.arity()});
  while (!work.empty()) {
    RebuildFrame& top = work.back();
    if (top.next < top.arity) {
      const RExpr* child = &rx::child_at(*top.node, top.next++);
      work.push_back({child, 0, child->arity()});
      continue;
    }
    const size_t base = results.size() - top.arity;
    RExpr r = f(*top.node, std::span<RExpr>(results.data() + base, top.arity));
    results.resize(base);
    results.push_back(std::move(r));
    work.pop_back();
  }
  RExpr out = std::move(results.back());
  results.clear();
  return out;
}

}  // namespace

struct RowTemplates::Table {
  // Where a symbol of the first instance's rows lies in that instance: its
  // distance from the instance's first own symbol and the text numbers of
  // its components after the instance path.
  struct Slot {
    bool foreign = false;     // not under the first instance's path: never re-usable
    bool has_offset = false;  // interned after the instance began
    uint32_t offset = 0;
    uint32_t tail_at = 0;  // in `tails`
    uint32_t tail_size = 0;
  };
  // One step of a row's post-order: a leaf of the template (kept in
  // `leaf`), a symbol or derivative at its slot (numbered in the order the
  // slots are listed), or an operation on the results of the steps before.
  struct Op {
    rx::Kind kind = rx::Kind::Const;
    uint32_t order = 0;  // of a derivative
    SymId sym;           // of a symbol or derivative in the first instance
    RExpr leaf;          // a number or truth value
  };
  struct Entry {
    bool decided = false;
    bool usable = false;
    bool built = false;
    std::vector<std::string> scope;  // the instance path the rows were resolved under
    size_t first_sym = 0;            // that instance's first own symbol
    std::vector<RExpr> rows;
    // One slot per symbol and derivative node of `rows`, in the order the
    // rebuild meets them (row by row, post-order).
    std::vector<Slot> slots;
    std::vector<uint32_t> tails;
    // The rows as one list of steps in post-order, read once from `rows`,
    // so that each further instance builds its rows by one pass over the
    // list instead of a walk over the template's nodes. Empty when a row
    // holds a node the list has no step for; the rows are then rebuilt
    // from their nodes.
    std::vector<Op> ops;
    std::vector<uint32_t> row_ends;  // the end of each row's steps in `ops`
  };
  // What is known of one model's instances at this level.
  struct PerModel {
    size_t instances = 0;     // instances met so far
    size_t last_first_sym = 0;  // first own symbol of the latest of them
    std::unique_ptr<ModelNames> names;  // built with the first template
    // The entries of the model's own equations by position, made with the
    // first template; an equation from elsewhere has one in `entries`.
    std::vector<Entry> own;
  };
  std::unordered_map<const kivo_hir::Model*, PerModel> models;
  // The entry of the model met last (the equations of one instance come
  // one after another); map entries stay where they are.
  const kivo_hir::Model* last_model = nullptr;
  PerModel* last_seen = nullptr;
  std::unordered_map<const Equation*, Entry> entries;
  std::vector<std::string_view> path;  // a candidate symbol path, reused
  std::vector<RExpr> rows;             // the rows of one instance, reused
  std::vector<RebuildFrame> work;      // the rebuild's frames, reused
  std::vector<RExpr> done;             // the rebuild's finished subtrees, reused
  std::vector<uint32_t> scope_texts;   // text numbers of the current instance path, reused

  // The slots of the entry's rows, read from the symbol table once.
  void note_slots(Entry& entry, const Symbols& symbols);
  // The steps of the entry's rows, or none (see Entry::ops).
  void note_ops(Entry& entry);
};

void RowTemplates::Table::note_ops(Entry& entry) {
  bool whole = true;
  for (const RExpr& row : entry.rows) {
    rebuild_postorder(row, work, done, [&](const RExpr& n, std::span<RExpr>) -> RExpr {
      Op op;
      op.kind = n.kind();
      switch (n.kind()) {
        case rx::Kind::Const:
        case rx::Kind::Bool: op.leaf = n; break;
        case rx::Kind::Sym: op.sym = n.get<rx::Sym>().sym; break;
        case rx::Kind::Der:
          op.sym = n.get<rx::Der>().sym;
          op.order = n.get<rx::Der>().order;
          break;
        case rx::Kind::Neg:
        case rx::Kind::Add:
        case rx::Kind::Sub:
        case rx::Kind::Mul:
        case rx::Kind::Div:
        case rx::Kind::Pow: break;
        default: whole = false; break;
      }
      entry.ops.push_back(std::move(op));
      return RExpr();
    });
    entry.row_ends.push_back(static_cast<uint32_t>(entry.ops.size()));
  }
  if (!whole) {
    entry.ops.clear();
    entry.row_ends.clear();
  }
}

void RowTemplates::Table::note_slots(Entry& entry, const Symbols& symbols) {
  const std::span<const std::string> from(entry.scope);
  auto slot_of = [&](SymId sym) {
    Slot slot;
    const kivo_core::sym::PathView path = symbols.path(sym);
    if (path.size() < from.size() || !std::equal(from.begin(), from.end(), path.begin())) {
      slot.foreign = true;
      return slot;
    }
    slot.has_offset = sym.value >= entry.first_sym;
    slot.offset = static_cast<uint32_t>(sym.value - (slot.has_offset ? entry.first_sym : 0));
    slot.tail_at = static_cast<uint32_t>(entry.tails.size());
    slot.tail_size = static_cast<uint32_t>(path.size() - from.size());
    for (size_t i = from.size(); i < path.size(); ++i) entry.tails.push_back(path.text_number(i));
    return slot;
  };
  for (const RExpr& row : entry.rows) {
    rebuild_postorder(row, work, done, [&](const RExpr& n, std::span<RExpr>) -> RExpr {
      if (const auto* x = n.get_if<rx::Sym>()) entry.slots.push_back(slot_of(x->sym));
      if (const auto* x = n.get_if<rx::Der>()) entry.slots.push_back(slot_of(x->sym));
      return RExpr();
    });
  }
}

RowTemplates::RowTemplates() : table_(std::make_unique<Table>()) {}
RowTemplates::~RowTemplates() = default;

bool RowTemplates::first_instance(const kivo_hir::Model& model, size_t first_sym) {
  if (table_->last_model != &model) {
    table_->last_seen = &table_->models[&model];
    table_->last_model = &model;
  }
  Table::PerModel& seen = *table_->last_seen;
  if (seen.instances == 0 || seen.last_first_sym != first_sym) {
    ++seen.instances;
    seen.last_first_sym = first_sym;
  }
  return seen.instances < 2;
}

kivo_core::Result<void, FlatError> RowTemplates::push(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                      std::span<const std::string> scope, size_t first_sym,
                                                      const Equation& eq, Flat& flat) {
  // The first instance of a model resolves its equations as they are: a
  // model met once (one instance of many equations) pays nothing here.
  if (first_instance(model, first_sym) || !reusable_now(model, flat)) return push_equation(hir, model, scope, eq, flat);
  Table::PerModel& seen = *table_->last_seen;
  if (seen.own.empty()) seen.own.resize(model.equations.size());
  const auto from = reinterpret_cast<std::uintptr_t>(model.equations.data());
  const auto here = reinterpret_cast<std::uintptr_t>(&eq);
  const size_t at = (here - from) / sizeof(Equation);
  const bool own = here >= from && at < model.equations.size() && &model.equations[at] == &eq;
  Table::Entry& entry = own ? seen.own[at] : table_->entries[&eq];
  if (!entry.decided) {
    entry.decided = true;
    if (!seen.names) seen.names = std::make_unique<ModelNames>(model);
    entry.usable = plain_equation(eq, *seen.names);
  }
  if (!entry.usable) return push_equation(hir, model, scope, eq, flat);
  if (!entry.built) {
    const SideTables before(flat);
    const size_t first_row = flat.eqs.size();
    KIVO_TRY(push_equation(hir, model, scope, eq, flat));
    // Kept only when the rows were all the equation added.
    if (SideTables(flat).sizes != before.sizes || flat.eqs.size() == first_row) {
      entry.usable = false;
      return {};
    }
    entry.built = true;
    entry.scope.assign(scope.begin(), scope.end());
    entry.first_sym = first_sym;
    entry.rows.assign(flat.eqs.begin() + static_cast<std::ptrdiff_t>(first_row), flat.eqs.end());
    table_->note_slots(entry, flat.symbols);
    table_->note_ops(entry);
    return {};
  }
  const Symbols& symbols = flat.symbols;
  // The symbol of this instance at the place of `sym` in the first one.
  bool foreign = false;  // a symbol outside the first instance: never re-usable
  size_t next_slot = 0;
  // The instance path's text numbers, read from the first symbol found
  // under it by its texts; the further ones are compared by number.
  bool scope_known = false;
  std::vector<uint32_t>& scope_texts = table_->scope_texts;
  auto under_scope = [&](kivo_core::sym::PathView p) {
    if (scope_known) {
      for (size_t i = 0; i < scope.size(); ++i)
        if (p.text_number(i) != scope_texts[i]) return false;
      return true;
    }
    for (size_t i = 0; i < scope.size(); ++i)
      if (p[i] != std::string_view(scope[i])) return false;
    scope_texts.resize(scope.size());
    for (size_t i = 0; i < scope.size(); ++i) scope_texts[i] = p.text_number(i);
    scope_known = true;
    return true;
  };
  auto moved = [&](SymId sym) -> std::optional<SymId> {
    const Table::Slot& slot = entry.slots[next_slot++];
    if (slot.foreign) {
      foreign = true;
      return std::nullopt;
    }
    const uint32_t* tail = entry.tails.data() + slot.tail_at;
    // Instances of one model declare their symbols in the same order, so
    // the same offset from the instance's first symbol is tried first.
    if (slot.has_offset) {
      const size_t at = first_sym + slot.offset;
      if (at < symbols.size()) {
        const kivo_core::sym::PathView p = symbols.path(SymId(static_cast<uint32_t>(at)));
        bool here = p.size() == scope.size() + slot.tail_size;
        for (size_t i = 0; here && i < slot.tail_size; ++i) here = p.text_number(scope.size() + i) == tail[i];
        if (here && under_scope(p)) return SymId(static_cast<uint32_t>(at));
      }
    }
    const kivo_core::sym::PathView path = symbols.path(sym);
    table_->path.assign(scope.begin(), scope.end());
    table_->path.insert(table_->path.end(), path.end() - static_cast<std::ptrdiff_t>(slot.tail_size), path.end());
    return symbols.lookup(std::span<const std::string_view>(table_->path));
  };
  std::vector<RExpr>& rows = table_->rows;
  rows.clear();
  if (!entry.ops.empty()) {
    // The rows from their steps; the first symbol this instance lacks
    // stops the pass.
    std::vector<RExpr>& done = table_->done;
    done.clear();
    const bool fresh_numbers = !flat.const_lengths.empty();
    size_t at = 0;
    for (const uint32_t end : entry.row_ends) {
      for (; at < end; ++at) {
        const Table::Op& op = entry.ops[at];
        switch (op.kind) {
          // Numbers and truth values are the template's own leaves, shared;
          // while some constant carries a length (a node listed in
          // const_lengths), numbers are built afresh so that none is listed
          // by sharing.
          case rx::Kind::Const:
            done.push_back(fresh_numbers ? RExpr::constant(op.leaf.get<rx::Const>().value) : op.leaf);
            continue;
          case rx::Kind::Bool: done.push_back(op.leaf); continue;
          case rx::Kind::Sym:
          case rx::Kind::Der: {
            const auto s = moved(op.sym);
            if (!s) {
              // A symbol this instance lacks: resolve the equation itself.
              done.clear();
              if (foreign) entry.usable = false;
              return push_equation(hir, model, scope, eq, flat);
            }
            done.push_back(op.kind == rx::Kind::Sym ? RExpr::sym(*s) : RExpr::der(*s, op.order));
            continue;
          }
          case rx::Kind::Neg: done.back() = RExpr::neg(std::move(done.back())); continue;
          default: break;
        }
        RExpr b = std::move(done.back());
        done.pop_back();
        RExpr a = std::move(done.back());
        switch (op.kind) {
          case rx::Kind::Add: done.back() = RExpr::add(std::move(a), std::move(b)); break;
          case rx::Kind::Sub: done.back() = RExpr::sub(std::move(a), std::move(b)); break;
          case rx::Kind::Mul: done.back() = RExpr::mul(std::move(a), std::move(b)); break;
          case rx::Kind::Div: done.back() = RExpr::div(std::move(a), std::move(b)); break;
          default: done.back() = RExpr::pow(std::move(a), std::move(b)); break;
        }
      }
      rows.push_back(std::move(done.back()));
      done.pop_back();
    }
    for (RExpr& r : rows) flat.push_eq(std::move(r));
    rows.clear();
    return {};
  }
  for (const RExpr& row : entry.rows) {
    bool ok = true;
    RExpr out = rebuild_postorder(row, table_->work, table_->done, [&](const RExpr& n, std::span<RExpr> kids) -> RExpr {
      if (!ok) return RExpr();
      switch (n.kind()) {
        // Numbers and truth values are the template's own leaves, shared;
        // while some constant carries a length (a node listed in
        // const_lengths), numbers are built afresh so that none is listed by
        // sharing.
        case rx::Kind::Const:
          if (flat.const_lengths.empty()) return n;
          return RExpr::constant(n.get<rx::Const>().value);
        case rx::Kind::Bool: return n;
        case rx::Kind::Sym:
          if (auto s = moved(n.get<rx::Sym>().sym)) return RExpr::sym(*s);
          break;
        case rx::Kind::Der:
          if (auto s = moved(n.get<rx::Der>().sym)) return RExpr::der(*s, n.get<rx::Der>().order);
          break;
        case rx::Kind::Neg: return RExpr::neg(std::move(kids[0]));
        case rx::Kind::Add: return RExpr::add(std::move(kids[0]), std::move(kids[1]));
        case rx::Kind::Sub: return RExpr::sub(std::move(kids[0]), std::move(kids[1]));
        case rx::Kind::Mul: return RExpr::mul(std::move(kids[0]), std::move(kids[1]));
        case rx::Kind::Div: return RExpr::div(std::move(kids[0]), std::move(kids[1]));
        case rx::Kind::Pow: return RExpr::pow(std::move(kids[0]), std::move(kids[1]));
        default: break;
      }
      ok = false;
      return RExpr();
    });
    // A symbol this instance lacks: resolve the equation itself.
    if (!ok) {
      if (foreign) entry.usable = false;
      return push_equation(hir, model, scope, eq, flat);
    }
    rows.push_back(std::move(out));
  }
  for (RExpr& r : rows) flat.push_eq(std::move(r));
  rows.clear();
  return {};
}

}  // namespace kivo_flat::flat::equations
