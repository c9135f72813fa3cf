/*
 * Draws the annotations of one model type as a standalone SVG and writes it to disk. dispatch_icon
 * drives the run: it parses the words, loads and resolves the document, picks a model, renders it
 * to one string and only then writes, so a failure in an earlier step leaves the output file as it
 * was. Rendering has no error result: an icon that cannot be used becomes an XML comment, and the
 * drawing goes on. Artwork from a symbol, a file or a data URI passes through the same filter,
 * safe_svg_body, before it is pasted.
 */
#include "kivo_cli/cmd_icon.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_io/file.hpp"
#include "kivo_io/output_guard.hpp"
#include "kivo_io/text.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo::cmd_icon {

namespace {

using kivo_core::err;
using kivo_core::fixed;
using kivo_io::text::comment_safe;
using kivo_io::text::xml_escaped;
using kivo_syntax::ast::IconSource;
using kivo_syntax::ast::PortSide;
namespace fs = std::filesystem;

// The set is fixed and does not depend on the locale, and a negative char may be passed, which
// std::isspace does not allow. safe_svg_body also uses it to find the gap in front of an
// attribute.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only the view shrinks, so the result lives as long as the text behind t. The empty test must
// come first because front() on an empty view is undefined; an all-blank text ends as an empty
// view.
std::string_view trim_start(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  return t;
}

std::string_view trim_end(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

std::string_view side_name(PortSide s) {
  switch (s) {
    case PortSide::Top: return "Top";
    case PortSide::Bottom: return "Bottom";
    case PortSide::Left: return "Left";
    case PortSide::Right: return "Right";
    case PortSide::Center: return "Center";
  }
  // Reached only by a value outside the enumerators; without it the function would run off its
  // end, which is undefined.
  return "Center";
}

// The parent of a path as written: the path without its last component. An
// empty path and a root have none; a bare file name has the empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // The root test ends the climb in icon_library: the parent_path of "/" is "/" again, so the loop
  // would never finish. Starting from "models/pump.kivo", repeated calls give "models", then the
  // empty path, then none.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// A symbol names an entry of the icon library: every '/'-separated part is a
// plain name (not empty, ".", ".." and without a backslash), at least two.
bool plain_symbol(std::string_view s) {
  // "valves/gate" has two parts and passes; "gate" has one and fails the last test.
  // "/valves/gate", "valves//gate", "valves/" and the empty string each hold an empty part and are
  // turned down inside the loop.
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    const size_t end = s.find('/', start);
    const std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts >= 2;
}

// The whole file as UTF-8 text, regular files only.
std::optional<std::string> read_text(const fs::path& p) {
  // Three failures fold into one nullopt: the file cannot be read, is not regular, or holds bytes
  // that are not UTF-8. The callers cannot tell them apart and print one comment for all three.
  auto bytes = kivo_io::file::read_regular(p.string());
  if (!bytes || !kivo_io::text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Both values go through comment_safe because a path or a parser message can hold text from
// outside the program, and an XML comment must not contain a double hyphen.
void refused_line(std::string& out, const fs::path& file, std::string_view why) {
  out += fmt::format("    <!-- icon: refused {}: {} -->\n", comment_safe(file.string()), comment_safe(why));
}

// The comment line and the artwork of a text that was read, or the refusal.
void artwork_lines(std::string& out, const std::string& comment, const fs::path& file, std::string_view text) {
  // The filter runs before anything is appended, so out gets either the comment with its artwork
  // or a single refusal line. An svg element without content still passes and leaves a line of
  // four spaces.
  auto body = safe_svg_body(text);
  if (!body) {
    refused_line(out, file, body.error());
    return;
  }
  out += comment;
  out += "    ";
  out += *body;
  out += '\n';
}

// The icon library: the first folder d, from the start folder up, for which
// d/assets/icons is a directory.
std::optional<fs::path> icon_library(const std::optional<fs::path>& start) {
  // The climb follows the path as written: for a start of "a/b" it tries a/b, then a, then the
  // empty path, which means the working directory. The error_code form counts a folder that cannot
  // be examined as no match instead of throwing.
  for (auto d = start; d; d = parent_of(*d)) {
    std::error_code ec;
    if (fs::is_directory(*d / "assets" / "icons", ec)) return *d / "assets" / "icons";
  }
  return std::nullopt;
}

// Whether `file` lies inside `root`, both resolved as far as they exist
// (links followed), compared component by component.
bool within(const fs::path& root, const fs::path& file) {
  std::error_code e1, e2;
  // An empty root means the working directory, hence the ".". weakly_canonical resolves the part
  // that exists and normalises the rest, so a missing file can still be judged; an error on either
  // path counts as outside.
  const fs::path r = fs::weakly_canonical(root.empty() ? fs::path(".") : root, e1);
  const fs::path f = fs::weakly_canonical(file, e2);
  if (e1 || e2) return false;
  auto ri = r.begin(), fi = f.begin();
  // Comparing components keeps /a/library/x out of /a/lib, which a plain string prefix test would
  // let in. The end test comes first because file can have fewer components than root. A file
  // equal to root counts as inside.
  for (; ri != r.end(); ++ri, ++fi)
    if (fi == f.end() || *ri != *fi) return false;
  return true;
}

// prefix must be given in lower case because only text is folded. The cast is needed: std::tolower
// is undefined for most negative values, and bytes of a UTF-8 sequence can be negative as char.
bool lower_starts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool lower_equals(std::string_view text, std::string_view word) {
  return text.size() == word.size() && lower_starts_with(text, word);
}

// A value a browser would run as script: "javascript:" once white space and
// control characters are dropped.
bool script_value(std::string_view v) {
  // "javascript:" has eleven characters, so the copy stops as soon as it can decide, however long
  // the value is. "Java Script:run()" is squeezed to "JavaScript:" and matches, since case is
  // ignored.
  std::string squeezed;
  for (char c : v) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    squeezed += c;
    if (squeezed.size() >= 11) break;
  }
  return lower_starts_with(squeezed, "javascript:");
}

constexpr std::string_view kRefusedOutside = "outside the document's folder and the icon library";

// Appends the lines for one icon source; problems end up as comments in the drawing. Both
// file-based branches test the location first, then read, then filter the content. start is the
// document's folder, or none when the input path has no parent.
void icon_lines(std::string& out, const IconSource& src, const std::optional<fs::path>& start) {
  if (const auto* sym = std::get_if<IconSource::Symbol>(&src.v)) {
    const std::string s = comment_safe(sym->name);
    // The name is tested before the search because it becomes part of a path below. A name that is
    // not plain and a missing library give the same comment, which just names the symbol.
    const std::optional<fs::path> library = plain_symbol(sym->name) ? icon_library(start) : std::nullopt;
    if (!library) {
      out += fmt::format("    <!-- icon (symbol:{}) -->\n", s);
      return;
    }
    // "valves/gate" becomes valves/gate.icon.svg below the library. The suffix is joined to the
    // string, so a dot inside the symbol name is kept.
    const fs::path file = *library / (sym->name + ".icon.svg");
    // A link in the library may point anywhere: what is read must lie in it.
    if (!within(*library, file)) return refused_line(out, file, kRefusedOutside);
    const auto text = read_text(file);
    if (!text) {
      out += fmt::format("    <!-- icon: symbol:{} missing at {} -->\n", s, comment_safe(file.string()));
      return;
    }
    artwork_lines(out, fmt::format("    <!-- icon (symbol:{} -> {}) -->\n", s, comment_safe(file.string())), file,
                  *text);
  } else if (const auto* f = std::get_if<IconSource::File>(&src.v)) {
    const fs::path written(f->path);
    // Joining an absolute path drops start, so file is then the path as given and the refusal
    // below shows it unchanged.
    const fs::path file = start ? *start / written : written;
    // Only files inside the document's folder or the icon library are
    // opened; a path leaving them is refused before its file is looked at.
    if (written.is_absolute() || written.has_root_name() || written.has_root_directory())
      return refused_line(out, file, "an absolute path");
    const std::optional<fs::path> library = icon_library(start);
    // Either root is enough, and a path with ".." is judged by where it ends, so it passes when it
    // leads into the library. Because this comes before stat, a path outside both roots gives the
    // same comment whether or not its file exists.
    if (!within(start.value_or(fs::path()), file) && !(library && within(*library, file)))
      return refused_line(out, file, kRefusedOutside);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      out += fmt::format("    <!-- icon: relative path {} resolves to {} (missing) -->\n", comment_safe(f->path),
                         comment_safe(file.string()));
      return;
    }
    // stat follows links, so a link to a regular file passes. The extension is that of the path as
    // written and is compared exactly: "pump.SVG" is refused.
    if (!S_ISREG(st.st_mode) || file.extension() != ".svg") return refused_line(out, file, "not a regular .svg file");
    const auto text = read_text(file);
    if (!text) {
      out += fmt::format("    <!-- icon: failed to read {} -->\n", comment_safe(file.string()));
      return;
    }
    artwork_lines(out, fmt::format("    <!-- icon (file: {}) -->\n", comment_safe(file.string())), file, *text);
  } else {
    // Relies on Data being the only alternative left after Symbol and File; a further one would
    // make std::get throw std::bad_variant_access.
    const auto& d = std::get<IconSource::Data>(src.v);
    if (d.mime == "image/svg+xml") {
      const std::string_view payload(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
      if (!kivo_io::text::valid_utf8(payload)) {
        out += "    <!-- icon (data URI: image/svg+xml) -->\n    \n";
        return;
      }
      // There is no file here, so "data URI" serves as the name that a refusal line shows.
      artwork_lines(out, "    <!-- icon (data URI: image/svg+xml) -->\n", fs::path("data URI"), payload);
    } else {
      out += fmt::format("    <!-- icon (data URI: {}) — not SVG, would need <image> -->\n", comment_safe(d.mime));
    }
  }
}

// std::exit does not run the destructors of the callers' locals, so call this before anything
// needs cleaning up. dispatch_icon does so right after parsing, before it opens a file.
[[noreturn]] void usage_exit(const std::string& text) {
  kivo_core::sink::write(text);
  std::exit(2);
}

Result<void, Error> write_output(const std::string& path, const std::string& text, std::string_view context) {
  if (auto w = kivo_io::file::write_replace(path, text); !w) {
    return err(Error(w.error()).add_context(fmt::format("write {} {}", path, context)));
  }
  return {};
}

}  // namespace

std::string usage_text() {
  return "usage:\n"
         "  kivo icon <file.kivo> [-o <out.svg>] [--model NAME]\n"
         "\n"
         "Headless SVG renderer for <annotation> subtrees.\n"
         "\n"
         "Options:\n"
         "  -o <path>      Output file (default: <basename>.icon.svg alongside the input).\n"
         "  --model NAME   Pick a specific <modelType> by name. Default: first modelType found.\n"
         "  --help, -h     Show this help.\n"
         "\n"
         "Reads the source file via kivo-syntax::parse_file (so relative <icon src=\u2026/>\n"
         "paths resolve against the source directory). The renderer emits a\n"
         "self-contained SVG that can be diffed against a hand-written reference.\n"
         "\n"
         "Examples:\n"
         "  kivo icon library/domains/water/pipe-network.comp.kivo --model Pipe\n"
         "  kivo icon examples/plant-utilities/valve-steam-reversible.comp.kivo -o valve.svg\n";
}

Result<IconArgs, UsageError> parse_args(std::span<const std::string> words) {
  // Help has a pass of its own, so it wins over an earlier mistake and is found even where a value
  // is expected: "--model --help" gives the help text. It travels as a UsageError like the real
  // mistakes.
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help") return err(UsageError{usage_text() + "\n"});
  }
  IconArgs a;
  bool have_input = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word after --model or -o is taken whatever it looks like, even with a leading hyphen. A
    // repeated option replaces the earlier value, while a second input is an error.
    if (w == "--model") {
      if (i + 1 >= words.size()) return err(UsageError{"error: --model requires a name argument\n"});
      a.model = words[++i];
    } else if (w == "-o") {
      if (i + 1 >= words.size()) return err(UsageError{"error: -o requires a path argument\n"});
      a.out = words[++i];
    } else if (!w.empty() && w.front() == '-') {
      return err(UsageError{fmt::format("error: unknown argument `{}`\n\n{}\n", w, usage_text())});
    } else if (have_input) {
      return err(UsageError{fmt::format("error: unexpected extra argument `{}`\n\n{}\n", w, usage_text())});
    } else {
      a.input = w;
      have_input = true;
    }
  }
  if (!have_input) return err(UsageError{fmt::format("error: missing <file.kivo> argument\n\n{}\n", usage_text())});
  return a;
}

