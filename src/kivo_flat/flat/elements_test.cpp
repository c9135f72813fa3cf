// Tests of element naming and lookup: array elements by number and by set
// member, port arrays, array-valued port variables, matrices, set positions.
#include "kivo_flat/flat/elements.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace kivo_flat::flat::elements {
namespace {

// One string per path segment: {"p", "v"} is a two-segment reference, while {"p__v"} is a single
// segment that the code under test has to split itself.
Expr ref(std::vector<std::string> s) { return Expr::ref(std::move(s)); }
Expr num(double v) { return Expr::num(v); }

// Builds a port from pairs of variable name and dimension texts. The dimensions stay text, so a
// case can give a number, a set name or something that is neither.
kivo_hir::Port port(std::string name, uint32_t size, std::vector<std::pair<std::string, std::vector<std::string>>> vars) {
  kivo_hir::Port p;
  p.name = std::move(name);
  p.size = size;
  for (auto& [n, dims] : vars) {
    kivo_hir::PortVar pv;
    pv.name = n;
    pv.dims = dims;
    p.vars.push_back(pv);
  }
  return p;
}

// Each test builds its own Fixture, so symbols interned in one test can't affect another.
struct Fixture {
  Flat flat;
  kivo_hir::Model model;

  Fixture() {
    flat.time = flat.symbols.intern("t");
    flat.sets.insert_or_assign("phases", std::vector<std::string>{"a", "b", "c"});
    flat.sets.insert_or_assign("late", std::vector<std::string>{"z", "b"});  // b also here: first set wins
    kivo_hir::Var x, mm, tt;
    x.name = "x";
    mm.name = "M";
    tt.name = "T";
    // Only x, M and T are declared in the model; r and s exist only in the flat tables, and y
    // nowhere but in the look-alike symbol y_2.
    model.vars = {x, mm, tt};
    // The four variables of p cover the forms of an extent: a plain number, a set name whose three
    // members give the range, a number with spaces around it, and text that only starts with a
    // number.
    model.ports.push_back(port("p", 4, {{"v", {"3"}}, {"w", {"phases"}}, {"s", {" 3 "}}, {"bad", {"3a"}}}));
    // With size 1, q is not a port array, so q[1] must give no path even though 1 is within the
    // size.
    model.ports.push_back(port("q", 1, {{"v", {"2"}}}));
    model.ports.push_back(port("pa", 3, {{"v", {"2"}}}));
    for (uint64_t i = 1; i <= 3; ++i) add_element({"x"}, {i});
    for (uint64_t i = 1; i <= 2; ++i) {
      for (uint64_t j = 1; j <= 3; ++j) add_element({"M"}, {i, j});
    }
    // One element of the eight that the dimensions 2, 2, 2 imply is enough for the single T
    // lookup.
    add_element({"T"}, {1, 2, 2});
    // Extents per dimension, in index order. array_element isn't handed this table, whereas
    // is_matrix gets it through the flat model.
    flat.array_dims.insert_or_assign(Path{"x"}, std::vector<size_t>{3});
    flat.array_dims.insert_or_assign(Path{"M"}, std::vector<size_t>{2, 3});
    flat.array_dims.insert_or_assign(Path{"T"}, std::vector<size_t>{2, 2, 2});
    flat.symbols.intern("y_2");  // a symbol that looks like an element of a non-array
    // An array listed out of order, and one whose list lacks a symbol its
    // element name finds: the name decides, not the position in the list.
    add_element({"r"}, {2});
    add_element({"r"}, {1});
    add_element({"s"}, {1});
    flat.symbols.intern("s_2");
  }

