// Tests of the `ports`, `links` and `partitions` section readers: the records
// appended to the model and the exact refusal texts with their byte offsets.
#include "kivo_syntax/parser/model_ports.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_syntax::parser::model {
namespace {

using test_support::load;

using Reader = Result<void, ParseError> (*)(Node, ast::Model&);

// Runs a section reader on a document whose root is the section; returns
// the error text, or the empty text on success.
std::string run(Reader reader, std::string_view doc, ast::Model& m) {
  // The tree is kept in a local variable because the reader works on a node taken from it.
  const auto tree = load(doc);
  auto r = reader(*tree.root_element(), m);
  // Success is the empty text, so a test expecting "" asserts that the reader accepted the
  // document, and a refusal case that is accepted by mistake fails its comparison.
  return r.ok() ? std::string() : to_text(r.error());
}

// One document and the whole error text it must produce, offsets included.
struct Refusal {
  std::string doc;
  std::string message;
};

void expect_refusals(Reader reader, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    // Adds the document to a failure report, since all cases share the one assertion below.
    SCOPED_TRACE(c.doc);
    // A fresh model for each case keeps records appended before a refusal out of the next case.
    ast::Model m;
    EXPECT_EQ(run(reader, c.doc, m), c.message);
  }
}

// The reader's constant of the same name sits in an unnamed namespace of its own source file and
// cannot be reached from here, so the text is repeated and both copies must be edited together.
const std::string kPortNameWhy =
    "每个端口要有名字（`<instance>.<port>` 连接的寻址靠它；XSD PortInstanceType 把 name 标成 "
    "required）";
// Begins with a space because it follows the closing quote of the quoted size value.
const std::string kSizeWhyTail =
    " 不是正整数；`size` 是端口数组的元素个数（1 = 标量端口，N>1 = 端口数组 X_1..X_N）";
// Closes a parenthesis that each expected message opens itself, just before naming the legacy
// spelling.
const std::string kUnknownAttrTail =
    "; silently dropping it is silent degradation, which is forbidden — fix the spelling or "
    "remove the attribute)";
const std::string kUnknownValueTail =
    " (an unrecognised value is never mapped to a default: it would silently change what this "
    "declaration means, which is silent degradation, which is forbidden — fix the spelling or "
    "drop the attribute)";
// The order of the names is part of the expected text, so a new port attribute changes this list
// as well.
const std::string kPortAttrList =
    R"(["name", "portType", "category", "connectClass", "size", "portSet", "description"])";

// Covers padded values, a skipped `annotation` element, and names written as `Port` and
// `port_set`, which are matched in normalised form.
TEST(ModelPorts, ReadsPortRecordsInOrder) {
  ast::Model m;
  ASSERT_EQ(run(read_ports,
                R"(<ports><port name=" a " portType="T" size=" 3 " category="outlet" )"
                R"(connectClass=" c " portSet="" description="d"/><annotation/>)"
                R"(<port name="b" size="+7"/><Port name="c" port_set="S" size="4294967295"/></ports>)",
                m),
            "");
  ASSERT_EQ(m.ports.size(), 3u);
  const ast::PortDecl& a = m.ports[0];
  // The name keeps its spaces, while the size ` 3 ` and the connect class ` c ` are read without
  // theirs.
  EXPECT_EQ(a.name, " a ");
  EXPECT_EQ(a.port_type, "T");
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.category, ast::PortCategory::Outlet);
  EXPECT_EQ(a.connect_class, std::optional<std::string>("c"));
  EXPECT_EQ(a.port_set, std::optional<std::string>(""));  // empty, not absent
  // Offsets count from the start of the document and the end is exclusive: `<ports>` takes bytes 0
  // to 6, so the element starts at 7, and its 106 bytes end at 113.
  EXPECT_EQ(a.span, (kivo_core::Span{7, 113}));

  const ast::PortDecl& b = m.ports[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.port_type, "");
  EXPECT_EQ(b.size, 7u);
  // With no category written, the port comes out as Bi.
  EXPECT_EQ(b.category, ast::PortCategory::Bi);
  EXPECT_EQ(b.connect_class, std::nullopt);
  EXPECT_EQ(b.port_set, std::nullopt);
  // The skipped `<annotation/>` takes 13 bytes after 113, which puts the start at 126; the element
  // itself is 26 bytes long.
  EXPECT_EQ(b.span, (kivo_core::Span{126, 152}));

  // The largest value parse_u32 accepts.
  EXPECT_EQ(m.ports[2].size, 4294967295u);
  EXPECT_EQ(m.ports[2].port_set, std::optional<std::string>("S"));
}

