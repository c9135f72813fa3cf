// Unresolved references: the flat name scope of a model and the I7 warnings
// for references whose first segment it does not hold, with a "did you mean"
// hint for the first of them.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_hir/check/check.hpp"

namespace kivo_hir::check {

namespace {

// Above this many names, scoring every name of the scope for one reference
// costs more than the hint is worth.
constexpr size_t kMaxSuggestScope = 4096;

// How many names ahead the loops below ask for their table slots.
constexpr size_t kAhead = 16;

// Enters the name of every record of `list`, asking for the slot of the
// name kAhead records on before entering each.
template <class List>
void insert_names(Scope& scope, const List& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + kAhead < list.size()) scope.prefetch(list[i + kAhead].name);
    scope.insert(list[i].name);
  }
}

// References wait in a ring of kAhead, in the order met, while the slots
// of their first segments are asked for; each is then handed to `use` in
// turn, in that order.
template <class Use>
class RefRing {
 public:
  explicit RefRing(Use use) : use_(std::move(use)) {}
  void push(std::span<const std::string> segments) {
    if (count_ < kAhead) {
      pending_[(head_ + count_++) % kAhead] = segments;
      return;
    }
    use_(pending_[head_]);
    pending_[head_] = segments;
    head_ = (head_ + 1) % kAhead;
  }
  // Hands over the references still waiting.
  void flush() {
    for (size_t k = 0; k < count_; ++k) use_(pending_[(head_ + k) % kAhead]);
    count_ = 0;
  }

 private:
  Use use_;
  std::array<std::span<const std::string>, kAhead> pending_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Calls on_ref(segments) for every reference and on_binder(var) for every
// comprehension inside `e`, in the order of Expr::for_each_node (a node
// before its children, children in field order). The walk knows the node
// alternatives, so leaves cost no call and no stack entry; `stack` is
// scratch space kept across calls.
template <class OnRef, class OnBinder>
void walk_refs(const Expr& e, std::vector<const Expr*>& stack, OnRef&& on_ref, OnBinder&& on_binder) {
  namespace se = kivo_core::surface_expr;
  using se::Kind;
  stack.clear();
  const Expr* next = &e;
  // Two operands: the right one waits, the left one is next.
  const auto binary = [&](const auto& b) {
    stack.push_back(&b.right);
    next = &b.left;
  };
  for (;;) {
    const Expr* x = next;
    next = nullptr;
    switch (x->kind()) {
      case Kind::Num:
      case Kind::Bool:
      case Kind::Str:
        break;
      case Kind::Ref:
        on_ref(std::span<const std::string>(x->get<se::Ref>().segments));
        break;
      case Kind::Neg:
        next = &x->get<se::Neg>().operand;
        break;
      case Kind::Add:
        binary(x->get<se::Add>());
        break;
      case Kind::Sub:
        binary(x->get<se::Sub>());
        break;
      case Kind::Mul:
        binary(x->get<se::Mul>());
        break;
      case Kind::Div:
        binary(x->get<se::Div>());
        break;
      case Kind::Pow:
        binary(x->get<se::Pow>());
        break;
      case Kind::Call: {
        const auto& args = x->get<se::Call>().args;
        for (auto it = args.rbegin(); it != args.rend(); ++it) stack.push_back(&*it);
        break;
      }
      case Kind::Index: {
        const auto& ix = x->get<se::Index>();
        for (auto it = ix.indices.rbegin(); it != ix.indices.rend(); ++it) stack.push_back(&*it);
        next = &ix.base;
        break;
      }
      case Kind::Field:
        next = &x->get<se::Field>().base;
        break;
      case Kind::Array: {
        const auto& rows = x->get<se::Array>().rows;
        for (auto row = rows.rbegin(); row != rows.rend(); ++row)
          for (auto it = row->rbegin(); it != row->rend(); ++it) stack.push_back(&*it);
        break;
      }
      case Kind::IfElse: {
        const auto& c = x->get<se::IfElse>();
        stack.push_back(&c.else_value);
        stack.push_back(&c.then_value);
        next = &c.cond;
        break;
      }
      case Kind::Comprehension: {
        const auto& c = x->get<se::Comprehension>();
        on_binder(std::string_view(c.var));
        stack.push_back(&c.hi);
        stack.push_back(&c.lo);
        next = &c.body;
        break;
      }
    }
    if (next != nullptr) continue;
    if (stack.empty()) return;
    next = stack.back();
    stack.pop_back();
  }
}

// The model's declared names: every name of its scope but the comprehension
// variables.
Scope declared_scope(const Model& m) {
  Scope scope;
  scope.reserve(m.params.size() + m.vars.size() + m.ports.size() + m.instances.size());
  insert_names(scope, m.params);
  insert_names(scope, m.vars);
  insert_names(scope, m.ports);
  // Every instance, whatever its condition: an excluded instance is still a
  // declared name, not a misspelling.
  insert_names(scope, m.instances);
  for (const Clock& c : m.clocks) scope.insert(c.name);
  for (const Selector& s : m.selectors) scope.insert(s.name);
  for (const StateMachine& sm : m.state_machines) insert_sm_scope(sm, scope);
  for (const auto& loop : m.equation_loops) scope.insert(loop.var);
  for (const auto& loop : m.for_connections) scope.insert(loop.var);
  return scope;
}

}  // namespace

