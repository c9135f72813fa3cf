/*
 * Runs the bundle, migrate and format commands from their argument words to printed output and
 * exit code. Each parses its words into a variant of help, usage error or request, and the first
 * two end the process with code 2. Bundle and migrate then hand the request to a provider and
 * share one way of finishing, while format writes its result itself: to standard output, to a
 * named file, or over the input after a backup. Failed file writes return to the caller as errors
 * with added context, but a non-zero outcome code ends the process here.
 */
#include "kivo_cli/cmd_bundle.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "kivo_bundle/files.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/format.hpp"
#include "kivo_cli/providers.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_io/output_guard.hpp"

namespace kivo::cmd_check {

using kivo_core::err;
using kivo_core::Error;
using kivo_core::Result;
namespace fs = std::filesystem;

namespace {

// A null error means help was asked for, and only the usage is written. Both cases exit with 2, so
// a script cannot tell help from a usage error by the code.
[[noreturn]] void usage_exit(const std::string& usage, const std::string* error) {
  if (error != nullptr) kivo_core::sink::write("error: " + *error + "\n\n");
  kivo_core::sink::write(usage + "\n");
  std::exit(2);
}

// Prints a bundle or migrate outcome and ends the process unless it is a
// success.
Result<void, Error> finish(const providers::BundleOutcome& o, bool json, const char* target_key) {
  // The outcome's messages and its text or JSON are written before the exit code is looked at, so
  // a failing run still shows its result.
  if (const auto line = o.stderr_text()) kivo_core::sink::write(*line + "\n");
  write_stdout((json ? o.json(target_key) : o.text()) + "\n");
  if (o.exit_code() != 0) std::exit(o.exit_code());
  return {};
}

}  // namespace

Result<void, Error> dispatch_bundle(std::span<const std::string> words) {
  const providers::BundleArgResult parsed = providers::parse_bundle_args(words);
  if (std::holds_alternative<providers::HelpRequested>(parsed)) usage_exit(providers::bundle_usage(), nullptr);
  if (const auto* u = std::get_if<providers::UsageError>(&parsed)) usage_exit(providers::bundle_usage(), &u->text);
  // usage_exit does not return, so the variant can only hold a request by now. The reference
  // points into `parsed`, which lives until the function ends.
  const providers::BundleRequest& r = std::get<providers::BundleRequest>(parsed);
  return finish(providers::bundle_provider().bundle(r), r.json, "bundle");
}

Result<void, Error> dispatch_migrate(std::span<const std::string> words) {
  const providers::MigrateArgResult parsed = providers::parse_migrate_args(words);
  if (std::holds_alternative<providers::HelpRequested>(parsed)) usage_exit(providers::migrate_usage(), nullptr);
  if (const auto* u = std::get_if<providers::UsageError>(&parsed)) usage_exit(providers::migrate_usage(), &u->text);
  const providers::MigrateRequest& r = std::get<providers::MigrateRequest>(parsed);
  return finish(providers::migrate_provider().migrate(r), r.json, "target");
}

namespace {

Result<void, Error> write_output(const std::string& path, const std::string& text) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "out.kivo" has no parent, and there is no folder to create. For
  // "build/out.kivo" the folder "build" is made first.
  if (!parent.empty()) {
    if (auto made = kivo_bundle::files::create_folders(parent.string()); !made.ok())
      return err(Error(made.error()).add_context(fmt::format(
          "create_dir_all {} (during `kivo format -o` write) — the destination directory could not be created. "
          "Common causes: (a) missing write permission on the parent; (b) a path component is a file, not a "
          "directory. Fix: create the directory by hand, or pass an absolute path under a writable parent.",
          parent.string())));
  }
  if (auto w = kivo_bundle::files::write_replacing(path, text); !w.ok())
    return err(Error(w.error()).add_context(fmt::format(
        "write {} (during `kivo format -o` write) — the destination file could not be written. Common causes: (a) "
        "permission denied; (b) the parent is read-only; (c) the disk is full. Fix: pick a writable destination, or "
        "use `--in-place` (which writes next to the input and preserves a `.bak`).",
        path)));
  return {};
}

// Appends ".bak" after the existing extension: "model.kivo" gives "model.kivo.bak" and "model.txt"
// gives "model.txt.bak". A name without an extension, or with one that is not UTF-8, gets "kivo"
// in its place, so "model" also gives "model.kivo.bak".
std::string backup_path(const std::string& input) {
  fs::path p(input);
  std::string ext = p.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  if (ext.empty() || !kivo_bundle::files::check_utf8(ext).ok()) ext = "kivo";
  return p.replace_extension(ext + ".bak").string();
}

// The file a path leads to through its symbolic links (a relative link
// resolved from the link's folder); the path itself when it is no link. A
// chain longer than the system follows is left to the write to report.
std::string link_target(const std::string& path) {
  fs::path at(path);
  // The bound ends the walk when links form a circle. On an error the path reached so far is
  // returned.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) break;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) break;
    // A link "/a/x.kivo" that holds "../b/y.kivo" leads to "/a/../b/y.kivo". The backup name is
    // derived from this path, which puts the backup in the target's folder.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at.string();
}

// Writes through a symbolic link: the file it leads to is replaced by a
// rename in its own folder and keeps its backup beside it; the link stays.
Result<void, Error> write_in_place(const std::string& given, const std::string& text) {
  const std::string input = link_target(given);
  const std::string bak = backup_path(input);
  auto original = kivo_bundle::files::read_regular(input);
  // A failed read is turned into the same result type as a failed backup write, so one check
  // covers both. The input must not be touched until this has succeeded, as the backup is then the
  // only copy of the old text. Its name is the same on each run, so it holds the text from before
  // the latest one.
  Result<void, std::string> copied = original.ok() ? kivo_bundle::files::write_replacing(bak, *original)
                                                   : Result<void, std::string>(kivo_core::err(original.error()));
  if (!copied.ok())
    return err(Error(copied.error()).add_context(fmt::format(
        "backup → {} (during `kivo format --in-place` backup) — the original could not be copied to the `.bak` "
        "location. Common causes: (a) permission denied; (b) the directory is read-only. Fix: chmod the directory "
        "writable, or pick a destination under a writable parent.",
        bak)));
  if (auto w = kivo_bundle::files::write_replacing(input, text); !w.ok())
    return err(Error(w.error()).add_context(fmt::format(
        "write {} (during `kivo format --in-place` write) — the in-place write failed. Common causes: (a) permission "
        "denied; (b) the disk is full. The original is preserved at the `.bak` location for rollback.",
        input)));
  kivo_core::sink::line(fmt::format("[format] in-place: {} rewritten", given));
  kivo_core::sink::line(fmt::format("[format]   backup:    {}", bak));
  // The command names the resolved file, not the path as given; moving the backup onto a link
  // would replace the link itself.
  kivo_core::sink::line(fmt::format("[format]   rollback:  mv \"{}\" \"{}\"", bak, input));
  return {};
}

}  // namespace

