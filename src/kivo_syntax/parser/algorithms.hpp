// Lowering of a function's `algorithm` element (assign, return, if, for,
// while) into one expression of its inputs, by symbolic execution at parse time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::algorithms {

using kivo_core::Result;
using kivo_core::Span;
using kivo_core::surface_expr::Expr;
using xml::Node;

// A `for` runs at most this many times per statement.
inline constexpr uint64_t max_for_iterations = 10001;
// A `while` body runs at most this many times per statement.
inline constexpr uint32_t max_while_iterations = 1024;
// Values this long or longer are not folded to numbers.
inline constexpr size_t max_fold_bytes = 513;
// Nested loops multiply, so the whole lowering has a budget of its own:
// statements visited, loop rounds and variables copied or merged for the
// branches of an `if`...
inline constexpr uint64_t max_unrolled_steps = 1000000;
// ...and bytes of expression text built by substitution.
inline constexpr uint64_t max_unrolled_text_bytes = 16ull << 20;

// Why an algorithm could not be lowered. `at` names the statement when the
// statement itself is refused (its element name as written and its span);
// the function reader then adds the function's name.
struct AlgorithmError {
  struct At {
    std::string element;
    Span span;
  };
  std::string message;
  std::optional<At> at;
};

// Variable name -> the expression text it stands for. Values are shared
// between copies, so the copies made for the branches of an `if` cost one
// pointer per variable.
class Environment {
 public:
  using Value = std::shared_ptr<const std::string>;
  using Map = std::map<std::string, Value, std::less<>>;

  void set(std::string_view name, std::string value);
  void set_shared(std::string_view name, Value value);
  const std::string* find(std::string_view name) const;
  const Value* find_shared(std::string_view name) const;
  const Map& entries() const { return map_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

// Lowers an `algorithm` element: the inputs stand for themselves, the
// statements run, and the body is the returned text or else the value of
// the first output, parsed.
Result<Expr, AlgorithmError> compile_algorithm(Node algorithm,
                                               std::span<const std::string> input_names,
                                               std::span<const std::string> output_names);

// Runs the element children of `list` as statements on `env`, setting
// `return_slot` when a `return` runs; does nothing when it is already set.
// Nested statement lists run on an explicit stack, not by recursion.
Result<void, AlgorithmError> exec_algorithm(Node list, Environment& env,
                                            std::optional<std::string>& return_slot);

// The text with every name that is a variable of `env` replaced by its value
// in parentheses. Only names that stand as names are replaced: never a
// letter inside a number (2.5e-7), a called function's name, a dotted name,
// a keyword, a comprehension's loop variable or text inside a string
// literal. A text that does not lex is returned unchanged.
std::string subst_idents(std::string_view text, const Environment& env);

// The value of an expression without any reference, else nothing.
std::optional<double> eval_const_alg_expr(const Expr& e);

// A folded value as text: an integer below 1e15 without a decimal point,
// else the shortest text that reads back to the same value.
std::string folded_number_text(double x);

// A user text on one line for messages: each run of white space becomes one
// space, and a result of 61 characters or more is cut to its first 60
// followed by "…".
std::string one_line_excerpt(std::string_view text);

}  // namespace kivo_syntax::parser::algorithms