ModelScope build_model_scope(const Model& m, const Scope& global) {
  Scope scope = declared_scope(m);
  // A comprehension variable is visible model-wide, not only in its body:
  // the scope is flat, so a binder in one expression covers them all.
  expr_walk::for_each_model_expr(m, [&scope](const Expr& e) { expr_walk::collect_binders(e, scope); });
  return ModelScope(global, std::move(scope));
}

void check_hir_refs(const Model& m, const ModelScope& scope, bool& suggest, Findings& findings) {
  suggest = true;
  RefRing ring([&](std::span<const std::string> segments) {
    report_unresolved_ref(scope, segments, m.name, suggest, findings);
  });
  expr_walk::for_each_model_expr_top(m, [&](const Expr& e) {
    e.for_each_ref([&](std::span<const std::string> segments) {
      if (!segments.empty()) scope.prefetch(segments.front());
      ring.push(segments);
    });
  });
  ring.flush();
}

namespace {

// What the walk over a run of a model's expressions found: the references
// whose first segment neither the declared names nor the global scope
// hold, and the comprehension variables, each in the order met.
struct RunFindings {
  std::vector<std::span<const std::string>> misses;
  std::vector<std::string_view> binders;
};

// Walks the expressions that each_expr(f) hands to f against the declared
// names `own`, which it only reads, so that several runs may be walked at
// once.
//
// Equations mostly name declarations in the order they were declared, so a
// reference is first compared with the names just around the one the last
// reference found: a match needs no table probe. After a reference that
// matched so, or every kResync references without such a match, a
// reference the guess misses is looked up at once, so that the guess
// follows a jump; the others wait in the ring while their slots load.
template <class EachExpr>
void walk_run(EachExpr&& each_expr, const Scope& own, const Scope& global, RunFindings& out) {
  constexpr uint32_t kResync = 8;
  size_t hint = 0;  // the place in `own` of the name found last
  const auto found_at = [&](uint32_t pos) {
    if (pos == PositionTable::kAbsent) return false;
    hint = pos;
    return true;
  };
  RefRing ring([&](std::span<const std::string> segments) {
    const std::string_view first(segments.front());
    if (!found_at(own.position(first)) && !global.contains(first)) out.misses.push_back(segments);
  });
  // Compares `first` with the names entered next to, at and before `hint`.
  const auto guess = [&](std::string_view first) {
    const size_t n = own.size();
    if (hint + 1 < n && own.at(hint + 1) == first) return found_at(static_cast<uint32_t>(hint + 1));
    if (hint < n && own.at(hint) == first) return true;
    if (hint > 0 && hint - 1 < n && own.at(hint - 1) == first) return found_at(static_cast<uint32_t>(hint - 1));
    return false;
  };
  bool guessed = false;  // whether the last reference matched the guess
  uint32_t unguessed = 0;  // references since the last one that did
  std::vector<const Expr*> stack;
  const auto on_ref = [&](std::span<const std::string> segments) {
    if (segments.empty()) return;
    const std::string_view first(segments.front());
    if (guess(first)) {
      guessed = true;
      unguessed = 0;
      return;
    }
    const bool resync = guessed || ++unguessed % kResync == 0;
    guessed = false;
    // A name `own` holds is never reported; any other waits in the ring, so
    // that the misses keep their order.
    if (resync && found_at(own.position(first))) return;
    if (!resync) own.prefetch(first);
    ring.push(segments);
  };
  const auto on_binder = [&](std::string_view var) { out.binders.push_back(var); };
  each_expr([&](const Expr& e) { walk_refs(e, stack, on_ref, on_binder); });
  ring.flush();
}

// walk_run over consecutive runs of the model's expressions on up to
// `runs` threads, the findings of each run in `found`, in order. The runs
// split the equations, which hold nearly all expressions; the last one
// goes on with the expressions after them.
void walk_runs(const Model& m, const Scope& global, size_t runs, const Scope& own,
               std::vector<RunFindings>& found) {
  const std::vector<Equation>& eqs = m.equations;
  runs = std::max<size_t>(1, std::min(runs, 2 * eqs.size() / kRefExprsPerRun));
  found.resize(runs);
  const size_t per = (eqs.size() + runs - 1) / runs;
  const auto walk = [&](size_t r) {
    const size_t from = std::min(eqs.size(), r * per);
    const size_t to = std::min(eqs.size(), from + per);
    const auto each_expr = [&](const auto& f) {
      for (size_t i = from; i < to; ++i) {
        f(eqs[i].lhs);
        f(eqs[i].rhs);
      }
      if (r + 1 == runs) expr_walk::for_each_model_expr_top_after_equations(m, f);
    };
    walk_run(each_expr, own, global, found[r]);
  };
  std::vector<std::thread> threads;
  threads.reserve(runs - 1);
  size_t started = 1;
  for (; started < runs; ++started) {
    try {
      threads.emplace_back([&walk, started] { walk(started); });
    } catch (...) {
      break;  // the runs without a thread are walked here
    }
  }
  walk(0);
  for (size_t r = started; r < runs; ++r) walk(r);
  for (std::thread& t : threads) t.join();
}

}  // namespace

