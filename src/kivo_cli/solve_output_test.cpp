#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/cmd_solve.hpp"
#include "kivo_core/units/dim.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo::cmd_solve {
namespace {

using kivo_core::units::dim::Dim;

struct Fixture {
  Flat flat;
  std::vector<double> values;
};

// Unknowns with names of 1, 24 and 30 characters; units metre, any
// dimension, dimensionless and none.
Fixture make() {
  Fixture f;
  auto add = [&](std::vector<std::string> path, double value) {
    const auto sym = f.flat.symbols.intern(std::move(path));
    f.flat.vars.push_back({sym, kivo_flat::flat::types::VarRole::Algebraic, 0.0});
    f.values.push_back(value);
    return sym;
  };
  const auto a = add({"a"}, 123.456789);
  const auto b = add({"abcdefghijk", "lmnopqrstuvw"}, -0.5);  // 24 characters dotted
  add({"n234567890123456789", "p234567890"}, 0.0);             // 30 characters dotted
  const auto d = add({"d"}, std::numeric_limits<double>::quiet_NaN());
  f.flat.declared_units.emplace(a, {1.0, 0.0, *Dim::base("m")});
  f.flat.declared_units.emplace(b, {1.0, 0.0, Dim::wildcard()});
  f.flat.declared_dimensionless.insert(d);
  return f;
}

TEST(SolveOutput, TextColumnsAndNumberForms) {
  const Fixture f = make();
  EXPECT_EQ(solve_text(f.flat, f.flat.vars, f.values, "Plant", false, false),
            "system: Plant (4 unknowns)\n"
            "  a                        1.2345678900e2\n"
            "  abcdefghijk.lmnopqrstuvw -5.0000000000e-1\n"
            "  n234567890123456789.p234567890 0.0000000000e0\n"
            "  d                        NaN\n");
  EXPECT_EQ(solve_text(f.flat, f.flat.vars, f.values, "Plant", true, false),
            "system: Plant (4 unknowns)\n"
            "  a                        1.23456789e2\n"
            "  abcdefghijk.lmnopqrstuvw -5e-1\n"
            "  n234567890123456789.p234567890 0e0\n"
            "  d                        NaN\n");
  EXPECT_EQ(solve_text(f.flat, f.flat.vars, f.values, "Plant", true, true), "system: Plant (4 unknowns)\n");
  // Fewer values than unknowns: only the first ones are printed.
  EXPECT_EQ(solve_text(f.flat, f.flat.vars, std::span<const double>(f.values).first(1), "P", false, false),
            "system: P (4 unknowns)\n  a                        1.2345678900e2\n");
}

TEST(SolveOutput, JsonDocument) {
  const Fixture f = make();
  SolveMeta meta;
  meta.method = "newton";
  meta.iterations = 7;
  meta.residual = 1.5e-12;
  meta.tolerance = std::numeric_limits<double>::infinity();
  meta.seconds = 0.0012345;
  meta.threads = 3;
  EXPECT_EQ(solve_json(f.flat, f.flat.vars, f.values, "Plant", meta, "ab12"),
            R"({"apiVersion":"kivo.solve/v1","meta":{"converged":true,"docHash":"ab12","durationMs":1.235,)"
            R"("engineVersion":"1.9.4","iterations":7,"method":"newton","parallel_mode":"serial",)"
            R"("residual":1.5e-12,"residualTolerance":null,"threads":3,)"
            R"("unitCoverage":{"complete":false,"known":2,"total":4}},"system":"Plant","unknowns":4,"values":[)"
            R"({"path":"a","unit":"m","value":123.456789},)"
            R"({"path":"abcdefghijk.lmnopqrstuvw","unit":null,"value":-0.5},)"
            R"({"path":"n234567890123456789.p234567890","unit":null,"value":0.0},)"
            R"({"path":"d","unit":"1","value":null}]})");
  SolveMeta component;
  component.method = "component";
  const std::string c = solve_json(f.flat, f.flat.vars, f.values, "Plant", component, "h");
  EXPECT_NE(c.find(R"("iterations":null,"method":"component")"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("residual":null,"residualTolerance":null)"), std::string::npos) << c;
}

// A result larger than a piece reaches the output in several pieces that
// join to the whole document, the rows never split across a piece's end
// except between two rows.
// Writes the document of `values` over flat's unknowns in pieces of about
// `piece_bytes`, which must be more than five, each but the last ending at a
// row's end, and join into the document written whole (into `joined`).
void json_pieces(const Flat& flat, const std::vector<double>& values, size_t piece_bytes, std::string& joined) {
  SolveMeta meta;
  meta.method = "newton";
  std::vector<std::string> pieces;
  write_solve_json(
      flat, flat.vars, values, "Big", meta, "h", [&](std::string_view p) { pieces.emplace_back(p); }, piece_bytes);
  EXPECT_GT(pieces.size(), 5u);
  for (size_t k = 0; k + 1 < pieces.size(); ++k) EXPECT_EQ(pieces[k].back(), '}') << k;
  joined.clear();
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, solve_json(flat, flat.vars, values, "Big", meta, "h"));
}

TEST(SolveOutput, JsonDocumentInPieces) {
  Flat flat;
  std::vector<double> values;
  for (int i = 0; i < 40; ++i) {
    flat.vars.push_back({flat.symbols.intern({"unit" + std::to_string(i), "x"}),
                         kivo_flat::flat::types::VarRole::Algebraic, 0.0});
    values.push_back(0.25 * i);
  }
  std::string joined;
  json_pieces(flat, values, 200, joined);
  const nlohmann::json doc = nlohmann::json::parse(joined);
  ASSERT_EQ(doc["values"].size(), 40u);
  EXPECT_EQ(doc["values"][39]["path"], "unit39.x");
  EXPECT_EQ(doc["values"][39]["value"], 0.25 * 39);
  EXPECT_EQ(doc["meta"]["unitCoverage"]["total"], 40);
}

// A result of many rows, formatted over blocks of rows in parallel, holds
// every row once and in order, with its own unit and value: no row is lost,
// repeated or split at a block's end, and the commas fall between rows only.
TEST(SolveOutput, JsonRowsOfParallelBlocksInOrder) {
  Flat flat;
  std::vector<double> values;
  constexpr int kRows = 40000;
  for (int i = 0; i < kRows; ++i) {
    const auto sym = flat.symbols.intern({"n" + std::to_string(i), "v"});
    flat.vars.push_back({sym, kivo_flat::flat::types::VarRole::Algebraic, 0.0});
    values.push_back(i % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0 / (i + 1));
    if (i % 5000 == 4999) flat.declared_units.emplace(sym, {1.0, 0.0, *Dim::base("m")});
  }
  std::string joined;
  json_pieces(flat, values, 100000, joined);
  const nlohmann::json doc = nlohmann::json::parse(joined);
  ASSERT_EQ(doc["values"].size(), static_cast<size_t>(kRows));
  EXPECT_EQ(doc["meta"]["unitCoverage"]["known"], kRows / 5000);
  for (int i = 0; i < kRows; ++i) {
    const auto& row = doc["values"][static_cast<size_t>(i)];
    ASSERT_EQ(row["path"], "n" + std::to_string(i) + ".v") << i;
    ASSERT_EQ(row["unit"].is_null(), i % 5000 != 4999) << i;
    if (i % 7 == 0) {
      ASSERT_TRUE(row["value"].is_null()) << i;
    } else {
      ASSERT_EQ(row["value"].get<double>(), 1.0 / (i + 1)) << i;
    }
  }
}

// Sets the worker count for one test and clears it again.
class ThreadCount {
 public:
  explicit ThreadCount(size_t n) { kivo_numeric::par::GLOBAL_THREADS = n; }
  ~ThreadCount() { kivo_numeric::par::GLOBAL_THREADS = 0; }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
};

// `rows` unknowns n0.v, n1.v, ... with distinct values, every 97th with a
// unit.
Fixture many_rows(size_t rows) {
  Fixture f;
  for (size_t i = 0; i < rows; ++i) {
    const auto sym = f.flat.symbols.intern({"n" + std::to_string(i), "v"});
    f.flat.vars.push_back({sym, kivo_flat::flat::types::VarRole::Algebraic, 0.0});
    f.values.push_back(std::sin(0.37 * static_cast<double>(i)) * 1e-3);
    if (i % 97 == 96) f.flat.declared_units.emplace(sym, {1.0, 0.0, *Dim::base("m")});
  }
  return f;
}

// The rows formatted on several workers, whatever the number of rows and
// the piece size, are byte for byte those of one thread: the blocks come
// out in order and the commas fall between rows only. Every piece but the
// last ends at a row's end.
TEST(SolveOutput, JsonOnWorkersEqualsOneThread) {
  struct Case {
    size_t rows;
    size_t piece_bytes;
  };
  const Case cases[] = {
      {1, 1 << 20},     {1023, 1 << 20}, {1024, 100},     {2047, 1 << 20},  {2048, 1 << 20},
      {2049, 5000},     {4097, 1},       {20000, 65536},  {33001, 1 << 20}, {70001, 300000},
  };
  SolveMeta meta;
  meta.method = "newton";
  for (const Case& c : cases) {
    const Fixture f = many_rows(c.rows);
    auto joined_on = [&](size_t threads) {
      const ThreadCount count(threads);
      std::string joined;
      size_t pieces = 0;
      write_solve_json(
          f.flat, f.flat.vars, f.values, "Big", meta, "h",
          [&](std::string_view p) {
            if (pieces++ > 0) {
              EXPECT_EQ(joined.back(), '}') << c.rows << " rows on " << threads << " threads";
            }
            joined += p;
          },
          c.piece_bytes);
      // A piece smaller than a row: the rows come out in several pieces.
      if (c.piece_bytes <= 100 && c.rows > 1) {
        EXPECT_GT(pieces, 1u) << c.rows << " rows on " << threads;
      }
      return joined;
    };
    const std::string one = joined_on(1);
    for (const size_t threads : {size_t{3}, size_t{16}}) {
      EXPECT_EQ(joined_on(threads), one) << c.rows << " rows on " << threads << " threads";
    }
  }
}

// A failure to take a piece stops the formatting on every worker and
// reaches the caller, however many blocks are still to come.
TEST(SolveOutput, JsonOutputFailureReachesCaller) {
  const Fixture f = many_rows(50000);
  const ThreadCount count(4);
  for (const size_t fail_at : {size_t{0}, size_t{3}, size_t{40}}) {
    size_t taken = 0;
    EXPECT_THROW(write_solve_json(
                     f.flat, f.flat.vars, f.values, "Big", {}, "h",
                     [&](std::string_view) {
                       if (taken++ == fail_at) throw std::runtime_error("full");
                     },
                     10000),
                 std::runtime_error)
        << fail_at;
    EXPECT_EQ(taken, fail_at + 1);
  }
}

TEST(SolveOutput, NumberForms) {
  EXPECT_EQ(duration_ms(0.0012345), 1.235);
  EXPECT_EQ(duration_ms(0.0000005), 0.001);  // half a microsecond rounds away from zero
  EXPECT_EQ(duration_ms(2.0), 2000.0);
  struct Case {
    double v;
    const char* signed6;
  };
  const Case cases[] = {
      {1.5e2, "+1.500000e2"},
      {-2.25e-3, "-2.250000e-3"},
      {0.0, "+0.000000e0"},
      {std::numeric_limits<double>::infinity(), "+inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(sci_signed(c.v, 6), c.signed6);
}

}  // namespace
}  // namespace kivo::cmd_solve
