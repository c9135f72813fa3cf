// Tests of the XML element tree: byte ranges, names and namespaces, merged
// text, refusals and their messages, node limit, deep nesting and moves.
#include "kivo_syntax/xml/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo_syntax::xml {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Visits every node in document order with its depth, using first_child /
// next_sibling / parent only, without recursion.
template <class Visit>
void walk(const Tree& tree, Visit visit) {
  std::optional<Node> n = tree.document();
  size_t depth = 0;
  while (n) {
    visit(*n, depth);
    if (auto c = n->first_child()) {
      n = c;
      ++depth;
      continue;
    }
    while (n && !n->next_sibling()) {
      n = n->parent();
      --depth;
    }
    if (n) n = n->next_sibling();
  }
}

// One line per node in document order, indented by depth, e.g.
// `E p:a{u} 0-10`, `T "x" 3-4`, `C " c " 3-13`, `P t "d" 3-10`.
std::string render(const Tree& tree) {
  std::string out;
  walk(tree, [&](Node n, size_t depth) {
    out += std::string(2 * depth, ' ');
    switch (n.kind()) {
      case NodeKind::Document: out += "D"; break;
      case NodeKind::Element:
        out += "E ";
        if (!n.prefix().empty()) out += std::string(n.prefix()) + ":";
        out += n.local_name();
        if (!n.namespace_uri().empty()) out += "{" + std::string(n.namespace_uri()) + "}";
        break;
      case NodeKind::Text: out += "T \"" + escaped(n.content()) + "\""; break;
      case NodeKind::Comment: out += "C \"" + escaped(n.content()) + "\""; break;
      case NodeKind::ProcessingInstruction:
        out += "P " + std::string(n.local_name()) + " \"" + escaped(n.content()) + "\"";
        break;
    }
    out += " " + std::to_string(n.start()) + "-" + std::to_string(n.end()) + "\n";
  });
  return out;
}

Tree must_parse(std::string_view text, const ParseOptions& options = {}) {
  auto r = Tree::parse(text, options);
  if (!r.ok()) {
    ADD_FAILURE() << "parse failed: " << r.error();
    return std::move(*Tree::parse("<failed/>"));
  }
  return std::move(r).value();
}

TEST(XmlTree, RangesAndContentOfEveryNode) {
  struct Case {
    const char* name;
    std::string doc;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty tag", "<a/>", "D 0-4\n  E a 0-4\n"},
      {"empty tag with attributes and blanks", "<a  x='1' />", "D 0-12\n  E a 0-12\n"},
      {"end tag with blanks", "<a></a >", "D 0-8\n  E a 0-8\n"},
      {"start tag with blanks", "<a >x</a>", "D 0-9\n  E a 0-9\n    T \"x\" 4-5\n"},
      {"nested", "<a><b><c/></b></a>",
       "D 0-18\n  E a 0-18\n    E b 3-14\n      E c 6-10\n"},
      {"empty tag then sibling", "<a><b/><c></c></a>",
       "D 0-18\n  E a 0-18\n    E b 3-7\n    E c 7-14\n"},
      // 中 is three bytes, so the element after it starts at 6.
      {"multi-byte text before an element", "<a>中<b/></a>",
       "D 0-14\n  E a 0-14\n    T \"中\" 3-6\n    E b 6-10\n"},
      {"attribute values with references", "<a x=\"1&amp;2\" y=\"&#x4e2d;\"/><!--e-->",
       "D 0-37\n  E a 0-29\n  C \"e\" 29-37\n"},
      {"references at both ends of text", "<a>&lt;b&gt;</a>",
       "D 0-16\n  E a 0-16\n    T \"<b>\" 3-12\n"},
      {"character reference to multi-byte", "<a>&#x4e2d;x</a>",
       "D 0-16\n  E a 0-16\n    T \"中x\" 3-12\n"},
      {"CDATA between text", "<a>x<![CDATA[<y>]]>z</a>",
       "D 0-24\n  E a 0-24\n    T \"x<y>z\" 3-20\n"},
      {"CDATA alone", "<a><![CDATA[q]]></a>", "D 0-20\n  E a 0-20\n    T \"q\" 3-16\n"},
      {"empty CDATA", "<a><![CDATA[]]></a>", "D 0-19\n  E a 0-19\n    T \"\" 3-15\n"},
      {"two CDATA sections and a reference", "<a><![CDATA[p]]>&amp;<![CDATA[q]]></a>",
       "D 0-38\n  E a 0-38\n    T \"p&q\" 3-34\n"},
      {"lines of text form one node", "<a>l1\nl2\r\nl3\n</a>",
       "D 0-17\n  E a 0-17\n    T \"l1\\nl2\\nl3\\n\" 3-13\n"},
      {"white space between elements", "<a>\n  <b/>\n</a>",
       "D 0-15\n  E a 0-15\n    T \"\\n  \" 3-6\n    E b 6-10\n    T \"\\n\" 10-11\n"},
      {"comment and PI inside", "<a><!-- c --><?t d ?>x</a>",
       "D 0-26\n  E a 0-26\n    C \" c \" 3-13\n    P t \"d \" 13-21\n    T \"x\" 21-22\n"},
      {"comment splits text", "<a>x<!---->y</a>",
       "D 0-16\n  E a 0-16\n    T \"x\" 3-4\n    C \"\" 4-11\n    T \"y\" 11-12\n"},
      {"prolog and epilog", "<?xml version=\"1.0\"?>\n<!--p--><?q?>\n<a/>\n<!--e-->\n",
       "D 0-50\n  C \"p\" 22-30\n  P q \"\" 30-35\n  E a 36-40\n  C \"e\" 41-49\n"},
      {"byte order mark", "\xEF\xBB\xBF<a>b</a>", "D 0-11\n  E a 3-11\n    T \"b\" 6-7\n"},
      {"element after multi-byte attribute value", "<a x='中中'><b/></a>",
       "D 0-22\n  E a 0-22\n    E b 14-18\n"},
      {"plain text, a reference, plain text", "<a>ab&amp;cd<b/>ef</a>",
       "D 0-22\n  E a 0-22\n    T \"ab&cd\" 3-12\n    E b 12-16\n    T \"ef\" 16-18\n"},
      {"line ends in a comment and a PI", "<a><!--x\r\ny--><?t p\rq?></a>",
       "D 0-27\n  E a 0-27\n    C \"x\\ny\" 3-14\n    P t \"p\\nq\" 14-23\n"},
  };
  // Read in place from the caller's text and from the tree's own copy.
  for (const bool borrow : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (borrow ? " (borrowed text)" : ""));
      const Tree tree = must_parse(c.doc, ParseOptions{.borrow_text = borrow});
      EXPECT_EQ(render(tree), c.expected);
    }
  }
}

