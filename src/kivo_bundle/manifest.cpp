/*
 * Writes and reads the two texts that describe a bundle: the JSON manifest and the checksum list.
 * The manifest is written by hand through small put helpers, which fixes member order and
 * indentation, and is read back through a JSON parser with checks on nesting, repeated names and
 * field types. The checksum list is plain lines, hashed on writing and split into a map on
 * reading. Two further helpers turn an identifier into a folder name and refuse unsafe member
 * paths.
 */
#include "kivo_bundle/manifest.hpp"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/sha.hpp"
#include "kivo_core/json_depth.hpp"
#include "kivo_core/json_keys.hpp"

namespace kivo_bundle {

using kivo_core::err;
using kivo_core::Error;
using kivo_core::Result;

// "g:n:1.0" becomes "g__n__1.0". The 8 spare bytes cover eight colons before the string has to
// grow.
std::string sanitize_gav(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 8);
  for (char c : identifier) {
    if (c == ':')
      out += "__";
    else
      out += c;
  }
  return out;
}

kivo_core::Result<void, Error> check_member_path(std::string_view path) {
  bool bad = path.empty() || path.front() == '/';
  for (char c : path) {
    // Without the unsigned cast, bytes of non-ASCII names could be negative and would count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) bad = true;
  }
  size_t start = 0;
  // Checks one segment a round. For "a//b" the second round starts at 2 and finds a slash there,
  // so the segment is empty and the path is refused. "a/" fails too: its last segment starts at
  // the end of the text.
  while (!bad) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") bad = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (bad)
    return err(Error(fmt::format(
        "bundle 成员路径不安全：`{}` —— 不得是绝对路径，不得含空段、`.`、`..`、反斜杠或控制字符", path)));
  return {};
}

namespace {

// Escapes quotes, backslashes and control characters below 0x20; all other bytes, UTF-8 included,
// are copied as they are.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

// Writes `"name": ` at the given indentation.
void put_key(std::string& out, int level, std::string_view name) {
  out.append(2 * static_cast<size_t>(level), ' ');
  put_string(out, name);
  out += ": ";
}

// Writes an array of objects. `put_item` writes only the members, without a final line feed, and
// gets their level: for an array at level 1, braces stand at 4 spaces and members at 6.
template <class T, class F>
void put_array(std::string& out, int level, const std::vector<T>& items, F&& put_item) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out.append(2 * static_cast<size_t>(level + 1), ' ');
    out += "{\n";
    put_item(items[i], level + 2);
    out += '\n';
    out.append(2 * static_cast<size_t>(level + 1), ' ');
    out += i + 1 < items.size() ? "},\n" : "}\n";
  }
  out.append(2 * static_cast<size_t>(level), ' ');
  out += ']';
}

}  // namespace

std::string manifest_json(const Manifest& m) {
  std::string out = "{\n";
  // JSON allows no comma after the last member, so the caller says which one is last.
  const auto text_member = [&](int level, std::string_view name, std::string_view value, bool last) {
    put_key(out, level, name);
    put_string(out, value);
    if (!last) out += ",\n";
  };
  text_member(1, "format", m.format, false);
  text_member(1, "entry", m.entry, false);
  text_member(1, "created_at", m.created_at, false);
  text_member(1, "engine_version", m.engine_version, false);
  put_key(out, 1, "libraries");
  put_array(out, 1, m.libraries, [&](const Library& l, int level) {
    text_member(level, "gav", l.gav, false);
    text_member(level, "path", l.path, true);
  });
  out += ",\n";
  put_key(out, 1, "files");
  put_array(out, 1, m.files, [&](const FileEntry& f, int level) {
    text_member(level, "path", f.path, false);
    put_key(out, level, "size");
    out += std::to_string(f.size);
    out += ",\n";
    text_member(level, "sha256", f.sha256, true);
  });
  out += "\n}";
  return out;
}

