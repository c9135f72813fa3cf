// The tree-walk evaluator: the reference run-time semantics of resolved
// expressions, the call-name chain, and the constant evaluators.
#include "kivo_eval/eval.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "kivo_eval/arith.hpp"
#include "kivo_eval/builtins.hpp"

namespace kivo_eval {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;

std::string render(const EvalError& e) {
  switch (e.kind) {
    case EvalError::Kind::UnknownFunction: return fmt::format("unknown function '{}'", e.text);
    case EvalError::Kind::OpaqueDerivative:
      return fmt::format("opaque property derivative '{}' is not numeric", e.text);
    case EvalError::Kind::Extern: return fmt::format("external function: {}", e.text);
    case EvalError::Kind::PfoBodyExpr:
      return fmt::format("PFO method body expression is not numeric at this site: {}", e.text);
    case EvalError::Kind::Property: return fmt::format("property provider: {}", e.text);
    case EvalError::Kind::BuiltinDomain: return fmt::format("builtin domain error: {}", e.text);
  }
  return e.text;
}

Env Env::bare(std::span<const double> vars, std::span<const double> derivs) {
  return Env{vars, derivs, RuntimeContext::capture({})};
}

std::string missing_var_text(uint32_t sym) { return fmt::format("eval_tape: missing var SymId({}) in env", sym); }
std::string missing_deriv_text(uint32_t sym) {
  return fmt::format("eval_tape: missing deriv SymId({}) in env", sym);
}

EvalError not_applicable(std::string_view name) {
  return EvalError{EvalError::Kind::UnknownFunction, std::string(name)};
}

std::string pfo_body_text(std::string_view target) {
  return fmt::format(
      "[KIVO-I099] <set name=\"{}\" value=…>: expression does not evaluate to a constant at this site; only "
      "constant-valued `<set value=…>` method bodies are supported",
      target);
}

namespace {

const char* const PRE_ARITY_TEXT = "pre expects exactly one argument";

EvalError domain(std::string text) { return EvalError{EvalError::Kind::BuiltinDomain, std::move(text)}; }

// Heap room for a stack that outgrows its inline entries.
template <class T>
struct Spill {
  std::unique_ptr<T[]> data;
  size_t cap = 0;
};

// A stack that keeps its first N entries inline (left uninitialised), so
// that small expressions are evaluated without touching the heap. Beyond
// them it grows into `spill`, which keeps its room for the next stack that
// borrows it.
template <class T, size_t N>
class SmallStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit SmallStack(Spill<T>& spill) : spill_(spill) {}
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  T* data() { return data_; }
  void push_back(const T& v) {
    if (size_ == cap_) grow();
    data_[size_++] = v;
  }
  void pop_back() { --size_; }
  void resize_down(size_t n) { size_ = n; }

 private:
  [[gnu::noinline]] void grow() {
    const size_t want = 2 * cap_;
    if (spill_.cap < want) {
      auto bigger = std::make_unique_for_overwrite<T[]>(want);
      std::copy(data_, data_ + size_, bigger.get());
      spill_.data = std::move(bigger);
      spill_.cap = want;
    } else if (data_ == inline_data()) {
      std::copy(data_, data_ + size_, spill_.data.get());
    }
    data_ = spill_.data.get();
    cap_ = spill_.cap;
  }
  T* inline_data() { return reinterpret_cast<T*>(inline_); }

  // Raw bytes, so that making a stack writes nothing into them.
  alignas(T) unsigned char inline_[N * sizeof(T)];
  Spill<T>& spill_;
  T* data_ = inline_data();
  size_t size_ = 0;
  size_t cap_ = N;
};

}  // namespace

