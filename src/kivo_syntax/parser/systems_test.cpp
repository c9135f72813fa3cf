// Tests of the endpoint splitter, the connection reader and the connect-rule
// reader: records read from single elements and the exact refusals.
#include "kivo_syntax/parser/systems.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo_syntax::parser::systems {
namespace {

using test_support::load;
using test_support::root;

// instance|piece|piece… with every piece in brackets, so empty pieces show.
std::string endpoint_text(const kivo_core::Endpoint& ep) {
  // The instance is written even when empty, so an endpoint read from empty text gives "[]" and
  // one read from "." gives "[][]".
  std::string out = "[" + ep.instance + "]";
  for (const std::string& p : ep.path) out += "[" + p + "]";
  return out;
}

// Angle brackets keep word limits visible: an empty list gives an empty string, while a stray
// empty word would show as "<>".
std::string words_text(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "<" + w + ">";
  return out;
}

// An empty tag or interface leaves nothing after its "=", which is why a plain connection reads
// "tag= [a]" in the expected texts.
std::string dump(const ast::Connection& c) {
  return fmt::format("{} tag={} {} -> {} if={} at {}:{} parts={},{}", c.kind, c.tag,
                     endpoint_text(c.from), endpoint_text(c.to), words_text(c.interface),
                     c.span.start, c.span.end, c.from_partition, c.to_partition);
}

TEST(SystemsEndpoint, SplitsAtEveryDotKeepingPiecesAsWritten) {
  struct Case {
    std::string_view in, want;
  };
  // In "a..b" the dots are at 1 and 2, so the middle piece is the zero-length text from 2 to 2.
  // For "a." the last piece starts at 2, the text's length, where substr still gives an empty
  // view.
  const std::vector<Case> cases = {
      {"pump.outlet.m", "[pump][outlet][m]"},
      {"p", "[p]"},
      {"", "[]"},
      {"a..b", "[a][][b]"},
      {".p", "[][p]"},
      {"a.", "[a][]"},
      {".", "[][]"},
      {" a . b ", "[ a ][ b ]"},
      {"pipe[i+1].port[2].T", "[pipe[i+1]][port[2]][T]"},
      {"Δ.温度", "[Δ][温度]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(endpoint_text(parse_endpoint(c.in)), c.want);
  }
}

TEST(SystemsConnect, ReadsKindTagInterfaceAndEndpoints) {
  struct Case {
    std::string_view doc, want;  // want "none" when no connection is read
  };
  // Spans count bytes of the source as written, so "&#10;" counts five although the attribute
  // value holds a single line break. Each element is the whole document here, so its span starts
  // at 0 and ends at the document's length.
  const std::vector<Case> cases = {
      {R"(<connection from="a.p" to="b.q"/>)", "connection tag= [a][p] -> [b][q] if= at 0:33 parts=0,0"},
      {R"(<crosslink from="pump.outlet.m" to="p"/>)",
       "crosslink tag=link [pump][outlet][m] -> [p] if= at 0:40 parts=0,0"},
      // Element and attribute names match in comparison form.
      {R"(<Cross_Link FROM="a" T-O="b"/>)", "crosslink tag=link [a] -> [b] if= at 0:30 parts=0,0"},
      // Any other element name reads as a plain connection.
      {R"(<wire from="a" to="b"/>)", "connection tag= [a] -> [b] if= at 0:23 parts=0,0"},
      // Runs of blanks, tabs and line breaks separate interface words.
      {"<crosslink from=\"a\" to=\"b\" interface=\"  heat&#10;&#10; mass&#9;x \"/>",
       "crosslink tag=link [a] -> [b] if=<heat><mass><x> at 0:68 parts=0,0"},
      {R"(<crosslink from="a" to="b" interface="   "/>)",
       "crosslink tag=link [a] -> [b] if= at 0:44 parts=0,0"},
      // Empty endpoint texts are endpoints.
      {R"(<connection from="" to=""/>)", "connection tag= [] -> [] if= at 0:27 parts=0,0"},
      // The first matching attribute wins.
      {R"(<connection from="a" From="b" to="c" TO="d"/>)",
       "connection tag= [a] -> [c] if= at 0:45 parts=0,0"},
      {R"(<connection from="a.p"/>)", "none"},
      {R"(<connection to="b.q"/>)", "none"},
      {R"(<crosslink interface="x"/>)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // A malformed document makes load throw, so a typo in a case cannot pass as "none".
    const xml::Tree t = load(c.doc);
    // Each case needs a fresh record: parse_connect sets the tag only for a crosslink and the
    // interface only when the attribute is given, so a reused record would carry over "link" or
    // old words.
    ast::Connection got;
    const bool read = parse_connect(root(t), got);
    EXPECT_EQ(read ? dump(got) : "none", c.want);
    // A connection without both ends leaves the record as it was.
    if (!read) {
      // This holds because both ends are checked before the first write; even the interface of the
      // last case is not stored.
      EXPECT_EQ(dump(got), dump(ast::Connection{}));
    }
  }
}

TEST(SystemsConnect, SpanIsTheElementsByteRange) {
  // The outer element and the indent put the connection at byte 16, so a span measured from the
  // element itself would fail.
  const std::string_view doc = "<connections>\n  <connection from=\"a\" to=\"b\">x</connection>\n</connections>";
  const xml::Tree t = load(doc);
  const Node conn = root(t).element_children().at(0);
  ast::Connection got;
  ASSERT_TRUE(parse_connect(conn, got));
  // The trailing space matters: without it the search would stop at "<connections>" at position 0.
  const size_t start = doc.find("<connection ");
  // The end is one past the closing ">": 16 + 28 for the start tag + 1 for "x" + 13 for the end
  // tag = 58.
  const size_t end = doc.find("</connection>") + std::string_view("</connection>").size();
  EXPECT_EQ(got.span.start, start);
  EXPECT_EQ(got.span.end, end);
}

TEST(SystemsConnectRule, ReadsTrimmedEndsAndRawKindNote) {
  struct Case {
    std::string_view doc, want;
  };
  // A blank end and an absent one give the same message, and `from` is checked first, so a rule
  // lacking both names only `from`.
  const std::vector<Case> cases = {
      {R"(<rule from=" water " to="&#10;steam&#9;" kind=" one-way " note=""/>)",
       "from=<water> to=<steam> kind=< one-way > note=<> at 0:67"},
      {R"(<rule From="A" T_O="B" Note=" n "/>)", "from=<A> to=<B> kind=<> note=< n > at 0:35"},
      {R"(<rule from="  " to="B"/>)", "missing required attribute 'connectRule@from'"},
      {R"(<rule from=" "/>)", "missing required attribute 'connectRule@from'"},
      {R"(<rule to="B"/>)", "missing required attribute 'connectRule@from'"},
      {R"(<rule/>)", "missing required attribute 'connectRule@from'"},
      {R"(<rule from="A" to=" "/>)", "missing required attribute 'connectRule@to'"},
      {R"(<rule from="A"/>)", "missing required attribute 'connectRule@to'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    const auto got = parse_connect_rule(root(t));
    // Records and refusals become one text so a single table covers both; only the chosen branch
    // runs, so the record is touched only on success.
    const std::string text =
        got.ok() ? fmt::format("from=<{}> to=<{}> kind=<{}> note=<{}> at {}:{}", got->from,
                               got->to, got->kind, got->note, got->span.start, got->span.end)
                 : to_text(got.error());
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::systems
