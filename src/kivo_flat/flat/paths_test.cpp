// Tests of path resolution: classification order, "__" splitting, ports,
// "time", the declaration-path builder and the indexed/unindexed agreement.
#include "kivo_flat/flat/paths.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace kivo_flat::flat::paths {
namespace {

kivo_hir::Var var(std::string name) {
  kivo_hir::Var v;
  v.name = std::move(name);
  return v;
}

kivo_hir::Port port(std::string name, std::vector<std::string> pvars) {
  kivo_hir::Port p;
  p.name = std::move(name);
  for (auto& n : pvars) {
    kivo_hir::PortVar pv;
    pv.name = std::move(n);
    p.vars.push_back(std::move(pv));
  }
  return p;
}

kivo_hir::Model sample_model(size_t filler) {
  kivo_hir::Model m;
  m.name = "Pump";
  m.vars.push_back(var("m"));
  m.vars.push_back(var("p"));  // also a port name: the variable wins
  m.params.push_back(var("K"));
  kivo_hir::Selector sel;
  sel.name = "mode";
  m.selectors.push_back(sel);
  m.ports.push_back(port("inlet", {"p", "m_flow"}));
  m.ports.push_back(port("flange", {"tau"}));
  m.ports.push_back(port("bare", {}));
  m.ports.push_back(port("p", {"v"}));
  m.ports.push_back(port("flange", {"a", "b"}));  // a later port of the same name is never used
  kivo_hir::Instance sub;
  sub.name = "sub";
  m.instances.push_back(sub);
  for (size_t i = 0; i < filler; ++i) m.params.push_back(var(fmt::format("f{}", i)));
  return m;
}

std::string show(const std::vector<std::string>& p) { return fmt::format("[{}]", fmt::join(p, ", ")); }

struct ResolveCase {
  std::vector<std::string> segments;
  std::vector<std::string> expected;
};

const std::vector<ResolveCase>& resolve_cases() {
  static const std::vector<ResolveCase> cases = {
      {{"m"}, {"pump1", "m"}},
      {{"inlet", "p"}, {"pump1", "inlet", "p"}},
      {{"sub", "x"}, {"pump1", "sub", "x"}},
      {{"sub__x"}, {"pump1", "sub", "x"}},
      {{"sub", "x__y"}, {"pump1", "sub", "x__y"}},
      {{"sub____x"}, {"pump1", "sub", "", "x"}},
      {{"time"}, {"t"}},
      {{"time", "x"}, {"time", "x"}},
      {{"g"}, {"g"}},
      {{"g", "h"}, {"g", "h"}},
      {{"flange"}, {"pump1", "flange", "tau"}},
      {{"inlet"}, {"pump1", "inlet"}},
      {{"bare"}, {"bare", "<no port-var>"}},
      {{"p"}, {"pump1", "p"}},
      {{"K"}, {"pump1", "K"}},
      {{"mode"}, {"pump1", "mode"}},
      {{"m__x"}, {"pump1", "m", "x"}},
  };
  return cases;
}

TEST(PathsResolve, SmallAndIndexedModelsAgree) {
  const std::vector<std::string> prefix = {"pump1"};
  struct ModelCase {
    const char* label;
    size_t filler;
    bool indexed;
  };
  // 4 declared + 5 ports + 1 instance = 10 names; 21 more give 31, 22 give
  // 32; 5000 fill the index's slots with long probe runs past absent names.
  for (const auto& mc : std::vector<ModelCase>{
           {"scan", 0, false}, {"31 names", 21, false}, {"32 names", 22, true}, {"5010 names", 5000, true}}) {
    SCOPED_TRACE(mc.label);
    const kivo_hir::Model model = sample_model(mc.filler);
    const size_t depth = model_name_index_depth();
    {
      ModelNameIndexGuard guard(push_model_name_index(model));
      EXPECT_EQ(model_name_index_depth(), depth + (mc.indexed ? 1 : 0));
      for (const auto& c : resolve_cases()) {
        SCOPED_TRACE(show(c.segments));
        EXPECT_EQ(resolve_path(c.segments, prefix, model), c.expected);
      }
    }
    EXPECT_EQ(model_name_index_depth(), depth);
  }
}

// The index reads a name in whole words (overlapping at the end), so names
// of every length up to a few words, differing in one byte only, must each
// be found, and a name one byte away from a declared one must not.
TEST(PathsResolve, IndexedNamesOfEveryLengthDifferingInOneByte) {
  const std::vector<std::string> prefix = {"b"};
  kivo_hir::Model model;
  model.name = "Many";
  std::vector<std::string> declared, absent;
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string name(len, 'u');
      name[at] = 'v';
      declared.push_back(name);
      name[at] = 'w';
      absent.push_back(name);
    }
  }
  for (const auto& n : declared) model.vars.push_back(var(n));
  ModelNameIndexGuard guard(push_model_name_index(model));
  ASSERT_EQ(model_name_index_depth(), 1u);
  for (const auto& n : declared) {
    SCOPED_TRACE(n);
    EXPECT_EQ(resolve_path(std::vector<std::string>{n}, prefix, model), (std::vector<std::string>{"b", n}));
  }
  for (const auto& n : absent) {
    SCOPED_TRACE(n);
    EXPECT_EQ(resolve_path(std::vector<std::string>{n}, prefix, model), std::vector<std::string>{n});
  }
}