namespace {

// How a call node is evaluated; it depends only on the name and the argument
// count, so it is worked out once per node and kept.
struct CallPlan {
  enum class Form : uint8_t { Named, One, Two, Three, Pre, PreArity };
  Form form = Form::Named;
  uint8_t code = 0;
};

CallPlan plan_call(std::string_view name, size_t argc) {
  if (name == "pre") return {argc == 1 ? CallPlan::Form::Pre : CallPlan::Form::PreArity, 0};
  const tape::InlineCall ic = tape::inline_call(name, argc);
  switch (ic.form) {
    case 1: return {CallPlan::Form::One, ic.code};
    case 2: return {CallPlan::Form::Two, ic.code};
    case 3: return {CallPlan::Form::Three, ic.code};
    default: return {};
  }
}

// The plan of a call node, kept in the node after its first evaluation: the
// form plus one in the low byte, the code in the high byte. The plan depends
// only on the node's name and argument count; registered built-ins that
// shadow an inline name are checked on every evaluation, not planned.
[[gnu::noinline]] CallPlan plan_and_keep(std::atomic<uint16_t>& slot, const rx::Call& c) {
  const CallPlan p = plan_call(c.name, c.args.size());
  slot.store(static_cast<uint16_t>((static_cast<unsigned>(p.form) + 1) | (static_cast<unsigned>(p.code) << 8)),
             std::memory_order_relaxed);
  return p;
}

inline CallPlan node_plan(const RExpr& e, const rx::Call& c) {
  std::atomic<uint16_t>& slot = e.node().eval_plan;
  const uint16_t stored = slot.load(std::memory_order_relaxed);
  if (stored != 0) [[likely]]
    return {static_cast<CallPlan::Form>((stored & 0xffu) - 1), static_cast<uint8_t>(stored >> 8)};
  return plan_and_keep(slot, c);
}

// The payload of a node whose kind the caller has checked.
template <class T>
inline const T& alt(const RExpr& e) {
  if constexpr (std::is_same_v<T, rx::Sym>)
    return *e.get_if<rx::Sym>();  // a Sym leaf has no node
  else
    return static_cast<const rx::NodeOf<T>&>(e.node()).alt;
}

// The children of a two-operand node.
inline void operands(const RExpr& e, rx::Kind k, const RExpr*& left, const RExpr*& right) {
  switch (k) {
    case rx::Kind::Add: { const auto& n = alt<rx::Add>(e); left = &n.left, right = &n.right; return; }
    case rx::Kind::Sub: { const auto& n = alt<rx::Sub>(e); left = &n.left, right = &n.right; return; }
    case rx::Kind::Mul: { const auto& n = alt<rx::Mul>(e); left = &n.left, right = &n.right; return; }
    case rx::Kind::Div: { const auto& n = alt<rx::Div>(e); left = &n.left, right = &n.right; return; }
    default: { const auto& n = alt<rx::Pow>(e); left = &n.left, right = &n.right; return; }
  }
}

inline double binary(rx::Kind k, double a, double b) {
  switch (k) {
    case rx::Kind::Add: return arith::add(a, b);
    case rx::Kind::Sub: return arith::sub(a, b);
    case rx::Kind::Mul: return arith::mul(a, b);
    case rx::Kind::Div: return arith::div(a, b);
    default: return arith::pow(a, b);
  }
}

// Value: the node's value is known; Push: the walk goes on with `cur` (a
// frame for the node may have been pushed); Failed: `error` is set.
enum class Step : uint8_t { Value, Push, Failed };

inline bool is_binary(rx::Kind k) {
  return static_cast<uint8_t>(static_cast<uint8_t>(k) - static_cast<uint8_t>(rx::Kind::Add)) <=
         static_cast<uint8_t>(rx::Kind::Pow) - static_cast<uint8_t>(rx::Kind::Add);
}

// What a frame of the walk waits for.
enum class Mode : uint8_t {
  Left,  // a two-operand node waits for its left operand
  RightAdd,  // ... for its right operand, the left one kept
  RightSub,
  RightMul,
  RightDiv,
  RightPow,
  Neg,
  Cond,
  One,        // an inline built-in of one argument
  TwoFirst,   // an inline built-in of two arguments waits for the first
  TwoSecond,  // ... for the second, the first kept
  Args,       // any other call: the argument `next` is being evaluated
};
struct Frame {
  const RExpr* e;
  Mode mode;
  uint8_t code;   // the built-in of One and Two, the kind of Left
  uint32_t next;  // Args
  union {
    double left;  // Right* and TwoSecond
    size_t base;  // Args: where the arguments start on `values`
  };
};
static_assert(sizeof(Frame) == 24);

// The spill room of the walk's stacks, one per thread, lent to one walk at a
// time (a call may evaluate another tree meanwhile, which then spills into
// its own room), so deep rows evaluated again and again allocate once.
struct WalkSpill {
  Spill<Frame> frames;
  Spill<double> values;
  bool lent = false;
};

class BorrowedSpill {
  static constexpr size_t KEEP = size_t{1} << 16;

