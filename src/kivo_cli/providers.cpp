/*
 * Implements the bundle and migrate subcommands from argument words to a printable result. A
 * parser turns the words into a request, a help marker or a usage error; the request goes to a
 * provider, whose file work ends in a BundleOutcome. Both commands share that outcome type, which
 * supplies the exit code, the stderr line and the text or JSON form. Providers reach their write
 * calls only when apply is set, and a request with neither dry_run nor apply is refused, except
 * for a bundle verify, which takes a path of its own.
 */
#include "kivo_cli/providers.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/bundle.hpp"
#include "kivo_bundle/files.hpp"
#include "kivo_bundle/verify.hpp"
#include "kivo_core/text.hpp"
#include "kivo_io/output_guard.hpp"
#include "kivo_migrate/rewrite.hpp"

namespace kivo::providers {

namespace fs = std::filesystem;

const std::string& bundle_usage() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text =
      "usage: kivo bundle <entry.kivo> [-L|--libroot <dir>]... [-o|--out <file.kivob>] [--dry-run|--apply] [--json]\n"
      "       kivo bundle <file.kivob> --verify\n"
      "\n"
      "V1.11 / 1.6.0 · 把入口文档与其 `<use>` 库闭包打成**一个可校验、可复现**的模型包。\n"
      "\n"
      "包内布局（固定）\n"
      "  manifest.json        格式 / 入口 / 构建时间 / 引擎版本 / 库清单 / 文件哈希\n"
      "  model/<name>.kivo    入口文档，原样\n"
      "  libs/<gav>/<name>    每个 `<use>` 解析出的库文件，原样\n"
      "  registry.tsv         由本包重建的注册表 ⇒ 解包后 libs/ 就是一个可用的 libroot\n"
      "  SHA256SUMS           除自己以外每个文件的 sha256\n"
      "\n"
      "Flags\n"
      "  -L, --libroot <dir>  库根（可重复）：按顺序查 registry.tsv 把 GAV 解析成文件。\n"
      "  -o, --out <file>     目标包路径。缺省 <入口>.kivob（同目录）。--dry-run 下不写。\n"
      "      --verify         入参是一个**已打好的** .kivob：重算校验和，不重新打包。\n"
      "      --dry-run        只解析闭包、打印清单，不写任何文件。\n"
      "      --apply          真的写包。既没 --dry-run 也没 --apply 时拒绝写（安全默认）。\n"
      "      --json           机器可读输出。\n"
      "\n"
      "保证\n"
      "  * 只原样装包，不改写文档（改写是 format / migrate 的事）\n"
      "  * 缺任何一个 `<use>` 都拒绝打包，并点名缺的 GAV\n"
      "  * 同样输入 + 同样构建时间 ⇒ 归档**逐字节相同**\n"
      "\n"
      "Exit codes\n"
      "  0  dry-run / apply / verify 成功\n"
      "  1  读不到入口、库缺、写失败、校验不符\n"
      "  2  用法错误，或既没 --dry-run 也没 --apply";
  return text;
}

const std::string& migrate_usage() {
  static const std::string text =
      "usage: kivo migrate <old.kivo> [-o|--out <file>] [--dry-run|--apply] [--json]\n"
      "\n"
      "V1.11 · 把非规范拼写的 KIVO 文档改写成当前规范拼写。改写引擎是 `kivo-migrate`\n"
      "（规则表与解析器的别名表同源；`audit_matches_parser_tables` 盯着两边不漂）。\n"
      "\n"
      "写模式（二选一；都不给就拒绝写）：\n"
      "  (default) / --dry-run  只读：打印报告，不修改任何文件\n"
      "  --apply                写目标文件（默认 <stem>.canonical.kivo；`-o` 可改）\n"
      "\n"
      "选项\n"
      "  -o, --out <file>       目标文件；缺省 <input 同目录>/<stem>.canonical.kivo\n"
      "  --json                 机器可读输出\n"
      "\n"
      "保证\n"
      "  * 只动拼写（标签名 / 属性名），不动语义\n"
      "  * 改写稿**解析不过**或**语义计数变化** ⇒ 拒绝落盘，原文件保持不动（exit 1）\n"
      "\n"
      "Exit codes\n"
      "  0  成功（dry-run 或有改写就写）\n"
      "  1  读写出错 / 改写稿解析不过 / 语义发散\n"
      "  2  flag 用法错误，或既没给 --dry-run 也没给 --apply";
  return text;
}