// A tree that does not borrow its text reads nothing from it once built: the
// text may change or go away.
// Every node with its range and name number, and every attribute with its
// range, name length, name number and value.
std::string render_all(const Tree& tree) {
  std::string out = render(tree);
  for (uint32_t id = 0; id < tree.node_count(); ++id) {
    const Node n = tree.node(id);
    out += std::to_string(id) + " #" + std::to_string(n.name_id()) + " " + std::string(n.norm_name());
    for (const Attribute& a : n.attributes())
      out += " [" + std::string(a.prefix) + ":" + std::string(a.local_name) + "{" + std::string(a.namespace_uri) +
             "}=" + escaped(a.value) + " " + std::to_string(a.start) + "-" + std::to_string(a.end) + " q" +
             std::to_string(a.qname_len) + " #" + std::to_string(a.name_id) + "]";
    out += "\n";
  }
  return out;
}

// The plain reading of `doc` gives expat's tree, or expat's refusal.
void expect_read_as_by_expat(const std::string& doc) {
  SCOPED_TRACE(escaped(doc));
  auto plain = Tree::parse(doc);
  auto expat = detail::parse_with_expat(doc);
  ASSERT_EQ(plain.ok(), expat.ok()) << (plain.ok() ? expat.error() : plain.error());
  if (plain.ok()) {
    EXPECT_EQ(render_all(*plain), render_all(*expat));
  } else {
    EXPECT_EQ(plain.error(), expat.error());
  }
}