 public:
  BorrowedSpill() {
    thread_local WalkSpill spare;
    if (!spare.lent) {
      spare.lent = true;
      spill_ = &spare;
    } else {
      own_ = std::make_unique<WalkSpill>();
      spill_ = own_.get();
    }
  }
  ~BorrowedSpill() {
    if (own_) return;
    // Room beyond the bound goes back to the heap rather than staying with
    // the thread.
    if (spill_->frames.cap > KEEP) spill_->frames = {};
    if (spill_->values.cap > KEEP) spill_->values = {};
    spill_->lent = false;
  }
  BorrowedSpill(const BorrowedSpill&) = delete;
  BorrowedSpill& operator=(const BorrowedSpill&) = delete;
  WalkSpill& operator*() { return *spill_; }

 private:
  WalkSpill* spill_;
  std::unique_ptr<WalkSpill> own_;
};

// Explicit-stack walk. Going down, a node whose children are all leaves is
// evaluated at once; otherwise it pushes a frame and the walk descends into
// its first inner child. Going up, the finished value in `val` is handed to
// the frame on top, whose mode says what waits for it. Inline built-ins of
// one or two arguments keep their operands in the frame like the
// arithmetic; other calls gather their arguments on `values`. IfElse and
// one-argument "pre" leave no frame for the chosen child, so only that
// child is evaluated. Every operation goes through the same functions as
// the tapes, so both give the same bits.
bool walk(const RExpr& root, const Env& env, double& value, EvalError& error) {
  const bool shadow = env.ctx.builtin_shadow || registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
  BorrowedSpill spill;
  SmallStack<Frame, 64> work((*spill).frames);
  SmallStack<double, 64> values((*spill).values);
  const double* const vars = env.vars.data();
  const size_t n_vars = env.vars.size();

  auto push = [&](const RExpr& e, Mode m, uint8_t code, double left) __attribute__((always_inline)) {
    Frame f;
    f.e = &e;
    f.mode = m;
    f.code = code;
    f.next = 0;
    f.left = left;
    work.push_back(f);
  };

  // The leaves other than Sym and Const.
  auto rare_leaf = [&](const RExpr& e, double& v) -> Step {
    switch (e.kind()) {
      case rx::Kind::Bool: v = alt<rx::Bool>(e).value ? 1.0 : 0.0; return Step::Value;
      case rx::Kind::Der: {
        const uint32_t id = alt<rx::Der>(e).sym.value;
        if (id >= env.derivs.size()) {
          error = EvalError{EvalError::Kind::PfoBodyExpr, missing_deriv_text(id)};
          return Step::Failed;
        }
        v = env.derivs[id];
        return Step::Value;
      }
      default:
        error = EvalError{EvalError::Kind::OpaqueDerivative, alt<rx::OpaqueDerivative>(e).name};
        return Step::Failed;
    }
  };

  // The value of a leaf into v: Value, Failed on an error, Push for an inner
  // node (nothing done).
  auto leaf = [&](const RExpr& e, double& v) __attribute__((always_inline)) -> Step {
    const rx::Kind k = e.kind();
    if (k == rx::Kind::Sym) {
      const uint32_t id = alt<rx::Sym>(e).sym.value;
      if (id >= n_vars) [[unlikely]] {
        error = EvalError{EvalError::Kind::PfoBodyExpr, missing_var_text(id)};
        return Step::Failed;
      }
      v = vars[id];
      return Step::Value;
    }
    if (k == rx::Kind::Const) {
      v = alt<rx::Const>(e).value;
      return Step::Value;
    }
    if (k > rx::Kind::OpaqueDerivative) return Step::Push;
    return rare_leaf(e, v);
  };

  // Gathers the arguments of the Args frame on top of `work` from its `next`
  // on, then applies the call: Value with the result in val (the frame
  // popped), Push to descend into an inner argument `cur`, or Failed.
  auto call_args = [&](double& val, const RExpr*& cur) -> Step {
    Frame& f = work.back();
    const RExpr& e = *f.e;
    const auto& c = alt<rx::Call>(e);
    const size_t n = c.args.size();
    while (f.next < n) {
      const RExpr& a = c.args[f.next];
      double v;
      const Step s = leaf(a, v);
      if (s == Step::Failed) return Step::Failed;
      if (s == Step::Push) {
        cur = &a;
        return Step::Push;
      }
      values.push_back(v);
      ++f.next;
    }
    const size_t base = f.base;
    double* args = values.data() + base;
    const CallPlan plan = node_plan(e, c);
    if (!shadow && plan.form == CallPlan::Form::Three) {
      auto r = tape::apply3(static_cast<tape::Builtin3Op>(plan.code), args[0], args[1], args[2]);
      if (!r.ok()) {
        error = std::move(r).error();
        return Step::Failed;
      }
      val = *r;
    } else {
      auto r = call_with_ctx(c.name, std::span<const double>(args, n), env.ctx);
      if (!r.ok()) {
        error = std::move(r).error();
        return Step::Failed;
      }
      val = *r;
    }
    values.resize_down(base);
    work.pop_back();
    return Step::Value;
  };

  // Evaluates `cur` as far as its leaf children allow.
  auto down = [&](const RExpr*& cur, double& val) __attribute__((always_inline)) -> Step {
    const RExpr& e = *cur;
    const rx::Kind k = e.kind();
    if (is_binary(k)) {
      const RExpr *left, *right;
      operands(e, k, left, right);
      double a;
      Step s = leaf(*left, a);
      if (s == Step::Push) {
        // The right operand's node is loaded while the left one is walked.
        __builtin_prefetch(right->identity());
        push(e, Mode::Left, static_cast<uint8_t>(k), 0.0);
        cur = left;
        return Step::Push;
      }
      if (s == Step::Failed) return s;
      double b;
      s = leaf(*right, b);
      if (s == Step::Push) {
        push(e, static_cast<Mode>(static_cast<uint8_t>(Mode::RightAdd) + (static_cast<uint8_t>(k) -
                                                                           static_cast<uint8_t>(rx::Kind::Add))),
             0, a);
        cur = right;
        return Step::Push;
      }
      if (s == Step::Failed) return s;
      val = binary(k, a, b);
      return Step::Value;
    }
    if (k == rx::Kind::Call) {
      const auto& c = alt<rx::Call>(e);
      const CallPlan plan = node_plan(e, c);
      const CallPlan::Form form = shadow && plan.form != CallPlan::Form::Pre && plan.form != CallPlan::Form::PreArity
                                      ? CallPlan::Form::Named
                                      : plan.form;
      if (form == CallPlan::Form::One) {
        const RExpr& a = c.args[0];
        const Step s = leaf(a, val);
        if (s == Step::Push) {
          push(e, Mode::One, plan.code, 0.0);
          cur = &a;
          return Step::Push;
        }
        if (s == Step::Value) val = tape::apply1(static_cast<tape::Builtin1Op>(plan.code), val);
        return s;
      }
      if (form == CallPlan::Form::Two) {
        double a;
        Step s = leaf(c.args[0], a);
        if (s == Step::Push) {
          __builtin_prefetch(c.args[1].identity());
          push(e, Mode::TwoFirst, plan.code, 0.0);
          cur = &c.args[0];
          return Step::Push;
        }
        if (s == Step::Failed) return s;
        double b;
        s = leaf(c.args[1], b);
        if (s == Step::Push) {
          push(e, Mode::TwoSecond, plan.code, a);
          cur = &c.args[1];
          return Step::Push;
        }
        if (s == Step::Failed) return s;
        val = tape::apply2(static_cast<tape::Builtin2Op>(plan.code), a, b);
        return Step::Value;
      }
      if (form == CallPlan::Form::Pre) {
        cur = &c.args[0];
        return Step::Push;
      }
      if (form == CallPlan::Form::PreArity) {
        error = domain(PRE_ARITY_TEXT);
        return Step::Failed;
      }
      Frame f;
      f.e = &e;
      f.mode = Mode::Args;
      f.code = 0;
      f.next = 0;
      f.base = values.size();
      work.push_back(f);
      return call_args(val, cur);
    }
    if (k <= rx::Kind::OpaqueDerivative) return leaf(e, val);
    if (k == rx::Kind::Neg) {
      const RExpr& a = alt<rx::Neg>(e).operand;
      const Step s = leaf(a, val);
      if (s == Step::Push) {
        push(e, Mode::Neg, 0, 0.0);
        cur = &a;
        return Step::Push;
      }
      if (s == Step::Value) val = arith::neg(val);
      return s;
    }
    const auto& ie = alt<rx::IfElse>(e);
    double c;
    const Step s = leaf(ie.cond, c);
    if (s == Step::Push) {
      push(e, Mode::Cond, 0, 0.0);
      cur = &ie.cond;
      return Step::Push;
    }
    if (s == Step::Failed) return s;
    // Any value other than zero of either sign, NaN included, is true.
    cur = c != 0.0 ? &ie.then_value : &ie.else_value;
    return Step::Push;
  };

  const RExpr* cur = &root;
  double val = 0.0;
  for (;;) {
    Step s;
    while ((s = down(cur, val)) == Step::Push) {
    }
    if (s == Step::Failed) return false;
    // Hands finished values up until a frame descends again.
    for (;;) {
      if (work.empty()) {
        value = val;
        return true;
      }
      Frame& f = work.back();
      switch (f.mode) {
        case Mode::Left: {
          const rx::Kind k = static_cast<rx::Kind>(f.code);
          const RExpr *left, *right;
          operands(*f.e, k, left, right);
          double b;
          s = leaf(*right, b);
          if (s == Step::Push) {
            f.mode = static_cast<Mode>(static_cast<uint8_t>(Mode::RightAdd) +
                                       (static_cast<uint8_t>(k) - static_cast<uint8_t>(rx::Kind::Add)));
            f.left = val;
            cur = right;
            break;
          }
          if (s == Step::Failed) return false;
          val = binary(k, val, b);
          work.pop_back();
          continue;
        }
        case Mode::RightAdd: val = arith::add(f.left, val); work.pop_back(); continue;
        case Mode::RightSub: val = arith::sub(f.left, val); work.pop_back(); continue;
        case Mode::RightMul: val = arith::mul(f.left, val); work.pop_back(); continue;
        case Mode::RightDiv: val = arith::div(f.left, val); work.pop_back(); continue;
        case Mode::RightPow: val = arith::pow(f.left, val); work.pop_back(); continue;
        case Mode::Neg: val = arith::neg(val); work.pop_back(); continue;
        case Mode::Cond: {
          const auto& ie = alt<rx::IfElse>(*f.e);
          cur = val != 0.0 ? &ie.then_value : &ie.else_value;
          work.pop_back();
          break;
        }
        case Mode::One:
          val = tape::apply1(static_cast<tape::Builtin1Op>(f.code), val);
          work.pop_back();
          continue;
        case Mode::TwoFirst: {
          const RExpr& second = alt<rx::Call>(*f.e).args[1];
          double b;
          s = leaf(second, b);
          if (s == Step::Push) {
            f.mode = Mode::TwoSecond;
            f.left = val;
            cur = &second;
            break;
          }
          if (s == Step::Failed) return false;
          val = tape::apply2(static_cast<tape::Builtin2Op>(f.code), val, b);
          work.pop_back();
          continue;
        }
        case Mode::TwoSecond:
          val = tape::apply2(static_cast<tape::Builtin2Op>(f.code), f.left, val);
          work.pop_back();
          continue;
        case Mode::Args:
          values.push_back(val);
          ++f.next;
          s = call_args(val, cur);
          if (s == Step::Value) continue;
          if (s == Step::Failed) return false;
          break;
      }
      break;
    }
  }
}

}  // namespace