BundleArgResult parse_bundle_args(std::span<const std::string> words) {
  // Help is looked for in a pass of its own, so it wins over errors elsewhere and even when it
  // stands where a flag's value would: `-o --help` asks for help.
  for (const std::string& w : words)
    if (w == "-h" || w == "--help") return HelpRequested{};
  BundleRequest r;
  // A separate flag rather than a test for an empty entry, so an empty word still counts as the
  // one positional.
  bool have_entry = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The next word is taken as the value whatever it looks like, and ++i steps past it so that it
    // is not read again as a flag or positional. A repeated -o keeps the last path, while each -L
    // adds a root in the order given.
    if (w == "-o" || w == "--out" || w == "-L" || w == "--libroot") {
      const bool is_out = w == "-o" || w == "--out";
      if (i + 1 >= words.size())
        return UsageError{is_out ? fmt::format("`{}` requires a path argument", w)
                                 : fmt::format("`{}` requires a directory argument", w)};
      if (is_out)
        r.out = words[++i];
      else
        r.libroots.push_back(words[++i]);
    } else if (w == "--dry-run") {
      r.dry_run = true;
    } else if (w == "--apply") {
      r.apply = true;
    } else if (w == "--verify") {
      r.verify = true;
    } else if (w == "--json") {
      // A lone "-" lands here too, so it is reported as an unknown flag and not taken as a path.
      r.json = true;
    } else if (w.starts_with("-")) {
      return UsageError{fmt::format("unknown flag `{}` for `bundle`", w)};
    } else if (!have_entry) {
      r.entry = w;
      have_entry = true;
    } else {
      return UsageError{fmt::format("`bundle` takes exactly one positional <entry.kivo>, got extra `{}`", w)};
    }
  }
  if (!have_entry) return UsageError{"`bundle` requires <entry.kivo>"};
  // Giving neither flag is no usage error here; the provider answers that with NeedsApply, which
  // also exits with 2.
  if (r.dry_run && r.apply) return UsageError{"`bundle` --dry-run and --apply are mutually exclusive (pick one)"};
  return r;
}

// Follows the same scheme as parse_bundle_args: help first, then flags, one positional and the
// exclusive pair. There are no library roots and no verify mode.
MigrateArgResult parse_migrate_args(std::span<const std::string> words) {
  for (const std::string& w : words)
    if (w == "-h" || w == "--help") return HelpRequested{};
  MigrateRequest r;
  bool have_old = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-o" || w == "--out") {
      if (i + 1 >= words.size()) return UsageError{fmt::format("`{}` requires a path argument", w)};
      r.out = words[++i];
    } else if (w == "--dry-run") {
      r.dry_run = true;
    } else if (w == "--apply") {
      r.apply = true;
    } else if (w == "--json") {
      r.json = true;
    } else if (w.starts_with("-")) {
      return UsageError{fmt::format("unknown flag `{}` for `migrate`", w)};
    } else if (!have_old) {
      r.old = w;
      have_old = true;
    } else {
      return UsageError{fmt::format("`migrate` takes exactly one positional <old.kivo>, got extra `{}`", w)};
    }
  }
  if (!have_old) return UsageError{"`migrate` requires <old.kivo>"};
  if (r.dry_run && r.apply) return UsageError{"`migrate` --dry-run and --apply are mutually exclusive (pick one)"};
  return r;
}

// NeedsApply gives 2 and Failed gives 1, while DryRun and Applied both count as success.
int BundleOutcome::exit_code() const {
  if (std::holds_alternative<NeedsApply>(kind)) return 2;
  if (std::holds_alternative<Failed>(kind)) return 1;
  return 0;
}

// Has text for exactly the two outcomes with a non-zero exit code; success returns nullopt.
std::optional<std::string> BundleOutcome::stderr_text() const {
  if (const auto* n = std::get_if<NeedsApply>(&kind))
    return fmt::format("error: refusing to write — {}; pass `--dry-run` or `--apply`", n->message);
  if (const auto* f = std::get_if<Failed>(&kind)) return fmt::format("error: {} — {}", f->message, f->advice);
  return std::nullopt;
}

