// Tests of the annotation reader, its icon checks on disk (in a scratch
// directory tree) and the base64 decoder: records and exact error texts.
#include "kivo_syntax/parser/annotation.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo_syntax::parser::annotation {
namespace {

namespace fs = std::filesystem;
using test_support::load;
using test_support::root;

// Keeps an absent value apart from an empty one. Nothing gives `-`, while `text=""` gives `<>`, so
// a reader that turned empty attributes into missing ones would change the dump. The brackets also
// make blanks at either end visible, as in `< a.b >`.
std::string opt(const std::optional<std::string>& s) { return s ? "<" + *s + ">" : "-"; }

// Copies the bytes one for one, with no escaping, so a NUL or a byte above 0x7f reaches the
// comparison as it is. The dump of data icons and the decoder test share it.
std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Puts the chosen alternative in front of its text. That prefix is what tells `Symbol:X` read as a
// symbol from the file path `Symbol:X`, which prints as `File:Symbol:X`. `std::visit` needs a call
// that accepts each alternative, so a new kind of source must get its own overload in `Show`.
std::string source_text(const ast::IconSource& s) {
  struct Show {
    std::string operator()(const ast::IconSource::Symbol& v) const { return "Symbol:" + v.name; }
    std::string operator()(const ast::IconSource::File& v) const { return "File:" + v.path; }
    std::string operator()(const ast::IconSource::Data& v) const {
      return fmt::format("Data:{}:[{}]", v.mime, bytes_text(v.bytes));
    }
  };
  return std::visit(Show{}, s.v);
}

// The switch has no default, which lets a compiler warn when an enumerator is added and not
// handled here. The `?` after it is reached just for a value outside the listed sides.
const char* side_text(ast::PortSide s) {
  switch (s) {
    case ast::PortSide::Top: return "Top";
    case ast::PortSide::Bottom: return "Bottom";
    case ast::PortSide::Left: return "Left";
    case ast::PortSide::Right: return "Right";
    case ast::PortSide::Center: return "Center";
  }
  return "?";
}

// Flattens an annotation into one line that the tables can compare. The output is grouped by kind
// in a fixed order (icons, placements, ports, labels) and not by place in the document, so an
// expected text must follow that order too. An annotation with no children gives the empty string.
std::string dump(const ast::Annotation& a) {
  std::vector<std::string> parts;
  for (const ast::IconDecl& i : a.icons) {
    parts.push_back(fmt::format("icon({} {}x{} ec={} var={} noz={})", source_text(i.source), i.w,
                                i.h, opt(i.equipment_class), opt(i.variant), opt(i.nozzle)));
  }
  // Numbers are printed in their shortest form and not as written: `2e1` shows as 20 and `1e-1` as
  // 0.1. The sign of a negative zero survives, so `-0.0` shows as `-0`. The mirror flags are
  // written out as 1 or 0 by hand because `{}` would print a bool as a word.
  for (const ast::PlacementDecl& p : a.placements) {
    parts.push_back(fmt::format("place({},{},{},{},{},{},{})", p.x, p.y, p.w, p.h, p.rot,
                                p.mirror_x ? 1 : 0, p.mirror_y ? 1 : 0));
  }
  for (const ast::PortMark& m : a.ports) {
    parts.push_back(
        fmt::format("port({} {} {} noz={})", m.name, side_text(m.side), m.offset, opt(m.nozzle)));
  }
  for (const ast::LabelDecl& l : a.labels) {
    parts.push_back(fmt::format("label({}|{}|{})", opt(l.kind), opt(l.text), opt(l.path)));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

// Success and failure both become a string, so one table column can expect either. The tree sits
// in a local that lives until the result has been turned into text. With the default `dir` no icon
// is looked for on disk; the disk tests pass a directory.
std::string run(std::string_view doc, const std::optional<std::string>& dir = std::nullopt) {
  const xml::Tree t = load(doc);
  const auto r = parse_annotation(root(t), dir);
  return r.ok() ? dump(*r) : to_text(r.error());
}

// Gives the byte offset of the first match. Throwing on a miss stops a mistyped needle from
// sending `npos` into an expected position, where the failure would seem to come from the reader.
size_t find_or_throw(std::string_view doc, std::string_view needle) {
  const size_t s = doc.find(needle);
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  return s;
}

// `want` is either a dump or a full error text, whichever `run` should return for `doc`.
struct Case {
  std::string doc, want;
};

// Uses `EXPECT_EQ`, so one wrong case does not hide those after it, and the trace names the
// document that failed. It gives `run` no source directory, so made-up file names such as `a.svg`
// can be used in the tables.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

// Inputs the reader accepts, and the tolerance it must keep: element names match in any letter
// case, and mirror attributes also match as `mirror_x` or `MIRROR-Y`. Attributes on the root,
// comments and loose text are passed over. The blanks around a symbol name are trimmed, but those
// in `variant` and in a label's `path` stay. A port without `offset` gets 0.5, the middle of its
// side.
TEST(AnnotationRead, Records) {
  // In the payload with `&#10;`, the reference stands for a newline. Once it and the `=` signs are
  // skipped, `QUJDRA` is left: six characters, 36 bits, so four bytes `ABCD` and 4 bits dropped. A
  // lone `Q` has 6 bits, too few for a byte, and gives an empty payload without an error. The
  // width 4294967295 is the largest that fits in 32 unsigned bits.
  check({
      {R"(<annotation/>)", ""},
      {R"(<annotation kind="x" src="y"/>)", ""},
      {R"(<annotation><Icon src="symbol:water/pump" w="+32" h="0"/></annotation>)",
       "icon(Symbol:water/pump 32x0 ec=- var=- noz=-)"},
      {R"(<annotation><icon src="symbol: water/pump-2 " w="4294967295" h="1" equipmentClass="pump" variant=" Any Text " nozzle="none"/></annotation>)",
       "icon(Symbol:water/pump-2 4294967295x1 ec=<pump> var=< Any Text > noz=<none>)"},
      // No domain is demanded, nor a single one.
      {R"(<annotation><icon src="symbol:pump" w="1" h="1"/><icon src="symbol:a/b/c" w="1" h="1"/></annotation>)",
       "icon(Symbol:pump 1x1 ec=- var=- noz=-) icon(Symbol:a/b/c 1x1 ec=- var=- noz=-)"},
      {R"(<annotation><icon src="data:image/svg+xml;base64,PHN2Zy8+" w="1" h="1"/></annotation>)",
       "icon(Data:image/svg+xml:[<svg/>] 1x1 ec=- var=- noz=-)"},
      {R"(<annotation><icon src="data: image/png ; BASE64 ,QU&#10;JD==RA" w="1" h="1"/></annotation>)",
       "icon(Data:image/png:[ABCD] 1x1 ec=- var=- noz=-)"},
      {R"(<annotation><icon src="data:;base64," w="1" h="1"/><icon src="data:x;base64,Q" w="1" h="1"/></annotation>)",
       "icon(Data::[] 1x1 ec=- var=- noz=-) icon(Data:x:[] 1x1 ec=- var=- noz=-)"},
      // The prefixes are case-sensitive; without a source directory no file
      // is looked for.
      {R"(<annotation><icon src="Symbol:X" w="1" h="1"/><icon src="data" w="1" h="1"/><icon src=" symbol:x" w="1" h="1"/></annotation>)",
       "icon(File:Symbol:X 1x1 ec=- var=- noz=-) icon(File:data 1x1 ec=- var=- noz=-) "
       "icon(File: symbol:x 1x1 ec=- var=- noz=-)"},
      {R"(<annotation><placement x="12.5"/></annotation>)", "place(12.5,0,0,0,0,0,0)"},
      {R"(<annotation><PLACEMENT x="-1" y="2e1" w="+3" h="0.5" rot="90" mirror_x="1" MIRROR-Y="false"/></annotation>)",
       "place(-1,20,3,0.5,90,1,0)"},
      {R"(<annotation><placement mirrorX="true" mirrorY="1"/></annotation>)",
       "place(0,0,0,0,0,1,1)"},
      {R"(<annotation><port name="in" side="top"/><port name="a" side="center" offset="0"/><port name="b" side="left" offset="1" nozzle="flanged"/><port name="c" side="bottom" offset="-0.0"/><port name="d" side="right" offset="1e-1"/></annotation>)",
       "port(in Top 0.5 noz=-) port(a Center 0 noz=-) port(b Left 1 noz=<flanged>) "
       "port(c Bottom -0 noz=-) port(d Right 0.1 noz=-)"},
      {R"(<annotation><label kind="title"/><label text="" path=" a.b "/></annotation>)",
       "label(<title>|-|-) label(-|<>|< a.b >)"},
      // Each list keeps the order of its own kind.
      {R"(<annotation><port name="p" side="top"/><!-- c -->t<label/><icon src="a" w="1" h="1"/><placement/><port name="q" side="top"/><icon src="b" w="2" h="2"/></annotation>)",
       "icon(File:a 1x1 ec=- var=- noz=-) icon(File:b 2x2 ec=- var=- noz=-) "
       "place(0,0,0,0,0,0,0) port(p Top 0.5 noz=-) port(q Top 0.5 noz=-) label(-|-|-)"},
  });
}

// Builds the refusal for a placement value that does not parse as a number. `example` differs by
// attribute because the hint does: 120.0 for x and y, 80.0 for w, 60.0 for h and 0.0 for rot.
std::string coord(std::string_view attr, std::string_view value, std::string_view why,
                  std::string_view example) {
  // The arguments are numbered because the attribute name appears twice, once in the report and
  // once in the hint.
  return fmt::format(
      "expression: annotation <placement {0}=\"{1}\"> is not a finite number: {2} — fix: provide "
      "a numeric literal (e.g. `{0}=\"{3}\"`)",
      attr, value, why, example);
}

// Refusals for placements and ports. Several inputs hold two faults at once, and the text expected
// then fixes which check runs first; moving checks around in the reader changes these results.
TEST(AnnotationRead, PlacementAndPortRefusals) {
  // `inf`, `NaN` and `1e999` do parse as numbers, the last one overflowing to infinity, so they
  // get past the literal check and are caught by a later one. That check looks at the placement as
  // a whole, which is why its text names no attribute.
  const std::string non_finite =
      "expression: annotation <placement> has a non-finite coordinate (NaN / infinity are not "
      "renderable) — fix: use finite numeric values for x/y/w/h/rot";
  // For an offset that is no number at all, such as `half` or an empty value.
  const auto offset_literal = [](std::string_view v, std::string_view why) {
    return fmt::format(
        "expression: annotation <port offset=\"{}\"> is not a finite number: {} — fix: provide a "
        "fractional offset (0.0 = side start, 1.0 = side end)",
        v, why);
  };
  // For an offset that parses but lies outside 0 to 1. Unlike in placements, `NaN` and `inf` get
  // this text as well. The value is quoted as written, so `-1e-300` is not shown rounded to zero.
  // It is refused for being below 0, while `-0.0` equals 0 and is accepted.
  const auto offset_range = [](std::string_view v) {
    return fmt::format(
        "expression: annotation <port offset=\"{}\"> is out of range — fix: use a value in "
        "`[0.0, 1.0]` (0.0 = side start, 1.0 = side end)",
        v);
  };
  // An empty `side` counts as missing, whereas a wrong one such as `Top` or ` top` is quoted back
  // in a different text: sides are matched exactly, with no trimming or change of case.
  const std::string side_missing =
      "missing required attribute 'side (required on <port> inside <annotation>; one of "
      "top|bottom|left|right|center)'";
  // An empty name counts as missing too.
  const std::string name_missing =
      "missing required attribute 'name (required on <port> inside <annotation>)'";
  // The port cases fix the order name, side, offset, nozzle. An empty name wins over the side
  // `bogus`, an empty side wins over the offset `x`, and the offset 2 wins over the nozzle `x`.
  check({
      {R"(<annotation><placement x=" 1"/></annotation>)",
       coord("x", " 1", "invalid float literal", "120.0")},
      {R"(<annotation><placement y=""/></annotation>)",
       coord("y", "", "cannot parse float from empty string", "120.0")},
      {R"(<annotation><placement w="1px"/></annotation>)",
       coord("w", "1px", "invalid float literal", "80.0")},
      {R"(<annotation><placement h="-"/></annotation>)",
       coord("h", "-", "invalid float literal", "60.0")},
      // The coordinates are read in the order x, y, w, h, rot.
      {R"(<annotation><placement rot="a" x="b"/></annotation>)",
       coord("x", "b", "invalid float literal", "120.0")},
      {R"(<annotation><placement rot="deg"/></annotation>)",
       coord("rot", "deg", "invalid float literal", "0.0")},
      {R"(<annotation><placement x="inf"/></annotation>)", non_finite},
      {R"(<annotation><placement rot="NaN"/></annotation>)", non_finite},
      {R"(<annotation><placement y="1e999"/></annotation>)", non_finite},
      // A bad mirror value is reported before a non-finite number.
      {R"(<annotation><placement x="inf" mirrorY="yes"/></annotation>)",
       "expression: annotation <placement mirrorY=\"yes\"> must be `true` or `false`"},
      {R"(<annotation><placement mirrorX="True" mirrorY="yes"/></annotation>)",
       "expression: annotation <placement mirrorX=\"True\"> must be `true` or `false`"},
      {R"(<annotation><placement mirrorX=""/></annotation>)",
       "expression: annotation <placement mirrorX=\"\"> must be `true` or `false`"},
      {R"(<annotation><port side="top"/></annotation>)", name_missing},
      {R"(<annotation><port name="" side="bogus"/></annotation>)", name_missing},
      {R"(<annotation><port name="p"/></annotation>)", side_missing},
      {R"(<annotation><port name="p" side="" offset="x"/></annotation>)", side_missing},
      {R"(<annotation><port name="p" side="Top"/></annotation>)",
       "expression: annotation <port side=\"Top\"> is not a canonical port side — fix: use one of "
       "top|bottom|left|right|center. Direction (In/Out/Bi) is derived from <portVariable "
       "role=\"potential|flow\">; do NOT add it here"},
      {R"(<annotation><port name="p" side=" top"/></annotation>)",
       "expression: annotation <port side=\" top\"> is not a canonical port side — fix: use one "
       "of top|bottom|left|right|center. Direction (In/Out/Bi) is derived from <portVariable "
       "role=\"potential|flow\">; do NOT add it here"},
      {R"(<annotation><port name="p" side="top" offset="half"/></annotation>)",
       offset_literal("half", "invalid float literal")},
      {R"(<annotation><port name="p" side="top" offset=""/></annotation>)",
       offset_literal("", "cannot parse float from empty string")},
      {R"(<annotation><port name="p" side="top" offset="1.0000001"/></annotation>)",
       offset_range("1.0000001")},
      {R"(<annotation><port name="p" side="top" offset="-1e-300"/></annotation>)",
       offset_range("-1e-300")},
      {R"(<annotation><port name="p" side="top" offset="NaN"/></annotation>)",
       offset_range("NaN")},
      {R"(<annotation><port name="p" side="top" offset="inf"/></annotation>)",
       offset_range("inf")},
      {R"(<annotation><port name="p" side="top" offset="2" nozzle="x"/></annotation>)",
       offset_range("2")},
      {R"(<annotation><port name="p" side="top" nozzle="Flanged"/></annotation>)",
       "expression: annotation <port nozzle=\"Flanged\"> is not in canonical NozzleStyleType "
       "([\"flanged\", \"welded\", \"threaded\", \"bushing\", \"signal\", \"none\"])"},
  });
}

// An unknown child makes the whole read fail, even after a valid icon; it is not skipped the way
// comments and text are.
TEST(AnnotationRead, UnknownChildren) {
  std::vector<Case> cases;
  // These are near misses of what is accepted. `place-ment` shows that a hyphen is not ignored in
  // an element name as it is in `MIRROR-Y`, and `ports` that a known name must match in full.
  // `IMAGE` has content, so its range has to run to the end of its closing tag.
  for (const std::string_view child : {"<text/>", "<IMAGE>x</IMAGE>", "<place-ment/>", "<ports/>"}) {
    const std::string d = fmt::format("<annotation><icon src=\"a\" w=\"1\" h=\"1\"/>{}</annotation>", child);
    // For `<text/>` the root tag takes 12 bytes and the icon 27, so `s` is 39, and with the
    // child's 7 bytes the error says 39:46. The end is one past the last byte.
    const size_t s = find_or_throw(d, child);
    // Takes what lies between `<` and the first `/` or `>`. In `<text/>` the slash is at index 5,
    // so 4 characters are kept.
    std::string name(child.substr(1, child.find_first_of("/>") - 1));
    // The error gives the name in lower case, so `IMAGE` must be expected as `image`. The cast to
    // `unsigned char` is needed because `std::tolower` is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cases.push_back({d, fmt::format("annotation: unknown child <{}> at {}:{} (canonical children "
                                    "are <icon>, <placement>, <port>, <label> only)",
                                    name, s, s + child.size())});
  }
  check(cases);
}