// Plain documents are read without expat; the tree, or the refusal, must be
// the one expat's events give, for texts just inside and just outside the
// plain form.
TEST(XmlTree, PlainReadingAgreesWithExpat) {
  std::string many_attrs = "<a";
  for (int k = 0; k < 70; ++k) many_attrs += " x" + std::to_string(k) + "='" + std::to_string(k) + "'";
  many_attrs += "/>";
  const std::vector<std::string> docs = {
      "<a/>", "<a></a>", "  <a x='1' y=\"2\"/>  \n\n", "<a\n  x = \"1\"\t/>", "<a></a >", "<a >t</a>",
      "<a xmlns='urn:u'><b c='d'>t</b><e/><b c='e'/></a>", "<a xmlns='urn:u'><b xmlns=''><c/></b><c/></a>",
      "<a xmlns='urn:u' x='1'><b xmlns='urn:v' x='2'/><b x='3'/></a>", "<a b.c-d_e='1' _f='2' G9='3'/>",
      "<a>x > y ] z ]] w</a>", "<a x='>' y=\"'\" z='\"' w=']]>'/>", "<xmlns/>", "<a xmlnsx='1'/>",
      "<a>text<b/>more<c></c>end</a>", "<a>\n  <b/>\n</a>", many_attrs, "<a xml='1' xmlns=''/>", "<xml/>",
      "<a xmlns='http://www.w3.org/XML/1998/namespacex'/>", "<a xmlns='http://www.w3.org/2000/xmlns'/>",
      "<a xmlns='urn:u' xmlns:p='urn:p'/>", "<a xmlns='urn:u'><b xmlns='urn:u'/></a>",
      // Declarations and comments of the plain form.
      "<?xml version='1.0'?><a/>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>\n",
      "<?xml\tversion = '1.0'\nencoding='utf-8' ?><a/>", "<a><!--c--></a>", "<!-- c -->\n<a/><!--d-->\n",
      "<a>x<!---->y<!-- - --></a>", "<a><!--<b x='&'>]]>--></a>", "<a x='1'><!--c--><b/><!--c--></a>",
      // Not plain, read by expat alone.
      "<?xml version='1.0' standalone='yes'?><a/>", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
      "<?xml version='1.1'?><a/>", "<?xml-stylesheet href='s'?><a/>", "<a><!--\t\xC3\xA9--></a>",
      "<a:b xmlns:a='urn:a'/>", "\xEF\xBB\xBF<a/>", "<a>é</a>",
      "<a x='&amp;'/>", "<a>&amp;</a>", "<a>\r\n</a>", "<a x='\t'/>", "<a x='\n'/>", "<a><![CDATA[x]]></a>",
      "<a>\x7F</a>",
      // Refused.
      "", "   ", "<a>", "<a></b>", "<a><b></a></b>", "<a x='1' x='2'/>", "<a x='1'y='2'/>",
      "<a xmlns='urn:u' xmlns='urn:v'/>", "<a xmlns='http://www.w3.org/XML/1998/namespace'/>",
      "<a xmlns='http://www.w3.org/2000/xmlns/'/>", "<a>]]></a>", "<a/><b/>", "<a/>x", "x<a/>", "</a>",
      "<a x='<'/>", "<1a/>", "<a 1x='1'/>", "<a x=1/>", "<a x='1/>", "<a/ >", "<a></ a>", "<a>\x01</a>",
      std::string("<a>\0</a>", 8), "<a x='1' />junk", "<a><b/>", "<a", "<", "<a x", "<a x=", "<a x='1'",
      "<!DOCTYPE a><a/>", "<a:b/>", " <?xml version='1.0'?><a/>", "<a/><?xml version='1.0'?>",
      "<?xml version='1.0'?>", "<?xml version='1.0'encoding='UTF-8'?><a/>", "<?xml version='1.0\"?><a/>",
      "<?xml encoding='UTF-8' version='1.0'?><a/>", "<?xmlx version='1.0'?><a/>", "<?xml version='1.0'><a/>",
      "<a><!--a--b--></a>", "<a><!--a---></a>", "<a><!--x</a>", "<a><!-x--></a>", "<a><!--x-- ></a>",
      "<a/><!--c--><b/>", "<a/><!--c", "<!--c--><!--d-->", "<a><!--\x01--></a>"};
  for (const std::string& doc : docs) {
    SCOPED_TRACE(escaped(doc));
    for (const bool borrow : {false, true}) {
      const ParseOptions options{.borrow_text = borrow};
      auto plain = Tree::parse(doc, options);
      auto expat = detail::parse_with_expat(doc, options);
      ASSERT_EQ(plain.ok(), expat.ok()) << (plain.ok() ? expat.error() : plain.error());
      if (plain.ok()) {
        EXPECT_EQ(render_all(*plain), render_all(*expat));
      } else {
        EXPECT_EQ(plain.error(), expat.error());
      }
    }
  }
  // The node limit stops both readings at the same node.
  for (const uint64_t limit : {1, 2, 3, 4}) {
    const std::string doc = "<a><b/>t<c/></a>";
    auto plain = Tree::parse(doc, ParseOptions{.node_limit = limit});
    auto expat = detail::parse_with_expat(doc, ParseOptions{.node_limit = limit});
    ASSERT_EQ(plain.ok(), expat.ok()) << limit;
    if (!plain.ok()) {
      EXPECT_EQ(plain.error(), expat.error()) << limit;
    }
  }
}

// Long runs of text are skipped sixteen bytes at a step; every byte that
// leaves the plain form, or needs a look of its own, must be caught wherever
// it falls in such a step, in the first, a middle or the last one, and the
// tree or the refusal must still be expat's.
TEST(XmlTree, PlainReadingOfLongTextsAgreesWithExpat) {
  const std::vector<std::string> odd_bytes = {
      "&amp;", "]", "]]", "]]>", "] ]>", "\r", "\r\n", "\t", "\n", "\x7F", "\x01", "\x1F", " ", "~",
      "\xC3\xA9", "\xFF", "<b/>", "<!--c-->", ">", std::string("\0", 1)};
  for (const std::string& odd : odd_bytes) {
    for (size_t before = 0; before <= 40; ++before) {
      for (const size_t after : {size_t{0}, size_t{5}, size_t{17}}) {
        expect_read_as_by_expat("<a>" + std::string(before, 'x') + odd + std::string(after, 'y') + "</a>");
      }
    }
  }
}

