// Output parsers of the run handler.
#include "output.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "json.hpp"

namespace kivo_vantle {

// Turns the text printed by a run into JSON fragments and aligned plain text. parse_solve_output
// and parse_simulate_output find the JSON document with first_object, fill gaps with defaults and
// build both forms; an empty optional tells the caller that no usable document was there.
// series_from_table reads a whitespace-separated table instead and shares series_json with the
// simulate path, while parse_check_summary reads one summary line; these two answer a missing
// result with the text null. The split functions return views into their input, which must outlive
// them.
std::string format_sci(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", decimals, value);
  std::string s(buf);
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  // atoi drops the plus sign and leading zeros of the printf exponent, so 1.500e+03 becomes
  // 1.500e3 and 2.000e-07 becomes 2.000e-7.
  int exponent = std::atoi(s.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exponent);
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so the 1 and 4 decimals used here fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Counts bytes, and longer text is kept whole instead of cut, so a wide entry shifts its row.
std::string pad_left(std::string_view text, size_t width) {
  std::string out;
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
  return out;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
  return out;
}

// An empty text gives one empty line, and a final line break gives an empty last line. The
// carriage return is removed only in front of a line break, not at the end of an unfinished last
// line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// Reads a whole decimal integer, with 0 standing for a missing key, other characters or a value
// outside 64 bits. 12x therefore gives 0, not 12.
int64_t get_int(const SummaryMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  std::string_view v = it->second;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), out);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return out;
}

