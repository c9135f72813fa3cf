// Constant folding over surface expressions, static exclusion of instances
// and the small text helpers of resolution. Folds use explicit stacks, so
// arbitrarily deep expressions never exhaust the call stack.
#include "kivo_hir/conditions.hpp"

#include <cmath>
#include <utility>

#include "kivo_hir/records.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_hir {

namespace se = kivo_core::surface_expr;

std::optional<double> const_eval_num(const kivo_core::Expr& e) {
  // Every operator gives nothing when an operand gives nothing, so one
  // non-constant node anywhere makes the whole result nothing; the walk stops
  // there. Otherwise a post-order walk computes the value.
  struct Frame {
    const se::Expr* e;
    bool expanded;
  };
  std::vector<Frame> todo{{&e, false}};
  std::vector<double> values;
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    const se::Expr& x = *f.e;
    switch (x.kind()) {
      case se::Kind::Num: values.push_back(x.get_if<se::Num>()->value); continue;
      case se::Kind::Bool: values.push_back(x.get_if<se::Bool>()->value ? 1.0 : 0.0); continue;
      case se::Kind::Neg:
        if (f.expanded) {
          values.back() = -values.back();
        } else {
          todo.push_back({f.e, true});
          todo.push_back({&x.get_if<se::Neg>()->operand, false});
        }
        continue;
      case se::Kind::Add:
      case se::Kind::Sub:
      case se::Kind::Mul:
      case se::Kind::Div:
      case se::Kind::Pow: {
        if (!f.expanded) {
          const se::Expr* left = nullptr;
          const se::Expr* right = nullptr;
          se::visit(x, [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, se::Add> || std::is_same_v<N, se::Sub> ||
                          std::is_same_v<N, se::Mul> || std::is_same_v<N, se::Div> ||
                          std::is_same_v<N, se::Pow>) {
              left = &n.left;
              right = &n.right;
            }
          });
          todo.push_back({f.e, true});
          todo.push_back({right, false});
          todo.push_back({left, false});  // folded first
          continue;
        }
        const double r = values.back();
        values.pop_back();
        double& l = values.back();
        switch (x.kind()) {
          case se::Kind::Add: l = l + r; break;
          case se::Kind::Sub: l = l - r; break;
          case se::Kind::Mul: l = l * r; break;
          case se::Kind::Div: l = l / r; break;
          default: l = std::pow(l, r); break;
        }
        continue;
      }
      default:
        // Text, references (even of built-in constants), calls, indexing,
        // fields, arrays, conditionals and comprehensions are not constant.
        return std::nullopt;
    }
  }
  return values.back();
}

namespace {

bool is_call_named(const se::Call& c, std::string_view a, std::string_view b) {
  return c.name == a || c.name == b;
}

// Numeric comparison with IEEE semantics: a NaN operand makes all but "!="
// false.
std::optional<bool> compare(const se::Call& c) {
  const std::optional<double> l = const_eval_num(c.args[0]);
  if (!l) return std::nullopt;
  const std::optional<double> r = const_eval_num(c.args[1]);
  if (!r) return std::nullopt;
  if (c.name == "<") return *l < *r;
  if (c.name == ">") return *l > *r;
  if (c.name == "<=") return *l <= *r;
  if (c.name == ">=") return *l >= *r;
  if (c.name == "==") return *l == *r;
  return *l != *r;
}

bool is_comparison(const std::string& name) {
  return name == "<" || name == ">" || name == "<=" || name == ">=" || name == "==" ||
         name == "!=";
}

}  // namespace

std::optional<bool> const_eval_bool(const kivo_core::Expr& e) {
  // Pending operators wait for the fold of their first operand (and, or) or
  // of their only operand (not). A decided "and"/"or" never looks at its
  // second operand; an undecided one is replaced by the fold of the second.
  enum class Op { And, Or, Not };
  struct Pending {
    Op op;
    const se::Call* call;
  };
  std::vector<Pending> pending;
  const se::Expr* cur = &e;
  std::optional<bool> result;
  for (;;) {
    // Descend from `cur` until a leaf value is known.
    bool have_value = false;
    while (!have_value) {
      const se::Expr& x = *cur;
      if (const se::Bool* b = x.get_if<se::Bool>()) {
        result = b->value;
        have_value = true;
      } else if (const se::Call* c = x.get_if<se::Call>();
                 c && c->args.size() == 2 &&
                 (is_call_named(*c, "&&", "and") || is_call_named(*c, "||", "or"))) {
        pending.push_back({is_call_named(*c, "&&", "and") ? Op::And : Op::Or, c});
        cur = &c->args[0];
      } else if (c && c->args.size() == 2) {
        result = is_comparison(c->name) ? compare(*c) : std::nullopt;
        have_value = true;
      } else if (c && c->args.size() == 1 && is_call_named(*c, "!", "not")) {
        pending.push_back({Op::Not, c});
        cur = &c->args[0];
      } else {
        const std::optional<double> n = const_eval_num(x);
        result = n ? std::optional<bool>(*n != 0.0) : std::nullopt;
        have_value = true;
      }
    }
    // Climb back through the pending operators with the value in hand.
    bool descended = false;
    while (!pending.empty() && !descended) {
      const Pending p = pending.back();
      pending.pop_back();
      switch (p.op) {
        case Op::Not:
          if (result) result = !*result;
          break;
        case Op::And:
          if (result && *result) {
            cur = &p.call->args[1];
            descended = true;
          }
          break;
        case Op::Or:
          if (result && !*result) {
            cur = &p.call->args[1];
            descended = true;
          }
          break;
      }
    }
    if (!descended) return result;
  }
}

bool Instance::is_statically_excluded() const {
  if (!condition) return false;
  // A condition that does not parse never excludes; its error is dropped
  // because the condition is reported, if at all, where it is evaluated.
  auto parsed = kivo_syntax::expr::parse(*condition);
  if (!parsed.ok()) return false;
  const std::optional<bool> value = const_eval_bool(*parsed);
  return value.has_value() && !*value;
}

std::vector<std::string> split_top_commas(std::string_view text) {
  using kivo_syntax::parser::common::trim;
  // Commas and parentheses are ASCII, and no byte of a multi-byte UTF-8
  // character is ASCII, so walking bytes is walking characters here.
  std::vector<std::string> segments;
  long depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      segments.emplace_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  const std::string_view rest = trim(text.substr(start));
  if (!rest.empty()) segments.emplace_back(rest);
  return segments;
}

bool is_builtin_scalar(std::string_view name) { return scalar_kind_of(name).has_value(); }

}  // namespace kivo_hir