std::string extract_svg_body(std::string_view t) {
  if (t.size() > 4 && t.starts_with("<?xml")) {
    const size_t end = t.find("?>", 5);
    if (end != std::string_view::npos) t = t.substr(end + 2);
  }
  // White space after the declaration has to go first, or the test for the opening tag would not
  // match. Each step is skipped when its mark is absent, so bare content comes back merely
  // trimmed.
  t = trim_start(t);
  if (t.starts_with("<svg")) {
    const size_t end = t.find('>', 4);
    if (end != std::string_view::npos) t = t.substr(end + 1);
  }
  // A final line feed would hide the closing tag from ends_with, so the end is trimmed before the
  // test and again after the six characters of the tag are gone.
  t = trim_end(t);
  if (t.ends_with("</svg>")) t.remove_suffix(6);
  return std::string(trim_end(trim_start(t)));
}

Result<std::string, std::string> safe_svg_body(std::string_view text) {
  // The tree only supplies byte ranges. The result is copied from text with those ranges left out,
  // not written anew from the tree, so what stays keeps its exact spelling.
  auto parsed = kivo_syntax::xml::Tree::parse(text);
  if (!parsed) return err("not well-formed SVG: " + parsed.error());
  const kivo_syntax::xml::Tree& tree = *parsed;
  const auto root = tree.root_element();
  if (!root || root->local_name() != "svg") return err(std::string("the root element is not <svg>"));
  // Byte ranges to drop, collected in document order; they never overlap
  // (a dropped element is not entered).
  std::vector<std::pair<uint64_t, uint64_t>> cuts;
  // An explicit stack instead of recursion, so deeply nested artwork does not use up the call
  // stack in this walk.
  std::vector<kivo_syntax::xml::Node> stack{*root};
  while (!stack.empty()) {
    const kivo_syntax::xml::Node n = stack.back();
    stack.pop_back();
    const std::string_view name = n.local_name();
    bool drop = lower_equals(name, "script") || lower_equals(name, "foreignobject");
    if (!drop && (lower_equals(name, "set") || lower_equals(name, "animate"))) {
      // The element goes as a whole only if the attribute it changes begins with "on"; one that
      // animates a width or a colour stays, and its own attributes are then checked like those of
      // other elements.
      const auto target = n.attribute_value_by_norm("attributename");
      drop = target && lower_starts_with(*target, "on");
    }
    if (drop) {
      cuts.emplace_back(n.start(), n.end());
      continue;
    }
    for (const auto& a : n.attributes()) {
      if (!lower_starts_with(a.local_name, "on") && !script_value(a.value)) continue;
      // The white space in front goes with the attribute: one that starts at byte 11 after a space
      // at 10 is cut from 10. The step back crosses white space only, so the cuts of two
      // neighbours can touch but not overlap, and it stops at the start of the element.
      uint64_t from = a.start;
      while (from > n.start() && is_space(text[from - 1])) --from;
      cuts.emplace_back(from, a.end);
    }
    // Pushed in reverse so that the first child is popped first, which keeps the walk in document
    // order.
    std::vector<kivo_syntax::xml::Node> kids = n.element_children();
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
  std::sort(cuts.begin(), cuts.end());
  std::string kept;
  kept.reserve(text.size());
  uint64_t at = 0;
  // This needs ascending ranges without overlap, because from - at is unsigned and would wrap.
  // With cuts 10 to 20 and 20 to 25 in a text of 40 bytes, it keeps bytes 0 to 9, nothing between
  // the cuts, and 25 to 39.
  for (const auto& [from, to] : cuts) {
    kept.append(text.substr(at, from - at));
    at = to;
  }
  kept.append(text.substr(at));
  // Unwrapping comes last because the cuts are offsets into the text as it was given.
  return extract_svg_body(kept);
}

std::string kebab_name(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      out += '-';
      continue;
    }
    const bool next_upper = i + 1 < s.size() && upper(s[i + 1]);
    if (i > 0) {
      const char prev = s[i - 1];
      // A dash goes before a single capital after a lower-case letter, and before a digit after a
      // letter: "Pipe2" gives "pipe-2". No dash follows a digit, so "Pipe2A" gives "pipe-2a".
      if ((lower(prev) && upper(c) && !next_upper) || ((lower(prev) || upper(prev)) && digit(c))) out += '-';
    }
    out += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    // Splits a run of capitals before its last one when a lower-case letter follows: in
    // "HTTPServer" the P sees S and then e, so the result is "http-server".
    if (upper(c) && next_upper && i + 2 < s.size() && lower(s[i + 2])) out += '-';
  }
  return out;
}

