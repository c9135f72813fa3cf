// Tests of the bundle and migrate option parsers, output paths, outcome
// forms and the migrate refusal rule.
#include "kivo_cli/providers.hpp"

#include <gtest/gtest.h>

#include "kivo_migrate/report.hpp"

namespace kivo::providers {
namespace {

// Renders a parse result as one line, so a table row can check the chosen alternative and its
// fields with one string compare. An unset `out` shows as "-", and each root is followed by a
// comma: roots a and b give "roots=a,b,".
std::string describe(const BundleArgResult& r) {
  if (std::holds_alternative<HelpRequested>(r)) return "help";
  if (const auto* u = std::get_if<UsageError>(&r)) return "usage: " + u->text;
  const BundleRequest& b = std::get<BundleRequest>(r);
  std::string s = "entry=" + b.entry + " out=" + b.out.value_or("-") + " roots=";
  for (const auto& l : b.libroots) s += l + ",";
  return s + (b.verify ? " verify" : "") + (b.dry_run ? " dry" : "") + (b.apply ? " apply" : "") + (b.json ? " json" : "");
}

TEST(BundleArgs, ParseTable) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // The rows fix which rule wins. A help word anywhere beats an unknown flag before it, and even
  // the place of a value: `-o -h` is help. Other words after `-o` are taken as its value, so `-o
  // --apply` sets `out` to "--apply" and leaves the apply flag off. Of two `-o` the later stands,
  // while roots add up in order. An empty word still counts as the entry, so it differs from a
  // missing one.
  const Case cases[] = {
      {{"m.kivo", "-L", "a", "--libroot", "b", "-o", "x", "-o", "y", "--dry-run", "--json"},
       "entry=m.kivo out=y roots=a,b, dry json"},
      {{"-o", "--apply", "m.kivo"}, "entry=m.kivo out=--apply roots="},
      {{"--bogus", "--help"}, "help"},
      {{"m.kivo", "-o", "-h"}, "help"},
      {{"m.kivo", "-o"}, "usage: `-o` requires a path argument"},
      {{"m.kivo", "--libroot"}, "usage: `--libroot` requires a directory argument"},
      {{"m.kivo", "-x"}, "usage: unknown flag `-x` for `bundle`"},
      {{"a", "b"}, "usage: `bundle` takes exactly one positional <entry.kivo>, got extra `b`"},
      {{"--apply"}, "usage: `bundle` requires <entry.kivo>"},
      {{"a", "--verify", "--dry-run", "--apply"}, "usage: `bundle` --dry-run and --apply are mutually exclusive (pick one)"},
      {{""}, "entry= out=- roots="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(describe(parse_bundle_args(c.words)), c.expected);
  }
}

TEST(MigrateArgs, ParseTable) {
  // Works like `describe`, but renders just old, out, dry_run and apply; these rows compare
  // nothing else.
  const auto describe_m = [](const MigrateArgResult& r) -> std::string {
    if (std::holds_alternative<HelpRequested>(r)) return "help";
    if (const auto* u = std::get_if<UsageError>(&r)) return "usage: " + u->text;
    const MigrateRequest& m = std::get<MigrateRequest>(r);
    return "old=" + m.old + " out=" + m.out.value_or("-") + (m.dry_run ? " dry" : "") + (m.apply ? " apply" : "");
  };
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // `-L` belongs to `bundle` alone and is an unknown flag here, and so is a bare `-`, which is not
  // taken as a path. Help again wins over an unknown flag that stands before it.
  const Case cases[] = {
      {{"p.kivo", "--apply", "--out", "q.kivo"}, "old=p.kivo out=q.kivo apply"},
      {{"p.kivo", "-L", "lib"}, "usage: unknown flag `-L` for `migrate`"},
      {{"p.kivo", "-"}, "usage: unknown flag `-` for `migrate`"},
      {{"p.kivo", "-o"}, "usage: `-o` requires a path argument"},
      {{"-L", "--help"}, "help"},
      {{"a", "b"}, "usage: `migrate` takes exactly one positional <old.kivo>, got extra `b`"},
      {{}, "usage: `migrate` requires <old.kivo>"},
      {{"a", "--apply", "--dry-run"}, "usage: `migrate` --dry-run and --apply are mutually exclusive (pick one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(describe_m(parse_migrate_args(c.words)), c.expected);
  }
}

TEST(Providers, OutputPaths) {
  EXPECT_EQ(bundle_out_path({"a/model.kivo", {}, std::nullopt}), "a/model.kivob");
  // Without an extension to replace, ".kivob" is appended.
  EXPECT_EQ(bundle_out_path({"model", {}, std::nullopt}), "model.kivob");
  EXPECT_EQ(bundle_out_path({"a/model.kivo", {}, std::string("x.kivob")}), "x.kivob");
  EXPECT_EQ(migrate_out_path({"plant.kivo", std::nullopt}), "plant.canonical.kivo");
  // Just the last extension goes: the stem of "plant.v2.kivo" is "plant.v2", and the directory
  // stays in front of it.
  EXPECT_EQ(migrate_out_path({"d/plant.v2.kivo", std::nullopt}), "d/plant.v2.canonical.kivo");
  EXPECT_EQ(migrate_out_path({"d/plant.v2.kivo", std::string("o.kivo")}), "o.kivo");
}

TEST(Providers, OutcomeForms) {
  // `key` is the target member's name handed to json(), and an empty `err` stands for an outcome
  // that has no standard-error line.
  struct Case {
    BundleOutcome outcome;
    const char* key;
    int exit;
    std::string text, json, err;
  };
  // The text form quotes and escapes the target path, so a quote inside it shows as \". JSON
  // members come in ascending order, which puts "bundle" before "report" but "target" after
  // "status". A verify run changes the text alone; its JSON status stays "dry_run". A failure's
  // advice is in the JSON and on standard error, not in the text form. Non-ASCII message text
  // passes through unescaped.
  const Case cases[] = {
      {{DryRun{"a \"b\".kivob", "r"}}, "bundle", 0, "dry-run: would write \"a \\\"b\\\".kivob\"\nr",
       "{\n  \"bundle\": \"a \\\"b\\\".kivob\",\n  \"report\": \"r\",\n  \"status\": \"dry_run\"\n}", ""},
      {{DryRun{"t", "r"}}, "target", 0, "dry-run: would write \"t\"\nr",
       "{\n  \"report\": \"r\",\n  \"status\": \"dry_run\",\n  \"target\": \"t\"\n}", ""},
      {{DryRun{"t.kivob", "r", true}}, "bundle", 0, "verify: checked \"t.kivob\"\nr",
       "{\n  \"bundle\": \"t.kivob\",\n  \"report\": \"r\",\n  \"status\": \"dry_run\"\n}", ""},
      {{Applied{"t", "r"}}, "target", 0, "applied: wrote \"t\"\nr",
       "{\n  \"report\": \"r\",\n  \"status\": \"applied\",\n  \"target\": \"t\"\n}", ""},
      {{NeedsApply{"`bundle` 默认拒绝写包"}}, "bundle", 2, "needs-apply: `bundle` 默认拒绝写包",
       "{\n  \"status\": \"needs_apply\",\n  \"suggested\": \"`bundle` 默认拒绝写包\"\n}",
       "error: refusing to write — `bundle` 默认拒绝写包; pass `--dry-run` or `--apply`"},
      {{Failed{"m", "a"}}, "bundle", 1, "error: m", "{\n  \"advice\": \"a\",\n  \"message\": \"m\",\n  \"status\": \"error\"\n}",
       "error: m — a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.outcome.exit_code(), c.exit);
    EXPECT_EQ(c.outcome.text(), c.text);
    EXPECT_EQ(c.outcome.json(c.key), c.json);
    // value_or makes a missing line and an empty one compare equal, so this check does not tell
    // them apart.
    EXPECT_EQ(c.outcome.stderr_text().value_or(""), c.err);
  }
}

TEST(Providers, MigrateRefusesBrokenOrDivergingRewrites) {
  // One report is changed step by step, so each expectation depends on the fields set before it.
  kivo_migrate::report::MigrationReport r;
  r.parse_after_ok = true;
  r.after.n_models = 2;
  // A legacy input does not parse: its zero counts are not compared.
  EXPECT_FALSE(migrate_refusal(r).has_value());
  r.parse_before_ok = true;
  r.before.n_models = 1;
  // Asserted, not just expected, because the next line dereferences the optional. Counts of 1
  // before and 2 after now differ with both sides parsed.
  ASSERT_TRUE(migrate_refusal(r).has_value());
  EXPECT_EQ(migrate_refusal(r)->message, "semantic counts diverged (content lost or duplicated)");
  r.before.n_models = 2;
  EXPECT_FALSE(migrate_refusal(r).has_value());
  // The counts are equal at 2 here, so the failed parse alone causes the refusal.
  r.parse_after_ok = false;
  EXPECT_EQ(migrate_refusal(r)->message, "rewritten document does not parse");
  // A refusal fits into a BundleOutcome as its Failed alternative, and so ends the command with
  // exit code 1.
  EXPECT_EQ(BundleOutcome{*migrate_refusal(r)}.exit_code(), 1);
}

}  // namespace
}  // namespace kivo::providers
