#include "kivo_codegen/c_emit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_codegen/test_support.hpp"

namespace kivo_codegen::c_emit {
namespace {

using namespace kivo_codegen::test;

std::string row_text(const RExpr& e, size_t slots = 8) {
  std::string out;
  EmitContext ctx{slots, std::nullopt, false};
  auto r = write_row(out, e, ctx);
  return r ? out : "error: " + to_text(r.error());
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// x is symbol 3, y symbol 4.
TEST(CEmit, ExpressionTexts) {
  const RExpr x = s(3), y = s(4);
  const struct {
    RExpr e;
    std::string text;
  } cases[] = {
      {RExpr::add(x, c(1)), "(env[3] + 1.0)"},
      {RExpr::neg(x), "(-(env[3]))"},
      {RExpr::pow(x, c(2)), "pow(env[3], 2.0)"},
      {RExpr::if_else(call(">", {x, c(0)}), c(1), c(-1)), "((kivo_gt(env[3], 0.0)) != 0.0 ? (1.0) : (-1.0))"},
      {call("noEvent", {x}), "(env[3])"},
      {call("hold", {RExpr::sub(x, y)}), "((env[3] - env[4]))"},
      {call("ln", {x}), "log(env[3])"},
      {call("abs", {x}), "fabs(env[3])"},
      {call("sat", {x, c(0), c(1)}), "kivo_clamp(env[3], 0.0, 1.0)"},
      {call("atan2", {x, RExpr::div(y, c(2))}), "atan2(env[3], (env[4] / 2.0))"},
      {RExpr::add(RExpr::der(SymId(3)), y), "(0.0 + env[4])"},
      {RExpr::mul(RExpr::boolean(true), RExpr::boolean(false)), "(1.0 * 0.0)"},
      {RExpr::opaque_derivative("rho", {x}, SymId(3), 1), "0.0"},
      {call("noEvent", {x, y}), "error: AOT emit: Call(\"noEvent\") is not a math builtin or active property "
                                "function; install a property provider (KIVO_PROPS_LIB) or use the interpret path"},
      {call("atan2", {x}), "error: AOT emit: Call(\"atan2/1\") is not a math builtin or active property function; "
                           "install a property provider (KIVO_PROPS_LIB) or use the interpret path"},
      {RExpr::add(x, s(8)), "error: AOT emit: Sym(SymId(8)) is outside the env range (8 vars + 0 params)"},
  };
  for (const auto& k : cases) EXPECT_EQ(row_text(k.e), k.text);
}

TEST(CEmit, DeepRowsAreWrittenWithoutRecursion) {
  RExpr e = s(0);
  for (int i = 0; i < 200'000; ++i) e = RExpr::neg(std::move(e));
  const std::string text = row_text(e);
  std::string want;
  for (int i = 0; i < 200'000; ++i) want += "(-(";
  want += "env[0]";
  for (int i = 0; i < 200'000; ++i) want += "))";
  EXPECT_TRUE(text == want) << text.substr(0, 40);
}

// The deepest parenthesis nesting of any one line.
size_t deepest_line(const std::string& text) {
  size_t most = 0, depth = 0;
  for (char ch : text) {
    if (ch == '\n') depth = 0;
    if (ch == '(') most = std::max(most, ++depth);
    if (ch == ')' && depth > 0) --depth;
  }
  return most;
}

// x0 ^ a ^ a ^ ... (n levels) minus x1: its Jacobian entry repeats every
// inner power, so written whole its text grows with the square of n.
Flat power_chain(size_t n) {
  RExpr e = s(0);
  for (size_t i = 0; i < n; ++i) e = RExpr::pow(std::move(e), c(1.0001));
  return model(2, {0, 1}, {RExpr::sub(s(0), c(1.5)), RExpr::sub(std::move(e), s(1))});
}

// Deep rows and entries are written as blocks of temporaries: no line nests
// deeper than a shallow row, and the text grows linearly with the depth.
TEST(CEmit, DeepStatementsAreFlat) {
  const std::string t200 = *emit(power_chain(200));
  const std::string t400 = *emit(power_chain(400));
  EXPECT_LE(deepest_line(t200), 2 * kFlatDepth + 4);
  EXPECT_LE(deepest_line(t400), 2 * kFlatDepth + 4);
  EXPECT_LT(t400.size(), t200.size() * 21 / 10) << t200.size() << " " << t400.size();
  EXPECT_NE(t400.find("    {\n      const double _kivo_t0 = "), std::string::npos);
  // A shallow row keeps its one-line form.
  EXPECT_NE(t400.find("    out[0] = (env[0] - 1.5);\n"), std::string::npos);
  // A deep differenced entry declares the temporaries of both evaluations.
  const Flat f = power_chain(40);
  std::string out;
  bool props = false;
  ASSERT_TRUE(write_partial_stmt(out, "out", 2, f.folded_eqs[1], SymId(0), std::nullopt, 2, "1e-06", props).ok());
  EXPECT_LE(deepest_line(out), 2 * kFlatDepth + 4);
  EXPECT_NE(out.find("const double _kivo_t0 = pow(pow("), std::string::npos) << out;
  EXPECT_NE(out.find("(_kivo_xp, 1.0001)"), std::string::npos) << out;
  EXPECT_NE(out.find("(_kivo_xm, 1.0001)"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(")) / (2.0 * _kivo_h);\n    }\n")) << out;
}

TEST(CEmit, Literals) {
  const struct {
    double x;
    std::string text;
  } cases[] = {
      {0.5, "0.5"},
      {1e-6, "1e-06"},
      {1e20, "1e+20"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-7.0, "-7.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {2.5e-5, "2.5e-05"},
      {-3.25e-7, "-3.25e-07"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {4503599627370495.5, "4503599627370495.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INFINITY"},
      {-std::numeric_limits<double>::infinity(), "(-INFINITY)"},
  };
  for (const auto& k : cases) {
    std::string out;
    write_lit(out, k.x);
    EXPECT_EQ(out, k.text);
  }
}

TEST(CEmit, ErrorTexts) {
  EXPECT_EQ(to_text(error::EmptyFlat{}), "AOT emit: empty Flat (no vars, no eqs)");
  EXPECT_EQ(to_text(error::UnsupportedCall{"a\"b\\c\td\x01"}),
            "AOT emit: Call(\"a\\\"b\\\\c\\td\\u{1}\") is not a math builtin or active property function; install "
            "a property provider (KIVO_PROPS_LIB) or use the interpret path");
  EXPECT_EQ(to_text(error::PfoBodyNotConstant{"tank.volume", "not numeric"}),
            "AOT emit: PFO call \"tank.volume\" cannot be folded to a constant: not numeric");
  EXPECT_EQ(to_text(error::RenderableSymbol{SymId(12), 5, 0}),
            "AOT emit: Sym(SymId(12)) is outside the env range (5 vars + 0 params)");
  const auto empty = emit(model(3, {}, {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(to_text(empty.error()), "AOT emit: empty Flat (no vars, no eqs)");
  const auto unknown = emit(model(2, {0}, {RExpr::add(s(0), call("mystery", {s(0)}))}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), CodegenError(error::UnsupportedCall{"mystery"}));
}

TEST(CEmit, PropertyCallsAndCentralDifference) {
  in_fresh_process([] {
    install_fixture_provider();
    const RExpr x = s(3), y = s(4);
    EXPECT_EQ(row_text(call("rho", {x, y})), "kivo_prop_call(\"rho\", 3, 2, (const double[]){env[3], env[4]})");
    EXPECT_EQ(row_text(call("cp", {})), "kivo_prop_call(\"cp\", 2, 0, (const double *)0)");
    // A property row's entry holds an opaque derivative: the whole row is
    // differenced, time derivatives of the column stay 0.0.
    const RExpr row = RExpr::add(call("rho", {x, y}), RExpr::der(SymId(3)));
    const auto entry = jacobian_entry(row, SymId(3));
    ASSERT_TRUE(entry.has_value());
    std::string out;
    bool props = false;
    ASSERT_TRUE(write_partial_stmt(out, "vals", 7, row, SymId(3), entry, 8, "1e-06", props).ok());
    EXPECT_EQ(out,
              "    { double _kivo_x0 = env[3]; double _kivo_a = fabs(_kivo_x0); double _kivo_h = 1e-06 * (_kivo_a > "
              "1.0 ? _kivo_a : 1.0); double _kivo_xp = _kivo_x0 + _kivo_h; double _kivo_xm = _kivo_x0 - _kivo_h; "
              "vals[7] = (((kivo_prop_call(\"rho\", 3, 2, (const double[]){_kivo_xp, env[4]}) + 0.0)) - "
              "((kivo_prop_call(\"rho\", 3, 2, (const double[]){_kivo_xm, env[4]}) + 0.0))) / (2.0 * _kivo_h); }\n");
    EXPECT_TRUE(props);
    // The property block comes with a property call only.
    const std::string with = *emit(model(5, {3, 4}, {RExpr::sub(call("rho", {x, y}), c(1)), RExpr::sub(y, c(2))}));
    EXPECT_EQ(count(with, "#define KIVO_AOT_USES_PROPS 1\n"), 1u);
    EXPECT_EQ(count(with, "static double kivo_prop_call("), 1u);
    const std::string without = *emit(model(5, {3, 4}, {RExpr::sub(x, c(1)), RExpr::sub(y, c(2))}));
    EXPECT_EQ(count(without, "KIVO_AOT_USES_PROPS"), 0u);
    EXPECT_EQ(count(without, "kivo_prop_call"), 0u);
  });
}

TEST(CEmit, EntryWithoutDerivativeRuleIsDifferenced) {
  // An absent entry must not be written as zero.
  const RExpr row = RExpr::mul(s(1), s(2));
  std::string out;
  bool props = false;
  ASSERT_TRUE(write_partial_stmt(out, "out", 4, row, SymId(1), std::nullopt, 3, "1e-06", props).ok());
  EXPECT_EQ(out,
            "    { double _kivo_x0 = env[1]; double _kivo_a = fabs(_kivo_x0); double _kivo_h = 1e-06 * (_kivo_a > "
            "1.0 ? _kivo_a : 1.0); double _kivo_xp = _kivo_x0 + _kivo_h; double _kivo_xm = _kivo_x0 - _kivo_h; "
            "out[4] = (((_kivo_xp * env[2])) - ((_kivo_xm * env[2]))) / (2.0 * _kivo_h); }\n");
  out.clear();
  const auto bad = write_partial_stmt(out, "out", 0, row, SymId(9), std::nullopt, 3, "1e-06", props);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(to_text(bad.error()), "AOT emit: Sym(SymId(9)) is outside the env range (3 vars + 0 params)");
}

TEST(CEmit, IncidenceCountsSymbolsAndDerivativesOnce) {
  // Unknown 0 is listed twice (its last column counts); symbol 2 is no unknown.
  const Flat f = model(4, {1, 0, 3, 0},
                       {RExpr::add(RExpr::der(SymId(1)), s(0)),
                        RExpr::mul(call("sin", {s(3)}), RExpr::add(s(3), s(2))),
                        RExpr::opaque_derivative("rho", {s(1)}, SymId(3), 1), c(1)});
  const std::vector<std::vector<size_t>> want = {{0, 3}, {2}, {0}, {}};
  EXPECT_EQ(compute_row_incidences(f), want);
}

TEST(CEmit, ModelWithUnknownsAndNoRows) {
  const std::string text = *emit(model(2, {0, 1}, {}));
  EXPECT_TRUE(text.starts_with("// Auto-generated by kivo-codegen (do not edit).\n"
                               "// env layout = flat.symbols.len() slots, indexed by SymId.0 (matches "
                               "kivo_engine::eval::Env).\n#include <math.h>\n#include <stddef.h>\n\n"
                               "static double kivo_sign(double x) {"));
  const size_t body = text.find("/* total env slots");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(text.substr(body),
            "/* total env slots = 2 (flat.symbols.len(); vars and params indexed by SymId.0) */\n"
            "/* total rows = 0, total partial cols = 2, partial nnz = 0 */\n\n"
            "void kivo_aot_residual(const double *env, double *out, int n) {\n"
            "    (void)n; /* unused: env is sized by compile-time layout */\n"
            "}\n\n"
            "void kivo_aot_partial(const double *env, double *out, int n) {\n"
            "    (void)n;\n"
            "    /* out is laid out row-major: out[i * ncols + j] = d F_i / d env[j] */\n"
            "}\n\n"
            "size_t kivo_aot_partial_nnz(void) { return (size_t)0ULL; }\n\n"
            "void kivo_aot_partial_sparse(const double *env, double *vals, int n) {\n"
            "    (void)n;\n"
            "    (void)env; (void)vals;\n"
            "}\n\n"
            "unsigned int kivo_aot_abi_version(void) { return 2u; }\n");
}

TEST(CEmit, SmallModelStatements) {
  // Rows: x*y - 1 and y - 2 over x = s1, y = s2 (columns 0, 1).
  const std::string text = *emit(model(3, {1, 2}, {RExpr::sub(RExpr::mul(s(1), s(2)), c(1)), RExpr::sub(s(2), c(2))}));
  const size_t body = text.find("/* total rows");
  EXPECT_EQ(text.substr(body),
            "/* total rows = 2, total partial cols = 2, partial nnz = 3 */\n\n"
            "void kivo_aot_residual(const double *env, double *out, int n) {\n"
            "    (void)n; /* unused: env is sized by compile-time layout */\n"
            "    out[0] = ((env[1] * env[2]) - 1.0);\n"
            "    out[1] = (env[2] - 2.0);\n"
            "}\n\n"
            "void kivo_aot_partial(const double *env, double *out, int n) {\n"
            "    (void)n;\n"
            "    /* out is laid out row-major: out[i * ncols + j] = d F_i / d env[j] */\n"
            "    out[0] = env[2];\n"
            "    out[1] = env[1];\n"
            "    out[3] = 1.0;\n"
            "}\n\n"
            "size_t kivo_aot_partial_nnz(void) { return (size_t)3ULL; }\n\n"
            "void kivo_aot_partial_sparse(const double *env, double *vals, int n) {\n"
            "    (void)n;\n"
            "    vals[0] = env[2];\n"
            "    vals[1] = env[1];\n"
            "    vals[2] = 1.0;\n"
            "}\n\n"
            "unsigned int kivo_aot_abi_version(void) { return 2u; }\n");
}

TEST(CEmit, ShardingRule) {
  const struct {
    size_t rows;
    std::optional<size_t> per;
  } cases[] = {{1, std::nullopt},   {2048, std::nullopt}, {2049, 513}, {10'239, 2560},
               {10'240, 2048},      {20'480, 2048},       {70'000, 2188}, {100'000, 3125}};
  for (const auto& k : cases) EXPECT_EQ(rows_per_shard(k.rows), k.per) << k.rows;
  EXPECT_TRUE(std::holds_alternative<Single>(*emit_program(chain_model(2048))));
  const struct {
    size_t rows;
    std::vector<std::string> first_lines;
  } programs[] = {
      {2049,
       {"// Auto-generated by kivo-codegen (shard 0: rows 0..513).",
        "// Auto-generated by kivo-codegen (shard 1: rows 513..1026).",
        "// Auto-generated by kivo-codegen (shard 2: rows 1026..1539).",
        "// Auto-generated by kivo-codegen (shard 3: rows 1539..2049)."}},
      {10'239,
       {"// Auto-generated by kivo-codegen (shard 0: rows 0..2560).",
        "// Auto-generated by kivo-codegen (shard 1: rows 2560..5120).",
        "// Auto-generated by kivo-codegen (shard 2: rows 5120..7680).",
        "// Auto-generated by kivo-codegen (shard 3: rows 7680..10239)."}},
  };
  for (const auto& p : programs) {
    const auto program = emit_program(chain_model(p.rows));
    ASSERT_TRUE(program.ok());
    const auto& sharded = std::get<Sharded>(*program);
    ASSERT_EQ(sharded.units.size(), p.first_lines.size() + 1);
    EXPECT_EQ(sharded.units[0].first, "kivo_aot_main.c");
    for (size_t k = 0; k < p.first_lines.size(); ++k) {
      EXPECT_EQ(sharded.units[k + 1].first, "kivo_aot_shard_" + std::to_string(k) + ".c");
      const std::string& t = sharded.units[k + 1].second;
      EXPECT_EQ(t.substr(0, t.find('\n')), p.first_lines[k]);
    }
  }
  const auto five = emit_program(chain_model(10'240));
  ASSERT_EQ(std::get<Sharded>(*five).units.size(), 6u);
  EXPECT_TRUE(std::get<Sharded>(*five).units[5].second.starts_with(
      "// Auto-generated by kivo-codegen (shard 4: rows 8192..10240)."));
  const auto many = emit_program(chain_model(70'000));
  const auto& units = std::get<Sharded>(*many).units;
  ASSERT_EQ(units.size(), 33u);
  EXPECT_TRUE(units[32].second.starts_with("// Auto-generated by kivo-codegen (shard 31: rows 67828..70000)."));
}

TEST(CEmit, ShardUnitsAndChunks) {
  const auto sharded = *emit_sharded_inner(chain_model(600), 600);
  ASSERT_EQ(sharded.units.size(), 2u);
  const std::string& unit = sharded.units[1].second;
  const size_t c0 = unit.find("static void kivo_res_chunk_0_0(");
  const size_t c1 = unit.find("static void kivo_res_chunk_0_1(");
  const size_t c2 = unit.find("static void kivo_res_chunk_0_2(");
  const size_t end = unit.find("void kivo_aot_res_shard_0(");
  ASSERT_TRUE(c0 < c1 && c1 < c2 && c2 < end && end != std::string::npos);
  EXPECT_EQ(count(unit.substr(c0, c1 - c0), "    out["), 256u);
  EXPECT_EQ(count(unit.substr(c1, c2 - c1), "    out["), 256u);
  EXPECT_EQ(count(unit.substr(c2, end - c2), "    out["), 88u);
  EXPECT_EQ(count(unit, "kivo_res_chunk_0_3"), 0u);
  EXPECT_NE(unit.find("void kivo_aot_res_shard_0(const double *env, double *out) {\n"
                      "    kivo_res_chunk_0_0(env, out);\n    kivo_res_chunk_0_1(env, out);\n"
                      "    kivo_res_chunk_0_2(env, out);\n}\n"),
            std::string::npos);
  // Shard functions are declared in the header only; chunks are static.
  EXPECT_EQ(count(sharded.header, "void kivo_aot_res_shard_0(const double *env, double *out);\n"), 1u);
  EXPECT_EQ(count(unit, "\nvoid kivo_res_chunk"), 0u);
  EXPECT_EQ(count(sharded.header, "KIVO_AOT_USES_PROPS"), 0u);
  EXPECT_TRUE(sharded.header.ends_with("#endif /* KIVO_AOT_COMMON_H */\n"));
  EXPECT_NE(sharded.units[0].second.find("/* total env slots = 600, rows = 600, cols = 600, nnz = 1000, shards = 1 */"),
            std::string::npos);
}

TEST(CEmit, DenseLimit) {
  EXPECT_FALSE(dense_exceeds_limit(2000, 2000));
  EXPECT_FALSE(dense_exceeds_limit(1, 4'000'000));
  EXPECT_TRUE(dense_exceeds_limit(1, 4'000'001));
  EXPECT_TRUE(dense_exceeds_limit(uint64_t{1} << 33, uint64_t{1} << 33));
  // 2000 x 2000 keeps the dense function, 2001 x 2000 gets the stub.
  for (const size_t rows : {2000u, 2001u}) {
    std::vector<RExpr> eqs;
    std::vector<uint32_t> unknowns;
    for (uint32_t j = 0; j < 2000; ++j) unknowns.push_back(j);
    for (size_t i = 0; i < rows; ++i) eqs.push_back(RExpr::sub(s(static_cast<uint32_t>(i % 2000)), c(1)));
    const Flat f = model(2000, unknowns, eqs);
    const std::string single = *emit(f);
    const auto sharded = *emit_sharded_inner(f, 1000);
    const bool stub = rows == 2001;
    EXPECT_EQ(count(single, "    /* dense Jacobian exceeds DENSE_PARTIAL_LIMIT; use kivo_aot_partial_sparse */\n"
                            "    (void)env; (void)out;\n}\n"),
              stub ? 1u : 0u);
    EXPECT_EQ(count(single, "    out[3999999] = 1.0;\n"), stub ? 0u : 1u);
    std::string all = sharded.header;
    for (const auto& u : sharded.units) all += u.second;
    EXPECT_EQ(count(all, "part_dense"), stub ? 0u : 22u) << rows;
    EXPECT_EQ(count(all, "DENSE_PARTIAL_LIMIT"), stub ? 1u : 0u);
  }
}

TEST(CEmit, EqualModelsGiveEqualTexts) {
  const auto a = emit_program(chain_model(2100));
  const auto b = emit_program(chain_model(2100));
  const auto& sa = std::get<Sharded>(*a);
  const auto& sb = std::get<Sharded>(*b);
  EXPECT_EQ(sa.header, sb.header);
  EXPECT_EQ(sa.units, sb.units);
  EXPECT_EQ(*emit(chain_model(40)), *emit(chain_model(40)));
}

}  // namespace
}  // namespace kivo_codegen::c_emit
