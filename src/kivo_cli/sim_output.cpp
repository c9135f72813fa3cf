// Text and JSON forms of a transient run, written row by row as the run
// makes its points.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"

namespace kivo::cmd_solve {

namespace {

using namespace loader::observe_cell;

// The value of observe cell `c` at time t in value row `row`; none for NotFound.
std::optional<double> cell_value(const loader::ObserveCell& c, double t, std::span<const double> row) {
  if (std::holds_alternative<Time>(c)) return t;
  if (const auto* u = std::get_if<Unknown>(&c)) return u->index < row.size() ? row[u->index] : NAN;
  if (const auto* k = std::get_if<Known>(&c)) return k->value;
  return std::nullopt;
}

double at(std::span<const double> row, size_t p) { return p < row.size() ? row[p] : NAN; }

size_t printed_rows(const SimTable& table) { return std::min(table.t.size(), table.rows.size()); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Each column is 16 characters wide, or one more than its name: a field is
// a blank and the text right-aligned in the rest, so neighbouring fields
// never run together, not even when a text fills its whole field (a long
// name, -3.95000000e-323).
std::vector<size_t> text_widths(const SimTable& layout) {
  std::vector<size_t> widths;
  widths.reserve(layout.columns.size());
  for (const std::string& c : layout.columns) widths.push_back(std::max<size_t>(16, char_count(c) + 1));
  return widths;
}

void append_field(std::string& out, std::string_view text, size_t width) {
  out += ' ';
  const size_t n = char_count(text);
  if (n + 1 < width) out.append(width - 1 - n, ' ');
  out.append(text);
}

void append_value_field(std::string& out, double v, size_t width) {
  out += ' ';
  kivo_core::append_sci_right(out, v, 8, width - 1);
}

std::string text_header(const SimTable& layout, const std::vector<size_t>& widths) {
  std::string out = fmt::format("{:>14}", "t");
  for (size_t i = 0; i < layout.columns.size(); ++i) append_field(out, layout.columns[i], widths[i]);
  out += '\n';
  return out;
}

// The columns that have a dimension text: name and text, in column order.
std::vector<std::pair<std::string, std::string>> units_of(const SimTable& layout) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < layout.columns.size() && i < layout.units.size(); ++i)
    if (layout.units[i]) out.emplace_back(layout.columns[i], *layout.units[i]);
  return out;
}

// Column name -> dimension text (a later column of the same name wins).
nlohmann::json units_object(std::span<const std::pair<std::string, std::string>> units) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, unit] : units) object[name] = unit;
  return object;
}

// The document's opening up to its column names' closing bracket. The
// names are written one by one, as the array's dump writes them, without a
// document of a large network's names.
std::string json_columns(const SimTable& layout) {
  std::string out = R"({"apiVersion":"kivo.simulate/v1","columns":[)";
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    if (i > 0) out += ',';
    json_out::append_string(out, layout.columns[i]);
  }
  return out + ']';
}

// The members of the document before its rows, up to the rows' opening
// bracket (after the column names), and after them, from the closing
// bracket on.
std::string json_head(size_t columns, size_t known, size_t points, double seconds, const std::string& doc_hash) {
  using nlohmann::json;
  const json meta = {{"docHash", doc_hash},
                     {"durationMs", duration_ms(seconds)},
                     {"engineVersion", std::string(ENGINE_VERSION)},
                     {"unitCoverage", {{"complete", known == columns}, {"known", known}, {"total", columns}}}};
  return R"(,"meta":)" + json_out::dump(meta) + R"(,"points":)" + std::to_string(points) + R"(,"rows":[)";
}

std::string json_tail(const SimTable& layout, const nlohmann::json& units, size_t steps,
                      std::span<const double> times) {
  using nlohmann::json;
  std::string out = R"(],"steps":)" + std::to_string(steps) + R"(,"system":)" + json_out::dump(json(layout.system)) +
                    R"(,"t":[)";
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0) out += ',';
    json_out::append_number(out, times[i]);
  }
  return out + R"(],"units":)" + json_out::dump(units) + "}";
}

}  // namespace