std::string BundleOutcome::text() const {
  using kivo_core::text::debug_quoted;
  if (const auto* d = std::get_if<DryRun>(&kind)) {
    // DryRun also carries a successful verify, and its verify flag only changes the wording of
    // this first line.
    return (d->verify ? "verify: checked " : "dry-run: would write ") + debug_quoted(d->target) + "\n" + d->report;
  }
  if (const auto* a = std::get_if<Applied>(&kind)) return "applied: wrote " + debug_quoted(a->target) + "\n" + a->report;
  if (const auto* n = std::get_if<NeedsApply>(&kind)) return "needs-apply: " + n->message;
  // Only Failed is left at this point. A new alternative in kind needs its own branch above, or
  // std::get throws; json() ends the same way.
  return "error: " + std::get<Failed>(kind).message;
}

// The caller picks the key for the target path, since two commands share this form. NeedsApply and
// Failed have no target, so the key is absent for them.
std::string BundleOutcome::json(const char* target_key) const {
  nlohmann::json j = nlohmann::json::object();
  if (const auto* d = std::get_if<DryRun>(&kind)) {
    j[target_key] = d->target;
    j["report"] = d->report;
    j["status"] = "dry_run";
  } else if (const auto* a = std::get_if<Applied>(&kind)) {
    j[target_key] = a->target;
    j["report"] = a->report;
    j["status"] = "applied";
  } else if (const auto* n = std::get_if<NeedsApply>(&kind)) {
    j["status"] = "needs_apply";
    j["suggested"] = n->message;
  } else {
    const Failed& f = std::get<Failed>(kind);
    j["advice"] = f.advice;
    j["message"] = f.message;
    j["status"] = "error";
  }
  // Paths and messages may hold bytes that are not valid UTF-8. The replace handler writes U+FFFD
  // for them, where the default strict handler would throw. Other non-ASCII text is left
  // unescaped.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns the reason not to write, or nullopt when the rewrite may go ahead. The parse result is
// checked first because counts taken from a rewrite that does not parse would say nothing.
std::optional<Failed> migrate_refusal(const kivo_migrate::report::MigrationReport& report) {
  if (!report.parse_after_ok)
    return Failed{"rewritten document does not parse",
                  "refusing to write; the original file is untouched — please report this"};
  // The input's counts mean something only when it parsed itself; a
  // legacy document does not, and is exactly what migrate is for.
  if (report.parse_before_ok && report.before != report.after)
    return Failed{"semantic counts diverged (content lost or duplicated)",
                  "refusing to write; the original file is untouched"};
  return std::nullopt;
}

std::string bundle_out_path(const BundleRequest& request) {
  if (request.out) return *request.out;
  // Swaps the last extension and keeps the folder: a/pump.kivo gives a/pump.kivob.
  // replace_extension adds the dot itself.
  return fs::path(request.entry).replace_extension("kivob").string();
}

namespace {

class RealBundle final : public BundleProvider {
 public:
  BundleOutcome bundle(const BundleRequest& r) override {
    // Comes before any file is touched. Verify is exempt because it needs no write permission.
    if (!r.verify && !r.dry_run && !r.apply) return {NeedsApply{"`bundle` 默认拒绝写包"}};
    // Here the entry is the package itself, so this must return before an output path is derived
    // from it. Verify also wins over --apply: with both given, nothing is built.
    if (r.verify) {
      auto v = kivo_bundle::verify(r.entry);
      if (!v.ok()) return {Failed{v.error().render(), "包被改过或已损坏；重新打一个，别手工修补"}};
      return {DryRun{r.entry,
                     fmt::format("verified: {} · entry={} · {} 个文件 · {} 个库", v->format, v->entry, v->files,
                                 v->libraries),
                     true}};
    }
    const std::string out = bundle_out_path(r);
    // Guards against an output path that would overwrite the entry document, such as -o naming the
    // entry itself. It runs ahead of the apply branch, so a dry run reports the same refusal.
    if (auto refused = kivo_io::output_guard::refuse_input_as_output("-o", out, std::span(&r.entry, 1)); !refused)
      return {Failed{refused.error().message(), "没写出任何东西；用 `-o` 指定另一个输出路径"}};
    const kivo_bundle::BuildArgs args{r.entry, r.libroots, out, std::nullopt};
    if (r.apply) {
      auto m = kivo_bundle::build(args);
      if (!m.ok()) return {Failed{m.error().render(), "没写出任何东西；按上面的原因修正后重试"}};
      return {Applied{out, fmt::format("{} 个文件 · {} 个库 · {}", m->files.size() + 2, m->libraries.size(), m->entry)}};
    }
    // A dry run stops at the plan; a library that cannot be found still turns into Failed, so its
    // exit code is 1 and not 0.
    auto p = kivo_bundle::plan(args);
    if (!p.ok()) return {Failed{p.error().render(), "按上面的 —— 缺哪个库就补哪个库根（`-L`）"}};
    std::string libs;
    for (const kivo_bundle::Library& l : p->manifest.libraries) {
      if (!libs.empty()) libs += ", ";
      libs += l.gav;
    }
    // Keeps the report line from ending in a bare colon when there are no libraries.
    if (libs.empty()) libs = "（无 <use>）";
    return {DryRun{out, fmt::format("would write {}\n入口 {} · 库 {} 个：{}", out, p->manifest.entry,
                                    p->manifest.libraries.size(), libs)}};
  }
};

// Works in a fixed order: read, check, rewrite, judge, and only then write. Each failure before
// the write returns early, so the target is not touched until the new text has been accepted.
class RealMigrate final : public MigrateProvider {
 public:
  BundleOutcome migrate(const MigrateRequest& r) override {
    if (!r.dry_run && !r.apply) return {NeedsApply{"`migrate` defaults to refusing to write"}};
    auto text = kivo_bundle::files::read_regular(r.old);
    if (!text.ok()) return {Failed{fmt::format("read {}: {}", r.old, text.error()), "check the path and permissions"}};
    if (auto utf8 = kivo_bundle::files::check_utf8(*text); !utf8.ok())
      return {Failed{fmt::format("read {}: stream did not contain valid UTF-8", r.old), "check the path and permissions"}};
    auto report = kivo_migrate::rewrite::run(*text, r.old);
    if (!report.ok()) return {Failed{report.error(), "the source is not well-formed XML; run `kivo check` first"}};
    // Placed ahead of the dry-run return so that a dry run fails on a bad rewrite just as an apply
    // would.
    if (auto refused = migrate_refusal(*report)) return {std::move(*refused)};
    const std::string out = migrate_out_path(r);
    std::string md = kivo_migrate::rewrite::render_markdown(*report);
    if (r.dry_run) return {DryRun{out, std::move(md)}};
    const fs::path parent = fs::path(out).parent_path();
    // A bare file name such as new.kivo has an empty parent path, so there is no folder to create.
    if (!parent.empty()) {
      if (auto made = kivo_bundle::files::create_folders(parent.string()); !made.ok())
        return {Failed{fmt::format("create {}: {}", parent.string(), made.error()), "check the output directory"}};
    }
    // When the report carries no rewritten text, the input is written unchanged, so a successful
    // apply still produces the target file.
    const std::string& bytes = report->rewritten ? *report->rewritten : *text;
    if (auto w = kivo_bundle::files::write_replacing(out, bytes); !w.ok())
      return {Failed{fmt::format("write {}: {}", out, w.error()), "check the output path and permissions"}};
    return {Applied{out, std::move(md)}};
  }
};

}  // namespace

BundleProvider& bundle_provider() {
  // One instance shared by all callers, built on first use. It holds no fields, so nothing carries
  // over from one request to the next.
  static RealBundle provider;
  return provider;
}

MigrateProvider& migrate_provider() {
  static RealMigrate provider;
  return provider;
}

std::string migrate_out_path(const MigrateRequest& request) {
  if (request.out) return *request.out;
  const fs::path old(request.old);
  // Only the last extension is dropped: d/pump.v1.kivo gives d/pump.v1.canonical.kivo. Just the
  // stem goes through lossy_utf8; the parent folder is joined back as it was.
  const std::string stem = kivo_bundle::files::lossy_utf8(old.stem().native());
  return (old.parent_path() / (stem + ".canonical.kivo")).string();
}

}  // namespace kivo::providers
