// Tests of the structural-layer and flat-layer findings on small models.
#include "kivo_flat/verify/struct_layer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kivo_flat/verify/flat_layer.hpp"
#include "kivo_flat/verify/verify_test_support.hpp"

namespace kivo_flat::verify {
namespace {

using namespace testing_support;
using kivo_core::diag::Severity;
using kivo_core::units::Dim;

// The shared info is rebuilt from the model on each call, so it reflects the edits a case has just
// made.
std::vector<VerifyError> struct_of(const Flat& f) {
  return struct_layer::struct_findings(f, struct_layer::struct_info(f));
}
std::vector<VerifyError> flat_of(const Flat& f) {
  return flat_layer::flat_findings(f, struct_layer::struct_info(f));
}

// Each case starts from a fresh balanced model. Codes and locations are compared for the whole
// list, but message, count and pass only for the first finding, so the order of findings matters.
TEST(VerifyStructLayer, Findings) {
  struct Case {
    const char* name;
    std::function<void(Model&)> edit;
    std::vector<std::string> expected;
    std::string first_message;
    std::uint32_t first_count = 1;
  };
  const Case cases[] = {
      {"clean", [](Model&) {}, {}, ""},
      {"three unknowns, two rows",
       [](Model& m) { m.flat.eqs.pop_back(); m.flat.folded_eqs.pop_back(); },
       {"I17@system"}, "DOF mismatch: 3 unknowns vs 2 equations (under-determined)"},
      {"discrete unknowns do not count",
       [](Model& m) {
         // The discrete variable brings a row but no structural unknown: the unknowns stay at 3
         // while the rows rise to 4.
         m.flat.vars.push_back({m.sym("d"), VarRole::Discrete});
         m.flat.push_eq(Model::S(m.sym("d")));
       },
       {"I17@system"}, "DOF mismatch: 3 unknowns vs 4 equations (over-determined)"},
      {"duplicate unknown", [](Model& m) { m.flat.vars.push_back({m.x, VarRole::Discrete}); },
       {"I19@unknown `x`"}, "duplicate unknown symbol in `flat.vars`"},
      {"listed three times",
       [](Model& m) {
         // Three listings are two repeats, hence the expected count of 2 on a single finding.
         m.flat.vars.push_back({m.z, VarRole::Discrete});
         m.flat.vars.push_back({m.z, VarRole::Discrete});
       },
       {"I19@unknown `a.b.z`"}, "duplicate unknown symbol in `flat.vars`", 2},
      {"stale initial value, parameter is fine",
       [](Model& m) {
         // `gone` has a symbol but no declaration, so it is reported; the parameter `p` is
         // declared and must not be.
         m.flat.declared_init.insert(m.sym("gone"));
         m.flat.declared_init.insert(m.p);
       },
       {"I19@initial value for `gone`"},
       "declared initial value refers to a symbol no longer in the system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = balanced();
    c.edit(m);
    const auto got = struct_of(m.flat);
    EXPECT_EQ(codes_at(got), c.expected);
    // Guards the access to the first element; for a clean model the comparison of the lists above
    // is the whole check.
    if (!got.empty()) {
      EXPECT_EQ(got[0].message, c.first_message);
      EXPECT_EQ(got[0].count, c.first_count);
      EXPECT_EQ(got[0].pass, "verify_struct");
    }
  }
}

TEST(VerifyStructLayer, EmptyModelAndSafeName) {
  // Zero unknowns against zero rows is balanced, so an empty model gives no I17.
  EXPECT_TRUE(struct_of(Flat{}).empty());
  Model m;
  EXPECT_EQ(struct_layer::safe_name(m.flat.symbols, m.z), "a.b.z");
  EXPECT_EQ(struct_layer::safe_name(m.flat.symbols, SymId(999)), "#999");
}

TEST(VerifyFlatLayer, Findings) {
  struct Case {
    const char* name;
    std::function<void(Model&)> edit;
    std::vector<std::string> expected;
    std::string first_message;
    std::uint32_t first_count = 1;
  };
  // These identifiers exercise both bounds checks: `SymFlags::contains` answers false for them,
  // and `safe_name` prints "#500" and "#501" in place of a dotted name.
  const SymId ghost(500), ghost2(501);  // outside the symbol table
  const Case cases[] = {
      {"clean", [](Model&) {}, {}, ""},
      {"connected pair, both unknown, left first",
       [&](Model& m) { m.flat.connected_pairs.push_back({m.sym("l"), m.sym("r")}); },
       {"I22@connect endpoint `l`", "I22@connect endpoint `r`"},
       "endpoint is not a known variable/parameter"},
      {"parameter endpoint is known",
       [&](Model& m) { m.flat.connected_pairs.push_back({m.p, m.x}); }, {}, ""},
      {"stream tables",
       [&](Model& m) {
         // The first table has an undeclared key. In the second the key `x` is declared and only
         // its flow is not, so the finding names `x` although `ghost2` is at fault.
         m.flat.stream_in.emplace(ghost, RExpr::constant(0));
         m.flat.stream_flow.emplace(m.x, ghost2);
       },
       {"I22@inStream target `#500`", "I22@stream flow `x`"},
       "stream variable is not a known unknown"},
      {"unit metadata",
       [&](Model& m) {
         // A symbol made by `sym` alone is in the table but not declared, so its finding shows a
         // real name and not a number.
         m.flat.declared_units.emplace(m.sym("u"), kivo_core::units::registry::Unit{});
         m.flat.declared_dimensionless.insert(m.sym("v"));
       },
       {"I23@unit of `u`", "I23@unit of `v`"},
       "unit metadata refers to an unknown symbol (runtime unit object)"},
      {"seven states without initial values",
       [&](Model& m) {
         // Clearing the table leaves `x` and `y` without initial values, and five more states make
         // seven. The first five are named in `vars` order, followed by the ellipsis.
         m.flat.declared_init.clear();
         for (const char* n : {"s3", "s4", "s5", "s6", "s7"})
           m.flat.vars.push_back({m.sym(n), VarRole::State});
       },
       {"I24@system"},
       "7 state(s) have no declared initial value; the solver starts from the initial guess (0.0 "
       "unless a <preset> seeds it): x, y, s3, s4, s5, …"},
      {"exactly five",
       [&](Model& m) {
         // The boundary case: `x`, `y` and three more states fill the five shown names, and no
         // ellipsis may follow.
         m.flat.declared_init.clear();
         for (const char* n : {"s3", "s4", "s5"}) m.flat.vars.push_back({m.sym(n), VarRole::State});
       },
       {"I24@system"},
       "5 state(s) have no declared initial value; the solver starts from the initial guess (0.0 "
       "unless a <preset> seeds it): x, y, s3, s4, s5"},
      {"array shape and dangling elements merge",
       [&](Model& m) {
         // Five elements against 2 * 3 = 6 give the shape error first. The two undeclared elements
         // then merge into one second finding; the count of 1 checked here belongs to the shape
         // error.
         m.flat.arrays.emplace({"arr", "v"}, {m.x, m.y, m.z, m.sym("e1"), m.sym("e2")});
         m.flat.array_dims.emplace({"arr", "v"}, {2, 3});
       },
       {"I25@array `arr.v`", "I25@array element of `arr.v`"},
       "5 elements but shape [2, 3] implies 6", 1},
      {"no extents: element check only",
       [&](Model& m) {
         m.flat.arrays.emplace({"w"}, {m.x, m.sym("e1")});
         // Without the test for an empty list the product would remain 1 and differ from the two
         // elements, giving a false shape error.
         m.flat.array_dims.emplace({"w"}, {});
       },
       {"I25@array element of `w`"}, "array element is not a known unknown"},
      {"clock, integral, complex",
       [&](Model& m) {
         // The expected order follows the order in which the tables are checked. For `k` it is the
         // undeclared second part that triggers the finding, since `x` is declared.
         m.flat.clocks.emplace(m.sym("c"), flat::types::ClockSpec{});
         m.flat.integrals.emplace({"i"}, m.sym("__int_1"));
         m.flat.complex_parts.emplace(m.sym("k"), std::pair{m.x, m.sym("k__im")});
       },
       {"I25@clocked variable `c`", "I25@integral state `__int_1`", "I25@complex variable `k`"},
       "clock expansion refers to an unknown symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = balanced();
    c.edit(m);
    const auto got = flat_of(m.flat);
    EXPECT_EQ(codes_at(got), c.expected);
    if (!got.empty()) {
      EXPECT_EQ(got[0].message, c.first_message);
      EXPECT_EQ(got[0].count, c.first_count);
      EXPECT_EQ(got[0].pass, "verify_flat");
    }
  }
}

TEST(VerifyFlatLayer, DanglingElementsOfOneArrayMergeWithCount) {
  Model m = balanced();
  // No extents are recorded, so only the element check reports. Its three findings share code,
  // location and text, and come back as one error that keeps the number of occurrences.
  m.flat.arrays.emplace({"arr"}, {m.sym("e1"), m.sym("e2"), m.sym("e3")});
  const auto got = flat_of(m.flat);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 3u);
  EXPECT_EQ(got[0].severity, Severity::Error);
}

}  // namespace
}  // namespace kivo_flat::verify
