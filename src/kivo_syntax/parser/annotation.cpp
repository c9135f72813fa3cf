// Reader of `annotation` elements against closed vocabularies, and the disk
// checks of icon references (file metadata only; no file is opened).
#include "kivo_syntax/parser/annotation.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/units.hpp"

namespace kivo_syntax::parser::annotation {

namespace {

namespace fs = std::filesystem;
using kivo_core::err;

// Closed list for `equipmentClass` on an icon. Matching is exact, letter case included, so "Pump"
// is refused while "pump" passes. The refusal prints the words in this order, so reordering the
// list changes message text.
constexpr std::array<std::string_view, 18> kEquipmentClasses = {
    "vessel",   "reactor",    "column",  "exchanger",  "pump",    "compressor",
    "turbine",  "valve",      "pipe",    "junction",   "furnace", "electrical",
    "machine",  "instrument", "control", "source",     "sink",    "package"};
// Shared by icons and ports: both `nozzle` attributes are checked against it. The word "none" is
// an explicit value and is stored as text, which keeps it distinct from an absent attribute,
// stored as nullopt.
constexpr std::array<std::string_view, 6> kNozzleStyles = {"flanged",  "welded", "threaded",
                                                          "bushing",  "signal", "none"};

// N is deduced from the array, so one linear search serves vocabularies of different lengths and a
// new word needs only its table entry and the table's size.
template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view v) {
  for (const std::string_view item : list)
    if (item == v) return true;
  return false;
}

template <size_t N>
std::string list_text(const std::array<std::string_view, N>& list) {
  return errors::bracket_list(std::vector<std::string>(list.begin(), list.end()));
}

// The three helpers below fix which kind of error a fault gets: Expr for a value that is present
// but malformed or outside its vocabulary, Missing for an absent or empty required attribute,
// Unsupported for an unknown child or an icon that is not on disk.
ParseError expr_error(std::string message) {
  return ParseError(ParseError::Expr{std::move(message)});
}
ParseError missing(std::string text) { return ParseError(ParseError::Missing{std::move(text)}); }
ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// Copies the value into an owned string, so the syntax tree built here does not depend on the XML
// text staying alive. Absence stays nullopt and is not turned into an empty string.
std::optional<std::string> optional_text(Node element, std::string_view name) {
  if (const auto v = common::attr(element, name)) return std::string(*v);
  return std::nullopt;
}

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale and
// multi-byte UTF-8 sequences pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// The error_code overload keeps file system failures from throwing. A status that could not be
// obtained has type none, which `exists` counts as absent, so such a path is reported as not
// found.
bool exists_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// A file icon: the directory joined with the value (an absolute value
// stands for itself) must exist as a file or a directory.
Result<void, ParseError> check_file_icon(std::string_view src, std::string_view dir) {
  // With an empty `dir` the join is just `src`, which the system resolves against the current
  // working directory.
  const fs::path joined = fs::path(dir) / fs::path(src);
  if (exists_on_disk(joined)) return kivo_core::Ok{};
  return err(unsupported(fmt::format(
      "annotation icon src `{}` not found at `{}` (resolved against source directory `{}`) — fix: "
      "create the asset under the document's directory, use `symbol:<domain>/<name>`, or inline "
      "the SVG with `data:image/svg+xml;base64,…`",
      src, joined.string(), dir)));
}

// A symbol name: lower-case ASCII letters, digits, '-' and '/', with no
// empty segment. Empty segments are refused too, since a leading '/' would
// turn the icon path into an absolute one and "a//b" or "a/" name no icon.
bool valid_symbol_name(std::string_view name) {
  // A bare "symbol:" leaves an empty name, which must be refused here because `front` and `back`
  // below need at least one character.
  if (name.empty()) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  // Upper case is refused rather than folded, so one icon has one spelling: "water/pump-2" passes,
  // "Water/pump" and "water/pump_2" do not.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
    if (!ok) return false;
  }
  if (name.front() == '/' || name.back() == '/') return false;
  return name.find("//") == std::string_view::npos;
}