TEST(PathsResolve, TimeDeclaredAndInnerIndexOnTop) {
  kivo_hir::Model outer = sample_model(30);
  outer.vars.push_back(var("time"));
  const kivo_hir::Model inner = sample_model(40);
  const std::vector<std::string> prefix = {"pump1"};
  ModelNameIndexGuard g1(push_model_name_index(outer));
  ModelNameIndexGuard g2(push_model_name_index(inner));
  // The top index belongs to `inner`; `outer` falls back to its scans.
  EXPECT_EQ(resolve_path(std::vector<std::string>{"time"}, prefix, outer),
            (std::vector<std::string>{"pump1", "time"}));
  EXPECT_EQ(resolve_path(std::vector<std::string>{"time"}, prefix, inner), (std::vector<std::string>{"t"}));
}

// resolve_sym answers what interning the resolved path answers, with the
// model's index on top or not, members noted or not, as the prefix and the
// symbol table change back and forth (a remembered symbol holds for one
// prefix and one table only).
TEST(PathsResolve, SymbolsAgreeWithInterningTheResolvedPath) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    const kivo_hir::Model model = sample_model(indexed ? 40 : 0);
    ModelNameIndexGuard guard(push_model_name_index(model));
    kivo_core::sym::Symbols a, b;
    // Some members declared ahead under pump1 in `a`, so that the first
    // symbols are not those of the references.
    a.intern({"unrelated"});
    const size_t first = a.size();
    a.intern({"pump1", "K"});
    a.intern({"pump1", "m"});
    a.intern({"pump1", "inlet", "p"});
    note_member_syms(std::vector<std::string>{"pump1"}, model, a, first);
    const std::vector<std::vector<std::string>> prefixes = {{"pump1"}, {"pump2"}, {"pump1"}, {}, {"x", "pump1"}};
    PathRef scratch;
    for (int round = 0; round < 2; ++round) {
      for (kivo_core::sym::Symbols* table : {&a, &b, &a}) {
        for (const auto& prefix : prefixes) {
          for (const auto& c : resolve_cases()) {
            SCOPED_TRACE(show(prefix) + " " + show(c.segments));
            const kivo_core::SymId got = resolve_sym(scratch, c.segments, prefix, model, *table);
            const kivo_core::SymId want = table->intern_refs(resolve_path_ref(c.segments, prefix, model));
            EXPECT_EQ(got, want);
          }
        }
      }
    }
  }
}

// find_sym answers what looking up the resolved path answers and adds
// nothing: on the thread that owns the model's index (members noted, for
// another prefix too) and on a thread the index is lent to.
TEST(PathsResolve, FindSymLooksUpWithoutAdding) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    const kivo_hir::Model model = sample_model(indexed ? 40 : 0);
    ModelNameIndexGuard guard(push_model_name_index(model));
    kivo_core::sym::Symbols table;
    const size_t first = table.size();
    for (const auto& p : std::vector<std::vector<std::string>>{
             {"pump1", "K"}, {"pump1", "m"}, {"pump1", "inlet", "p"}, {"t"}, {"g"}, {"pump2", "mode"}})
      table.intern(p);
    note_member_syms(std::vector<std::string>{"pump1"}, model, table, first);
    const size_t size = table.size();
    auto answers = [&] {
      std::vector<std::string> out;
      PathRef scratch;
      for (const auto& prefix : std::vector<std::vector<std::string>>{{"pump1"}, {"pump2"}}) {
        for (const auto& c : resolve_cases()) {
          const auto got = find_sym(scratch, c.segments, prefix, model, table);
          const auto want = table.lookup(std::span<const std::string_view>(resolve_path_ref(c.segments, prefix, model)));
          EXPECT_EQ(got, want) << show(prefix) << " " << show(c.segments);
          out.push_back(got ? table.dotted(*got) : "none");
        }
      }
      return out;
    };
    const std::vector<std::string> here = answers();
    // Both kinds of answer occur.
    const auto absent = std::count(here.begin(), here.end(), "none");
    EXPECT_GT(absent, 0);
    EXPECT_LT(static_cast<size_t>(absent), here.size());
    const IndexLoan loan = IndexLoan::of_this_thread();
    std::vector<std::string> lent;
    size_t lent_depth = 1;
    std::thread([&] {
      const IndexLoanGuard borrowed(loan);
      lent = answers();
      lent_depth = model_name_index_depth();
    }).join();
    EXPECT_EQ(lent, here);
    EXPECT_EQ(lent_depth, 0u);
    EXPECT_EQ(table.size(), size);
  }
}