std::string render_icon_svg(const kivo_hir::Model& model, const std::string& input) {
  const std::optional<fs::path> start = parent_of(fs::path(input));
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<!-- generated by `kivo icon` from {} (modelType: {}) -->\n", comment_safe(input),
                     comment_safe(model.name));
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 60\">\n";
  // Icons, then rectangles, then ports is also the painting order: SVG draws later elements over
  // earlier ones, so the marks stay visible on top of the artwork.
  for (size_t i = 0; i < model.annotations.size(); ++i) {
    const auto& a = model.annotations[i];
    out += fmt::format("  <g id=\"_{}\">\n", i);
    for (const auto& icon : a.icons) icon_lines(out, icon.source, start);
    for (const auto& p : a.placements) {
      std::string transform;
      // An angle within the machine epsilon of zero gets no transform. Otherwise the turn is about
      // the rectangle's centre: x 10, y 20, w 30, h 8 gives 25 and 24.
      if (std::fabs(p.rot) > std::numeric_limits<double>::epsilon()) {
        transform = fmt::format(" transform=\"rotate({} {} {})\"", fixed(p.rot, 3), fixed(p.x + 0.5 * p.w, 3),
                                fixed(p.y + 0.5 * p.h, 3));
      }
      out += "    <!-- placement rect -->\n";
      out += fmt::format(
          "    <rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#888\" "
          "stroke-dasharray=\"3 2\"{} />\n",
          fixed(p.x, 3), fixed(p.y, 3), fixed(p.w, 3), fixed(p.h, 3), transform);
    }
    for (const auto& m : a.ports) {
      const double o = m.offset;
      // Center keeps these values, the middle of the box, and ignores the offset. On an edge the
      // offset is a fraction of its length: Top at 0.25 gives 25, 0 and Right at 0.5 gives 100,
      // 30. SVG's y grows downwards, so Top is 0.
      double px = 50.0, py = 30.0;
      switch (m.side) {
        case PortSide::Top: px = 100.0 * o, py = 0.0; break;
        case PortSide::Bottom: px = 100.0 * o, py = 60.0; break;
        case PortSide::Left: px = 0.0, py = 60.0 * o; break;
        case PortSide::Right: px = 100.0, py = 60.0 * o; break;
        case PortSide::Center: break;
      }
      out += fmt::format("    <!-- port {} ({}, offset={}) -->\n", comment_safe(m.name), side_name(m.side), fixed(o, 3));
      out += fmt::format("    <circle cx=\"{}\" cy=\"{}\" r=\"2.5\" fill=\"#1f77b4\" />\n", fixed(px, 3), fixed(py, 3));
      // y is the baseline of the text, so 1.2 more brings letters of size 3 near the centre of the
      // circle. The name is element content here, hence xml_escaped and not comment_safe.
      out += fmt::format(
          "    <text x=\"{}\" y=\"{}\" font-size=\"3\" text-anchor=\"middle\" fill=\"#1f77b4\">{}</text>\n",
          fixed(px, 3), fixed(py + 1.2, 3), xml_escaped(m.name));
    }
    out += "  </g>\n";
  }
  out += "</svg>\n";
  return out;
}