// Names are compared a word at a time: a closing tag, a repeated attribute
// and a name like the one before it at its place must be told apart, or
// found equal, for names of every length, whichever byte differs, and the
// tree or the refusal must still be expat's. Default namespaces of equal
// length but other bytes, or of equal bytes declared at another place,
// keep elements of one local name apart, or together, as expat does.
TEST(XmlTree, PlainReadingOfNamesOfEveryLengthAgreesWithExpat) {
  std::vector<std::string> docs;
  for (size_t len = 1; len <= 40; ++len) {
    const std::string name = [len] {
      std::string n;
      for (size_t k = 0; k < len; ++k) n += static_cast<char>('a' + k % 26);
      return n;
    }();
    for (const size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string other = name;
      other[at] = 'Z';
      docs.push_back("<" + name + "></" + other + ">");
      docs.push_back("<" + name + "></" + name + ">");
      docs.push_back("<r " + name + "='1' " + other + "='2'/>");
      docs.push_back("<r " + name + "='1' " + name + "='2'/>");
      docs.push_back("<r><" + name + " " + name + "='1'/><" + other + " " + other + "='2'/><" + name + " " +
                     other + "='3'/></r>");
      const std::string in_name = "<b xmlns='urn:" + name + "'/>", in_other = "<b xmlns='urn:" + other + "'/>";
      docs.push_back("<r>" + in_name + in_name + in_other + in_other + in_name + "<b/><b xmlns='urn:" + name +
                     "'><b/><b/></b></r>");
    }
  }
  for (const std::string& doc : docs) expect_read_as_by_expat(doc);
}

TEST(XmlTree, OwnTreeOutlivesItsText) {
  std::string doc = "<a k='v' w='1&amp;2'>text<!--c--><b>t&lt;u</b></a>";
  const Tree tree = must_parse(doc);
  const std::string before = render(tree);
  std::fill(doc.begin(), doc.end(), 'z');
  std::string().swap(doc);
  EXPECT_EQ(render(tree), before);
  const Node a = *tree.root_element();
  EXPECT_EQ(a.attributes()[0].value, "v");
  EXPECT_EQ(a.attributes()[1].value, "1&2");
  EXPECT_EQ(*a.attribute_value_by_norm("w"), "1&2");
  EXPECT_EQ(a.first_child()->content(), "text");
}

TEST(XmlTree, NamesNamespacesAndAttributes) {
  struct Case {
    const char* name;
    std::string doc;
    // Root element as "prefix:local{uri}", then each attribute as
    // "prefix:local{uri}=value".
    std::string expected_element;
    std::vector<std::string> expected_attrs;
  };
  const auto describe = [](std::string_view prefix, std::string_view local, std::string_view uri) {
    std::string s;
    if (!prefix.empty()) s += std::string(prefix) + ":";
    s += local;
    if (!uri.empty()) s += "{" + std::string(uri) + "}";
    return s;
  };
  const std::vector<Case> cases = {
      {"no namespaces", "<a y='2' x='1'/>", "a", {"y=2", "x=1"}},
      {"default namespace leaves attributes in none", "<a xmlns='urn:d' x='1'/>", "a{urn:d}",
       {"x=1"}},
      {"prefixed element and attribute", "<p:a xmlns:p='urn:p' p:x='1' y='2'/>", "p:a{urn:p}",
       {"p:x{urn:p}=1", "y=2"}},
      {"declarations dropped, order kept",
       "<a z='3' xmlns:q='urn:q' q:b='4' xmlns='urn:d' c='5'/>", "a{urn:d}",
       {"z=3", "q:b{urn:q}=4", "c=5"}},
      {"xml prefix is predeclared", "<a xml:lang='de'/>", "a",
       {"xml:lang{http://www.w3.org/XML/1998/namespace}=de"}},
      {"values decoded and normalised", "<a v='&lt;&amp;&#x4e2d;&#10;' w='x\ty'/>", "a",
       {"v=<&中\n", "w=x y"}},
      {"same local name in two namespaces", "<a xmlns:p='urn:1' xmlns:q='urn:2' p:x='1' q:x='2'/>",
       "a", {"p:x{urn:1}=1", "q:x{urn:2}=2"}},
      {"multi-byte names", "<中 属='值'/>", "中", {"属=值"}},
      {"plain and decoded values side by side", "<a p='1' q='a&gt;b' r=' s ' t='x\ny' u=''/>", "a",
       {"p=1", "q=a>b", "r= s ", "t=x y", "u="}},
  };
  for (const bool borrow : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (borrow ? " (borrowed text)" : ""));
      const Tree tree = must_parse(c.doc, ParseOptions{.borrow_text = borrow});
      const auto root = tree.root_element();
      ASSERT_TRUE(root.has_value());
      EXPECT_EQ(describe(root->prefix(), root->local_name(), root->namespace_uri()),
                c.expected_element);
      std::vector<std::string> attrs;
      for (const Attribute& a : root->attributes())
        attrs.push_back(describe(a.prefix, a.local_name, a.namespace_uri) + "=" + std::string(a.value));
      EXPECT_EQ(attrs, c.expected_attrs);
    }
  }
}