  // Interns the element's symbol and lists it under the array's unsuffixed path: {"M"} with {2, 3}
  // adds M_2_3 to the list of M. The order of calls is the order of the list, which the r cases
  // depend on.
  void add_element(Path array, std::vector<uint64_t> idx) {
    Path p = array;
    p.back() = element_name(p.back(), idx);
    flat.arrays[array].push_back(flat.symbols.intern(std::move(p)));
  }
};

TEST(ElementsArray, ElementSymbols) {
  Fixture fx;
  struct Case {
    const char* label;
    Expr base;
    std::vector<Expr> indexes;
    std::optional<std::string> flat_name;
  };
  // Indexes count from 1. The label b is second in phases, so x[b] means x_2.
  const std::vector<Case> cases = {
      {"x[2]", ref({"x"}), {num(2)}, "x_2"},
      {"x[2.7] truncates", ref({"x"}), {num(2.7)}, "x_2"},
      {"x[0]", ref({"x"}), {num(0)}, std::nullopt},
      {"x[4]", ref({"x"}), {num(4)}, std::nullopt},
      {"x[-1]", ref({"x"}), {num(-1)}, std::nullopt},
      {"x[b] set member", ref({"x"}), {ref({"b"})}, "x_2"},
      {"x[d] no set holds it", ref({"x"}), {ref({"d"})}, std::nullopt},
      {"M[1, 3]", ref({"M"}), {num(1), num(3)}, "M_1_3"},
      {"T[1, 2, 2] three dimensions", ref({"T"}), {num(1), num(2), num(2)}, "T_1_2_2"},
      {"y[2] not an array", ref({"y"}), {num(2)}, std::nullopt},
      {"r[1] listed second", ref({"r"}), {num(1)}, "r_1"},
      {"r[2] listed first", ref({"r"}), {num(2)}, "r_2"},
      {"s[2] past the list", ref({"s"}), {num(2)}, "s_2"},
      {"x[1 + 1] not a literal", ref({"x"}), {Expr::add(num(1), num(1))}, std::nullopt},
      {"literal base", num(1), {num(1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = array_element(fx.flat.arrays, fx.flat.sets, fx.model, fx.flat.symbols, c.base, c.indexes, {});
    // Must be an ASSERT: it ends the test on a mismatch, so the expected name dereferenced below
    // is known to exist.
    ASSERT_EQ(got.has_value(), c.flat_name.has_value());
    if (got) {
      EXPECT_EQ(fx.flat.symbols.flat_name(*got), *c.flat_name);
    }
  }
}

TEST(ElementsArray, MatrixAndOrdinals) {
  Fixture fx;
  // Only exactly two dimensions make a matrix: M has two, x one, T three and a literal none.
  EXPECT_TRUE(is_matrix(ref({"M"}), {}, fx.model, fx.flat));
  EXPECT_FALSE(is_matrix(ref({"x"}), {}, fx.model, fx.flat));
  EXPECT_FALSE(is_matrix(ref({"T"}), {}, fx.model, fx.flat));
  EXPECT_FALSE(is_matrix(num(2), {}, fx.model, fx.flat));

  struct Case {
    std::string label;
    std::optional<uint64_t> ordinal;
  };
  // Ordinals are positions within the set that holds the label, counted from 1: z is 1 because it
  // leads late, although phases comes before it.
  for (const auto& c : std::vector<Case>{{"a", 1}, {"c", 3}, {"b", 2}, {"z", 1}, {"q", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_ordinal(fx.flat, c.label), c.ordinal);
  }
  EXPECT_EQ(label_ordinal_in(SetTable{}, "a"), std::nullopt);
}

TEST(ElementsPorts, PortElementPaths) {
  Fixture fx;
  // Stands for the instance path; it leads every expected path.
  const std::vector<std::string> prefix = {"pump"};
  struct Case {
    const char* label;
    Expr base;
    std::vector<Expr> indexes;
    std::optional<Path> path;
  };
  // An index on a variable becomes a suffix (v_2), an index on a port a segment of its own ("2").
  // The range is tested before the fraction is dropped: 1.4 gives v_1, but 3.5 is past extent 3
  // although it would truncate to 3. A label must belong to the dimension's own set, so z, a
  // member of late, fails on w.
  const std::vector<Case> cases = {
      {"p.v[2]", Expr::field(ref({"p"}), "v"), {num(2)}, Path{"pump", "p", "v_2"}},
      {"p.v[3.5] beyond", Expr::field(ref({"p"}), "v"), {num(3.5)}, std::nullopt},
      {"p.v[0.4]", Expr::field(ref({"p"}), "v"), {num(0.4)}, std::nullopt},
      {"p.v[1.4]", Expr::field(ref({"p"}), "v"), {num(1.4)}, Path{"pump", "p", "v_1"}},
      {"two segments p.v[3]", ref({"p", "v"}), {num(3)}, Path{"pump", "p", "v_3"}},
      {"spaced extent", ref({"p", "s"}), {num(3)}, Path{"pump", "p", "s_3"}},
      {"extent 3a", ref({"p", "bad"}), {num(1)}, std::nullopt},
      {"set dim by label", ref({"p", "w"}), {ref({"c"})}, Path{"pump", "p", "w_3"}},
      {"set dim by number", ref({"p", "w"}), {num(2)}, Path{"pump", "p", "w_2"}},
      {"set dim beyond", ref({"p", "w"}), {num(4)}, std::nullopt},
      {"set dim non-member", ref({"p", "w"}), {ref({"z"})}, std::nullopt},
      {"port array p[2]", ref({"p"}), {num(2)}, Path{"pump", "p", "2"}},
      {"port array p[5]", ref({"p"}), {num(5)}, std::nullopt},
      {"port array p[0]", ref({"p"}), {num(0)}, std::nullopt},
      {"size-1 port q[1]", ref({"q"}), {num(1)}, std::nullopt},
      {"pa[2].v[1]", Expr::field(Expr::index(ref({"pa"}), {num(2)}), "v"), {num(1)},
       Path{"pump", "pa", "2", "v_1"}},
      {"pa[4].v[1] beyond", Expr::field(Expr::index(ref({"pa"}), {num(4)}), "v"), {num(1)}, std::nullopt},
      {"p__v[1]", ref({"p__v"}), {num(1)}, Path{"pump", "p", "v_1"}},
      {"p__v__w[1] not split", ref({"p__v__w"}), {num(1)}, std::nullopt},
      {"unknown port", ref({"r", "v"}), {num(1)}, std::nullopt},
      {"two indexes", ref({"p", "v"}), {num(1), num(1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing the optionals covers both a wrong path and a path where none is expected, and
    // later cases still run after a failure.
    EXPECT_EQ(port_array_element_path(fx.model, c.base, c.indexes, prefix, fx.flat.sets), c.path);
  }
}

TEST(ElementsNames, SuffixForm) {
  struct Case {
    std::vector<uint64_t> idx;
    std::string name;
  };
  // No indexes leave the name bare; 10 checks that an index of several digits is written whole.
  for (const auto& c : std::vector<Case>{{{}, "x"}, {{2}, "x_2"}, {{1, 3}, "x_1_3"}, {{1, 2, 10}, "x_1_2_10"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(element_name("x", c.idx), c.name);
  }
}

}  // namespace
}  // namespace kivo_flat::flat::elements