// Refusals for icons, in the order the reader finds them: source, width, height, equipment class,
// nozzle. Cases that leave out `w` and `h` or carry two faults depend on that order.
TEST(AnnotationRead, IconRefusals) {
  // `src` is quoted whole, with its prefix and its blanks, so `symbol:   ` appears untrimmed
  // although the name is trimmed before it is judged.
  const auto symbol = [](std::string_view src, size_t start) {
    return fmt::format(
        "expression: annotation icon src `{}` is not a valid canonical symbol URI at {} — fix: "
        "use lowercase kebab `symbol:<domain>/<name>` (e.g. `symbol:water/pump`)",
        src, start);
  };
  // The error lists the accepted classes in this order, so adding or moving one in the reader
  // means changing this text as well.
  const std::string classes =
      "[\"vessel\", \"reactor\", \"column\", \"exchanger\", \"pump\", \"compressor\", "
      "\"turbine\", \"valve\", \"pipe\", \"junction\", \"furnace\", \"electrical\", \"machine\", "
      "\"instrument\", \"control\", \"source\", \"sink\", \"package\"]";
  // Each icon sits after a placement, so that `start` is not 0.
  const auto doc = [](std::string_view attrs) {
    // The fixed prefix `<annotation><placement/>` is 12 + 12 = 24 bytes long, which gives
    // `kStart`. Changing it means changing that constant.
    return fmt::format("<annotation><placement/><icon {}/></annotation>", attrs);
  };
  constexpr size_t kStart = 24;
  std::vector<Case> cases;
  // Places the attributes in the shared document, so a case is written as its icon attributes and
  // the expected text.
  const auto add = [&](std::string_view attrs, std::string want) {
    cases.push_back({doc(attrs), std::move(want)});
  };
  add(R"(w="1" h="1")", "missing required attribute 'src (required on <icon> inside <annotation>)'");
  // An empty `src` names no icon at all.
  add(R"(src="" w="1" h="1")",
      "missing required attribute 'src (required on <icon> inside <annotation>)'");
  // Covers upper case, an underscore, a dot, a backslash, a non-ASCII letter, names that are empty
  // or all blanks, and empty path segments. The name becomes part of a path below `assets/icons`,
  // so letting `..` through would lead out of that directory.
  for (const std::string_view bad :
       {"symbol:Water/Pump", "symbol:water_pump", "symbol:", "symbol:   ", "symbol:../x",
        "symbol:water/../pump", "symbol:a\\b", "symbol:water/pump.svg", "symbol:wätér/pump",
        // Empty segments: a leading '/' would make the icon path absolute.
        "symbol:/etc/passwd", "symbol:water//pump", "symbol:water/", "symbol:/"}) {
    add(fmt::format(R"(src="{}" w="1" h="1")", bad), symbol(bad, kStart));
  }
  // A bad source is reported before a missing width.
  add(R"(src="symbol:X")", symbol("symbol:X", kStart));
  // Without a comma there is no payload to split off, and this is reported before the encoding is
  // looked at.
  add(R"(src="data:image/svg+xml;base64")",
      fmt::format("expression: annotation icon src: malformed data URI (expected "
                  "`data:<mime>;base64,<…>`) at {} — fix: use the form "
                  "`data:image/svg+xml;base64,<base64>`",
                  kStart));
  // Here the comma is present but no `;` comes before it, so the whole head `image/svg+xml` is
  // taken as the mime type and quoted.
  add(R"(src="data:image/svg+xml,PHN2Zy8+" w="1" h="1")",
      fmt::format("expression: annotation icon src: data URI missing `;<encoding>` after mime "
                  "(got `image/svg+xml`) at {} — fix: use the form "
                  "`data:image/svg+xml;base64,<base64>`",
                  kStart));
  // The encoding is everything between the first `;` and the comma. `charset=utf-8;base64` is
  // therefore refused as one piece, although it ends in an accepted word. An empty encoding is
  // refused as well.
  for (const std::string_view enc : {"charset=utf-8;base64", "base-64", ""}) {
    add(fmt::format(R"(src="data:image/svg+xml;{},PHN2Zy8+" w="1" h="1")", enc),
        fmt::format("expression: annotation icon src: only `;base64` is accepted as the encoding "
                    "(got `{}`) at {} — fix: re-encode the payload as base64",
                    enc, kStart));
  }
  // `-` and `_` belong to the URL variant of base64 and not to the standard alphabet. The letter
  // `é` is two bytes in UTF-8, 0xc3 0xa9, and the first of them is reported.
  for (const auto& [payload, why] : std::vector<std::pair<std::string, std::string>>{
           {"PHN2-Zy8", "non-base64 byte `45` (0x2d) in payload"},
           {"PHN2_Zy8", "non-base64 byte `95` (0x5f) in payload"},
           {"PHN2Zy8+é", "non-ASCII byte 0xc3 in base64 payload"}}) {
    add(fmt::format(R"(src="data:x;base64,{}" w="1" h="1")", payload),
        fmt::format("expression: annotation icon src: data URI base64 decode failed at {}: {} — "
                    "fix: re-encode the payload with `base64 -w0 <file>` or your tool's standard "
                    "encoder",
                    kStart, why));
  }
  // The source is valid here, so the reader goes on to the size, where width is asked for before
  // height.
  add(R"(src="a.svg" h="1")", "missing required attribute 'w (required on <icon> inside <annotation>)'");
  add(R"(src="a.svg" w="1")", "missing required attribute 'h (required on <icon> inside <annotation>)'");
  // The size texts tell three faults apart: empty, bad character and overflow. A sign alone is a
  // bad character, although `+32` is accepted, and blanks are not trimmed. 4294967296 is one more
  // than the largest accepted width.
  for (const auto& [w, why] : std::vector<std::pair<std::string, std::string>>{
           {"", "cannot parse integer from empty string"},
           {"-1", "invalid digit found in string"},
           {"3.5", "invalid digit found in string"},
           {"+", "invalid digit found in string"},
           {" 1", "invalid digit found in string"},
           {"4294967296", "number too large to fit in target type"},
           // Digits are read from the left: a bad character before the
           // overflow is reported as such, and the other way round.
           {"4294967295x", "invalid digit found in string"},
           {"42949672950x", "number too large to fit in target type"}}) {
    add(fmt::format(R"(src="a.svg" w="{}" h="1")", w),
        fmt::format("expression: icon width \"{}\" is not a non-negative integer: {}", w, why));
  }
  // The attribute value is a quote followed by a backslash. Both appear escaped in the error, so
  // its closing quote can still be told from the content.
  add(R"(src="a.svg" w="1" h="&quot;\")",
      "expression: icon height \"\\\"\\\\\" is not a non-negative integer: invalid digit found "
      "in string");
  // Both values are wrong, and the class is the one reported. `Pump` fails on its capital letter
  // alone, since `pump` is in the list.
  add(R"(src="a.svg" w="1" h="1" equipmentClass="Pump" nozzle="x")",
      fmt::format("expression: annotation <icon equipmentClass=\"Pump\"> is not in canonical "
                  "EquipmentClassType ({})",
                  classes));
  // An empty nozzle is refused and not taken as absent, unlike an empty `src`. To have no nozzle
  // style, the attribute is left out or set to `none`.
  add(R"(src="a.svg" w="1" h="1" nozzle="")",
      "expression: annotation <icon nozzle=\"\"> is not in canonical NozzleStyleType "
      "([\"flanged\", \"welded\", \"threaded\", \"bushing\", \"signal\", \"none\"])");
  // Proves `kStart` against the built documents before any error text is compared. As an `ASSERT`
  // it ends the test at once, so a changed prefix shows up here and not as a row of wrong
  // positions.
  for (const Case& c : cases) ASSERT_EQ(find_or_throw(c.doc, "<icon"), kStart) << c.doc;
  check(cases);
}