// Checks the spelling first and the disk second, so a malformed name never becomes part of a path.
// Without a source directory only the spelling is checked, and the lookup is left to
// `validate_annotations`.
Result<ast::IconSource, ParseError> read_symbol(std::string_view src, uint32_t start,
                                                const std::optional<std::string>& source_dir) {
  // 7 is the length of "symbol:", which the caller has already matched. Blanks around the name are
  // dropped, so "symbol: water/pump" stores "water/pump".
  const std::string_view name = common::trim(src.substr(7));
  if (!valid_symbol_name(name)) {
    return err(expr_error(fmt::format(
        "annotation icon src `{}` is not a valid canonical symbol URI at {} — fix: use lowercase "
        "kebab `symbol:<domain>/<name>` (e.g. `symbol:water/pump`)",
        src, start)));
  }
  if (source_dir) KIVO_TRY(verify_symbol_in_ancestor_libroot(name, *source_dir));
  return ast::IconSource{ast::IconSource::Symbol{std::string(name)}};
}

// Splits at the first comma, then splits the header at its first semicolon. For
// "data:image/svg+xml;base64,TWFu" the mime is "image/svg+xml", the encoding "base64" and the
// payload "TWFu". The payload is decoded at once, so the icon holds bytes and needs no disk check
// later.
Result<ast::IconSource, ParseError> read_data_uri(std::string_view src, uint32_t start) {
  // 5 is the length of "data:", matched by the caller.
  const std::string_view rest = src.substr(5);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) {
    return err(expr_error(fmt::format(
        "annotation icon src: malformed data URI (expected `data:<mime>;base64,<…>`) at {} — "
        "fix: use the form `data:image/svg+xml;base64,<base64>`",
        start)));
  }
  const std::string_view header = rest.substr(0, comma);
  const std::string_view payload = rest.substr(comma + 1);
  const size_t semi = header.find(';');
  if (semi == std::string_view::npos) {
    return err(expr_error(fmt::format(
        "annotation icon src: data URI missing `;<encoding>` after mime (got `{}`) at {} — fix: "
        "use the form `data:image/svg+xml;base64,<base64>`",
        header, start)));
  }
  // Everything after the first semicolon counts as the encoding, so a header with a further
  // parameter, such as "image/svg+xml;charset=utf-8;base64", gives "charset=utf-8;base64" and is
  // refused below.
  const std::string_view encoding = header.substr(semi + 1);
  // Letter case and surrounding blanks are ignored here, so "; BASE64" is accepted, while the
  // message quotes the text as written.
  if (ascii_lower(common::trim(encoding)) != "base64") {
    return err(expr_error(fmt::format(
        "annotation icon src: only `;base64` is accepted as the encoding (got `{}`) at {} — fix: "
        "re-encode the payload as base64",
        encoding, start)));
  }
  auto bytes = decode_base64(payload);
  if (!bytes.ok()) {
    return err(expr_error(fmt::format(
        "annotation icon src: data URI base64 decode failed at {}: {} — fix: re-encode the "
        "payload with `base64 -w0 <file>` or your tool's standard encoder",
        start, bytes.error())));
  }
  return ast::IconSource{ast::IconSource::Data{std::string(common::trim(header.substr(0, semi))),
                                               std::move(bytes).value()}};
}