EvalResult<double> eval(const RExpr& root, const Env& env) {
  double value = 0.0;
  EvalError error;
  if (walk(root, env, value, error)) return value;
  return kivo_core::err(std::move(error));
}

EvalResult<double> Evaluator::eval(const RExpr& root, const Env& env) { return kivo_eval::eval(root, env); }

EvalResult<double> call_with_ctx(std::string_view name, std::span<const double> args, const RuntimeContext& ctx) {
  if (name == "pre") {
    if (args.size() != 1) return kivo_core::err(domain(PRE_ARITY_TEXT));
    return args[0];
  }
  bool try_table = true;
  if (auto f = registry::find_builtin(&ctx, name)) {
    auto r = (*f)(args);
    if (!r.ok()) return kivo_core::err(domain(std::move(r).error()));
    if (r->has_value()) return **r;
    // A run-time built-in that declines hides the table entry of its name.
    try_table = false;
  }
  if (try_table) {
    auto r = builtins::builtin_body(name, args);
    if (r.ok()) {
      if (r->has_value()) return **r;
    } else if (r.error().kind != EvalError::Kind::UnknownFunction) {
      return kivo_core::err(std::move(r).error());
    }
  }
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    MethodOutcome m = dispatch_pfo(name.substr(0, dot), name.substr(dot + 1), ctx.foreign_objects);
    if (auto* value = std::get_if<double>(&m)) return *value;
    if (auto* error = std::get_if<EvalError>(&m)) return kivo_core::err(std::move(*error));
    return kivo_core::err(not_applicable(name));
  }
  {
    auto r = registry::provider_call(&ctx, name, args);
    if (!r.ok())
      return kivo_core::err(EvalError{EvalError::Kind::Property, fmt::format("{}: {}", name, r.error())});
    if (r->has_value()) return **r;
  }
  if (registry::ExternDispatch hook = registry::current_extern_dispatch(&ctx)) {
    auto r = hook(name, args);
    if (!r.ok()) return kivo_core::err(EvalError{EvalError::Kind::Extern, std::move(r).error()});
    if (r->has_value()) return **r;
  }
  return kivo_core::err(not_applicable(name));
}