// Calls the decoder directly, which allows input that is awkward to put in an attribute, such as a
// NUL or a stray 0x80 byte.
TEST(AnnotationDecodeBase64, Payloads) {
  // `want` holds the bytes in square brackets on success and the bare error text on failure.
  struct B64 {
    std::string in, want;
  };
  // `QQ` carries 12 bits: one byte `A` and 4 bits that are dropped, with or without the `==`.
  // `+/+/` holds the values 62, 63, 62, 63, whose 24 bits regroup as fb ff bf. The NUL case passes
  // its length of 5, because a plain literal would end after `QU`. In `QUJD.` three good bytes
  // come before the dot, yet the result is an error and not a partial payload.
  const std::vector<B64> cases = {
      {"", "[]"},
      {"QUJD", "[ABC]"},
      {"QQ==", "[A]"},
      {"QQ", "[A]"},
      {"Q", "[]"},
      {"=Q=U\tJ\r\nD ", "[ABC]"},
      {"+/+/", "[\xfb\xff\xbf]"},
      {"QUJD.", "non-base64 byte `46` (0x2e) in payload"},
      {std::string("QU\0JD", 5), "non-base64 byte `0` (0x00) in payload"},
      {"\x80", "non-ASCII byte 0x80 in base64 payload"},
  };
  for (const B64& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = decode_base64(c.in);
    // The brackets keep an empty payload, `[]`, apart from an error text.
    EXPECT_EQ(r.ok() ? "[" + bytes_text(*r) + "]" : r.error(), c.want);
  }
}