namespace {

using nlohmann::json;

Result<std::string, std::string> text_field(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return err(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return err(fmt::format("invalid type for field `{}`: expected a string", name));
  return it->get<std::string>();
}

// The pointer leads into `obj` and holds only as long as that document lives and is not changed.
Result<const json*, std::string> array_field(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return err(fmt::format("missing field `{}`", name));
  if (!it->is_array()) return err(fmt::format("invalid type for field `{}`: expected a sequence", name));
  return &*it;
}

}  // namespace

kivo_core::Result<Manifest, std::string> read_manifest(std::string_view text) {
  // A manifest comes from an archive: nesting is bounded before parsing.
  if (auto deep = kivo_core::json_depth::nesting_fault(text)) return err(*deep);
  json doc;
  try {
    // The parsed object keeps a single value for a repeated name, so repeats are looked for in the
    // text itself below.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drops the library's prefix: "[json.exception.parse_error.101] parse error" becomes "parse
    // error".
    if (const size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what = what.substr(close + 2);
    return err(what);
  }
  // Repeated member names are refused, in any object: the first repeat in
  // reading order is reported.
  if (auto repeated = kivo_core::json_keys::repeated_member(text))
    return err(fmt::format("duplicate field `{}`", *repeated));
  if (!doc.is_object()) return err(std::string("invalid type: expected struct Manifest"));
  Manifest m;
  // Only presence and type are checked from here on; the contents of the strings are taken as
  // written. Each KIVO_TRY_ASSIGN returns the first failure to the caller.
  KIVO_TRY_ASSIGN(m.format, text_field(doc, "format"));
  KIVO_TRY_ASSIGN(m.entry, text_field(doc, "entry"));
  KIVO_TRY_ASSIGN(m.created_at, text_field(doc, "created_at"));
  KIVO_TRY_ASSIGN(m.engine_version, text_field(doc, "engine_version"));
  KIVO_TRY_ASSIGN(const json* libs, array_field(doc, "libraries"));
  KIVO_TRY_ASSIGN(const json* files, array_field(doc, "files"));
  for (const json& l : *libs) {
    if (!l.is_object()) return err(std::string("invalid type: expected struct Library"));
    Library lib;
    KIVO_TRY_ASSIGN(lib.gav, text_field(l, "gav"));
    KIVO_TRY_ASSIGN(lib.path, text_field(l, "path"));
    m.libraries.push_back(std::move(lib));
  }
  for (const json& f : *files) {
    if (!f.is_object()) return err(std::string("invalid type: expected struct FileEntry"));
    FileEntry e;
    KIVO_TRY_ASSIGN(e.path, text_field(f, "path"));
    const auto size = f.find("size");
    if (size == f.end()) return err(std::string("missing field `size`"));
    // Refuses -1 and 1.0, and also integers above the uint64_t range, which the parser holds as
    // floating point.
    if (!size->is_number_unsigned())
      return err(std::string("invalid type for field `size`: expected an unsigned integer"));
    e.size = size->get<uint64_t>();
    KIVO_TRY_ASSIGN(e.sha256, text_field(f, "sha256"));
    m.files.push_back(std::move(e));
  }
  return m;
}

std::string sums_text(const std::vector<SumLine>& members) {
  std::string out;
  // A line takes 64 digits, two spaces and a line feed, which leaves 33 bytes for an average path
  // before the text regrows.
  out.reserve(members.size() * 100);
  for (const SumLine& m : members) {
    out += sha256_hex(m.data);
    out += "  ";
    out += m.path;
    out += '\n';
  }
  return out;
}

std::map<std::string, std::string> parse_sums(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    // A last line without a line feed is still read, and then ends the loop.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Trimming the carriage return lets lists with CRLF line ends yield the same paths.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n' || line.back() == '\v' || line.back() == '\f'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    // Splits at the first double space, so "ab  x  y" gives path "x  y" with checksum "ab". Lines
    // without one are skipped, not reported.
    const size_t gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    // For a repeated path the last line wins.
    out.insert_or_assign(std::string(line.substr(gap + 2)), std::string(line.substr(0, gap)));
  }
  return out;
}

}  // namespace kivo_bundle