EvalResult<double> call(std::string_view name, std::span<const double> args,
                        std::span<const ForeignObject> foreign_objects) {
  const RuntimeContext ctx = RuntimeContext::capture(foreign_objects);
  return call_with_ctx(name, args, ctx);
}

EvalResult<std::optional<double>> builtin_checked(std::string_view name, std::span<const double> args) {
  if (auto live = registry::call_live_builtin(name, args)) {
    if (!live->ok()) return kivo_core::err(domain(std::move(*live).error()));
    return **live;
  }
  auto r = builtins::builtin_body(name, args);
  if (!r.ok() && r.error().kind == EvalError::Kind::UnknownFunction) return std::optional<double>{};
  return r;
}

std::optional<double> builtin(std::string_view name, std::span<const double> args) {
  auto r = builtin_checked(name, args);
  if (!r.ok()) return std::nullopt;
  return *r;
}

MethodOutcome pfo_const(std::string_view qualified, std::span<const ForeignObject> foreign_objects) {
  const size_t dot = qualified.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == qualified.size()) return NotApplicable{};
  return dispatch_pfo(qualified.substr(0, dot), qualified.substr(dot + 1), foreign_objects);
}

MethodOutcome dispatch_pfo(std::string_view object, std::string_view method,
                           std::span<const ForeignObject> foreign_objects) {
  for (const ForeignObject& fo : foreign_objects) {
    if (fo.name != object) continue;
    // Only the first object of that name is searched.
    for (const auto& m : fo.methods) {
      if (m.name != method) continue;
      // Statements are independent: the value is the last statement's.
      double value = 0.0;
      for (const auto& st : m.body) {
        std::optional<double> v = eval_ast_expr_as_const(st.value);
        if (!v) return EvalError{EvalError::Kind::PfoBodyExpr, pfo_body_text(st.path)};
        value = *v;
      }
      return value;
    }
    return NotApplicable{};
  }
  return NotApplicable{};
}