Result<void, Error> dispatch_format(std::span<const std::string> words) {
  using namespace kivo::format;
  const FormatArgResult parsed = parse_format_args(words);
  if (std::holds_alternative<HelpRequested>(parsed)) usage_exit(help_text(), nullptr);
  if (const auto* u = std::get_if<UsageError>(&parsed)) usage_exit(help_text(), &u->text);
  const FormatRequest& r = std::get<FormatRequest>(parsed);
  // Checked before any formatting, so that `-o` cannot overwrite the input without the backup that
  // `--in-place` makes. With `--json` this function writes no file, and the check does not apply.
  if (r.output && !r.json)
    KIVO_TRY(kivo_io::output_guard::refuse_input_as_output("-o", *r.output, std::span(&r.input, 1)));
  // Takes the raw words, not the request parsed above; `r` here only decides where the result
  // goes.
  const FormatOutcome o = run_format(words);
  if (const auto line = o.stderr_text()) kivo_core::sink::write(*line + "\n");
  if (r.json) {
    write_stdout(render_format_json(o) + "\n");
  } else {
    // The summary goes to the sink, as the messages do, while the source goes to standard output,
    // so redirected source is not mixed with it.
    kivo_core::sink::write(o.text() + "\n");
    if (const auto* f = std::get_if<Formatted>(&o.kind)) {
      // In-place writing wins if an output path is set as well.
      if (r.in_place) {
        KIVO_TRY(write_in_place(r.input, f->text));
      } else if (r.output) {
        KIVO_TRY(write_output(*r.output, f->text));
      } else {
        // No line feed is added, so the output is the formatted text and nothing more.
        write_stdout(f->text);
      }
    }
    if (const auto* m = std::get_if<ManualActionsRequired>(&o.kind))
      for (const ManualSite& s : m->sites)
        kivo_core::sink::line(fmt::format("  manual: {}:{} `{}` — {}", s.line, s.column, s.found, s.reason));
  }
  // Reached only when the writes above succeeded; a failed one has already returned its error,
  // which then takes the place of the outcome's exit code.
  if (o.exit_code() != 0) std::exit(o.exit_code());
  return {};
}

}  // namespace kivo::cmd_check