// An unsigned 32-bit decimal with an optional leading '+'; the failure is
// the reason the messages quote. Digits are read left to right, so the
// first bad character wins over an overflow that would come after it.
Result<uint32_t, std::string_view> parse_u32(std::string_view text) {
  if (text.empty()) return err(std::string_view("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err(std::string_view("invalid digit found in string"));
  // Held in 64 bits and tested after each digit: the value before a step is at most UINT32_MAX, so
  // multiplying by ten and adding a digit cannot overflow. "4294967295" passes, while
  // "4294967296x" is reported as too large because the tenth digit exceeds the limit before the
  // "x" is reached.
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return err(std::string_view("invalid digit found in string"));
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return err(std::string_view("number too large to fit in target type"));
  }
  return static_cast<uint32_t>(value);
}

// Reads one required size of an icon. `name` is the attribute looked up and `word` is the term
// used in the message, such as "w" and "width". Zero is accepted; a sign other than '+', a blank
// or a fraction is refused by `parse_u32`.
Result<uint32_t, ParseError> read_extent(Node element, std::string_view name,
                                         std::string_view word) {
  const std::optional<std::string_view> raw = common::attr(element, name);
  if (!raw) return err(missing(fmt::format("{} (required on <icon> inside <annotation>)", name)));
  auto v = parse_u32(*raw);
  if (!v.ok()) {
    return err(expr_error(fmt::format("icon {} {} is not a non-negative integer: {}", word,
                                      common::quoted(*raw), v.error())));
  }
  return *v;
}

// Checks run in a fixed order (src, w, h, equipmentClass, nozzle) and the first failure is
// returned, so an icon with several faults reports just the earliest. `variant` is free text and
// is not checked.
Result<ast::IconDecl, ParseError> read_icon(Node element,
                                            const std::optional<std::string>& source_dir) {
  const uint32_t start = common::span_of(element).start;
  const std::optional<std::string_view> src = common::attr(element, "src");
  // An empty `src` names no icon: joined with the directory it would name
  // the directory itself and pass the existence check.
  if (!src || src->empty()) return err(missing("src (required on <icon> inside <annotation>)"));
  ast::IconDecl icon;
  // The prefix decides how `src` is read, and it is matched with letter case. Whatever has neither
  // prefix is taken as a file path, so "Symbol:water/pump" is looked up as a file.
  if (src->starts_with("symbol:")) {
    KIVO_TRY_ASSIGN(icon.source, read_symbol(*src, start, source_dir));
  } else if (src->starts_with("data:")) {
    KIVO_TRY_ASSIGN(icon.source, read_data_uri(*src, start));
  } else {
    // Without a source directory the path is stored unchecked; `validate_annotations` can test it
    // once the directory is known.
    if (source_dir) KIVO_TRY(check_file_icon(*src, *source_dir));
    icon.source = ast::IconSource{ast::IconSource::File{std::string(*src)}};
  }
  KIVO_TRY_ASSIGN(icon.w, read_extent(element, "w", "width"));
  KIVO_TRY_ASSIGN(icon.h, read_extent(element, "h", "height"));
  icon.equipment_class = optional_text(element, "equipmentClass");
  if (icon.equipment_class && !in_list(kEquipmentClasses, *icon.equipment_class)) {
    return err(expr_error(
        fmt::format("annotation <icon equipmentClass=\"{}\"> is not in canonical "
                    "EquipmentClassType ({})",
                    *icon.equipment_class, list_text(kEquipmentClasses))));
  }
  icon.variant = optional_text(element, "variant");
  icon.nozzle = optional_text(element, "nozzle");
  if (icon.nozzle && !in_list(kNozzleStyles, *icon.nozzle)) {
    return err(expr_error(
        fmt::format("annotation <icon nozzle=\"{}\"> is not in canonical NozzleStyleType ({})",
                    *icon.nozzle, list_text(kNozzleStyles))));
  }
  return icon;
}

// Every attribute of a placement is optional: one that is absent keeps the default set by
// `PlacementDecl`.
Result<ast::PlacementDecl, ParseError> read_placement(Node element) {
  // Ties an attribute name to the member it fills through a pointer to member, so parsing and the
  // later finiteness check run over the same table. `example` is the literal shown in the hint of
  // the error message.
  struct Coord {
    std::string_view name;
    std::string_view example;
    double ast::PlacementDecl::*field;
  };
  static constexpr std::array<Coord, 5> kCoords = {{{"x", "120.0", &ast::PlacementDecl::x},
                                                    {"y", "120.0", &ast::PlacementDecl::y},
                                                    {"w", "80.0", &ast::PlacementDecl::w},
                                                    {"h", "60.0", &ast::PlacementDecl::h},
                                                    {"rot", "0.0", &ast::PlacementDecl::rot}}};
  ast::PlacementDecl p;
  for (const Coord& c : kCoords) {
    const std::optional<std::string_view> raw = common::attr(element, c.name);
    if (!raw) continue;
    auto v = units::parse_float(*raw);
    if (!v.ok()) {
      return err(expr_error(fmt::format(
          "annotation <placement {0}=\"{1}\"> is not a finite number: {2} — fix: provide a "
          "numeric literal (e.g. `{0}=\"{3}\"`)",
          c.name, *raw, v.error(), c.example)));
    }
    p.*c.field = *v;
  }
  // Leaves `out` untouched when the attribute is absent. Only the four exact words are accepted,
  // so "True" or an empty value is refused.
  const auto mirror = [&](std::string_view name, bool& out) -> Result<void, ParseError> {
    const std::optional<std::string_view> raw = common::attr(element, name);
    if (!raw) return kivo_core::Ok{};
    if (*raw == "1" || *raw == "true") {
      out = true;
    } else if (*raw == "0" || *raw == "false") {
      out = false;
    } else {
      return err(expr_error(fmt::format(
          "annotation <placement {}=\"{}\"> must be `true` or `false`", name, *raw)));
    }
    return kivo_core::Ok{};
  };
  KIVO_TRY(mirror("mirrorX", p.mirror_x));
  KIVO_TRY(mirror("mirrorY", p.mirror_y));
  // Runs over the stored fields rather than the attributes, so it covers defaulted values as well
  // as parsed ones. It comes after the mirror flags, so a bad flag is reported before a non-finite
  // coordinate.
  for (const Coord& c : kCoords) {
    if (!std::isfinite(p.*c.field)) {
      return err(expr_error(
          "annotation <placement> has a non-finite coordinate (NaN / infinity are not "
          "renderable) — fix: use finite numeric values for x/y/w/h/rot"));
    }
  }
  return p;
}

// `name` and `side` are required and an empty value counts as missing, while `offset` and `nozzle`
// may be left out. An absent offset keeps the default of `PortMark`.
Result<ast::PortMark, ParseError> read_port(Node element) {
  static constexpr std::array<std::pair<std::string_view, ast::PortSide>, 5> kSides = {{
      {"top", ast::PortSide::Top},
      {"bottom", ast::PortSide::Bottom},
      {"left", ast::PortSide::Left},
      {"right", ast::PortSide::Right},
      {"center", ast::PortSide::Center},
  }};
  ast::PortMark mark;
  const std::string_view name = common::attr_or(element, "name", "");
  if (name.empty()) return err(missing("name (required on <port> inside <annotation>)"));
  mark.name = std::string(name);

  const std::string_view side = common::attr_or(element, "side", "");
  if (side.empty()) {
    return err(missing(
        "side (required on <port> inside <annotation>; one of top|bottom|left|right|center)"));
  }
  bool known = false;
  for (const auto& [word, value] : kSides) {
    // The side must match a word exactly, so "Left" is refused even though element names are
    // compared without regard to case.
    if (word != side) continue;
    mark.side = value;
    known = true;
  }
  if (!known) {
    return err(expr_error(fmt::format(
        "annotation <port side=\"{}\"> is not a canonical port side — fix: use one of {}. "
        "Direction (In/Out/Bi) is derived from <portVariable role=\"potential|flow\">; do NOT add "
        "it here",
        side, "top|bottom|left|right|center")));
  }

  if (const auto raw = common::attr(element, "offset")) {
    auto v = units::parse_float(*raw);
    if (!v.ok()) {
      return err(expr_error(fmt::format(
          "annotation <port offset=\"{}\"> is not a finite number: {} — fix: provide a fractional "
          "offset (0.0 = side start, 1.0 = side end)",
          *raw, v.error())));
    }
    // Written as a negated range test so that NaN is refused too: each comparison with NaN is
    // false, which makes the negation true. Both ends are allowed, so 0.0 and 1.0 pass and 1.01
    // does not.
    if (!(*v >= 0.0 && *v <= 1.0)) {
      return err(expr_error(fmt::format(
          "annotation <port offset=\"{}\"> is out of range — fix: use a value in `[0.0, 1.0]` "
          "(0.0 = side start, 1.0 = side end)",
          *raw)));
    }
    mark.offset = *v;
  }

  mark.nozzle = optional_text(element, "nozzle");
  if (mark.nozzle && !in_list(kNozzleStyles, *mark.nozzle)) {
    return err(expr_error(
        fmt::format("annotation <port nozzle=\"{}\"> is not in canonical NozzleStyleType ({})",
                    *mark.nozzle, list_text(kNozzleStyles))));
  }
  return mark;
}

// Takes all three attributes as free text, so it cannot fail and returns a plain value, unlike the
// other readers.
ast::LabelDecl read_label(Node element) {
  return ast::LabelDecl{optional_text(element, "kind"), optional_text(element, "text"),
                        optional_text(element, "path")};
}

// Checks symbol and file icons on disk. An icon with inline data matches neither branch, since its
// bytes were decoded when it was read.
Result<void, ParseError> validate_one(const ast::Annotation& a, std::string_view dir) {
  for (const ast::IconDecl& icon : a.icons) {
    if (const auto* s = std::get_if<ast::IconSource::Symbol>(&icon.source.v)) {
      KIVO_TRY(verify_symbol_in_ancestor_libroot(s->name, dir));
    } else if (const auto* f = std::get_if<ast::IconSource::File>(&icon.source.v)) {
      KIVO_TRY(check_file_icon(f->path, dir));
    }
  }
  return kivo_core::Ok{};
}

}  // namespace