// A scratch tree of library roots, documents and icons:
//   top/assets/icons/water/valve.icon.svg   a farther root that holds valve
//   top/lib/assets/icons/water/pump.icon.svg
//   top/lib/assets/icons/water/tank.icon.svg/   a directory, not an icon
//   top/lib/models/assets/                  no icons: not a root
//   top/lib/models/doc/pic.svg, top/lib/models/doc/sub/
//   top/lib/models/doc/deep/                a starting directory below doc
//   top/free/                               its nearest root is top
class AnnotationDisk : public ::testing::Test {
 protected:
  // Runs before each disk test and builds a new tree, so no test sees files left by another.
  // Parent directories must exist before `touch` is called, because opening a file for writing
  // does not create them.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kivo-annotation-XXXXXX").string();
    // `mkdtemp` creates the directory and writes its unique name over the `XXXXXX` in place. It
    // therefore needs the writable buffer of `tmpl`, and `base_` can be set only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    top_ = base_ / "top";
    lib_ = top_ / "lib";
    doc_ = lib_ / "models" / "doc";
    fs::create_directories(top_ / "assets" / "icons" / "water");
    touch(top_ / "assets" / "icons" / "water" / "valve.icon.svg");
    // This call also creates `water`, which the next line needs for the pump icon.
    fs::create_directories(lib_ / "assets" / "icons" / "water" / "tank.icon.svg");
    touch(lib_ / "assets" / "icons" / "water" / "pump.icon.svg");
    fs::create_directories(lib_ / "models" / "assets");
    fs::create_directories(doc_ / "sub");
    fs::create_directories(doc_ / "deep");
    touch(doc_ / "pic.svg");
    fs::create_directories(top_ / "free");
  }
  void TearDown() override {
    // With an `error_code`, `remove_all` reports a failure there and does not throw, so a cleanup
    // problem cannot fail a test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "<svg/>"; }

  // Joins the paths the way the message is expected to, without tidying them: `../doc/nope.svg`
  // keeps its `..` in the text. The existing directory is quoted as it was passed in.
  std::string file_missing(std::string_view src, const fs::path& dir) const {
    return fmt::format(
        "annotation icon src `{}` not found at `{}` (resolved against source directory `{}`) — "
        "fix: create the asset under the document's directory, use `symbol:<domain>/<name>`, or "
        "inline the SVG with `data:image/svg+xml;base64,…`",
        src, (dir / src).string(), dir.string());
  }
  // The suffix is added to the name before joining, so `water/pump` becomes
  // `assets/icons/water/pump.icon.svg` and a slash in the name becomes a directory level. The
  // parameter `root` hides the imported function of the same name.
  std::string symbol_missing(std::string_view name, const fs::path& root) const {
    fs::path candidate = root / "assets" / "icons" / (std::string(name) + ".icon.svg");
    return fmt::format(
        "annotation icon `symbol:{}` not found at `{}` (resolved against library root `{}`) — "
        "fix: check domain/name spelling under `assets/icons/`",
        name, candidate.string(), root.string());
  }

  // The other three paths lie below `base_`, so removing that one clears the whole tree.
  fs::path base_, top_, lib_, doc_;
};

