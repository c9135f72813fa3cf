// Readers of the sample, fitting, optimisation and initial-state children of
// a `<task>`.
#include "kivo_syntax/tasks/study.hpp"

#include <array>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/tasks/values.hpp"

namespace kivo_syntax::tasks::study {

namespace {

using kivo_core::err;
using parser::common::norm_into;
using parser::common::trim;
using values::attr;
using values::is_blank;
using values::missing_attr;
using values::num;
using values::unsupported;

// Fills the study fields of a Task, one child element per call, and reports refused input as a
// ParseError. List-like children such as perturbations, estimates and constraints append, so
// repeated elements accumulate; single settings such as the surrogate or the objective are
// overwritten, so the last one stands. The initial state is the exception, since a second one is
// refused. Sample tables and initial states are built in locals and moved into the Task after
// their last check, so a refusal leaves the field as it was. read_initial_state also depends on
// order: the task's kind must be set before it runs.
constexpr size_t kMaxColumns = 8;  // y, y2 … y8
// Indexed by position in a y row, so index 2 is `y3`. The attribute lookup and the mismatch
// message in read_sample share it.
constexpr std::array<std::string_view, kMaxColumns> kColumnNames{"y",  "y2", "y3", "y4",
                                                                 "y5", "y6", "y7", "y8"};

// The x row of a sample: the raw value split at every comma, each item a
// real literal.
Result<std::vector<double>, ParseError> x_row(std::string_view raw) {
  std::vector<double> row;
  size_t begin = 0;
  // Runs once more than there are commas, so a returned row holds at least one value. For "0," the
  // second pass begins at the end of the text, where substr still yields an empty item; read_real
  // refuses it, so a trailing comma is an error and not a shorter row.
  for (;;) {
    const size_t comma = raw.find(',', begin);
    const std::string_view item =
        raw.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    const std::optional<double> v = values::read_real(item);
    if (!v) {
      return err(unsupported(fmt::format("<samples><sample x=\"{}\"> is not a number", raw)));
    }
    row.push_back(*v);
    if (comma == std::string_view::npos) return row;
    begin = comma + 1;
  }
}

// One `<sample>`: its x row and y row, checked against each other.
Result<void, ParseError> read_sample(Node sample, std::vector<double>& x, std::vector<double>& y) {
  const std::optional<std::string_view> raw_x = attr(sample, "x");
  if (is_blank(raw_x)) {
    return err(missing_attr("<samples><sample>", "x",
                            "every sample must carry its abscissa; a dropped row silently "
                            "changes the fit",
                            sample));
  }
  KIVO_TRY_ASSIGN(x, x_row(*raw_x));

  const std::optional<std::string_view> raw_y = attr(sample, "y");
  if (is_blank(raw_y)) {
    return err(missing_attr("<samples><sample>", "y",
                            "every sample must carry its value; NaN must never be passed to a "
                            "fit",
                            sample));
  }
  // Column c (0-based) holds y for c == 0 and y{c+1} otherwise.
  std::array<std::optional<double>, kMaxColumns> columns;
  KIVO_TRY_ASSIGN(columns[0], values::num_value("y", *raw_y));
  // Index of the last y attribute present. `y` itself is required, so 0 is a valid start and the
  // finished row has highest + 1 values.
  size_t highest = 0;
  for (size_t c = 1; c < kMaxColumns; ++c) {
    const std::optional<std::string_view> raw = attr(sample, kColumnNames[c]);
    // A blank column counts as absent: a blank y2 on its own gives a one-column row, but followed
    // by y3 it is reported as a gap.
    if (is_blank(raw)) continue;
    KIVO_TRY_ASSIGN(columns[c], values::num_value(kColumnNames[c], *raw));
    highest = c;
  }
  // Finds the first hole below the highest column. With y, y3, y4 and y8, highest is 7 and c = 1
  // is empty, so the message names y8 and y2. Once this loop passes, each column up to highest is
  // set, which the dereference in the copy below relies on.
  for (size_t c = 1; c < highest; ++c) {
    if (!columns[c]) {
      return err(unsupported(fmt::format(
          "<samples><sample>: y-column gap — y{} is present but y{} is missing; the "
          "output-column family must be contiguous (no skipped columns)",
          highest + 1, c + 1)));
    }
  }
  y.clear();
  for (size_t c = 0; c <= highest; ++c) y.push_back(*columns[c]);

  // The comma form [t, y1 … ym] repeats every output column in x.
  const size_t m = y.size();
  const size_t n = x.size();
  // Only two or more values on both sides are read as the comma form; x="0,5" with a single y
  // column stays a plain two-value x row. The lower limit on n also keeps the unsigned n - 1 from
  // wrapping.
  if (n >= 2 && m >= 2) {
    if (n - 1 != m) {
      return err(unsupported(fmt::format(
          "<samples><sample>: x lists {} value(s) (1 time + {} y-column(s)) but y/y2..y8 "
          "declare {} column(s); the comma form [t,y1..ym] must repeat every output column "
          "exactly",
          n, n - 1, m)));
    }
    for (size_t k = 0; k < m; ++k) {
      // x[0] is the time, so x[k + 1] pairs with y[k]. For x="0,1,3" with y 1 and y2 2, k = 1
      // compares 3 with 2 and reports value #3. NaN equals nothing, so NaN on both sides is a
      // disagreement too.
      if (!(x[k + 1] == y[k])) {
        return err(unsupported(fmt::format(
            "<samples><sample>: x value #{} is {} but {} is {}; the comma form and the "
            "y-attributes must agree exactly",
            k + 2, num(x[k + 1]), kColumnNames[k], num(y[k]))));
      }
    }
  }
  return kivo_core::Ok{};
}

// The text of `<constraint>` and `<objective>`: the first child when it is
// text, trimmed; empty otherwise.
std::string first_text(Node element) { return parser::common::text(element); }

}  // namespace

Result<void, ParseError> read_samples(Node element, Task& task) {
  SampleTable table;
  size_t first_width = 0;
  std::string scratch;
  for (const Node child : element.element_children()) {
    if (child.norm_name() != "sample") continue;
    std::vector<double> x, y;
    KIVO_TRY(read_sample(child, x, y));
    // The first accepted sample fixes the width that later y rows must match, as SampleTable
    // requires.
    if (table.y_rows.empty()) {
      first_width = y.size();
    } else if (y.size() != first_width) {
      return err(unsupported(fmt::format(
          "<samples>: this <sample> has {} y-column(s) but the first row declared {}; every row "
          "must stack the same outputs",
          y.size(), first_width)));
    }
    // Both rows are pushed together, after the checks, so index i means the same sample in either
    // list.
    table.x_rows.push_back(std::move(x));
    table.y_rows.push_back(std::move(y));
  }
  if (!table.y_rows.empty()) task.samples = std::move(table);
  return kivo_core::Ok{};
}

Result<void, ParseError> read_sampling(Node element, Task& task) {
  const std::optional<std::string_view> raw = attr(element, "size");
  if (is_blank(raw)) {
    return err(missing_attr("<sampling>", "size",
                            "the DOE sample count has no size; a defaulted count silently fixes "
                            "how many samples the design draws (the canonical XSD marks "
                            "`sampling/@size` required)",
                            element));
  }
  uint64_t size = 0;
  // The count is read from trimmed text, while the messages quote the attribute as written. A
  // negative value leaves the switch for the return below it; the other outcomes return in place.
  switch (values::read_count(trim(*raw), size)) {
    case values::CountRead::Ok:
      task.sampling_size = size;
      return kivo_core::Ok{};
    case values::CountRead::NotInteger:
      return err(unsupported(fmt::format("<sampling size=\"{}\"> is not an integer", *raw)));
    case values::CountRead::Negative:
      break;
  }
  return err(
      unsupported(fmt::format("<sampling size=\"{}\"> is not a non-negative integer", *raw)));
}

Result<void, ParseError> read_surrogate(Node element, Task& task) {
  SurrogateSettings settings;
  // The default applies only when the attribute is absent; method="" is stored as an empty text.
  settings.method = std::string(values::attr(element, "method").value_or("lsq"));
  KIVO_TRY_ASSIGN(const std::optional<uint64_t> degree, values::optional_usize(element, "degree"));
  settings.degree = degree.value_or(1);
  // Replaces the whole record, so nothing carries over: method="rbf" followed by a surrogate with
  // only degree="2" ends as ("lsq", 2).
  task.surrogate = std::move(settings);
  return kivo_core::Ok{};
}

Result<void, ParseError> read_perturb(Node element, Task& task) {
  Perturbation p;
  p.name = std::string(attr(element, "name").value_or(""));
  KIVO_TRY_ASSIGN(const std::optional<double> fraction, values::optional_num(element, "fraction"));
  // A missing name or fraction does not drop the entry; it is appended with an empty name or 0.
  p.fraction = fraction.value_or(0.0);
  task.perturb.push_back(std::move(p));
  return kivo_core::Ok{};
}

Result<void, ParseError> read_metrics(Node element, Task& task) {
  std::string scratch;
  for (const Node child : element.element_children()) {
    if (child.norm_name() != "metric") continue;
    // A metric without a name still adds an empty entry.
    task.metrics.emplace_back(attr(child, "name").value_or(""));
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_estimate(Node element, Task& task) {
  const std::optional<std::string_view> name = attr(element, "name");
  // Absent and blank names are tested apart because each has its own message.
  if (!name) {
    return err(missing_attr("<estimate>", "name",
                            "an estimate without a parameter path cannot be fitted", element));
  }
  if (is_blank(*name)) {
    return err(
        missing_attr("<estimate>", "name", "an empty estimate path cannot be fitted", element));
  }
  EstimateRef e;
  e.name = std::string(*name);
  KIVO_TRY_ASSIGN(const std::optional<double> initial, values::optional_num(element, "initial"));
  e.initial = initial.value_or(0.0);
  KIVO_TRY_ASSIGN(e.lower, values::optional_num(element, "lowerBound"));
  KIVO_TRY_ASSIGN(e.upper, values::optional_num(element, "upperBound"));
  KIVO_TRY_ASSIGN(e.weight, values::parse_output_weight("<estimate>", attr(element, "weight")));
  // Equal bounds pass, which pins the parameter to one value. A missing bound stays empty and
  // skips the comparison.
  if (e.lower && e.upper && *e.lower > *e.upper) {
    return err(unsupported(fmt::format(
        "<estimate name=\"{}\"> has lowerBound={} > upperBound={}: an empty box cannot be fitted",
        e.name, num(*e.lower), num(*e.upper))));
  }
  task.estimates.push_back(std::move(e));
  return kivo_core::Ok{};
}

Result<void, ParseError> read_decision(Node element, Task& task) {
  DecisionRef d;
  d.name = std::string(attr(element, "name").value_or(""));
  KIVO_TRY_ASSIGN(d.rate, values::optional_num(element, "rate"));
  // isfinite turns away NaN and infinities; -0 passes, as it compares equal to 0.
  if (d.rate && !(std::isfinite(*d.rate) && *d.rate >= 0)) {
    return err(unsupported(fmt::format("<decision name=\"{}\"> rate must be finite and ≥ 0 (got {})",
                                       d.name, num(*d.rate))));
  }
  KIVO_TRY_ASSIGN(const std::optional<double> lower, values::optional_num(element, "lower"));
  KIVO_TRY_ASSIGN(const std::optional<double> upper, values::optional_num(element, "upper"));
  // An absent bound keeps the infinity that DecisionRef starts with, so that side is unbounded.
  if (lower) d.lower = *lower;
  if (upper) d.upper = *upper;
  task.decisions.push_back(std::move(d));
  return kivo_core::Ok{};
}

Result<void, ParseError> read_objective(Node element, Task& task) {
  task.objective = first_text(element);
  const std::optional<std::string_view> direction = attr(element, "direction");
  // Matches "max" exactly, so "MAX" minimises. Assigned on each call, so a later objective without
  // a direction resets an earlier maximise.
  task.maximize = direction && *direction == "max";
  return kivo_core::Ok{};
}

Result<void, ParseError> read_constraints(Node element, Task& task) {
  std::string scratch;
  for (const Node child : element.element_children()) {
    if (child.norm_name() != "constraint") continue;
    task.constraints.push_back(first_text(child));
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_hyper_params(Node element, Task& task) {
  const std::vector<Node> kids = element.element_children();
  std::string scratch;
  // Names are checked in a pass of their own, so a wrong child is refused before any parameter is
  // appended.
  for (const Node child : kids) {
    if (child.norm_name() != "param") {
      return err(unsupported(fmt::format(
          "<{}> is not a valid child of <hyperParams> (expected <param name=\"…\" value=\"…\">)",
          child.local_name())));
    }
  }
  for (const Node child : kids) {
    HyperParam p;
    p.name = std::string(trim(attr(child, "name").value_or("")));
    p.value = std::string(trim(attr(child, "value").value_or("")));
    // Skipped only when both texts are empty after trimming; a name without a value, or a value
    // without a name, is kept.
    if (p.name.empty() && p.value.empty()) continue;
    task.hyper_params.push_back(std::move(p));
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_initial_state(Node element, Task& task) {
  // An empty optional differs from any value, so a task with no recognised kind is refused here as
  // well.
  if (task.kind != TaskKind::Estimation) {
    const std::string got =
        task.kind ? fmt::format("Some(\"{}\")", as_str(*task.kind)) : std::string("None");
    return err(unsupported(fmt::format(
        "<initialState> is only valid on <task kind=\"estimation\"> (got kind={}); another kind "
        "would silently ignore it",
        got)));
  }
  // A non-empty list serves as the mark that an element was already read. This works because an
  // empty element is refused further down and so cannot pass unnoticed.
  if (!task.initial_state.empty()) {
    return err(unsupported(
        "<task> has more than one <initialState>: the rollout start must be declared once"));
  }
  const std::vector<Node> kids = element.element_children();
  std::string scratch;
  for (const Node child : kids) {
    if (child.norm_name() != "var") {
      return err(unsupported(fmt::format(
          "<{}> is not a valid child of <initialState> (expected <var name=\"…\" value=\"…\">)",
          child.local_name())));
    }
  }
  std::vector<InitialStateRef> read;
  read.reserve(kids.size());
  // Holds views of the attribute text for this call only; the stored records take their own string
  // copies.
  std::unordered_set<std::string_view> seen;
  seen.reserve(kids.size());
  for (const Node var : kids) {
    const std::optional<std::string_view> name = attr(var, "name");
    if (!name) {
      return err(missing_attr("<initialState><var>", "name",
                              "an initial value without a variable path cannot seed the rollout",
                              var));
    }
    if (is_blank(*name)) {
      return err(missing_attr("<initialState><var>", "name",
                              "an empty initial-state path cannot seed the rollout", var));
    }
    if (!seen.insert(*name).second) {
      return err(unsupported(fmt::format(
          "<initialState> names `{}` more than once; duplicate paths make the effective value "
          "order-dependent",
          *name)));
    }
    KIVO_TRY_ASSIGN(const double value,
                    values::required_num(var, "<initialState><var>", "value",
                                         "every <initialState><var> needs a value; a missing one "
                                         "would silently leave the variable at its declared "
                                         "initial="));
    // The number reader accepts "nan" and "inf", so finiteness needs its own test.
    if (!std::isfinite(value)) {
      return err(unsupported(fmt::format(
          "<initialState><var name=\"{}\" value=\"{}\"> is not finite; a NaN/Inf start would "
          "poison every rollout",
          *name, num(value))));
    }
    read.push_back(InitialStateRef{std::string(*name), value});
  }
  // Each child has passed as a `<var>` and added one entry by now, so an empty list means the
  // element had no child elements.
  if (read.empty()) {
    return err(unsupported(
        "<initialState> is empty; omit the element to use the model's declared initial= values, "
        "or name at least one variable"));
  }
  task.initial_state = std::move(read);
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::tasks::study