std::optional<double> eval_ast_expr_as_const(const kivo_core::Expr& root) {
  // Absence anywhere makes the whole value absent and nothing has side
  // effects, so the walk stops at the first absent operand. The quotient's
  // divisor comes first so that a zero divisor is never folded.
  struct Frame {
    const kivo_core::Expr* e;
    uint32_t next;
  };
  std::vector<Frame> work;
  std::vector<double> values;
  work.push_back({&root, 0});
  while (!work.empty()) {
    Frame& f = work.back();
    const kivo_core::Expr& e = *f.e;
    switch (e.kind()) {
      case sx::Kind::Num:
        values.push_back(e.get<sx::Num>().value);
        work.pop_back();
        break;
      case sx::Kind::Bool:
        values.push_back(e.get<sx::Bool>().value ? 1.0 : 0.0);
        work.pop_back();
        break;
      case sx::Kind::Neg:
        if (f.next == 0) {
          f.next = 1;
          work.push_back({&e.get<sx::Neg>().operand, 0});
        } else {
          values.back() = -values.back();
          work.pop_back();
        }
        break;
      case sx::Kind::Add:
      case sx::Kind::Sub:
      case sx::Kind::Mul:
      case sx::Kind::Pow: {
        const kivo_core::Expr* kids[2];
        switch (e.kind()) {
          case sx::Kind::Add: kids[0] = &e.get<sx::Add>().left, kids[1] = &e.get<sx::Add>().right; break;
          case sx::Kind::Sub: kids[0] = &e.get<sx::Sub>().left, kids[1] = &e.get<sx::Sub>().right; break;
          case sx::Kind::Mul: kids[0] = &e.get<sx::Mul>().left, kids[1] = &e.get<sx::Mul>().right; break;
          default: kids[0] = &e.get<sx::Pow>().left, kids[1] = &e.get<sx::Pow>().right; break;
        }
        if (f.next < 2) {
          const kivo_core::Expr* child = kids[f.next++];
          work.push_back({child, 0});
          break;
        }
        const double b = values.back();
        values.pop_back();
        double& a = values.back();
        switch (e.kind()) {
          case sx::Kind::Add: a = a + b; break;
          case sx::Kind::Sub: a = a - b; break;
          case sx::Kind::Mul: a = a * b; break;
          default: a = std::pow(a, b); break;
        }
        work.pop_back();
        break;
      }
      case sx::Kind::Div: {
        const auto& d = e.get<sx::Div>();
        if (f.next == 0) {
          f.next = 1;
          work.push_back({&d.right, 0});
        } else if (f.next == 1) {
          if (values.back() == 0.0) return std::nullopt;
          f.next = 2;
          work.push_back({&d.left, 0});
        } else {
          const double dividend = values.back();
          values.pop_back();
          values.back() = dividend / values.back();
          work.pop_back();
        }
        break;
      }
      case sx::Kind::IfElse: {
        const auto& ie = e.get<sx::IfElse>();
        if (f.next == 0) {
          f.next = 1;
          work.push_back({&ie.cond, 0});
          break;
        }
        const double cond = values.back();
        values.pop_back();
        f = Frame{cond != 0.0 ? &ie.then_value : &ie.else_value, 0};
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return values.back();
}

}  // namespace kivo_eval