// Runs the reader with a real source directory. The same icon may pass or fail depending on where
// the search starts, so the directory is part of each case.
TEST_F(AnnotationDisk, ReaderChecksIconsAgainstTheSourceDirectory) {
  const auto icon = [](std::string_view src) {
    return fmt::format(R"(<annotation><icon src="{}" w="1" h="1"/></annotation>)", src);
  };
  // An absolute path, tried from `top/free`, where no such file lies: joining a directory with an
  // absolute path yields the absolute path alone.
  const std::string pic = (doc_ / "pic.svg").string();
  struct DiskCase {
    std::string src;
    fs::path dir;
    std::string want;
  };
  // From `doc` the search goes through `models` and stops at `lib`. So `water/valve` fails there,
  // though it is found from `top/free`, whose nearest root is `top`. A directory satisfies a file
  // icon (`sub`) but not a symbol (`water/tank`).
  const std::vector<DiskCase> cases = {
      {"pic.svg", doc_, "icon(File:pic.svg 1x1 ec=- var=- noz=-)"},
      // A directory counts as present; an absolute value stands for itself.
      {"sub", doc_, "icon(File:sub 1x1 ec=- var=- noz=-)"},
      {pic, top_ / "free", fmt::format("icon(File:{} 1x1 ec=- var=- noz=-)", pic)},
      {"missing.svg", doc_, file_missing("missing.svg", doc_)},
      {"../doc/nope.svg", doc_, file_missing("../doc/nope.svg", doc_)},
      // The nearest root is lib: models/assets has no icons folder.
      {"symbol:water/pump", doc_, "icon(Symbol:water/pump 1x1 ec=- var=- noz=-)"},
      {"symbol:water/pump", doc_ / "deep", "icon(Symbol:water/pump 1x1 ec=- var=- noz=-)"},
      {"symbol:water/pump", lib_, "icon(Symbol:water/pump 1x1 ec=- var=- noz=-)"},
      // The farther root, which holds valve, is never consulted.
      {"symbol:water/valve", doc_, symbol_missing("water/valve", lib_)},
      {"symbol:water/tank", doc_, symbol_missing("water/tank", lib_)},
      {"symbol:water/valve", top_ / "free", "icon(Symbol:water/valve 1x1 ec=- var=- noz=-)"},
      {"symbol:gas/valve", top_ / "free", symbol_missing("gas/valve", top_)},
      // A name without a domain passes even under a root.
      {"symbol:pump", doc_, "icon(Symbol:pump 1x1 ec=- var=- noz=-)"},
      // A data icon never touches the disk.
      {"data:x;base64,QUJD", base_ / "no-such-dir", "icon(Data:x:[ABC] 1x1 ec=- var=- noz=-)"},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.src + " in " + c.dir.string());
    EXPECT_EQ(run(icon(c.src), c.dir.string()), c.want);
  }
  // Without a source directory nothing is looked for.
  EXPECT_EQ(run(icon("missing.svg")), "icon(File:missing.svg 1x1 ec=- var=- noz=-)");
  // This symbol is refused from `doc` in the table above, so its passing here shows that the
  // library check depends on having a directory.
  EXPECT_EQ(run(icon("symbol:water/valve")), "icon(Symbol:water/valve 1x1 ec=- var=- noz=-)");
}

