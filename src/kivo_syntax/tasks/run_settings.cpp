// Readers of `<tspan>`, `<solver>`, the output selections and `<data>`.
#include "kivo_syntax/tasks/run_settings.hpp"

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/tasks/values.hpp"

namespace kivo_syntax::tasks::run_settings {

namespace {

using kivo_core::err;
using parser::common::norm_into;
using parser::common::trim;
using values::attr;
using values::is_blank;
using values::missing_attr;
using values::unsupported;

// An optional '+' then ASCII digits, up to the unsigned 64-bit maximum; the
// text is taken as written, so blanks are refused.
std::optional<uint64_t> read_unsigned(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed by hand. In `++5` the second
  // plus remains and fails the digit check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Tested after the plus is gone, so that a lone `+` counts as empty. Requiring a digit first
  // also refuses `-0` and a leading blank.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that is no digit, so the end pointer must be compared
  // too: `5.0` parses as 5 but stops at the point. A value above the maximum, such as
  // 18446744073709551616, comes back as an error code.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Appends one selected output and its weight, keeping the two lists of the
// same length.
Result<void, ParseError> push_output(Node weighted, std::string_view name, Task& task) {
  // Parsed before either list grows, so a refused weight leaves both lists as they were. An absent
  // weight is stored as an empty optional, which keeps index i of one list matched with index i of
  // the other.
  KIVO_TRY_ASSIGN(const std::optional<double> weight,
                  values::parse_output_weight("<output>", attr(weighted, "weight")));
  task.outputs.emplace_back(name);
  task.output_weights.push_back(weight);
  return kivo_core::Ok{};
}

}  // namespace

// Both numbers are read before the span is assigned, so a refusal leaves an earlier span in place.
// If both ends are bad, `to` is the one reported.
Result<void, ParseError> read_tspan(Node element, Task& task) {
  KIVO_TRY_ASSIGN(const double to,
                  values::required_num(
                      element, "<tspan>", "to",
                      "the integration span has no end; a defaulted end silently changes the "
                      "window the solver integrates over (the canonical XSD marks `tspan/@to` "
                      "required)"));
  KIVO_TRY_ASSIGN(const std::optional<double> from, values::optional_num(element, "from"));
  task.tspan = TimeSpan{from.value_or(0.0), to};
  return kivo_core::Ok{};
}

Result<void, ParseError> read_solver(Node element, Task& task) {
  const std::optional<std::string_view> name = attr(element, "name");
  // Only an absent attribute clears the name; `name=""` is stored as a present, empty text.
  task.solver = name ? std::optional<std::string>(*name) : std::nullopt;
  const std::optional<std::string_view> steps = attr(element, "steps");
  if (!steps) {
    // Without this reset, `<solver steps="3"/><solver/>` would keep the 3 of the first element.
    task.solver_steps.reset();
    return kivo_core::Ok{};
  }
  const std::optional<uint64_t> n = read_unsigned(*steps);
  if (!n) {
    return err(unsupported(
        fmt::format("<solver steps=\"{}\"> is not a non-negative integer", *steps)));
  }
  task.solver_steps = *n;
  return kivo_core::Ok{};
}

Result<void, ParseError> read_outputs(Node element, Task& task) {
  const std::optional<std::string_view> own = attr(element, "name");
  // A blank or absent name on the element itself is not an error, since a plain `<outputs>` has
  // none. Its weight is then not looked at either, so `<output name=" " weight="abc"/>` passes.
  if (!is_blank(own)) KIVO_TRY(push_output(element, *own, task));

  const std::vector<Node> kids = element.element_children();
  std::string scratch;
  // A separate pass, so that a wrong child is reported ahead of any fault in its siblings:
  // `<outputs><var/><x/></outputs>` names `<x>`, not the nameless `<var>`. Matching uses the
  // comparison form, while the message quotes the names as written.
  for (const Node child : kids) {
    const std::string_view n = child.norm_name();
    if (n != "var" && n != "output") {
      return err(unsupported(fmt::format(
          "<{}> is not a valid child of <{}> (expected <var name=\"…\">)", child.local_name(),
          element.local_name())));
    }
  }
  // Only direct children are read; a `<var>` nested in another `<var>` adds nothing. Unlike the
  // element's own name, a child's name must be present and not blank.
  for (const Node child : kids) {
    const std::optional<std::string_view> name = attr(child, "name");
    if (!name) {
      return err(missing_attr("<output>", "name",
                              "an output declaration without a name does not select any "
                              "variable; the runner would silently fall back to the first "
                              "non-parameter variable",
                              child));
    }
    if (is_blank(*name)) {
      return err(missing_attr("<output>", "name",
                              "an empty output name does not select any variable", child));
    }
    KIVO_TRY(push_output(child, *name, task));
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_data(Node element, Task& task) {
  const std::optional<std::string_view> source = attr(element, "source");
  if (!source) {
    return err(missing_attr("<data>", "source",
                            "a <data> ref without a source path selects no file to read",
                            element));
  }
  if (is_blank(*source)) {
    return err(missing_attr("<data>", "source",
                            "an empty <data source> path selects no file to read", element));
  }
  // Filled locally and appended last, so a refused format adds no entry to the task.
  DataRef ref;
  // Blanks serve only the emptiness test above; the path keeps them, so `  obs.csv ` is stored as
  // written.
  ref.source = std::string(*source);
  if (const std::optional<std::string_view> cols = attr(element, "cols")) {
    ref.columns = std::string(*cols);
  }
  const std::optional<std::string_view> format = attr(element, "format");
  // A blank format counts as absent and leaves the field unset.
  if (!is_blank(format)) {
    // Trimmed and lowered in ASCII before the comparison, so ` TSV ` is stored as `tsv`. The
    // refusal quotes this normalized text: ` XLSX ` is reported as `xlsx`.
    std::string f(trim(*format));
    for (char& c : f) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    if (f != "csv" && f != "tsv") {
      return err(unsupported(fmt::format(
          "<data format=\"{}\"> is not a recognised table format (accepted: csv, tsv — "
          "lowercase)",
          f)));
    }
    ref.format = std::move(f);
  }
  task.data.push_back(std::move(ref));
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::tasks::run_settings
