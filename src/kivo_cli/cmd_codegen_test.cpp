/*
 * Checks the codegen command from its words to its error texts, and its two report forms on a
 * hand-filled outcome. The failing runs end in option parsing or at reading an absent document, so
 * no C is emitted or compiled here.
 */
#include "kivo_cli/cmd_codegen.hpp"

#include <gtest/gtest.h>

namespace kivo::cmd_codegen {
namespace {

// Folds a run into one string, the rendered error or "ok", so that a table row can compare it
// whole.
std::string failure(std::vector<std::string> args) {
  const auto r = run_codegen(args);
  return r ? "ok" : r.error().render();
}

TEST(CmdCodegen, UsageErrors) {
  const std::string& u = usage_text();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "usage: missing <file.kivo> for `kivo codegen`\n" + u},
      {{"--build", "--json"}, "usage: missing <file.kivo> for `kivo codegen`\n" + u},
      {{"a.kivo", "-x"}, "unknown flag `-x` for `kivo codegen`\n" + u},
      {{"a.kivo", "b.kivo"}, "unexpected extra argument `b.kivo` for `kivo codegen`\n" + u},
      {{"a.kivo", "-o"}, "-o/--out requires a path"},
      {{"a.kivo", "--system"}, "--system requires a value"},
      {{"a.kivo", "-L"}, "--libroot requires a directory"},
      // Option values are taken whatever they are.
      {{"-o", "--verify", "/nonexistent/doc.kivo"}, "read /nonexistent/doc.kivo: No such file or directory (os error 2)"},
  };
  for (const auto& k : cases) EXPECT_EQ(failure(k.args), k.error);
  EXPECT_EQ(u,
            "usage:\n  kivo codegen <file.kivo> [--system S] [-L|--libroot DIR]... [-o <out.c>] [--build] [--verify] "
            "[--json]\n\nEmit AOT C residual/partial functions from flattened KIVO IR, optionally compile to\na "
            "shared library (.so) and verify bit-for-bit parity against the interpreter.\n");
}

// EXPECT_EXIT runs the call in a child process and matches `usage:` against its standard error.
// Both the absent file and the unknown `-x` would give an error of their own, so exit code 2 shows
// that help was found first.
TEST(CmdCodegen, HelpAnywhereExitsTwoBeforeReading) {
  EXPECT_EXIT(failure({"/nonexistent/doc.kivo", "-x", "--help"}), ::testing::ExitedWithCode(2), "usage:");
}

TEST(CmdCodegen, Reports) {
  // The values fill the struct by position, so reordering the fields of CodegenOutcome changes
  // what this line means.
  CodegenOutcome o{"Pipe", 7, 6, 1234, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(outcome_line(o), "codegen ok: system=Pipe vars=7 eqs=6 bytes=1234 so=- verified=None\n");
  EXPECT_EQ(outcome_json(o),
            "{\n  \"cBytes\": 1234,\n  \"cPath\": null,\n  \"equations\": 6,\n  \"schema\": \"kivo.codegen/v1\",\n"
            "  \"soPath\": null,\n  \"system\": \"Pipe\",\n  \"vars\": 7,\n  \"verified\": null\n}\n");
  // With the three optionals set, `-`, `None` and the nulls must give way to real values; the
  // summary line still leaves out the C path, which only the JSON carries.
  o.c_path = "out/m.c";
  o.so_path = "/c/0123/libkivo_aot.so";
  o.verified = true;
  EXPECT_EQ(outcome_line(o),
            "codegen ok: system=Pipe vars=7 eqs=6 bytes=1234 so=/c/0123/libkivo_aot.so verified=Some(true)\n");
  EXPECT_EQ(outcome_json(o),
            "{\n  \"cBytes\": 1234,\n  \"cPath\": \"out/m.c\",\n  \"equations\": 6,\n  \"schema\": \"kivo.codegen/v1\",\n"
            "  \"soPath\": \"/c/0123/libkivo_aot.so\",\n  \"system\": \"Pipe\",\n  \"vars\": 7,\n  \"verified\": true\n}\n");
}

}  // namespace
}  // namespace kivo::cmd_codegen