// Calls the symbol check without the reader, starting in `doc/sub`, three levels below the root it
// must find. A name with two slashes has to lead to a nested path in the error.
TEST_F(AnnotationDisk, LibraryRootCheckNamesTheNestedCandidate) {
  const auto r = verify_symbol_in_ancestor_libroot("water/deep/pump", (doc_ / "sub").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            fmt::format("annotation icon `symbol:water/deep/pump` not found at `{}` (resolved "
                        "against library root `{}`) — fix: check domain/name spelling under "
                        "`assets/icons/`",
                        (lib_ / "assets" / "icons" / "water" / "deep" / "pump.icon.svg").string(),
                        lib_.string()));
  EXPECT_TRUE(verify_symbol_in_ancestor_libroot("water/pump", (doc_ / "sub").string()).ok());
}

// Failures are added from the last place visited to the first, and earlier ones are left in. Each
// new one must therefore replace the previous error, which proves the order of the visit and that
// it stops at the first failure.
TEST_F(AnnotationDisk, ValidationVisitsDocumentModelsAndInstancesInOrder) {
  // Reads without a directory, so icons that do not exist can still be put in the document and are
  // left for the validation to find. The annotation outlives the tree it was read from.
  const auto parsed = [](std::string_view src) {
    const xml::Tree t =
        load(fmt::format(R"(<annotation><icon src="{}" w="1" h="1"/></annotation>)", src));
    auto r = parse_annotation(root(t), std::nullopt);
    if (!r.ok()) throw std::logic_error("test annotation does not parse");
    return std::move(r).value();
  };
  const std::string dir = doc_.string();

  ast::Document doc;
  doc.annotations.push_back(parsed("pic.svg"));
  doc.models.resize(2);
  doc.models[0].annotations.push_back(parsed("symbol:water/pump"));
  doc.models[0].instances.resize(1);
  doc.models[0].instances[0].annotations.push_back(parsed("data:x;base64,"));
  doc.models[1].annotations.push_back(parsed("sub"));
  // All four icons pass, one of each source kind plus a directory, so the failures below come from
  // what is added afterwards.
  EXPECT_TRUE(validate_annotations(doc, dir).ok());

  // An instance icon, read without a directory, is checked here.
  doc.models[1].instances.resize(1);
  doc.models[1].instances[0].annotations.push_back(parsed("gone.svg"));
  auto r = validate_annotations(doc, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), file_missing("gone.svg", doc_));

  // The model's own annotations come before its instances'.
  doc.models[1].annotations.push_back(parsed("symbol:water/valve"));
  // `gone.svg` is still in the second model's instance. Getting the symbol error now means that
  // the model's own list was checked before it.
  r = validate_annotations(doc, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), symbol_missing("water/valve", lib_));

  // The document's own annotations come first.
  doc.annotations.push_back(parsed("first.svg"));
  r = validate_annotations(doc, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), file_missing("first.svg", doc_));
}

}  // namespace
}  // namespace kivo_syntax::parser::annotation
