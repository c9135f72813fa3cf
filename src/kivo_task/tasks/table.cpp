/*
 * Turns a comma- or tab-separated text file into named columns and rows of finite numbers. Loading
 * reads the whole file, settles the delimiter, drops blank lines, decides whether the first line
 * is a header, resolves the column selector and then converts line by line. The first problem ends
 * the work and comes back as an error that carries the path. Lines are cut before quotes are
 * looked at, so a quoted field cannot contain a line break. The line pieces are views into the
 * file's text, which has to outlive the parsing.
 */
#include "kivo_task/tasks/table.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "kivo_core/text.hpp"
#include "kivo_task/text.hpp"

namespace kivo_task::tasks::table {

namespace {

using kivo_core::err;
using kivo_core::Result;

constexpr std::string_view kEmpty = "file has no non-empty lines (empty table)";

bool blank(std::string_view line) { return trim(line).empty(); }

// Lines end at a line feed, one carriage return before it removed; a last
// line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // For a last line without a line feed, end is the text size and start moves past it, which ends
  // the loop. Text ending in a line feed yields no extra empty line: "a\r\nb\n" gives a and b.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

Result<std::string, std::string> read_regular(const std::string& path) {
  struct stat st {};
  // The file type is checked before opening, since opening a named pipe could block and a
  // directory is no table. The check follows symbolic links, so a link to a regular file is
  // accepted.
  if (::stat(path.c_str(), &st) != 0) {
    // The error number is copied at once, because later library calls may overwrite it.
    const int e = errno;
    return err(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    return err(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail state on buf, which is
  // ignored here, so an empty file is not a read failure and is reported later as an empty table.
  if (in.bad()) return err(std::string("read failed"));
  std::string text = std::move(buf).str();
  if (!valid_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// An explicit format wins over the file extension, and the extension wins over the content. Both
// are compared in lower case, so "CSV" works. An unknown format is an error and does not fall back
// to guessing.
Result<char, TaskError> choose_delimiter(std::string_view text, const std::string& path,
                                         const std::optional<std::string>& format) {
  if (format) {
    const std::string f = ascii_lower(*format);
    if (f == "csv") return ',';
    if (f == "tsv") return '\t';
    return err(loud(path, fmt::format("unknown table format `{}` (accepted: csv, tsv)", f)));
  }
  // Without a dot the whole path is taken as the extension, so a file called just "tsv" is read as
  // tab-separated.
  const size_t dot = path.rfind('.');
  const std::string ext = ascii_lower(dot == std::string::npos ? std::string_view(path)
                                                                : std::string_view(path).substr(dot + 1));
  if (ext == "csv") return ',';
  if (ext == "tsv") return '\t';
  // Only the first line that is not blank is judged, as every path through the loop body after the
  // skip returns. A line with one column has neither delimiter and so needs an explicit format.
  // Leaving the loop means that all lines were blank.
  for (const std::string_view line : lines_of(text)) {
    if (blank(line)) continue;
    const size_t commas = static_cast<size_t>(std::count(line.begin(), line.end(), ','));
    const size_t tabs = static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
    if (commas > 0 && tabs == 0) return ',';
    if (tabs > 0 && commas == 0) return '\t';
    return err(loud(path,
                    "cannot determine the delimiter (no .csv/.tsv extension and the first line has neither a "
                    "clear comma count nor a clear tab count) — set format=\"csv\" or \"tsv\""));
  }
  return err(loud(path, std::string(kEmpty)));
}

// An entry of ASCII digits only with a value in 1..4294967295.
std::optional<uint64_t> column_number(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : entry) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the entry is. Leading zeros are allowed: "007" is 7.
    if (v > 4294967295ULL) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// Resolves a selector to 0-based column indices in the order the selector gives them, so "3,1"
// yields 2, 0 and can reorder the table. Entries are either all numbers or all names.
Result<std::vector<size_t>, TaskError> select_columns(const std::string& selector,
                                                      const std::vector<std::string>& names,
                                                      const std::string& path) {
  std::vector<std::string_view> entries;
  std::string_view rest(selector);
  while (true) {
    const size_t comma = rest.find(',');
    // When no comma is left, the length is npos and substr takes the rest. A trailing comma, as in
    // "a,", therefore leaves an empty last entry, which is refused below.
    entries.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto e : entries) {
    if (e.empty()) return err(loud(path, fmt::format("cols selector `{}` has an empty entry", selector)));
  }
  std::vector<std::optional<uint64_t>> numbers;
  size_t numeric = 0;
  for (const auto e : entries) {
    numbers.push_back(column_number(e));
    if (numbers.back()) ++numeric;
  }
  std::vector<size_t> out;
  std::vector<bool> taken(names.size(), false);
  if (numeric == entries.size()) {
    for (size_t k = 0; k < entries.size(); ++k) {
      const uint64_t n = *numbers[k];
      // Column numbers start at 1, so n may equal the column count; subtracting 1 afterwards
      // cannot underflow because column_number refuses 0.
      if (n > names.size()) {
        return err(loud(path, fmt::format("cols selector `{}` is out of range (the table has {} column(s))",
                                          entries[k], names.size())));
      }
      const size_t c = static_cast<size_t>(n - 1);
      if (taken[c]) {
        return err(loud(path, fmt::format("cols selector `{}` selects column {} more than once", selector, entries[k])));
      }
      taken[c] = true;
      out.push_back(c);
    }
    return out;
  }
  if (numeric > 0) {
    return err(loud(path, fmt::format("cols selector `{}` mixes column names and 1-based numbers (every entry must "
                                      "be a name, or every entry a 1-based number)",
                                      selector)));
  }
  // Each name's first column, so that a selector of many names stays one
  // look-up per entry.
  std::unordered_map<std::string_view, size_t> column_of;
  column_of.reserve(names.size());
  // try_emplace does not replace an existing key, so for a repeated header name the leftmost
  // column is found. The keys are views into names, which must stay unchanged while the map is in
  // use.
  for (size_t c = 0; c < names.size(); ++c) column_of.try_emplace(names[c], c);
  for (const auto e : entries) {
    const auto it = column_of.find(e);
    if (it == column_of.end()) {
      return err(loud(path, fmt::format("cols selector names column `{}` which is not in the table (columns: {})", e,
                                        fmt::join(names, ", "))));
    }
    const size_t c = it->second;
    if (taken[c]) {
      return err(loud(path, fmt::format("cols selector `{}` selects column `{}` more than once", selector, e)));
    }
    taken[c] = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Puts the path in the slot where other errors carry the task name, since the table code knows no
// task.
TaskError loud(const std::string& path, std::string reason) {
  return TaskError::InvalidField{path, "data", "data", std::move(reason)};
}

// Splits one line with a small state machine. Inside quotes the delimiter is plain text and a
// doubled quote stands for one, so "a,""b""",2 gives the fields a,"b" and 2. Outside them, a quote
// may appear only as the first character of a field, so even a blank before it is an error.
Result<std::vector<std::string>, TaskError> split_fields(std::string_view line, char delimiter,
                                                         const std::string& path) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  bool at_start = true;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          current += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        current += c;
      }
      continue;
    }
    if (c == delimiter) {
      fields.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      current.clear();
      at_start = true;
    } else if (c == '"') {
      if (!at_start) return err(loud(path, fmt::format("lone quote in field (line: {})", line)));
      quoted = true;
      at_start = false;
    } else {
      current += c;
      at_start = false;
    }
  }
  if (quoted) return err(loud(path, fmt::format("unclosed quote in field (line: {})", line)));
  // The last field has no delimiter after it and is added here, even if empty: "a," has two
  // fields.
  fields.push_back(std::move(current));
  return fields;
}

Result<Table, TaskError> parse_table(std::string_view text, const std::string& path,
                                     const std::optional<std::string>& cols,
                                     const std::optional<std::string>& format) {
  KIVO_TRY_ASSIGN(const char delimiter, choose_delimiter(text, path, format));
  std::vector<std::string_view> lines;
  for (const auto line : lines_of(text)) {
    if (!blank(line)) lines.push_back(line);
  }
  if (lines.empty()) return err(loud(path, std::string(kEmpty)));

  KIVO_TRY_ASSIGN(std::vector<std::string> first, split_fields(lines.front(), delimiter, path));
  const size_t declared = first.size();
  bool header = true;
  // One finite number anywhere in the first line makes it data. A line "t,1" is thus not a header,
  // and t is later refused as not a number if its column is selected; "t,nan" still counts as a
  // header.
  for (const auto& f : first) {
    const auto v = kivo_core::text::parse_decimal(trim(f));
    if (v && std::isfinite(*v)) header = false;
  }
  std::vector<std::string> names;
  names.reserve(declared);
  for (size_t i = 0; i < declared; ++i) {
    // Without a header the names are made up from 1-based positions, so a selector can use col2 as
    // well as 2.
    names.push_back(header ? std::string(trim(first[i])) : fmt::format("col{}", i + 1));
  }

  std::vector<size_t> selected;
  if (cols) {
    KIVO_TRY_ASSIGN(selected, select_columns(*cols, names, path));
  } else {
    selected.resize(declared);
    for (size_t i = 0; i < declared; ++i) selected[i] = i;
  }

  Table table;
  table.columns.reserve(selected.size());
  for (const size_t c : selected) table.columns.push_back(names[c]);
  table.rows.reserve(lines.size());
  // r counts data rows from 0, not lines of the file: neither the header nor blank lines count.
  // Column indices in the messages below start at 0 too, unlike the numbers in a selector.
  for (size_t li = header ? 1 : 0, r = 0; li < lines.size(); ++li, ++r) {
    const std::string_view line = lines[li];
    KIVO_TRY_ASSIGN(std::vector<std::string> fields, split_fields(line, delimiter, path));
    // The full width is checked before columns are picked, which keeps every fields[c] below in
    // range.
    if (fields.size() != declared) {
      return err(loud(path, fmt::format("row {} has {} field(s) but the table declares {} (line: {})", r,
                                        fields.size(), declared, line)));
    }
    std::vector<double> row;
    row.reserve(selected.size());
    // Only selected columns are converted, so a text column does no harm as long as the selector
    // leaves it out.
    for (const size_t c : selected) {
      const std::string_view field = trim(fields[c]);
      const auto v = kivo_core::text::parse_decimal(field);
      if (!v) {
        return err(loud(path, fmt::format("row {} column {} (`{}`) is not a number (line: {})", r, c, field, line)));
      }
      if (!std::isfinite(*v)) {
        return err(loud(path, fmt::format("row {} column {} is not finite (NaN/Inf) (line: {})", r, c, line)));
      }
      row.push_back(*v);
    }
    table.rows.push_back(std::move(row));
  }
  // Only a table with a header can get here without rows, since otherwise the first line is itself
  // a row.
  if (table.rows.empty()) return err(loud(path, "table has a header but no data rows"));
  return table;
}

Result<Table, TaskError> load_table(const std::string& path, const std::optional<std::string>& cols,
                                    const std::optional<std::string>& format) {
  auto text = read_regular(path);
  if (!text) return err(loud(path, fmt::format("cannot read file: {}", text.error())));
  return parse_table(*text, path, cols, format);
}

}  // namespace kivo_task::tasks::table