Result<const kivo_hir::Model*, Error> pick_model(const kivo_hir::Hir& hir, const std::optional<std::string>& name,
                                                 const std::string& input) {
  // The result points into hir.models, so hir must outlive it and its models must not be moved. A
  // named model without annotations is passed over and ends in the same error as an unknown name.
  for (const auto& m : hir.models) {
    if (!m.annotations.empty() && (!name || m.name == *name)) return &m;
  }
  const std::string cause = name ? fmt::format("no <modelType name=\"{}\"> with <annotation> in the source", *name)
                                 : std::string("no <modelType> carries an <annotation>");
  return err(Error(cause).add_context(fmt::format(
      "no <modelType> with an <annotation> subtree found in {} (during `kivo icon`) — the source file must declare "
      "at least one <modelType> with a non-empty <annotation>",
      input)));
}

Result<void, Error> dispatch_icon(std::span<const std::string> words) {
  auto parsed = parse_args(words);
  if (!parsed) usage_exit(parsed.error().text);
  const IconArgs a = std::move(parsed).value();
  const std::span<const std::string> inputs(&a.input, 1);
  if (a.out) KIVO_TRY(kivo_io::output_guard::refuse_input_as_output("-o", *a.out, inputs));
  // Only a regular file is read: opening a FIFO would wait for a writer.
  if (struct stat st {}; ::stat(a.input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return err(Error(fmt::format("xml: read {}: not a regular file", a.input))
                   .add_context(fmt::format("parse {} (during `kivo icon` source load)", a.input)));
  }
  auto doc = kivo_syntax::parser::parse_file(a.input);
  if (!doc) {
    return err(Error(kivo_syntax::parser::errors::to_text(doc.error()))
                   .add_context(fmt::format("parse {} (during `kivo icon` source load)", a.input)));
  }
  auto hir = kivo_hir::resolve(*doc);
  if (!hir) {
    return err(Error(kivo_hir::to_text(hir.error()))
                   .add_context(fmt::format("resolve {} (during `kivo icon` source load)", a.input)));
  }
  KIVO_TRY_ASSIGN(const kivo_hir::Model* model, pick_model(*hir, a.model, a.input));
  const std::string svg = render_icon_svg(*model, a.input);
  std::string out_path;
  if (a.out) {
    out_path = *a.out;
    const fs::path parent = fs::path(out_path).parent_path();
    // A bare name such as "valve.svg" has an empty parent and needs no folder. A folder that
    // already exists is not an error for create_directories.
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        return err(Error(ec.message())
                       .add_context(fmt::format("create_dir_all {} (during `kivo icon -o` write)", parent.string())));
      }
    }
    KIVO_TRY(write_output(out_path, svg, "(during `kivo icon -o`)"));
  } else {
    // The default name comes from the model and the folder from the input: lib/pump.comp.kivo with
    // the model PumpStation gives lib/pump-station.icon.svg. The check against the input can only
    // follow here, once the model is known.
    out_path = fs::path(a.input).replace_filename(kebab_name(model->name) + ".icon.svg").string();
    KIVO_TRY(kivo_io::output_guard::refuse_input_as_output("the default output", out_path, inputs));
    KIVO_TRY(write_output(out_path, svg, "(during `kivo icon` default)"));
  }
  kivo_core::sink::linef("[icon] {} \u2192 {}", model->name, out_path);
  return {};
}

}  // namespace kivo::cmd_icon
