// The codegen command: options, load, flatten, emit, optional C file, build
// into the cache, verification on 32 samples, and the report.
#include "kivo_cli/cmd_codegen.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/files.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/loader.hpp"
#include "kivo_codegen/build.hpp"
#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_codegen/verify.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_io/output_guard.hpp"

namespace kivo::cmd_codegen {

using kivo_core::err;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSamples = 32;

// Puts the whole usage text under the one-line complaint. parse_options uses it for an unknown
// flag, an extra argument and a missing file; an option without its value gets a plain one-line
// Error instead.
Error usage_error(std::string_view head) { return Error(fmt::format("{}\n{}", head, usage_text())); }

}  // namespace

Result<Options, Error> parse_options(std::span<const std::string> args) {
  // Built up front because two paths return it: no words at all, and words that hold flags but no
  // file, such as `--build --json`.
  const Error missing = usage_error("usage: missing <file.kivo> for `kivo codegen`");
  if (args.empty()) return err(missing);
  // The help scan covers the whole list before any word is interpreted, so `doc.kivo -x --help`
  // prints the usage and exits with 2 instead of failing on `-x`. It also catches words in value
  // position: `-o --help` is a help request, not an output path.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      kivo_core::sink::write(usage_text() + "\n");
      std::exit(2);
    }
  }
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-s" || a == "--system") {
      if (!has_next) return err(Error("--system requires a value"));
      // The next word is taken as it stands, even when it looks like a flag: `-o --verify` sets
      // the path to `--verify` and leaves verification off. A repeated --system or -o keeps the
      // last value, while -L collects its directories in the order given.
      o.system = args[++i];
    } else if (a == "-L" || a == "--libroot") {
      if (!has_next) return err(Error("--libroot requires a directory"));
      o.libroots.push_back(args[++i]);
    } else if (a == "-o" || a == "--out") {
      if (!has_next) return err(Error("-o/--out requires a path"));
      o.out = args[++i];
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--build") {
      o.build = true;
    } else if (a == "--verify") {
      o.verify = true;
      // Verification implies a build, so `--verify` alone also fills so_path and makes run_codegen
      // print the summary line rather than the C text.
      o.build = true;
    } else if (a.starts_with("-")) {
      // Takes whatever starts with a dash and matched no branch above, a lone `-` included. A
      // document whose name starts with a dash has to be given as `./-x.kivo`.
      return err(usage_error(fmt::format("unknown flag `{}` for `kivo codegen`", a)));
    } else if (o.file) {
      return err(usage_error(fmt::format("unexpected extra argument `{}` for `kivo codegen`", a)));
    } else {
      o.file = a;
    }
  }
  if (!o.file) return err(missing);
  return o;
}

const std::string& usage_text() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string text =
      "usage:\n  kivo codegen <file.kivo> [--system S] [-L|--libroot DIR]... [-o <out.c>] [--build] [--verify] "
      "[--json]\n\nEmit AOT C residual/partial functions from flattened KIVO IR, optionally compile to\na shared "
      "library (.so) and verify bit-for-bit parity against the interpreter.\n";
  return text;
}

std::string outcome_json(const CodegenOutcome& o) {
  // ordered_json prints keys in insertion order, here alphabetical; a new key has to be inserted
  // at its sorted place by hand to keep that. Absent optionals are written as null, so a reader
  // finds the same eight keys in each report.
  nlohmann::ordered_json j;
  j["cBytes"] = o.c_bytes;
  j["cPath"] = o.c_path ? nlohmann::ordered_json(*o.c_path) : nlohmann::ordered_json(nullptr);
  j["equations"] = o.equations;
  j["schema"] = "kivo.codegen/v1";
  j["soPath"] = o.so_path ? nlohmann::ordered_json(*o.so_path) : nlohmann::ordered_json(nullptr);
  j["system"] = o.system;
  j["vars"] = o.vars;
  j["verified"] = o.verified ? nlohmann::ordered_json(*o.verified) : nlohmann::ordered_json(nullptr);
  return j.dump(2) + "\n";
}

std::string outcome_line(const CodegenOutcome& o) {
  // `None` means that no check ran, which is not the same as `Some(false)`; likewise `so=-` means
  // that nothing was built.
  const std::string verified = o.verified ? fmt::format("Some({})", *o.verified) : std::string("None");
  return fmt::format("codegen ok: system={} vars={} eqs={} bytes={} so={} verified={}\n", o.system, o.vars,
                     o.equations, o.c_bytes, o.so_path.value_or("-"), verified);
}