// The byte range of an attribute runs from its qualified name to its closing
// quote; declarations between attributes do not shift the pairing.
TEST(XmlTree, AttributeRangesAndQualifiedNameLengths) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> expected;  // the range's text and the qualified name
  };
  const std::vector<Case> cases = {
      {"quotes of both kinds", "<a x='1'  y = \"2\"/>", {"x='1' x", "y = \"2\" y"}},
      {"a '>' inside a value", "<a v=\"a>b\" w='c'>t</a>", {"v=\"a>b\" v", "w='c' w"}},
      {"declarations skipped", "<p:a xmlns:p='urn:p' p:dir='in' xmlns='urn:d' k='v'/>",
       {"p:dir='in' p:dir", "k='v' k"}},
      {"line breaks inside the tag", "<a\n  first=\"1\"\r\n\tsecond='2'\n/>",
       {"first=\"1\" first", "second='2' second"}},
      {"multi-byte name", "<中 属='值'/>", {"属='值' 属"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = must_parse(c.doc);
    std::vector<std::string> got;
    for (const Attribute& a : tree.root_element()->attributes())
      got.push_back(c.doc.substr(a.start, a.end - a.start) + " " + c.doc.substr(a.start, a.qname_len));
    EXPECT_EQ(got, c.expected);
  }
  // Nested elements keep their own ranges.
  const std::string doc = "<r><c k='1'><d j=\"22\"/></c></r>";
  const Tree tree = must_parse(doc);
  const Node c = tree.root_element()->element_children().front();
  const Node d = c.element_children().front();
  EXPECT_EQ(doc.substr(c.attributes()[0].start, c.attributes()[0].end - c.attributes()[0].start), "k='1'");
  EXPECT_EQ(doc.substr(d.attributes()[0].start, d.attributes()[0].end - d.attributes()[0].start), "j=\"22\"");
}

// Attributes keep short figures of their place; one far into a long start
// tag, with a long value or name, or with a name numbered past the short
// range keeps its place aside. Either way every attribute gives back its
// range, name and value, by both readings, and those after it too.
TEST(XmlTree, AttributesBeyondShortFiguresKeepTheirPlaces) {
  const std::string long_value(70000, 'v');
  const std::string long_name(40000, 'n');
  std::string many_names = "<r>";
  for (int i = 0; i < 70000; ++i) many_names += "<e a" + std::to_string(i) + "='" + std::to_string(i) + "'/>";
  many_names += "</r>";
  struct Case {
    const char* name;
    std::string doc;
  };
  const std::vector<Case> cases = {
      {"a value past the short range", "<a x='" + long_value + "' y='2'/>"},
      // x's range is its value's length and 4, y's offset its length and 8.
      {"the longest range inside it", "<a x='" + std::string(65531, 'v') + "' y='2'/>"},
      {"the shortest range outside it", "<a x='" + std::string(65532, 'v') + "' y='2'/>"},
      {"the last offset inside it", "<a x='" + std::string(65526, 'v') + "' y='2' z='3'/>"},
      {"the first offset outside it", "<a x='" + std::string(65527, 'v') + "' y='2' z='3'/>"},
      {"attributes far into the tag", "<a x='" + long_value + "' y='2' z=\"3\"/>"},
      {"a long qualified name", "<a " + long_name + "='1' y='2'/>"},
      {"a long decoded value", "<a x='&amp;" + long_value + "' y='&lt;'/>"},
      {"long and short attributes in turn", "<r><a x='" + long_value + "'/><b y='1'/><c z='" + long_value +
                                                "' w='&amp;'/><d k='2'/></r>"},
      {"names numbered past the short range", many_names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool borrow : {false, true}) {
      const ParseOptions options{.borrow_text = borrow};
      auto plain = Tree::parse(c.doc, options);
      auto expat = detail::parse_with_expat(c.doc, options);
      ASSERT_TRUE(plain.ok()) << plain.error();
      ASSERT_TRUE(expat.ok()) << expat.error();
      EXPECT_EQ(render_all(*plain), render_all(*expat));
    }
    const Tree tree = must_parse(c.doc);
    for (uint32_t id = 0; id < tree.node_count(); ++id) {
      for (const Attribute& a : tree.node(id).attributes()) {
        const std::string range = c.doc.substr(a.start, a.end - a.start);
        ASSERT_EQ(range.substr(0, a.qname_len), std::string(a.local_name));
        const size_t open = range.find_first_of("'\"");
        const std::string between = range.substr(open + 1, range.size() - open - 2);
        if (between.find('&') == std::string::npos) {
          EXPECT_EQ(a.value, between);
        }
        EXPECT_EQ(tree.node(id).attribute_value_by_norm(std::string(a.local_name)), a.value);
      }
    }
  }
  // Names numbered past the short range keep their own numbers.
  const Tree tree = must_parse(many_names);
  const std::vector<Node> kids = tree.root_element()->element_children();
  ASSERT_EQ(kids.size(), 70000u);
  EXPECT_EQ(kids[69999].attributes()[0].local_name, "a69999");
  EXPECT_EQ(kids[69999].attributes()[0].value, "69999");
  EXPECT_NE(kids[69999].attributes()[0].name_id, kids[69999 - 65536].attributes()[0].name_id);
}

TEST(XmlTree, NamespaceScopesFollowNesting) {
  const Tree tree = must_parse(
      "<a xmlns='urn:d' xmlns:p='urn:p'><b/><p:c xmlns:p='urn:other'/><d xmlns=''/><p:e/></a>");
  std::vector<std::string> got;
  for (Node n : tree.root_element()->element_children())
    got.push_back(std::string(n.prefix()) + "|" + std::string(n.local_name()) + "|" +
                  std::string(n.namespace_uri()));
  EXPECT_EQ(got, (std::vector<std::string>{"|b|urn:d", "p|c|urn:other", "|d|", "p|e|urn:p"}));
}

TEST(XmlTree, Refusals) {
  struct Case {
    const char* name;
    std::string doc;
    std::string expected;
  };
  // A mismatched end tag is reported at its name, just after "</".
  const std::vector<Case> cases = {
      {"empty text", "", "line 1, column 1: no element found"},
      {"mismatched tag", "<a><b></a>", "line 1, column 9: mismatched tag"},
      {"position on a later line", "<a>\n  <b>\n</a>", "line 3, column 3: mismatched tag"},
      {"lines counted at CR LF and CR", "<a>\r\n\r<b>\r\n  </a>", "line 4, column 5: mismatched tag"},
      {"columns count characters", "<a>中中</b>", "line 1, column 8: mismatched tag"},
      {"byte order mark takes no column", "\xEF\xBB\xBF<a></b>", "line 1, column 6: mismatched tag"},
      {"unclosed element", "<a><b/>", "line 1, column 8: no element found"},
      {"unbound prefix", "<a><p:b/></a>", "line 1, column 4: unbound prefix"},
      {"duplicate attribute", "<a x='1' x='2'/>", "line 1, column 10: duplicate attribute"},
      {"duplicate attribute through prefixes",
       "<a xmlns:p='urn:u' xmlns:q='urn:u' p:x='1' q:x='2'/>",
       "line 1, column 1: duplicate attribute"},
      {"second root", "<a/><b/>", "line 1, column 5: junk after document element"},
      {"undefined entity", "<a>&nbsp;</a>", "line 1, column 4: undefined entity"},
      // The text is read as UTF-8 whatever it declares.
      {"declared Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
       "line 1, column 47: not well-formed (invalid token)"},
      {"document type", "<!DOCTYPE a>\n<a/>",
       "line 1, column 1: document type declarations are not allowed"},
      {"document type after prolog",
       "<?xml version='1.0'?>\n<!-- x -->  <!DOCTYPE a SYSTEM 'a.dtd'>\n<a/>",
       "line 2, column 13: document type declarations are not allowed"},
      {"document type after a byte order mark", "\xEF\xBB\xBF<!DOCTYPE a><a/>",
       "line 1, column 1: document type declarations are not allowed"},
      {"entity expansion attack",
       "<?xml version='1.0'?>\n<!DOCTYPE lolz [\n <!ENTITY lol 'lol'>\n"
       " <!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>\n]>\n"
       "<lolz>&lol2;</lolz>",
       "line 2, column 1: document type declarations are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tree::parse(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(XmlTree, NodeLimit) {
  struct Case {
    const char* name;
    std::string doc;
    uint64_t limit;
    std::string expected;  // empty: reading succeeds
  };
  // "<a><b/>x</a>" holds four nodes: the document, a, b and the text.
  const std::vector<Case> cases = {
      {"exactly at the limit", "<a><b/>x</a>", 4, ""},
      {"text beyond the limit", "<a><b/>x</a>", 3,
       "line 1, column 8: the document has more nodes than the limit of 3"},
      {"element beyond the limit", "<a>\n<b/>x</a>", 2,
       "line 1, column 4: the document has more nodes than the limit of 2"},
      {"comment beyond the limit", "<!--c--><a/>", 1,
       "line 1, column 1: the document has more nodes than the limit of 1"},
      {"zero", "<a/>", 0, "line 1, column 1: the document has more nodes than the limit of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tree::parse(c.doc, ParseOptions{.node_limit = c.limit});
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->node_count(), c.limit);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(XmlTree, DeepNestingParsesAndWalks) {
  constexpr size_t kDepth = 100000;
  std::string doc;
  doc.reserve(kDepth * 7 + 1);
  for (size_t i = 0; i < kDepth; ++i) doc += "<e>";
  doc += "x";
  for (size_t i = 0; i < kDepth; ++i) doc += "</e>";

  const Tree tree = must_parse(doc);
  ASSERT_EQ(tree.node_count(), kDepth + 2);

  // Down along first children to the text at the bottom.
  Node n = *tree.root_element();
  size_t depth = 1;
  while (n.first_child()->is_element()) {
    n = *n.first_child();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n.start(), 3 * (kDepth - 1));
  EXPECT_EQ(n.end(), 3 * kDepth + 1 + 4);
  const Node text = *n.first_child();
  EXPECT_EQ(text.content(), "x");
  EXPECT_EQ(text.start(), 3 * kDepth);

  // Back up along parents; the root spans the whole text.
  size_t up = 0;
  for (std::optional<Node> p = text.parent(); p->kind() == NodeKind::Element; p = p->parent()) ++up;
  EXPECT_EQ(up, kDepth);
  EXPECT_EQ(tree.root_element()->end(), doc.size());

  // The full walk visits every node and reaches the bottom.
  size_t visited = 0, deepest = 0;
  walk(tree, [&](Node, size_t d) {
    ++visited;
    deepest = std::max(deepest, d);
  });
  EXPECT_EQ(visited, kDepth + 2);
  EXPECT_EQ(deepest, kDepth + 1);
}

TEST(XmlTree, RangesOfManyElementsMatchTheirText) {
  std::string doc = "<list>\n";
  for (int i = 0; i < 5000; ++i)
    doc += "  <item n='" + std::to_string(i) + "'>v" + std::to_string(i) + "</item>\n";
  doc += "</list>\n";
  const Tree tree = must_parse(doc);
  const std::vector<Node> items = tree.root_element()->element_children();
  ASSERT_EQ(items.size(), 5000u);
  for (int i = 0; i < 5000; i += 499) {
    SCOPED_TRACE(i);
    const std::string expected =
        "<item n='" + std::to_string(i) + "'>v" + std::to_string(i) + "</item>";
    const Node item = items[static_cast<size_t>(i)];
    EXPECT_EQ(doc.substr(item.start(), item.end() - item.start()), expected);
    EXPECT_EQ(item.attributes()[0].value, std::to_string(i));
    EXPECT_EQ(item.first_child()->content(), "v" + std::to_string(i));
  }
}

TEST(XmlTree, ChildrenParentsAndRootElement) {
  const Tree tree = must_parse("<!--lead--><r>t<a/><!--c--><b/><?p?></r>");
  const Node doc = tree.document();
  EXPECT_EQ(doc.kind(), NodeKind::Document);
  EXPECT_FALSE(doc.parent().has_value());
  EXPECT_FALSE(doc.is_element());

  const Node r = *tree.root_element();
  EXPECT_EQ(r.local_name(), "r");
  EXPECT_EQ(*r.parent(), doc);
  ASSERT_EQ(doc.children().size(), 2u);
  EXPECT_EQ(doc.children()[1], r);

  std::vector<NodeKind> kinds;
  for (Node c : r.children()) {
    kinds.push_back(c.kind());
    EXPECT_EQ(*c.parent(), r);
  }
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::Text, NodeKind::Element, NodeKind::Comment,
                                          NodeKind::Element, NodeKind::ProcessingInstruction}));
  std::vector<std::string_view> names;
  for (Node c : r.element_children()) names.push_back(c.local_name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"a", "b"}));

  // Leaves have no children; non-elements have no names or attributes.
  const Node a = r.element_children()[0];
  EXPECT_FALSE(a.first_child().has_value());
  EXPECT_TRUE(a.children().empty());
  const Node text = *r.first_child();
  EXPECT_TRUE(text.local_name().empty());
  EXPECT_TRUE(text.attributes().empty());
  EXPECT_TRUE(r.content().empty());
  EXPECT_FALSE(Node().valid());
}