TEST(ModelPorts, SizeMustBeAPositive32BitNumber) {
  // The end offset is 31 plus the length of the value: the empty size ends at 31, `0` at 32 and
  // `4294967296` at 41. `0` and ` 0 ` parse and are refused as zero; the other values are refused
  // by parse_u32 itself.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "7:32"}, {"-1", "7:33"}, {"+", "7:32"},         {"", "7:31"},
      {"4294967296", "7:41"},        {"3x", "7:33"},        {" 0 ", "7:34"},
  };
  std::vector<Refusal> refusals;
  for (const auto& [value, at] : cases) {
    // The value is quoted in the message exactly as written, so ` 0 ` keeps its spaces.
    refusals.push_back({R"(<ports><port name="a" size=")" + value + R"("/></ports>)",
                        "invalid <port 'a'> at " + at + " — size=\"" + value + "\"" +
                            kSizeWhyTail});
  }
  expect_refusals(read_ports, refusals);
}

// Several documents here contain two faults at once, which pins the order of the checks and not
// only the wording.
TEST(ModelPorts, Refusals) {
  expect_refusals(
      read_ports,
      {
          {R"(<ports><port portType="T"/></ports>)",
           "missing required attribute `name` on <port> at 7:27 — " + kPortNameWhy},
          // A blank name is missing, and is reported before a bad size.
          {R"(<ports><port name=" " size="0"/></ports>)",
           "missing required attribute `name` on <port> at 7:32 — " + kPortNameWhy},
          // The attribute check runs before the category is read.
          {R"(<ports><port name="a" label="x" category="nope"/></ports>)",
           "unknown attribute `label` on <port 'a'> at 7:49 — canonical attributes are " +
               kPortAttrList +
               " (canonical XSD does not accept the legacy spelling `label`" + kUnknownAttrTail},
          {R"(<ports><port name="a" direction="inlet"/></ports>)",
           "unknown attribute `direction` on <port 'a'> at 7:41 — canonical attributes are " +
               kPortAttrList +
               " (canonical XSD does not accept the legacy spelling `direction`" +
               kUnknownAttrTail},
          {R"(<ports><port name="a" category="in"/></ports>)",
           R"(unknown value `category="in"` on <port 'a'> at 7:37 — the accepted values are )"
           R"(["inlet", "outlet", "bi"])" +
               kUnknownValueTail},
          {R"(<ports><port name="a" connectClass=" "/></ports>)",
           "invalid <port 'a'> at 7:40 — connectClass= must name a non-empty rule class"},
      });
}

TEST(ModelPortLinks, ReadsCrossLinksIntoBothLists) {
  ast::Model m;
  // Having an element in the list beforehand shows that read_links appends to the connections and
  // leaves earlier ones alone.
  m.connections.emplace_back();  // an ordinary connection read earlier
  m.connections.back().kind = "connection";
  ASSERT_EQ(run(read_links,
                R"(<links><crosslink from="a.p" to="b.q"/>)"
                R"(<crosslink from="" to="c.r.s"/></links>)",
                m),
            "");
  // The raw pairs keep the attribute texts unsplit, including the empty `from` of the second link.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a.p", "b.q"},
                                                                   {"", "c.r.s"}};
  EXPECT_EQ(m.crosslinks, pairs);
  // One earlier connection plus two links, so the links sit at indexes 1 and 2 here but at 0 and 1
  // in the raw pairs.
  ASSERT_EQ(m.connections.size(), 3u);
  EXPECT_EQ(m.connections[0].kind, "connection");
  const ast::Connection& first = m.connections[1];
  // The kind and the tag are set while parse_connect fills the element; read_links assigns
  // neither.
  EXPECT_EQ(first.kind, "crosslink");
  EXPECT_EQ(first.tag, "link");
  EXPECT_EQ(first.from, (kivo_core::Endpoint{"a", {"p"}}));
  EXPECT_EQ(first.to, (kivo_core::Endpoint{"b", {"q"}}));
  EXPECT_EQ(first.span, (kivo_core::Span{7, 39}));
  // The text up to the first dot names the instance and the rest is split into path parts, so
  // `c.r.s` gives c with r and s.
  EXPECT_EQ(m.connections[2].to, (kivo_core::Endpoint{"c", {"r", "s"}}));
  EXPECT_EQ(m.connections[2].span, (kivo_core::Span{39, 70}));
}

TEST(ModelPortLinks, Refusals) {
  // Has to match the reason text in the reader word for word.
  const std::string why = "a crosslink must name both endpoints (`from=\"a.p\" to=\"b.q\"`)";
  expect_refusals(
      read_links,
      {
          // Unlike `ports`, any other child fails; its name is shown normalised.
          {R"(<links><crosslink from="a.p" to="b.q"/><Cross_Link2 from="a" to="b"/></links>)",
           "<links> child `<crosslink2>` at 39:69 is not allowed; expected <crosslink>"},
          {R"(<links><note/></links>)",
           "<links> child `<note>` at 7:14 is not allowed; expected <crosslink>"},
          {R"(<links><crosslink to="b.q"/></links>)",
           "missing required attribute `from` on <links> crosslink at 7:28 — " + why},
          {R"(<links><crosslink from="a.p"/></links>)",
           "missing required attribute `to` on <links> crosslink at 7:30 — " + why},
      });
}