// Sorts the children into one list per kind. Order is kept within each list, but not between a
// label and an icon, for example. The first child that fails ends the reading, and nothing of the
// annotation is returned.
Result<ast::Annotation, ParseError> parse_annotation(
    Node element, const std::optional<std::string>& source_dir) {
  ast::Annotation a;
  for (Node child : common::children(element)) {
    // Element names are folded, so <Icon> and <icon> are alike, and the refusal of an unknown
    // child quotes the folded name. Attribute names are looked up as spelled in the readers.
    const std::string n = ascii_lower(child.local_name());
    if (n == "icon") {
      KIVO_TRY_ASSIGN(auto icon, read_icon(child, source_dir));
      a.icons.push_back(std::move(icon));
    } else if (n == "placement") {
      KIVO_TRY_ASSIGN(auto p, read_placement(child));
      a.placements.push_back(p);
    } else if (n == "port") {
      KIVO_TRY_ASSIGN(auto mark, read_port(child));
      a.ports.push_back(std::move(mark));
    } else if (n == "label") {
      a.labels.push_back(read_label(child));
    } else {
      const kivo_core::Span span = common::span_of(child);
      return err(unsupported(fmt::format(
          "annotation: unknown child <{}> at {}:{} (canonical children are <icon>, <placement>, "
          "<port>, <label> only)",
          n, span.start, span.end)));
    }
  }
  return a;
}