double bdf_first_step(double t0, double t1, size_t steps) {
  if (steps == 0) return 0.0;
  const double h = (t1 - t0) / static_cast<double>(steps);
  if (!std::isfinite(h) || !(h > 0.0)) return 0.0;
  return std::max(std::min(0.1 * h, 1e-3), 1e-9);
}

SimWriter::SimWriter(SimTable layout, bool json, size_t memory_bound)
    : layout_(std::move(layout)), json_(json), column_count_(layout_.columns.size()), spool_(memory_bound) {
  layout_.t.clear();
  layout_.rows.clear();
  // The column names and units are written once, at the end, but held for
  // the whole run: they are kept as the text they are written as (and the
  // units of the columns that have one), not one string per column.
  if (json_) {
    columns_text_ = json_columns(layout_);
    units_ = units_of(layout_);
  } else {
    widths_ = text_widths(layout_);
    columns_text_ = text_header(layout_, widths_);
  }
  std::vector<std::string>().swap(layout_.columns);
  std::vector<std::optional<std::string>>().swap(layout_.units);
}

void SimWriter::row(double t, std::span<const double> values) {
  if (json_) {
    // The row is written straight into line_, which keeps room for the
    // longest row of this layout (",[" , every value and its comma, "]")
    // and is never shrunk: the numbers need no copy each.
    const size_t room = 3 + (layout_.state_positions.size() + layout_.cells.size()) * (json_out::kNumberRoom + 1);
    if (line_.size() < room) line_.resize(room);
    char* const start = line_.data();
    char* w = start;
    if (!times_.empty()) *w++ = ',';
    *w++ = '[';
    bool first = true;
    auto comma = [&] {
      if (!first) *w++ = ',';
      first = false;
    };
    for (size_t p : layout_.state_positions) {
      comma();
      w = json_out::write_number(w, at(values, p));
    }
    for (const auto& c : layout_.cells) {
      comma();
      const auto v = cell_value(c, t, values);
      if (v) {
        w = json_out::write_number(w, *v);
      } else {
        std::memcpy(w, "null", 4);
        w += 4;
      }
    }
    *w++ = ']';
    times_.push_back(t);
    spool_.append(std::string_view(start, static_cast<size_t>(w - start)));
    return;
  }
  line_.clear();
  {
    kivo_core::append_fixed_right(line_, t, 6, 14);
    line_ += ' ';
    size_t column = 0;
    auto next_width = [&] {
      const size_t w = column < widths_.size() ? widths_[column] : 16;
      ++column;
      return w;
    };
    for (size_t p : layout_.state_positions) append_value_field(line_, at(values, p), next_width());
    for (const auto& c : layout_.cells) {
      const size_t width = next_width();
      if (const auto v = cell_value(c, t, values)) {
        append_value_field(line_, *v, width);
      } else {
        append_field(line_, "-", width);
      }
    }
    line_ += '\n';
  }
  times_.push_back(t);
  spool_.append(line_);
}

Result<void, Error> SimWriter::finish(size_t steps, double seconds, const std::string& doc_hash,
                                      const std::function<void(std::string_view)>& out) {
  if (json_) {
    const nlohmann::json units = units_object(units_);
    return spool_.drain(columns_text_ + json_head(column_count_, units.size(), times_.size(), seconds, doc_hash),
                        json_tail(layout_, units, steps, times_), out);
  }
  return spool_.drain(columns_text_, fmt::format("{} steps\n", steps), out);
}

namespace {

// The whole output of a table held in memory (its spool never moves to a
// file, so it cannot fail).
std::string written(const SimTable& table, bool json, double seconds, const std::string& doc_hash) {
  SimWriter writer(table, json, SIZE_MAX);
  for (size_t i = 0; i < printed_rows(table); ++i) writer.row(table.t[i], table.rows[i]);
  std::string text;
  (void)writer.finish(table.steps, seconds, doc_hash, [&](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace

std::string simulate_text(const SimTable& table) { return written(table, false, 0.0, ""); }

std::string simulate_json(const SimTable& table, double seconds, const std::string& doc_hash) {
  return written(table, true, seconds, doc_hash);
}

}  // namespace kivo::cmd_solve