// Covers repeated partitions, ignored child elements, and the difference between a written time
// layer of 0 and none.
TEST(ModelPortPartitions, ReadsPartitionsAndKeepsDuplicates) {
  ast::Model m;
  ASSERT_EQ(run(read_partitions,
                R"(<partitions><partition id=" 1 " name=" Grid " discipline="electrical" )"
                R"(timeLayer="0"><member name="x"/></partition><note/>)"
                R"(<partition id="+2" name="Heat" TimeLayer=" 3 "/>)"
                R"(<partition id="2" name="Heat"/></partitions>)",
                m),
            "");
  // The `note` element between the partitions is skipped, so four children give three records.
  ASSERT_EQ(m.partitions.size(), 3u);
  const ast::PartitionDecl& p = m.partitions[0];
  EXPECT_EQ(p.id, 1u);
  EXPECT_EQ(p.name, " Grid ");
  EXPECT_EQ(p.discipline, "electrical");
  EXPECT_EQ(p.time_layer, std::optional<uint32_t>(0));  // written 0, not absent
  EXPECT_TRUE(p.members.empty());                       // children are not read
  EXPECT_FALSE(p.binding.has_value());

  EXPECT_EQ(m.partitions[1].id, 2u);
  EXPECT_EQ(m.partitions[1].discipline, "");
  // `TimeLayer` is found despite its capital letter, and the spaces around 3 are dropped.
  EXPECT_EQ(m.partitions[1].time_layer, std::optional<uint32_t>(3));
  // Same id and name again: stored, not compared here.
  EXPECT_EQ(m.partitions[2].id, 2u);
  EXPECT_EQ(m.partitions[2].name, "Heat");
  EXPECT_EQ(m.partitions[2].time_layer, std::nullopt);
}

// The cases follow the order of checks in read_partition: id present, id numeric, name present, id
// not 0, then the time layer.
TEST(ModelPortPartitions, Refusals) {
  const std::string id_why =
      "分区要有正整数 id（`<instance partition=\"N\">` 按它归属；XSD 标 required，0 保留给「未分区」）";
  const std::string name_why =
      "分区要有名字（报告/诊断按名字指认分区；旧口径会静默丢弃无名分区）";
  const std::string id_tail = " 不是无符号整数；分区 id 从 1 起（0 保留给「未分区」）";
  // The braces mark the place of the end offset and are filled by reserved_at. The reader supplies
  // the two spellings without angle brackets; those are added when the error is turned into text.
  const std::string reserved =
      R"(legacy spelling `<partition id="0" (reserved)>` at 12:{} — use `<partition id="1..">` )"
      "(compatibility expressions are no longer accepted)";
  auto reserved_at = [&](std::string_view end) {
    std::string s = reserved;
    // Works on a copy, replacing the two brace characters by the offset. For ` 00 ` the element
    // starts at 12 and is 31 bytes long, which gives 43.
    s.replace(s.find("{}"), 2, end);
    return s;
  };
  expect_refusals(
      read_partitions,
      {
          {R"(<partitions><partition name="A"/></partitions>)",
           "missing required attribute `id` on <partition> at 12:33 — " + id_why},
          // A bad id is reported before a missing name, with an empty name.
          {R"(<partitions><partition id="x"/></partitions>)",
           "invalid <partition ''> at 12:31 — id=\"x\"" + id_tail},
          {R"(<partitions><partition id="-1" name="A"/></partitions>)",
           "invalid <partition 'A'> at 12:41 — id=\"-1\"" + id_tail},
          {R"(<partitions><partition id="4294967296" name="A"/></partitions>)",
           "invalid <partition 'A'> at 12:49 — id=\"4294967296\"" + id_tail},
          // Id 0 without a name fails on the name first.
          {R"(<partitions><partition id="0"/></partitions>)",
           "missing required attribute `name` on <partition> at 12:31 — " + name_why},
          {R"(<partitions><partition id="1" name=" "/></partitions>)",
           "missing required attribute `name` on <partition> at 12:40 — " + name_why},
          // The reserved id is quoted as the number, not as written.
          {R"(<partitions><partition id=" 00 " name="A"/></partitions>)", reserved_at("43")},
          {R"(<partitions><partition id="1" name="A" timeLayer="-1"/></partitions>)",
           "invalid <partition 'A'> at 12:55 — timeLayer=\"-1\" 不是无符号整数（跨时层序号，0 = "
           "未分层）"},
          {R"(<partitions><partition id="1" name="A" timeLayer=""/></partitions>)",
           "invalid <partition 'A'> at 12:53 — timeLayer=\"\" 不是无符号整数（跨时层序号，0 = "
           "未分层）"},
      });
}

}  // namespace
}  // namespace kivo_syntax::parser::model