// Uses the first line that starts with the tag and turns its key=value words into an object with
// fixed keys. From "summary: errors=0 warnings=2" come errors 0, warnings 2, 0 for the other
// counts and five_level as unknown.
std::string parse_check_summary(std::string_view out) {
  for (std::string_view raw : split_lines(out)) {
    std::string_view line = trim(raw);
    static constexpr std::string_view kTag = "summary:";
    if (line.substr(0, kTag.size()) != kTag) continue;
    SummaryMap map;
    for (std::string_view word : split_ws(line.substr(kTag.size()))) {
      size_t eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      map.insert_or_assign(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    std::string json = "{";
    static constexpr const char* kCounts[] = {"errors", "warnings", "models",    "systems",
                                              "types",  "portTypes", "units",    "functions"};
    for (const char* key : kCounts) {
      json += json_string(key) + ":" + std::to_string(get_int(map, key)) + ",";
    }
    auto five = map.find("five_level");
    json += "\"five_level\":" + json_string(five == map.end() ? "unknown" : five->second) + "}";
    return json;
  }
  return "null";
}

namespace {

// Starts at the first brace, and parse_json ignores what follows the object, so text on both sides
// is tolerated as long as none before it holds a brace.
std::optional<JsonValue> first_object(std::string_view out) {
  size_t brace = out.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto v = parse_json(out.substr(brace));
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

uint64_t to_count(double x) {
  if (!(x > 0)) return 0;  // negative, zero and not-a-number
  // The constant rounds to 2^64 as a double, so the cast below sees only values that fit;
  // converting a larger one is undefined.
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Missing fields or fields of another type keep their defaults, and only a missing object fails
// the parse. solve_meta and steady_vars are JSON text, while readable is laid out for people.
std::optional<SolveParse> parse_solve_output(std::string_view out) {
  auto doc = first_object(out);
  if (!doc) return std::nullopt;
  std::string system = get_string(*doc, "system").value_or("System");
  uint64_t unknowns = to_count(get_number(*doc, "unknowns").value_or(0));
  bool converged = true;
  std::optional<double> residual;  // absent or null stays absent: never reported as 0
  uint64_t iterations = 0;
  double duration = 0;
  std::string method = "newton", engine = "1.9.4";
  if (const JsonValue* meta = doc->find("meta"); meta && meta->is_object()) {
    if (const JsonValue* c = meta->find("converged"); c && c->is_bool()) converged = c->boolean;
    // A literal past the double range reads as infinity and would be written as 0, so it counts as
    // absent.
    if (const JsonValue* r = meta->find("residual"); r && r->is_number() && std::isfinite(r->number)) {
      residual = r->number;
    }
    if (const JsonValue* it = meta->find("iterations"); it && it->is_number()) iterations = to_count(it->number);
    if (const JsonValue* d = meta->find("durationMs"); d && d->is_number()) duration = d->number;
    method = get_string(*meta, "method").value_or(method);
    engine = get_string(*meta, "engineVersion").value_or(engine);
  }
  SolveParse p;
  p.solve_meta = "{\"system\":" + json_string(system) + ",\"unknowns\":" + std::to_string(unknowns) +
                 ",\"converged\":" + json_bool(converged) +
                 ",\"residual\":" + (residual ? json_number(*residual) : "null") +
                 ",\"iterations\":" + std::to_string(iterations) + ",\"engine_ms\":" + json_number(duration) +
                 ",\"method\":" + json_string(method) + ",\"engine_version\":" + json_string(engine) + "}";
  p.readable = "system: " + system + " (" + std::to_string(unknowns) + " unknowns, method=" + method +
               ", iterations=" + std::to_string(iterations) +
               ", residual=" + (residual ? format_sci(*residual, 3) : "null") +
               ", engine=" + format_fixed(duration, 1) + " ms)\n";
  p.steady_vars = "[";
  bool first = true;
  if (const JsonValue* values = doc->find("values"); values && values->is_array()) {
    for (const JsonValue& item : values->items) {
      if (!item.is_object()) continue;
      std::string path = get_string(item, "path").value_or("");
      std::string unit = get_string(item, "unit").value_or("1");
      double value = 0;
      if (const JsonValue* v = item.find("value"); v && v->is_number()) value = v->number;
      // A flag rather than the index decides on the comma, because skipped items would otherwise
      // leave a leading one.
      if (!first) p.steady_vars += ",";
      first = false;
      p.steady_vars += "{\"path\":" + json_string(path) + ",\"unit\":" + json_string(unit) +
                       ",\"value\":" + json_number(value) + "}";
      p.readable += "  " + pad_right(path, 28) + " " + pad_left(format_sci(value, 8), 16) + "  [" + unit + "]\n";
    }
  }
  p.steady_vars += "]";
  return p;
}

// columns must have at least as many entries as names, since one index serves both. step_count is
// the number of time points, not the length of a column.
std::string series_json(const Series& s) {
  std::string out = "{\"step_count\":" + std::to_string(s.t.size()) + ",\"t\":[";
  for (size_t i = 0; i < s.t.size(); ++i) {
    if (i) out += ",";
    out += json_number(s.t[i]);
  }
  out += "],\"columns\":[";
  for (size_t c = 0; c < s.names.size(); ++c) {
    const auto& vals = s.columns[c];
    double lo = 0, hi = 0;
    bool any = false;
    for (double v : vals) {
      // Infinities and not-a-number stay out of min and max; a column with no finite value reports
      // 0 for both.
      if (!std::isfinite(v)) continue;
      if (!any) {
        lo = hi = v;
        any = true;
      } else {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    double initial = vals.empty() ? 0 : vals.front();
    double final_value = vals.empty() ? 0 : vals.back();
    if (c) out += ",";
    out += "{\"name\":" + json_string(s.names[c]) + ",\"min\":" + json_number(lo) + ",\"max\":" + json_number(hi) +
           ",\"initial\":" + json_number(initial) + ",\"final\":" + json_number(final_value) + ",\"values\":[";
    for (size_t i = 0; i < vals.size(); ++i) {
      if (i) out += ",";
      out += json_number(vals[i]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Thins long tables to evenly spaced rows and adds the last one if the stride misses it. For n =
// 100 the stride is 4, giving 0, 4 and so on up to 96, then 99; below 48 the stride is 1 and all
// rows are listed.
std::vector<size_t> shown_rows(size_t n) {
  std::vector<size_t> rows;
  if (n == 0) return rows;
  size_t stride = n / 24;
  if (stride == 0) stride = 1;
  for (size_t i = 0; i < n; i += stride) rows.push_back(i);
  if (rows.back() != n - 1) rows.push_back(n - 1);
  return rows;
}

std::optional<SimulateParse> parse_simulate_output(std::string_view out) {
  auto doc = first_object(out);
  if (!doc) return std::nullopt;
  Series s;
  if (const JsonValue* cols = doc->find("columns"); cols && cols->is_array()) {
    for (const JsonValue& c : cols->items) {
      if (c.is_string()) s.names.push_back(c.text);
    }
  }
  if (const JsonValue* t = doc->find("t"); t && t->is_array()) {
    for (const JsonValue& v : t->items) {
      if (v.is_number()) s.t.push_back(v.number);
    }
  }
  if (s.names.empty() || s.t.empty()) return std::nullopt;
  s.columns.resize(s.names.size());
  if (const JsonValue* rows = doc->find("rows"); rows && rows->is_array()) {
    for (const JsonValue& row : rows->items) {
      if (!row.is_array()) continue;
      for (size_t j = 0; j < row.items.size() && j < s.names.size(); ++j) {
        // A cell that is no number becomes 0.0 instead of being left out, which would move later
        // values up a row.
        s.columns[j].push_back(row.items[j].is_number() ? row.items[j].number : 0.0);
      }
    }
  }
  SimulateParse p;
  p.series = series_json(s);
  std::string system = get_string(*doc, "system").value_or("System");
  // Only the readable table is cut to six columns; series above keeps them all, and nine names
  // would end the heading with (+3 cols).
  const size_t shown = std::min<size_t>(6, s.names.size());
  p.readable = "system: " + system + " (" + std::to_string(s.t.size()) + " time points, " +
               std::to_string(s.names.size()) + " output channels, IEEE-754 float64 JSON)\n";
  p.readable += pad_left("t", 12);
  for (size_t c = 0; c < shown; ++c) p.readable += "  " + pad_left(s.names[c], 16);
  if (s.names.size() > 6) p.readable += "  (+" + std::to_string(s.names.size() - 6) + " cols)";
  p.readable += "\n";
  for (size_t i : shown_rows(s.t.size())) {
    p.readable += pad_left(format_fixed(s.t[i], 4), 12);
    for (size_t c = 0; c < shown; ++c) {
      // There may be fewer rows than time points; missing cells print as 0.
      double v = i < s.columns[c].size() ? s.columns[c][i] : 0.0;
      p.readable += "  " + pad_left(format_sci(v, 8), 16);
    }
    p.readable += "\n";
  }
  return p;
}

namespace {
std::optional<double> parse_word_number(std::string_view w) {
  // Numbers of the fallback table: optional sign, digits, point and exponent.
  if (!is_decimal_number(w, true)) {
    if (w == "inf" || w == "-inf" || w == "nan" || w == "NaN" || w == "-nan") {
      std::string copy(w);
      return std::strtod(copy.c_str(), nullptr);
    }
    return std::nullopt;
  }
  std::string copy(w);
  return std::strtod(copy.c_str(), nullptr);
}
}  // namespace

// Everything before a heading whose first word is t is ignored. With the lines "t a b", "0 1 2"
// and "0.5 x 4" the times are 0 and 0.5, a is 1 and 0, and b is 2 and 4.
std::string series_from_table(std::string_view out) {
  Series s;
  bool header = false;
  size_t data_lines = 0;
  for (std::string_view raw : split_lines(out)) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '[' || line[0] == '#') continue;
    auto words = split_ws(line);
    if (words.size() < 2) continue;
    if (!header) {
      if (words[0] != "t") continue;
      header = true;
      for (size_t i = 1; i < words.size(); ++i) s.names.emplace_back(words[i]);
      s.columns.resize(s.names.size());
      continue;
    }
    // A row counts only with one word per column plus a readable time. Both are checked before
    // anything is stored, so t and the columns stay equally long.
    if (words.size() != s.names.size() + 1) continue;
    auto time = parse_word_number(words[0]);
    if (!time) continue;
    s.t.push_back(*time);
    for (size_t i = 1; i < words.size(); ++i) s.columns[i - 1].push_back(parse_word_number(words[i]).value_or(0.0));
    ++data_lines;
  }
  if (s.names.empty() || data_lines == 0) return "null";
  return series_json(s);
}

}  // namespace kivo_vantle
