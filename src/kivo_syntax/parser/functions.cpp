// Reading `function` elements into FunctionDef records, with their extern
// bindings, derivative declarations and finite-difference settings.
#include "kivo_syntax/parser/functions.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/algorithms.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::functions {

namespace {

using kivo_core::err;
using kivo_core::Ok;

// The name in double quotes, a quote or backslash inside preceded by a
// backslash.
std::string quoted_name(std::string_view s) {
  // Only the quote and the backslash are escaped; a line break in a name goes into the message
  // unchanged.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An absent attribute and an empty one give the same empty string. Where the difference matters,
// optional_attr keeps it.
std::string copy_attr(Node element, std::string_view name) {
  return std::string(common::attr_or(element, name, ""));
}

std::optional<std::string> optional_attr(Node element, std::string_view name) {
  const std::optional<std::string_view> v = common::attr(element, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// `threadSafe` and `relative`: absent, "1" or "true" in any ASCII case.
bool flag_attr(Node element, std::string_view name) {
  const std::optional<std::string_view> v = common::attr(element, name);
  if (!v) return true;
  if (*v == "1") return true;
  // Any other text, such as `yes` or an empty string, reads as false without an error. The length
  // check also keeps the index into `"true"` below within its four letters.
  if (v->size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = (*v)[i];
    // Folding the letters by hand keeps the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

// The error names the element as spelled in the document and carries its span, so `why` needs to
// hold only the reason.
ParseError invalid(Node element, const std::string& fn_name, std::string why) {
  return ParseError(ParseError::Invalid{std::string(element.local_name()), fn_name, std::move(why),
                                        common::span_of(element)});
}

// Unlike `std::isdigit`, this does not depend on the locale and is defined for negative `char`
// values, which bytes of UTF-8 text can be.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 32-bit decimal: an optional plus sign, then digits.
std::optional<uint32_t> read_u32(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed first. A second one, as in `++5`,
  // fails the digit check that follows.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !ascii_digit(s.front())) return std::nullopt;
  uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `4294967296` does not fit and sets `ec`; `12x` stops at the `x`, so `ptr` falls short of the
  // end. Both read as nothing.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A finite decimal floating-point literal: optional sign, digits with an
// optional fraction, an optional exponent; no white space. Values out of
// range read as nothing.
std::optional<double> read_finite_f64(std::string_view s) {
  // The form is checked by hand because from_chars alone would also take `inf` and `nan`, and
  // would stop quietly in front of a malformed tail.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so `1.` and `.5` pass while `.` and a
  // lone sign do not.
  size_t digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs a digit of its own: `1e` and `1e+` leave `i` at `exp` and are refused.
    const size_t exp = i;
    while (i < s.size() && ascii_digit(s[i])) ++i;
    if (i == exp) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  std::string_view num = s;
  // `front` needs a non-empty view, which holds here because at least one digit was found above.
  if (num.front() == '+') num.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Nothing is refused here: a missing `library` or `symbol` is stored as an empty string, and a
// missing `ffi` becomes `c`.
ast::ExternDecl read_extern(Node element) {
  ast::ExternDecl x;
  x.ffi = common::norm(common::attr_or(element, "ffi", "c"));
  x.library = copy_attr(element, "library");
  x.symbol = copy_attr(element, "symbol");
  x.thread_safe = flag_attr(element, "threadSafe");
  x.span = common::span_of(element);
  return x;
}

Result<ast::FdSettings, ParseError> read_fd(Node element, const std::string& fn_name) {
  ast::FdSettings fd;
  if (const std::optional<std::string_view> step = common::attr(element, "step")) {
    // A step that is no number, not finite or not above 0 would make the
    // difference quotient meaningless; it is refused, not replaced.
    const std::optional<double> v = read_finite_f64(*step);
    // `0`, `-0` and `-1e-6` are refused by the comparison. `1e-400` is too small for a double, so
    // it already reads as nothing.
    if (!v || !(*v > 0.0)) {
      return err(invalid(
          element, fn_name,
          fmt::format("step={} is not a finite-difference step: give a finite number above 0 "
                      "(e.g. `1e-6`), or leave `step` out for the default 1e-6",
                      common::quoted(*step))));
    }
    fd.step = *v;
  }
  fd.relative = flag_attr(element, "relative");
  return fd;
}

Result<ast::DerivDecl, ParseError> read_derivative(Node element, const std::string& fn_name) {
  ast::DerivDecl d;
  const std::string mode = common::norm(common::attr_or(element, "mode", "opaque"));
  // A mode other than `analytic` or `fd` falls back to Opaque without an error, the same as a
  // missing one.
  d.mode = mode == "analytic" ? ast::DerivMode::Analytic
           : mode == "fd"     ? ast::DerivMode::Fd
                              : ast::DerivMode::Opaque;
  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "partial") {
      std::string wrt = copy_attr(child, "wrt");
      std::optional<Node> eq;
      // The first `equation` child wins and later ones are ignored. Without one, the text of the
      // `partial` element itself is the expression.
      for (Node k : common::children(child)) {
        if (common::name_is(k, "equation")) {
          eq = k;
          break;
        }
      }
      const std::string text = common::text(eq ? *eq : child);
      auto parsed = expr::parse(text);
      if (!parsed.ok()) {
        // Dropping it would leave the derivative with respect to `wrt`
        // undeclared without a word.
        return err(invalid(
            child, fn_name,
            fmt::format("the derivative with respect to {} is not an expression: {}; <partial> "
                        "text = {} — write the partial derivative as an expression of the "
                        "inputs (e.g. `2 * x`)",
                        common::quoted(wrt), expr::to_text(parsed.error()),
                        algorithms::one_line_excerpt(text))));
      }
      // `wrt` is moved only now, because the refusal above still quotes it.
      d.partials.emplace_back(std::move(wrt), std::move(parsed).value());
    } else if (n == "zeroderivative" || n == "noderivative") {
      // Both element names mean the same here and feed one list.
      d.zero_wrt.push_back(copy_attr(child, "wrt"));
    } else if (n == "derivativesymbol") {
      ast::DerivativeSymbolDecl s;
      if (const std::optional<std::string_view> order = common::attr(child, "order")) {
        const std::optional<uint32_t> v = read_u32(*order);
        // `0`, `-1`, `1.5` and `4294967296` all end up here. Without the attribute, the order
        // keeps the default of the record.
        if (!v || *v == 0) {
          return err(invalid(
              child, fn_name,
              fmt::format("order={} is not a derivative order: give a whole number from 1 to "
                          "4294967295, or leave `order` out for order 1",
                          common::quoted(*order))));
        }
        s.order = *v;
      }
      s.symbol = copy_attr(child, "symbol");
      s.span = common::span_of(child);
      d.symbols.push_back(std::move(s));
    }
  }
  d.span = common::span_of(element);
  return d;
}

}  // namespace

// Children are handled in document order and unknown ones are skipped. A later `body` or
// `algorithm` replaces the expression set by an earlier one, while names from repeated `inputs`,
// `outputs` and `locals` add up.
Result<ast::FunctionDef, ParseError> parse_function(Node element) {
  ast::FunctionDef f;
  f.name = copy_attr(element, "name");
  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "inputs") {
      for (Node k : common::children(child)) {
        if (!common::name_is(k, "input")) continue;
        ast::InputDef in;
        in.name = copy_attr(k, "name");
        in.type = optional_attr(k, "type");
        in.unit = optional_attr(k, "unit");
        // The name is copied before `in` is moved from. Both lists grow together, so the same
        // index means the same input in each.
        f.input_names.push_back(in.name);
        f.inputs.push_back(std::move(in));
      }
    } else if (n == "outputs") {
      for (Node k : common::children(child))
        if (common::name_is(k, "output"))
          f.output_names.push_back(copy_attr(k, "name"));
    } else if (n == "locals") {
      for (Node k : common::children(child))
        if (common::name_is(k, "local")) f.local_names.push_back(copy_attr(k, "name"));
    } else if (n == "body") {
      const std::string text = common::text(child);
      auto parsed = expr::parse(text);
      if (!parsed.ok()) {
        const kivo_core::Span s = common::span_of(child);
        return err(ParseError(ParseError::Expr{fmt::format(
            "<function name={}> <body> at {}:{} is not a right-hand-side expression: {}; <body> "
            "text = {} — write the expression only (e.g. `x * x`), not an equation `y = …`",
            quoted_name(f.name), s.start, s.end, expr::to_text(parsed.error()),
            algorithms::one_line_excerpt(text))}));
      }
      f.body = std::move(parsed).value();
    } else if (n == "algorithm") {
      // The algorithm sees the input and output names collected so far, which means those of
      // elements that stand before it in the function.
      auto lowered = algorithms::compile_algorithm(child, f.input_names, f.output_names);
      if (!lowered.ok()) {
        algorithms::AlgorithmError& e = lowered.error();
        // An error with a place becomes Invalid, with element and span; one without has only its
        // message to pass on. `e` refers into `lowered`, which is not used again after these
        // moves.
        if (e.at) {
          return err(ParseError(ParseError::Invalid{std::move(e.at->element), f.name,
                                                    std::move(e.message), e.at->span}));
        }
        return err(ParseError(ParseError::Unsupported{std::move(e.message)}));
      }
      f.body = std::move(lowered).value();
    } else if (n == "extern") {
      f.extern_decl = read_extern(child);
    } else if (n == "derivative") {
      KIVO_TRY_ASSIGN(f.derivative, read_derivative(child, f.name));
    } else if (n == "fd") {
      KIVO_TRY_ASSIGN(f.fd, read_fd(child, f.name));
    }
  }
  // This check waits until all children are read, so `derivative` may stand before or after
  // `extern`.
  if (f.derivative && !f.extern_decl) {
    return err(ParseError(ParseError::Unsupported{fmt::format(
        "<function name={}> declares <derivative> at {}:{} without an <extern> — the derivative "
        "model is only meaningful on the `extern` form (basic XSD xs:choice: <body> | "
        "extern+derivative+fd | <algorithm>); a <body>/<algorithm> function must not also "
        "declare a derivative, because the engine drops non-extern derivative declarations "
        "(docs/design/xsd-semantic-adjudication.md §3)",
        quoted_name(f.name), f.derivative->span.start, f.derivative->span.end)}));
  }
  // Anything other than `external` in normal form counts as Pure. The kind comes from this
  // attribute alone, whether or not an `extern` child was read.
  f.kind = common::norm(common::attr_or(element, "kind", "pure")) == "external"
               ? ast::FunctionKind::External
               : ast::FunctionKind::Pure;
  // These two keep an absent attribute apart from an empty one.
  f.evaluator = optional_attr(element, "evaluator");
  f.returns = optional_attr(element, "returns");
  f.span = common::span_of(element);
  return f;
}

Result<void, ParseError> collect_functions(Node section, std::vector<ast::FunctionDef>& out) {
  std::string scratch;
  for (Node child : common::children(section)) {
    if (child.norm_name() != "function") continue;
    // The first function that fails ends the read, and those before it stay in `out`.
    KIVO_TRY_ASSIGN(auto f, parse_function(child));
    out.push_back(std::move(f));
  }
  return Ok{};
}

}  // namespace kivo_syntax::parser::functions