void check_model_refs(const Model& m, const Scope& global, Findings& findings, size_t workers) {
  // Only the references of the walk below are reported: a model without
  // them (a system of instances and connections) needs no scope.
  if (!expr_walk::may_have_model_expr_top(m)) return;
  Scope own = declared_scope(m);
  // The walk looks up the references among the declared names and keeps
  // the comprehension variables, entered once it is done. A binder may come
  // anywhere, before or after a reference it covers, so a reference not
  // visible is kept, in order, and asked again once the whole scope is
  // known: the findings are those of a scope built before the walk.
  std::vector<RunFindings> found;
  if (workers > 1 && m.equations.size() >= kParallelRefEquations) {
    walk_runs(m, global, workers, own, found);
  } else {
    found.resize(1);
    walk_run([&](const auto& f) { expr_walk::for_each_model_expr_top(m, f); }, own, global, found[0]);
  }
  std::vector<std::span<const std::string>> misses;
  for (RunFindings& run : found) {
    for (std::string_view var : run.binders) own.insert(var);
    misses.insert(misses.end(), run.misses.begin(), run.misses.end());
  }
  std::vector<const Expr*> stack;
  const auto on_binder = [&](std::string_view var) { own.insert(var); };
  // Initial assignments and fixed rows are not checked, but their binders
  // are visible too.
  const auto binders_only = [&](const Expr& e) { walk_refs(e, stack, [](std::span<const std::string>) {}, on_binder); };
  for (const auto& ia : m.initial) {
    binders_only(ia.lhs);
    binders_only(ia.rhs);
  }
  for (const auto& fixed : m.fixed) binders_only(std::get<2>(fixed));

  const ModelScope scope(global, std::move(own));
  bool suggest = true;
  for (std::span<const std::string> segments : misses)
    report_unresolved_ref(scope, segments, m.name, suggest, findings);
}

void report_unresolved_ref(const ModelScope& scope, std::span<const std::string> segments,
                           std::string_view model_name, bool& suggest, Findings& findings) {
  if (segments.empty()) return;
  // Only the first segment is looked up: `pump.flow` is fine once `pump` is
  // visible, whatever pump's type declares.
  if (scope.contains(std::string_view(segments.front()))) return;

  std::string advice;
  if (scope.size() <= kMaxSuggestScope && suggest) {
    // Only the first unresolved reference of a model is scored, found or not.
    suggest = false;
    const std::vector<std::string> names = suggest::suggestions(segments.front(), scope);
    if (!names.empty()) advice = fmt::format("did you mean {}?", fmt::join(names, ", "));
  }
  if (advice.empty()) advice = "declare it, or fix the spelling";

  const std::string path = fmt::format("{}", fmt::join(segments, "."));
  findings.add(Severity::Warning, "I7", fmt::format("model `{}` ref `{}`", model_name, path),
               fmt::format("unresolved reference `{}`", path), std::move(advice));
}

}  // namespace kivo_hir::check