TEST(XmlTree, HandlesSurviveMovingTheTree) {
  auto parsed = Tree::parse("<a><b k='v'>text</b></a>");
  ASSERT_TRUE(parsed.ok());
  Tree first = std::move(parsed).value();
  const Node b = first.root_element()->element_children()[0];

  Tree second = std::move(first);
  EXPECT_EQ(b.local_name(), "b");
  EXPECT_EQ(b.first_child()->content(), "text");
  EXPECT_EQ(*second.root_element()->first_child(), b);
  EXPECT_FALSE(first.document().valid());
  EXPECT_EQ(first.node_count(), 0u);
  EXPECT_FALSE(first.root_element().has_value());

  Tree third = must_parse("<z/>");
  third = std::move(second);
  EXPECT_EQ(b.attributes()[0].value, "v");
  EXPECT_EQ(third.root_element()->local_name(), "a");
}

// Many distinct names, each seen twice, in elements and attributes: every
// node keeps its own name, namespace and comparison form however many names
// came before it.
TEST(XmlTree, ManyDistinctNamesKeepTheirSpellingAndForm) {
  constexpr int kNames = 700;
  std::string doc = "<r xmlns:p='urn:p'>";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i)
      doc += "<p:Name_" + std::to_string(i) + " Attr-" + std::to_string(i) + "='" +
             std::to_string(round) + "'/>";
  doc += "</r>";
  const Tree tree = must_parse(doc);
  const std::vector<Node> kids = tree.root_element()->element_children();
  ASSERT_EQ(kids.size(), 2u * kNames);
  for (size_t k = 0; k < kids.size(); ++k) {
    const std::string i = std::to_string(k % kNames);
    const Node n = kids[k];
    ASSERT_EQ(n.local_name(), "Name_" + i);
    EXPECT_EQ(n.norm_name(), "name" + i);
    EXPECT_EQ(n.prefix(), "p");
    EXPECT_EQ(n.namespace_uri(), "urn:p");
    ASSERT_EQ(n.attributes().size(), 1u);
    EXPECT_EQ(n.attributes()[0].local_name, "Attr-" + i);
    EXPECT_EQ(n.attributes()[0].value, k < kNames ? "0" : "1");
  }
  EXPECT_EQ(tree.root_element()->norm_name(), "r");
}

