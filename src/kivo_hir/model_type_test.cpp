// Tests of model-type resolution: cycles, merge order across extends and
// extendsFrom, overrides, redeclarations, rows over inherited instances and
// partitions of systems whose instance types come later in the document.
#include "kivo_hir/model_type.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo_syntax/expr.hpp"

namespace kivo_hir {
namespace {

namespace ast = kivo_syntax::ast;

// A parse failure is recorded without stopping the test, and the literal 0 stands in so that
// callers still get a usable expression.
Expr ex(std::string_view text) {
  auto r = kivo_syntax::expr::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Expr(kivo_core::surface_expr::Num{0.0});
}

// Builds a declaration whose type is "real" throughout; `desc` serves the tests as a marker
// showing which of several same-named records survived a merge.
ast::VarDecl decl(std::string name, std::string desc = "", bool redeclare = false) {
  ast::VarDecl d;
  d.name = std::move(name);
  d.ty = "real";
  d.extras().desc = std::move(desc);
  d.redeclare = redeclare;
  return d;
}

// Both base lists hold plain text: `extends` takes names, while an `extends_from` entry may carry
// overrides, as in "B(m(k = 1))".
ast::Model model(std::string name, std::vector<std::string> extends = {},
                 std::vector<std::string> extends_from = {}) {
  ast::Model m;
  m.name = std::move(name);
  m.extends = std::move(extends);
  m.extends_from = std::move(extends_from);
  return m;
}

// The row has no unit and its value is the expression 1, because the tests using it look only at
// the row's target, order and number.
ast::SetAssign set_row(std::string inst, std::string path) {
  return ast::SetAssign{std::move(inst), std::move(path), std::nullopt, ex("1")};
}

// Enters the names of the document's models, and nothing else, into a new set; resolution takes
// the set as const, so this has to come first.
Hir set_for(const ast::Document& doc) {
  Hir hir;
  hir.enter_model_names(doc.models);
  return hir;
}

// Resolves the model at `pos`; the error's debug text, or "" on success.
std::string resolve_at(const ast::Document& doc, size_t pos, Model* out = nullptr) {
  // Set and stack are built anew on every call, so no state carries over from one resolution to
  // the next. On failure `out` is left as it was.
  const Hir hir = set_for(doc);
  std::vector<std::string> stack;
  auto r = resolve_model(hir, doc, doc.models[pos], stack);
  if (!r.ok()) return debug_text(r.error());
  if (out) *out = std::move(r).value();
  return "";
}

// Renders a variable as "name", or as "name:desc" when it has a description, so that one list
// comparison checks both the merged order and which record won.
std::vector<std::string> names(const std::vector<Var>& vars) {
  std::vector<std::string> out;
  for (const Var& v : vars) out.push_back(v.name + (v.desc().empty() ? "" : ":" + v.desc().str()));
  return out;
}

// A table of small documents: `pos` picks the model to resolve, and an empty `want_error` means
// that it must succeed with the parameters in `want_params`.
TEST(ModelTypeTest, ErrorsAndMergeOrder) {
  struct Case {
    const char* label;
    std::function<ast::Document()> doc;
    size_t pos;
    std::string want_error;
    std::vector<std::string> want_params;  // checked on success
  };
  const std::vector<Case> cases = {
      {"self-extension beside a second model of that name",
       [] {
         ast::Document d;
         // The cycle test goes by name, not by position: "A" is in progress when its base "A" is
         // asked for, so the second model of that name does not rescue it.
         d.models = {model("A", {"A"}), model("A")};
         return d;
       },
       0, R"(Cycle("A"))", {}},
      {"the second model of a name extending the first re-enters the name",
       [] {
         ast::Document d;
         // Position 0 has no bases of its own, yet position 1 still fails, since the name it
         // extends is the one already being resolved.
         d.models = {model("A"), model("A", {"A"})};
         return d;
       },
       1, R"(Cycle("A"))", {}},
      {"two models extending each other",
       [] {
         ast::Document d;
         // Resolving A leads to B, whose base A is still in progress; the error carries the name
         // that was re-entered, not the model that asked for it.
         d.models = {model("A", {"B"}), model("B", {"A"})};
         return d;
       },
       0, R"(Cycle("A"))", {}},
      {"a cycle through extendsFrom",
       [] {
         ast::Document d;
         // The two edges of this cycle are of different kinds, so both kinds of base must share
         // one stack for it to be noticed.
         d.models = {model("A", {}, {"B"}), model("B", {"A"})};
         return d;
       },
       0, R"(Cycle("A"))", {}},
      {"unknown extends", [] {
         ast::Document d;
         d.models = {model("A", {"Nope"})};
         return d;
       },
       0, R"(UnknownExtends("Nope"))", {}},
      {"derived parameter replaces the base one in place",
       [] {
         ast::Document d;
         d.models = {model("B"), model("D", {"B"})};
         // The base gives p, q. Of the derived records, r is new and goes to the end, while p
         // takes over the base's slot 0, which gives p:derived, q, r.
         d.models[0].parameters = {decl("p", "base"), decl("q")};
         d.models[1].parameters = {decl("r"), decl("p", "derived")};
         return d;
       },
       1, "", {"p:derived", "q", "r"}},
      {"an extendsFrom base yields to own declarations",
       [] {
         ast::Document d;
         d.models = {model("B"), model("D", {}, {"B"})};
         // Here the base is the one that gives way: its p finds the name taken and is dropped, and
         // only s is appended behind the model's own p.
         d.models[0].parameters = {decl("p", "base"), decl("s")};
         d.models[1].parameters = {decl("p", "own")};
         return d;
       },
       1, "", {"p:own", "s"}},
      {"Base() is Base without overrides",
       [] {
         ast::Document d;
         // The blanks around the entry and the empty parentheses must both disappear before the
         // base name is looked up.
         d.models = {model("B"), model("D", {}, {" B() "})};
         d.models[0].parameters = {decl("p")};
         return d;
       },
       1, "", {"p"}},
      {"an empty piece before the first comma",
       [] {
         ast::Document d;
         d.models = {model("B"), model("D", {}, {"B(,m(k = 1))"})};
         return d;
       },
       1, R"x(BadExtendsMod { entry: "B(,m(k = 1))", item: "" })x", {}},
      {"overrides are parsed before the base is looked up",
       [] {
         ast::Document d;
         // The entry has two faults, an unknown base and a piece "m" without parentheses; the
         // expected error is the one for the piece, which fixes the order of the two checks.
         d.models = {model("D", {}, {"Nope(m)"})};
         return d;
       },
       0, R"x(BadExtendsMod { entry: "Nope(m)", item: "m" })x", {}},
      {"a pair k == 2 does not parse",
       [] {
         ast::Document d;
         // The reported item is only the failing pair "k == 2", not the whole piece m(k == 2)
         // around it.
         d.models = {model("B"), model("D", {}, {"B(m(k == 2))"})};
         return d;
       },
       1, R"x(BadExtendsMod { entry: "B(m(k == 2))", item: "k == 2" })x", {}},
      {"redeclared in the first base only",
       [] {
         ast::Document d;
         d.models = {model("B1"), model("B2"), model("D", {"B1", "B2"})};
         d.models[0].variables = {decl("v")};
         // Redeclaring is checked against each base separately: B1 has v, but B2 does not, and the
         // error names B2.
         d.models[2].variables = {decl("v", "", true)};
         return d;
       },
       2, R"(Redeclare { name: "v", model: "D", base: "B2" })", {}},
      {"redeclare without bases", [] {
         ast::Document d;
         d.models = {model("A")};
         // With no base there is nothing to check the mark against, so the declaration goes
         // through like an ordinary one.
         d.models[0].parameters = {decl("p", "", true)};
         return d;
       },
       0, "", {"p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ast::Document doc = c.doc();
    Model m;
    EXPECT_EQ(resolve_at(doc, c.pos, &m), c.want_error);
    // A failed resolution leaves `m` default-constructed, so the parameters are compared only for
    // the cases meant to succeed.
    if (c.want_error.empty()) {
      EXPECT_EQ(names(m.params), c.want_params);
    }
  }
}

// Overrides come back as one flat list in written order, with the member name repeated for each
// pair: stage1 has two pairs and stage2 one, hence three entries.
TEST(ModelTypeTest, OverrideSyntax) {
  auto r = parse_extends_from("Pump(stage1(speed = 2*pi, eta = 0.8), stage2(speed = 3))");
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  EXPECT_EQ(r->base, "Pump");
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(r->overrides.size(), 3u);
  EXPECT_EQ(r->overrides[0].member, "stage1");
  EXPECT_EQ(r->overrides[0].key, "speed");
  // Both sides are printed from parsed expressions, so the comparison does not depend on the
  // spacing in the entry.
  EXPECT_EQ(to_text(r->overrides[0].value), to_text(ex("2*pi")));
  EXPECT_EQ(r->overrides[1].key, "eta");
  EXPECT_EQ(r->overrides[2].member, "stage2");

  struct Case {
    const char* entry;
    std::string base;
    size_t overrides;
  };
  // Edge cases that parse: a trailing comma adds nothing, an entry without its closing parenthesis
  // is taken whole as the base name, a comma inside f(a, b) does not split the pair, and m() gives
  // no override.
  const std::vector<Case> cases = {
      {"Base(m(k = 1),)", "Base", 1},
      {"Base(x", "Base(x", 0},
      {"Base(m(k = f(a, b)))", "Base", 1},
      {"Base(m())", "Base", 0},
      {"  Base  ", "Base", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto p = parse_extends_from(c.entry);
    ASSERT_TRUE(p.ok()) << debug_text(p.error());
    EXPECT_EQ(p->base, c.base);
    EXPECT_EQ(p->overrides.size(), c.overrides);
  }
  // A count of one would not show a value cut off at the inner comma, so the whole call is
  // compared as well.
  auto call = parse_extends_from("Base(m(k = f(a, b)))");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(to_text(call->overrides[0].value), to_text(ex("f(a, b)")));
}

// D reaches A through both B and C. Named records merge, so one p remains, but equations and set
// rows are appended without a name check, so A's single equation and single row each arrive twice.
TEST(ModelTypeTest, DiamondAppendsListsTwice) {
  ast::Document doc;
  doc.models = {model("A"), model("B", {"A"}), model("C", {"A"}), model("D", {"B", "C"})};
  doc.models[0].parameters = {decl("p")};
  doc.models[0].equations.resize(1);
  doc.models[0].sets = {set_row("", "p")};
  // B brings A's plain p first; C's own p then replaces it in the same slot, which gives p:c.
  doc.models[2].parameters = {decl("p", "c")};
  Model m;
  ASSERT_EQ(resolve_at(doc, 3, &m), "");
  EXPECT_EQ(names(m.params), std::vector<std::string>{"p:c"});
  EXPECT_EQ(m.equations.size(), 2u);
  EXPECT_EQ(m.sets.size(), 2u);
}

TEST(ModelTypeTest, SetRowOrder) {
  // extends base rows, then each extendsFrom base's rows and its overrides,
  // then own rows.
  ast::Document doc;
  // The override m(k = 1) must turn into a set row with instance "m" and path "k", standing behind
  // F's own row.
  doc.models = {model("E"), model("F"), model("D", {"E"}, {"F(m(k = 1))"})};
  doc.models[0].sets = {set_row("e", "x")};
  doc.models[1].sets = {set_row("f", "x")};
  doc.models[2].sets = {set_row("own", "x")};
  Model m;
  ASSERT_EQ(resolve_at(doc, 2, &m), "");
  std::vector<std::string> got;
  for (const SetAssign& s : m.sets) got.push_back(s.instance + "." + s.path);
  EXPECT_EQ(got, (std::vector<std::string>{"e.x", "f.x", "m.k", "own.x"}));
  // Index 2 is the row made from the override m(k = 1); such a row carries no unit.
  EXPECT_FALSE(m.sets[2].unit.has_value());
}

// Instance ids count through the merged list: the inherited a is 0 and the model's own b is 1.
TEST(ModelTypeTest, RowsUseInheritedInstancePositions) {
  ast::Document doc;
  doc.models = {model("P"), model("B"), model("D", {"B"})};
  ast::Instance a;
  a.name = "a";
  a.type = "P";
  ast::Instance b = a;
  b.name = "b";
  doc.models[1].instances = {a};
  doc.models[2].instances = {b};
  // The rows name b before a, so the expected ids run 1, 0; this shows that rows keep their
  // written order and are numbered against the merged list, not the model's own.
  doc.models[2].freed = {{"b", "x"}, {"a", "x"}};
  Hir hir = set_for(doc);
  // The resolver receives the set as const and cannot add to it, so the path used by the freed
  // rows is entered beforehand.
  hir.intern_path("x");
  std::vector<std::string> stack;
  auto r = resolve_model(hir, doc, doc.models[2], stack);
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  ASSERT_EQ(r->free.size(), 2u);
  EXPECT_EQ(r->free[0].first, InstId(1));
  EXPECT_EQ(r->free[1].first, InstId(0));
  // A successful resolution must pop whatever it pushed, as the caller's stack would otherwise
  // report false cycles later.
  EXPECT_TRUE(stack.empty());
}

TEST(ModelTypeTest, DeepDiamondsResolveEachBaseOnce) {
  // Each level extends the previous level twice over two branches; without
  // remembered bases the work doubles per level.
  ast::Document doc;
  doc.models.push_back(model("L0"));
  doc.models[0].parameters = {decl("p")};
  // Three models per level give 121 in all with L40 last. Without remembered results L0 would be
  // reached along 2^40 paths, so a regression shows up as a test that does not finish.
  for (int i = 1; i <= 40; ++i) {
    const std::string prev = "L" + std::to_string(i - 1);
    doc.models.push_back(model("X" + std::to_string(i), {prev}));
    doc.models.push_back(model("Y" + std::to_string(i), {prev}));
    doc.models.push_back(model("L" + std::to_string(i),
                               {"X" + std::to_string(i), "Y" + std::to_string(i)}));
  }
  Model m;
  ASSERT_EQ(resolve_at(doc, doc.models.size() - 1, &m), "");
  EXPECT_EQ(names(m.params), std::vector<std::string>{"p"});
}

// System S declared before its instance type P; S is partitioned and has
// a crosslink, so its check reads P's members before P is in the set.
ast::Document later_type_doc(std::string to_member) {
  // S is at position 0 and P at position 1, so resolving position 0 meets the instance type before
  // its own turn in the document.
  ast::Document doc;
  doc.models = {model("S"), model("P")};
  doc.models[0].kind = ast::ModelKind::System;
  ast::Instance a;
  a.name = "a";
  a.type = "P";
  a.partition = 1;
  ast::Instance b = a;
  b.name = "b";
  b.partition = 2;
  doc.models[0].instances = {a, b};
  ast::Connection c;
  c.kind = "crosslink";
  c.from = Endpoint{"a", {"x"}};
  c.to = Endpoint{"b", {std::move(to_member)}};
  doc.models[0].connections = {c};
  ast::PartitionDecl p1, p2;
  p1.id = 1;
  p2.id = 2;
  doc.models[0].partitions = {p1, p2};
  // P declares x alone, so a crosslink to x is accepted and one to y has no unknown to attach to.
  doc.models[1].variables = {decl("x")};
  return doc;
}

TEST(ModelTypeTest, PartitionedSystemWithLaterInstanceType) {
  struct Case {
    const char* member;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x", ""},
      {"y", R"(LinkEndpointNotAnUnknown { from: "a", to: "b", endpoint: "b.y" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const ast::Document doc = later_type_doc(c.member);
    Model m;
    EXPECT_EQ(resolve_at(doc, 0, &m), c.want);
    if (c.want.empty()) {
      // The connection itself states no partitions; 1 and 2 come from the instances a and b at its
      // ends.
      EXPECT_EQ(m.connections.at(0).from_partition, 1u);
      EXPECT_EQ(m.connections.at(0).to_partition, 2u);
    }
  }
}


// Models declared before their bases resolve those bases recursively; a
// model standing on the most bases allowed resolves, and one more level is
// refused with a message naming the model, the depth and the limit instead
// of exhausting the stack.
TEST(ModelTypeTest, DeepBaseChainsAreBounded) {
  // Builds n models from the most derived down to T0, each extending the next: chain(3) gives T2,
  // T1, T0. Position 0 thus stands on n - 1 bases.
  auto chain = [](size_t n) {
    ast::Document doc;
    // The decrement sits in the condition, so the body sees n - 1 down to 0 and an unsigned `t`
    // still ends the loop.
    for (size_t t = n; t-- > 0;) {
      doc.models.push_back(t > 0 ? model("T" + std::to_string(t), {"T" + std::to_string(t - 1)})
                                 : model("T0"));
      doc.models.back().variables = {decl("x" + std::to_string(t))};
    }
    return doc;
  };
  Model m;
  // 257 models put T256 on exactly 256 bases, the limit; each model adds one variable, hence 257
  // of them.
  EXPECT_EQ(resolve_at(chain(kMaxBaseDepth + 1), 0, &m), "");
  EXPECT_EQ(m.vars.size(), kMaxBaseDepth + 1);
  // One model more puts T257 on 257 bases, and the error names T0, the base at which the limit is
  // passed.
  EXPECT_EQ(resolve_at(chain(kMaxBaseDepth + 2), 0),
            R"(BaseChainTooDeep { model: "T257", base: "T0", depth: 257, limit: 256 })");
  // `resolve_at` hands back only the debug text, so the chain is resolved again here to reach the
  // error's full message.
  const ast::Document deep = chain(kMaxBaseDepth + 2);
  const Hir hir = set_for(deep);
  std::vector<std::string> stack;
  auto r = resolve_model(hir, deep, deep.models[0], stack);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "base chain of 'T257' too deep (during HIR resolve): reaching base 'T0' makes the chain "
            "of `extends` / `extendsFrom` bases 257 levels deep, more than the 256 levels "
            "resolution follows. Fix: shorten the chain, for instance by merging intermediate model "
            "types into one");
}

// A model extending many bases that share a name and add their own: the
// shared name keeps its first place with the last base's record, the own
// names follow in base order, and the model's own declarations merge last.
TEST(ModelTypeTest, ManyBasesMergeByName) {
  ast::Document doc;
  ast::Model top = model("Top");
  // More bases than kMaxBaseDepth, but side by side: the limit counts levels, and this model is
  // only one level deep.
  constexpr int kBases = 300;
  for (int b = 0; b < kBases; ++b) {
    ast::Model base = model("B" + std::to_string(b));
    base.variables = {decl("shared", "from B" + std::to_string(b)), decl("own" + std::to_string(b))};
    // Partitions fold by id: every base declares partition 1, every tenth
    // one its own id as well.
    ast::PartitionDecl p;
    p.id = 1;
    p.name = "one from B" + std::to_string(b);
    base.partitions.push_back(p);
    // Holds for b = 0, 10, ... 290, which adds 30 partitions with ids 100, 110, ... 390.
    if (b % 10 == 0) {
      p.id = 100 + b;
      p.name = "own";
      base.partitions.push_back(p);
    }
    // The name has to be copied before the next line moves `base` away.
    top.extends.push_back(base.name);
    doc.models.push_back(std::move(base));
  }
  top.variables = {decl("own7", "mine"), decl("last")};
  top.extends_from = {"Extra", "Extra2"};
  ast::Model extra = model("Extra");
  extra.variables = {decl("shared", "yields"), decl("x")};
  ast::Model extra2 = model("Extra2");
  extra2.variables = {decl("x", "second"), decl("z")};
  doc.models.push_back(std::move(extra));
  doc.models.push_back(std::move(extra2));
  doc.models.push_back(std::move(top));
  Model m;
  ASSERT_EQ(resolve_at(doc, doc.models.size() - 1, &m), "");
  // 300 own names, the shared one, "last", and x and z from the extendsFrom bases: 304 in all.
  ASSERT_EQ(m.vars.size(), size_t(kBases) + 1 + 1 + 2);
  EXPECT_EQ(m.vars[0].name, "shared");
  EXPECT_EQ(m.vars[0].desc(), "from B299");
  EXPECT_EQ(m.vars[1].name, "own0");
  // "shared" holds slot 0, so own7 sits at 8; the model's later declaration of that name changes
  // the record but not the slot.
  EXPECT_EQ(m.vars[8].name, "own7");
  EXPECT_EQ(m.vars[8].desc(), "mine");
  EXPECT_EQ(m.vars[kBases].name, "own299");
  EXPECT_EQ(m.vars[kBases + 1].name, "last");
  // extendsFrom bases yield to what the model has, and to what an earlier
  // extendsFrom base brought.
  EXPECT_EQ(m.vars[kBases + 2].name, "x");
  // An empty description marks the x of Extra; the x of Extra2 would read "second".
  EXPECT_EQ(m.vars[kBases + 2].desc(), "");
  EXPECT_EQ(m.vars[kBases + 3].name, "z");
  ASSERT_EQ(m.partitions.size(), 1u + kBases / 10);
  EXPECT_EQ(m.partitions[0].id, 1u);
  EXPECT_EQ(m.partitions[0].name, "one from B299");
  EXPECT_EQ(m.partitions[1].id, 100u);
  EXPECT_EQ(m.partitions.back().id, 390u);
}

// A list merged into nothing (no base) and a list merged over a base's:
// a repeated name replaces the earlier record and keeps its place.
TEST(ModelTypeTest, RepeatedNamesReplaceInPlace) {
  ast::Document doc;
  ast::Model base = model("Base");
  base.variables = {decl("b", "base")};
  ast::Model alone = model("Alone");
  // Traced alone: a and b take slots 0 and 1, a "2" replaces slot 0, c takes slot 2, b "3"
  // replaces slot 1 and a "4" slot 0, giving a:4, b:3, c.
  alone.variables = {decl("a", "1"), decl("b"), decl("a", "2"), decl("c"), decl("b", "3"), decl("a", "4")};
  ast::Model derived = model("Derived", {"Base"});
  derived.variables = alone.variables;
  doc.models = {base, alone, derived};
  struct Case {
    size_t pos;
    std::vector<std::string> want;
  };
  // In Derived the base's b already holds slot 0, so a lands in slot 1 and the order becomes b:3,
  // a:4, c from the same declarations.
  for (const Case& c : {Case{1, {"a:4", "b:3", "c"}}, Case{2, {"b:3", "a:4", "c"}}}) {
    SCOPED_TRACE(c.pos);
    Model m;
    ASSERT_EQ(resolve_at(doc, c.pos, &m), "");
    EXPECT_EQ(names(m.vars), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir

namespace kivo_hir {
namespace {

// MergeList needs nothing of a record but its `name`; `tag` tells records of one name apart, and
// the defaulted comparison covers both.
struct Named {
  std::string name;
  int tag = 0;
  friend bool operator==(const Named&, const Named&) = default;
};

TEST(ModelTypeTest, MergeListIndexesWhenAMergeNeedsIt) {
  // A list first filled without the repeat search (the caller vouches the
  // names are distinct) must still replace, yield and append by name in
  // the merges that follow, as one filled with the search does.
  using Step = std::pair<char, std::vector<Named>>;  // 'u' unique, 'm' merge, 'y' yield
  struct Case {
    const char* label;
    std::vector<Named> start;
    std::vector<Step> steps;
    std::vector<Named> want;
  };
  // In the first case the unique merge stores a and b without an index; the next merge must index
  // them first, so that b finds slot 1 and c is appended. In the last case the list is not empty,
  // so the unique flag does not skip the search.
  const std::vector<Case> cases = {
      {"taken then replaced", {}, {{'u', {{"a", 1}, {"b", 1}}}, {'m', {{"b", 2}, {"c", 2}}}},
       {{"a", 1}, {"b", 2}, {"c", 2}}},
      {"taken then yielding", {}, {{'u', {{"a", 1}, {"b", 1}}}, {'y', {{"b", 2}, {"c", 2}}}},
       {{"a", 1}, {"b", 1}, {"c", 2}}},
      {"searched take drops the earlier repeat", {}, {{'m', {{"a", 1}, {"b", 1}, {"a", 2}}}},
       {{"a", 2}, {"b", 1}}},
      {"a list holding records before the first merge", {{"x", 0}, {"a", 0}},
       {{'m', {{"a", 1}}}, {'y', {{"x", 2}, {"z", 2}}}}, {{"x", 0}, {"a", 1}, {"z", 2}}},
      {"unique merge into a filled list still searches", {{"a", 0}},
       {{'u', {{"a", 1}, {"b", 1}}}}, {{"a", 1}, {"b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // MergeList keeps a reference to this vector and edits it in place, so the copy is declared
    // first to outlive it, and the result is read straight from `list`.
    std::vector<Named> list = c.start;
    MergeList<Named> merging(list);
    for (const auto& [kind, records] : c.steps) {
      if (kind == 'y') {
        merging.merge_yield(records);
      } else {
        merging.merge(records, kind == 'u');
      }
    }
    EXPECT_EQ(list, c.want);
  }
}

}  // namespace
}  // namespace kivo_hir