// Applies the disk checks to a document that is already parsed, which is the first such check for
// icons read without a source directory. The order decides which failure is reported: the
// document's own annotations, then model by model, each model's annotations before those of its
// instances.
Result<void, ParseError> validate_annotations(const ast::Document& doc,
                                              std::string_view source_dir) {
  for (const ast::Annotation& a : doc.annotations) KIVO_TRY(validate_one(a, source_dir));
  for (const ast::Model& m : doc.models) {
    for (const ast::Annotation& a : m.annotations) KIVO_TRY(validate_one(a, source_dir));
    for (const ast::Instance& inst : m.instances)
      for (const ast::Annotation& a : inst.annotations) KIVO_TRY(validate_one(a, source_dir));
  }
  return kivo_core::Ok{};
}

// Finds the nearest directory, from `dir` upwards, that contains assets/icons, and looks for the
// icon there only. With `dir` "/lib/models/a" and the folder "/lib/assets/icons", the name
// "water/pump" must be the file "/lib/assets/icons/water/pump.icon.svg". If no such directory
// exists the name is accepted, since there is no library to check against.
Result<void, ParseError> verify_symbol_in_ancestor_libroot(std::string_view name,
                                                           std::string_view dir) {
  // A name without a domain has no file to look for, whatever the root.
  if (name.find('/') == std::string_view::npos) return kivo_core::Ok{};

  // The directory itself first, then its textual parents; a relative path
  // ends with the empty path, the current working directory.
  std::optional<fs::path> root;
  fs::path d{std::string(dir)};
  for (;;) {
    std::error_code ec;
    // An error while probing counts as "not a directory", so an unreadable level is skipped and
    // the search goes on upwards.
    if (fs::is_directory(d / "assets" / "icons", ec)) {
      root = d;
      break;
    }
    fs::path parent = d.parent_path();
    // Each step must shorten the path, or the loop would not end: the parent of "/" is "/" and the
    // parent of an empty path is empty. "a/b" is tried as "a/b", then "a", then "".
    if (parent.native().size() >= d.native().size()) break;
    d = std::move(parent);
  }
  if (!root) return kivo_core::Ok{};

  // The nearest root is final: an icon missing there is refused even if a directory further up has
  // it.
  fs::path candidate = *root / "assets" / "icons";
  size_t begin = 0;
  // Appends one path component per segment, and only the last gets the suffix: "water/tanks/open"
  // adds "water", "tanks" and "open.icon.svg".
  for (;;) {
    const size_t slash = name.find('/', begin);
    if (slash == std::string_view::npos) {
      candidate /= fmt::format("{}.icon.svg", name.substr(begin));
      break;
    }
    candidate /= std::string(name.substr(begin, slash - begin));
    begin = slash + 1;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(candidate, ec);
  // A directory that happens to bear the icon's name does not count, in contrast to
  // `check_file_icon`, which accepts directories.
  if (fs::exists(st) && !fs::is_directory(st)) return kivo_core::Ok{};
  return err(unsupported(fmt::format(
      "annotation icon `symbol:{}` not found at `{}` (resolved against library root `{}`) — fix: "
      "check domain/name spelling under `assets/icons/`",
      name, candidate.string(), root->string())));
}

// Shifts six bits per character into `acc` and emits a byte whenever eight are waiting. An empty
// payload gives an empty result, not an error, and the error text is the reason that
// `read_data_uri` puts into its message.
Result<std::vector<uint8_t>, std::string> decode_base64(std::string_view payload) {
  std::vector<uint8_t> out;
  // An upper bound on the result, so the vector does not grow again: seven characters hold 42
  // bits, at most 5 bytes, and 6 are reserved.
  out.reserve(payload.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : payload) {
    const auto b = static_cast<unsigned char>(ch);
    // Blanks and line ends are skipped so that wrapped payloads decode. Padding is skipped as well
    // and its count is not checked, so "TQ" and "TQ==" both give the single byte "M".
    if (b == '\t' || b == '\n' || b == '\r' || b == ' ' || b == '=') continue;
    const unsigned code = b;
    if (b >= 0x80) return err(fmt::format("non-ASCII byte 0x{:02x} in base64 payload", code));
    uint32_t v = 0;
    if (b >= 'A' && b <= 'Z') {
      v = b - 'A';
    } else if (b >= 'a' && b <= 'z') {
      v = b - 'a' + 26;
    } else if (b >= '0' && b <= '9') {
      v = b - '0' + 52;
    } else if (b == '+') {
      v = 62;
    } else if (b == '/') {
      v = 63;
    } else {
      return err(fmt::format("non-base64 byte `{}` (0x{:02x}) in payload", code, code));
    }
    // At most 6 bits wait before a step and 12 after it, so 16 bits are enough; the mask drops
    // bits already emitted. For "TW" the codes 19 and 22 give 19 * 64 + 22 = 1238.
    acc = ((acc << 6) | v) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the lowest eight bits after the shift, which removes older bits still in
      // `acc`. Continuing with "TW", 4 bits remain waiting and 1238 >> 4 = 77, the letter "M".
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace kivo_syntax::parser::annotation