// Runs of like elements repeat their names, and a name may follow one it
// begins or ends with, or the same local name in another namespace: each
// keeps its own spelling, namespace and number.
TEST(XmlTree, NamesFollowingLikeNamesStayApart) {
  const Tree tree = must_parse(
      "<r xmlns:p='urn:p' xmlns:q='urn:q'>"
      "<ab x='1' xy='2'/><ab x='1' xy='2'/><a xy='3' x='4'/><abc xyz='5'/><ab x='6'/>"
      "<p:ab p:x='7'/><q:ab q:x='8'/><ab x='9' xy='10' y='11'/><ab a='1' b='2' c='3' d='4' e='5' f='6' g='7' "
      "h='8' i='9'/><ab i='9'/></r>");
  const std::vector<Node> kids = tree.root_element()->element_children();
  ASSERT_EQ(kids.size(), 10u);
  const auto names = [](Node n) {
    std::string out = std::string(n.namespace_uri()) + "|" + std::string(n.local_name());
    for (const Attribute& a : n.attributes())
      out += " " + std::string(a.namespace_uri) + "|" + std::string(a.local_name) + "=" + std::string(a.value);
    return out;
  };
  const std::vector<std::string> want = {
      "|ab |x=1 |xy=2", "|ab |x=1 |xy=2", "|a |xy=3 |x=4", "|abc |xyz=5", "|ab |x=6", "urn:p|ab urn:p|x=7",
      "urn:q|ab urn:q|x=8", "|ab |x=9 |xy=10 |y=11",
      "|ab |a=1 |b=2 |c=3 |d=4 |e=5 |f=6 |g=7 |h=8 |i=9", "|ab |i=9"};
  for (size_t k = 0; k < kids.size(); ++k) EXPECT_EQ(names(kids[k]), want[k]) << k;
  // Equal names, equal numbers; different names, different numbers.
  EXPECT_EQ(kids[0].name_id(), kids[1].name_id());
  EXPECT_EQ(kids[0].name_id(), kids[4].name_id());
  EXPECT_NE(kids[0].name_id(), kids[2].name_id());
  EXPECT_NE(kids[0].name_id(), kids[3].name_id());
  EXPECT_NE(kids[0].name_id(), kids[5].name_id());
  EXPECT_NE(kids[5].name_id(), kids[6].name_id());
  EXPECT_EQ(kids[0].attributes()[0].name_id, kids[2].attributes()[1].name_id);
  EXPECT_NE(kids[0].attributes()[1].name_id, kids[3].attributes()[0].name_id);
  EXPECT_NE(kids[4].attributes()[0].name_id, kids[5].attributes()[0].name_id);
  EXPECT_EQ(kids[8].attributes()[8].name_id, kids[9].attributes()[0].name_id);
}