// A declared member is looked for first next to the one found before; the
// answer must not depend on the order references come in, on names
// declared again under another kind (a parameter, port or instance of a
// variable's name: one entry per name, so entries and declarations no
// longer line up), nor on a search that last ran in another model's index.
TEST(PathsResolve, AnswersDoNotDependOnTheOrderOfReferences) {
  kivo_hir::Model big;
  big.name = "Big";
  for (int i = 1; i <= 200; ++i) big.vars.push_back(var(fmt::format("u{}", i)));
  big.params.push_back(var("u5"));
  big.params.push_back(var("K"));
  big.ports.push_back(port("u7", {"v"}));
  big.ports.push_back(port("pin", {"v", "i"}));
  kivo_hir::Instance sub;
  sub.name = "u9";
  big.instances.push_back(sub);
  const kivo_hir::Model small = sample_model(40);
  // Every name of `big` once, and some it does not declare.
  std::vector<std::string> names;
  for (int i = 1; i <= 200; ++i) names.push_back(fmt::format("u{}", i));
  for (const char* n : {"u5", "K", "u7", "pin", "u9", "u0", "u201", "x"}) names.emplace_back(n);
  struct Order {
    const char* label;
    size_t start, step;  // the k-th reference is names[(start + k * step) % n]
  };
  const size_t n = names.size();
  const std::vector<Order> orders = {{"ascending", 0, 1}, {"descending", n - 1, n - 1}, {"stride 7", 3, 7},
                                     {"each twice", 0, 0}};
  const std::vector<std::string> prefix = {"b"};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.label);
    kivo_core::sym::Symbols table;
    // The search last ran in another, smaller index.
    {
      ModelNameIndexGuard other(push_model_name_index(small));
      PathRef scratch;
      for (const auto& c : resolve_cases()) (void)resolve_sym(scratch, c.segments, prefix, small, table);
    }
    ModelNameIndexGuard guard(push_model_name_index(big));
    ASSERT_EQ(model_name_index_depth(), 1u);
    const size_t first = table.size();
    for (int i = 1; i <= 200; i += 3) table.intern({"b", fmt::format("u{}", i)});
    note_member_syms(prefix, big, table, first);
    PathRef scratch;
    for (size_t k = 0; k < 2 * n; ++k) {
      const size_t at = order.step == 0 ? k / 2 : (order.start + k * order.step) % n;
      const std::vector<std::string> segments = {names[at]};
      SCOPED_TRACE(names[at]);
      const auto want_found = table.lookup(std::span<const std::string_view>(resolve_path_ref(segments, prefix, big)));
      EXPECT_EQ(find_sym(scratch, segments, prefix, big, table), want_found);
      const kivo_core::SymId got = resolve_sym(scratch, segments, prefix, big, table);
      EXPECT_EQ(got, table.intern_refs(resolve_path_ref(segments, prefix, big)));
    }
  }
}

TEST(PathsBuilders, DeclPathAndPathOf) {
  struct Case {
    std::string name;
    std::vector<std::string_view> expected;
  };
  const std::vector<std::string> prefix = {"a"};
  const std::vector<Case> cases = {
      {"c.d__e", {"a", "b", "c", "d", "e"}},
      {"x..y", {"a", "b", "x", "y"}},
      {"x__", {"a", "b", "x"}},
      {"x", {"a", "b", "x"}},
      {"", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decl_path_ref(prefix, "b", c.name), c.expected);
  }
  const std::vector<std::string_view> tail = {"u", "v"};
  EXPECT_EQ(path_of({}, tail), (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(path_of(prefix, tail), (std::vector<std::string>{"a", "u", "v"}));
}

}  // namespace
}  // namespace kivo_flat::flat::paths