Result<void, Error> run_codegen(std::span<const std::string> args) {
  KIVO_TRY_ASSIGN(const Options o, parse_options(args));
  const std::string& path = *o.file;
  // Has to come before any writing: with the document itself named after -o, the emitted C would
  // replace it.
  if (o.out) KIVO_TRY(kivo_io::output_guard::refuse_input_as_output("-o", *o.out, std::span(&path, 1)));
  // Only a regular file is read: a FIFO would wait for a writer, a device
  // such as /dev/zero would never end.
  auto read = kivo_bundle::files::read_regular(path);
  if (!read) return err(Error(read.error()).add_context("read " + path));
  const std::string source = std::move(read).value();
  KIVO_TRY_ASSIGN(const ResolvedDocument loaded, loader::load_and_resolve(path, source, o.libroots, std::nullopt,
                                                                          loader::KeepDocument::No));
  KIVO_TRY_ASSIGN(const kivo_hir::Model* system, loader::pick_system(loaded.hir, o.system));
  kivo_extern::providers::ensure_installed_or_warn();
  auto flattened = kivo_flat::flat::flatten(loaded.hir, *system, {});
  if (!flattened) {
    return err(Error(
        fmt::format("flatten system `{}`: {}", system->name, kivo_flat::flat::types::to_text(flattened.error()))));
  }
  const kivo_flat::flat::Flat flat = std::move(flattened).value();
  auto emitted = kivo_codegen::c_emit::emit(flat);
  if (!emitted) return err(Error(kivo_codegen::c_emit::to_text(emitted.error())).add_context("kivo-codegen emit C"));
  const std::string c_text = std::move(emitted).value();

  CodegenOutcome outcome;
  outcome.system = system->name;
  outcome.vars = flat.vars.size();
  // The count is that of the folded equations, and c_bytes is the length of the emitted text
  // whether or not it goes to a file.
  outcome.equations = flat.folded_eqs.size();
  outcome.c_bytes = c_text.size();
  if (o.out) {
    const fs::path out(*o.out);
    // A bare name such as `m.c` has no directory part to create. Directories that already exist
    // are no error, since ec is set only on failure.
    if (out.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(out.parent_path(), ec);
      if (ec) return err(Error(fmt::format("{} (os error {})", ec.message(), ec.value())));
    }
    auto w = kivo_codegen::cache::write_file_atomic(out, c_text, 0666);
    if (!w) return err(Error(w.error()).add_context("write C source " + out.string()));
    outcome.c_path = out.string();
  }
  if (o.build) {
    // The key comes from the flattened model, not from the C text that is compiled with it.
    const auto key = kivo_codegen::cache::CacheKey::from_flat(flat);
    auto built = kivo_codegen::build::compile_to_so(c_text, key);
    if (!built) return err(Error("AOT compile failed: " + kivo_codegen::build::to_text(built.error())));
    outcome.so_path = built->so_path.string();
  }
  if (o.verify) {
    // The verifier gets the flattened model and the sample count, not the path built above. An
    // error from it means the comparison could not be carried out; a non-empty list means that it
    // ran and found differences.
    auto checked = kivo_codegen::verify::verify_aot_eq_interpreted(flat, kSamples);
    if (!checked) return err(Error("AOT verification failed: " + checked.error()));
    if (!checked->empty()) {
      // A JSON reader still gets its one object, saying the check failed.
      if (o.json) {
        outcome.verified = false;
        write_stdout(outcome_json(outcome));
      }
      // The command fails even after the JSON object has been printed, so callers must look at the
      // result as well as the output.
      return err(Error(fmt::format("AOT vs interpreter verification found {} divergence(s): {}", checked->size(),
                                   kivo_codegen::verify::dump(*checked))));
    }
    outcome.verified = true;
  }
  // JSON wins over the other forms. Without it, `kivo codegen a.kivo` prints the C text itself,
  // ready for a pipe, while `-o m.c` or `--build` leaves an artefact elsewhere and prints just the
  // summary line.
  if (o.json) {
    write_stdout(outcome_json(outcome));
  } else if (!o.out && !o.build) {
    write_stdout(c_text);
  } else {
    write_stdout(outcome_line(outcome));
  }
  return {};
}

}  // namespace kivo::cmd_codegen