// The uses of each name, read off the records, are those a walk over the
// nodes meets: element names (but the one element left out), attribute
// names, both for a name borne both ways, and neither for a processing
// instruction's target; the same whether the plain reader or expat built
// the tree, and for attributes whose spans are kept aside.
TEST(XmlTree, NameUsesMatchAWalkOverTheNodes) {
  const std::string wide(70000, 'v');
  const std::vector<std::string> texts = {
      "<a x=\"1\"><?p d?><b a=\"2\"/><a/><c/></a>",
      "<a x=\"1\"><b y=\"&amp;\" x=\"2\"/></a>",
      "<r><s k=\"" + wide + "\" w=\"1\"/></r>",
      "<r xmlns:q=\"urn:q\"><q:r q:s=\"1\" s=\"2\"/></r>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    for (const bool plain : {true, false}) {
      auto tree = plain ? Tree::parse(text) : detail::parse_with_expat(text);
      ASSERT_TRUE(tree.ok());
      const Tree& t = tree.value();
      const auto root = t.root_element();
      ASSERT_TRUE(root);
      for (const std::optional<Node> except : {std::optional<Node>(), root}) {
        std::vector<uint8_t> want(t.name_uses().size());
        for (uint32_t id = 0; id < t.node_count(); ++id) {
          const Node n = t.node(id);
          if (!n.is_element()) continue;
          if (!except || !(n == *except)) want[n.name_id()] |= Tree::kElementName;
          for (const Attribute& a : n.attributes()) want[a.name_id] |= Tree::kAttributeName;
        }
        EXPECT_EQ(t.name_uses(except), want) << plain;
        EXPECT_EQ(t.name_count(), want.size()) << plain;
        for (uint32_t id = 0; id < t.node_count(); ++id) {
          const Node n = t.node(id);
          if (n.is_element()) {
            EXPECT_EQ(t.local_name_of(n.name_id()), n.local_name());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo_syntax::xml
