// Readers of clocks and observe groups, and the shared decimal-literal reader.
#include "kivo_syntax/parser/model_clocks.hpp"


#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

// An interval a sample clock can tick at: positive, not NaN.
bool usable_interval(double v) { return v > 0.0; }

}  // namespace

Result<std::pair<std::string, double>, ParseError> parse_clock(Node element) {
  // The name is taken before the interval is checked, so that the refusal can say which clock it
  // concerns; without a `name` attribute it says `c`.
  std::string name(common::attr_or(element, "name", "c"));
  const std::string_view interval_text = common::attr_or(element, "interval", "1");
  const std::optional<double> interval = common::float_literal(interval_text);
  // The missing value is tested first, since an empty optional must not be dereferenced. `1e999`
  // reads as infinity and passes, while `1e-400` underflows to 0 and is refused like a written 0.
  if (!interval || !usable_interval(*interval)) {
    // A malformed interval used to become 1.0 without a word, which silently
    // changes the sampling rate; a zero, negative or NaN interval cannot tick.
    return err(ParseError(ParseError::Invalid{
        "clock", name,
        fmt::format("interval {} is not a positive number; the accepted form is a decimal "
                    "literal greater than 0 such as `0.01`, `1e-3` or `inf` (reading it as 1.0 "
                    "would silently change the sampling rate)",
                    common::quoted(interval_text)),
        common::span_of(element)}));
  }
  return std::pair<std::string, double>(std::move(name), *interval);
}

// Clocks are appended one at a time, so a refusal part-way leaves the earlier ones in
// `model.clocks`; callers have to go by the result, not by the list.
Result<void, ParseError> read_clocks(Node section, ast::Model& model) {
  std::string scratch;
  for (Node child : common::children(section)) {
    // The name is compared in normalised form, so `<Clock>` and `<c-lock>` pass, but the message
    // shows it as written, as in `<Timer_X>`.
    if (child.norm_name() != "clock") {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "`<clocks>` only accepts `<clock>` children (XSD kivo-canonical-basic.xsd:464); found "
          "`<{}>`",
          child.local_name())}));
    }
    KIVO_TRY_ASSIGN(auto clock, parse_clock(child));
    model.clocks.push_back(std::move(clock));
  }
  return {};
}

Result<void, ParseError> read_clock(Node element, ast::Model& model) {
  KIVO_TRY_ASSIGN(auto clock, parse_clock(element));
  model.clocks.push_back(std::move(clock));
  return {};
}

void read_observe(Node element, ast::Model& model) {
  ast::Observe group;
  group.name = std::string(common::attr_or(element, "name", "default"));
  std::string scratch;
  for (Node child : common::children(element)) {
    if (child.norm_name() != "var") continue;
    const std::optional<std::string_view> path = common::attr(child, "path");
    if (!path || path->empty()) continue;
    std::optional<std::string> label;
    // An absent `name` leaves the label unset, while `name=""` gives an empty label; the entry
    // keeps the two apart.
    if (const auto name = common::attr(child, "name")) label.emplace(*name);
    group.vars.emplace_back(std::string(*path), std::move(label));
  }
  group.span = common::span_of(element);
  model.observes.push_back(std::move(group));
}

}  // namespace kivo_syntax::parser::model
