/*
 * Compiles small C libraries into a temporary folder, opens them through Loaded and checks the
 * load errors, the optional entry points and the refusal of short buffers. The libraries are
 * joined from one-line C fragments, so leaving one out gives a library that lacks just that
 * symbol. Tests that install a provider run inside in_fresh_process, because the provider and the
 * environment belong to the whole process. The last test goes the whole way from a model through
 * emitted C and the compiler to a callback into the host evaluator.
 */
#include "kivo_codegen/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/process.hpp"
#include "kivo_codegen/test_support.hpp"

namespace kivo_codegen::load {
namespace {

namespace fs = std::filesystem;
using namespace kivo_codegen::test;

constexpr const char* kAbi = "unsigned int kivo_aot_abi_version(void) { return 2u; }\n";
// Adding n to the result makes the length argument visible to the caller.
constexpr const char* kResidual = "void kivo_aot_residual(const double *e, double *o, int n) { o[0] = e[0] + n; }\n";
constexpr const char* kPartial = "void kivo_aot_partial(const double *e, double *o, int n) { o[0] = 1.0; }\n";
// A fixed code other than 0 shows that status() passes on the library's own value.
constexpr const char* kStatus = "int kivo_aot_status(void) { return 7; }\n";
constexpr const char* kReset = "void kivo_aot_status_reset(void) {}\n";

// Compiles `text` into a library of its own in `dir`.
fs::path library(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path c = dir / (name + ".c");
  const fs::path so = dir / (name + ".so");
  // ASSERT needs a function returning void, so a failed write or compile is only recorded here and
  // the path is returned all the same.
  EXPECT_TRUE(cache::write_file_atomic(c, text).ok());
  EXPECT_TRUE(build::run_cc(c, so, std::nullopt).ok());
  return so;
}

// Folds both outcomes into one string, so that an unexpected success fails the same comparison.
std::string open_error(const fs::path& so) {
  auto r = Loaded::open(so, Layout{1, 1, 1, 1});
  return r ? "opened" : to_text(r.error());
}

TEST(Load, EntryPointsAndAbi) {
  const TempCache tmp;
  const std::string rest = std::string(kPartial) + kReset;
  // This library has no entry point besides the version, yet the version is what gets reported,
  // because it is checked first.
  EXPECT_EQ(open_error(library(tmp.dir(), "abi1", "unsigned int kivo_aot_abi_version(void) { return 1u; }\n")),
            "AOT load: ABI version mismatch (got 1, want 2)");
  EXPECT_EQ(open_error(library(tmp.dir(), "noabi", std::string(kResidual) + kPartial + kStatus + kReset)),
            "AOT load: required symbol `kivo_aot_abi_version` missing");
  EXPECT_EQ(open_error(library(tmp.dir(), "nostatus", std::string(kAbi) + kResidual + rest)),
            "AOT load: required symbol `kivo_aot_status` missing");
  // Residual and status are both absent; residual is named because it comes first in the loader's
  // list.
  EXPECT_EQ(open_error(library(tmp.dir(), "noresstatus", std::string(kAbi) + rest)),
            "AOT load: required symbol `kivo_aot_residual` missing");
  const std::string missing = (tmp.dir() / "missing.so").string();
  // Only the start is compared, as the rest of the text comes from the dynamic loader.
  EXPECT_TRUE(open_error(missing).starts_with("AOT load: dlopen failed: " + missing)) << open_error(missing);

  // Without the sparse entry points the library still opens.
  const fs::path minimal = library(tmp.dir(), "minimal", std::string(kAbi) + kResidual + kPartial + kStatus + kReset);
  // The layout asks for two slots although the library reads only e[0]; the short environment
  // below depends on that.
  auto l = Loaded::open(minimal, Layout{2, 1, 1, 1});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->partial_nnz(), std::nullopt);
  std::vector<double> env{1.5, 0.0}, out(1), vals(1);
  EXPECT_EQ(*l->call_partial_sparse(env, vals), false);
  ASSERT_TRUE(l->call_residual(env, out).ok());
  // 1.5 from the first slot plus a length of 2.
  EXPECT_EQ(out[0], 3.5);  // n is the environment's length
  EXPECT_EQ(l->status(), 7);
  // Short buffers are refused before the library is called.
  std::vector<double> short_env{1.0}, none;
  EXPECT_EQ(l->call_residual(short_env, out).error(),
            "AOT call: environment buffer holds 1 values, the library writes or reads 2");
  EXPECT_EQ(l->call_residual(env, none).error(),
            "AOT call: residual output buffer holds 0 values, the library writes or reads 1");
  // One row by one column makes a dense size of 1, so an empty buffer is too short.
  EXPECT_EQ(l->call_partial(env, none).error(),
            "AOT call: dense Jacobian output buffer holds 0 values, the library writes or reads 1");
}

TEST(Load, DigestIsCheckedOnTheLoadedFile) {
  const TempCache tmp;
  const fs::path so = library(tmp.dir(), "ok", std::string(kAbi) + kResidual + kPartial + kStatus + kReset);
  const int fd = ::open(so.c_str(), O_RDONLY);
  const std::string digest = *build::sha256_fd(fd);
  ::close(fd);
  // Opening only stores the layout, so empty sizes are enough when nothing is called.
  EXPECT_TRUE(Loaded::open_checked(so, build::digest_record(digest), Layout{}).ok());
  std::string other = digest;
  // '0' becomes '1' and any other character becomes '0', so the digest surely differs while its
  // length stays the same.
  other[0] = other[0] == '0' ? '1' : '0';
  auto bad = Loaded::open_checked(so, build::digest_record(other), Layout{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(to_text(bad.error()), "AOT load: library digest does not match its record");
}

TEST(Load, HostCallbackCodes) {
  in_fresh_process([] {
    install_fixture_provider();
    const double args[] = {1.5, 2.0};
    double out = -1.0;
    EXPECT_EQ(host_property_query("rho", 3, 2, args, &out), 0);
    EXPECT_EQ(out, 5.0);
    EXPECT_EQ(host_property_query("cp", 2, 0, nullptr, &out), 0);
    EXPECT_EQ(out, 4.5);
    // Set back to -1 so that the check after the failing calls can tell whether one of them wrote
    // to it.
    out = -1.0;
    EXPECT_EQ(host_property_query("no_such_fn", 10, 0, nullptr, &out), 2);
    EXPECT_EQ(host_property_query("rho", -1, 2, args, &out), 1);
    EXPECT_EQ(host_property_query("rho", 3, -2, args, &out), 1);
    EXPECT_EQ(host_property_query("rho", 3, 2, args, nullptr), 1);
    // Refused because argc is 2; the "cp" call above passes a null argv with argc 0 and succeeds.
    EXPECT_EQ(host_property_query("rho", 3, 2, nullptr, &out), 1);
    EXPECT_EQ(host_property_query(nullptr, 3, 2, args, &out), 1);
    // A name that is not valid UTF-8 is a bad argument (1), not an unknown function (2).
    EXPECT_EQ(host_property_query("\xff\xfe", 2, 0, nullptr, &out), 1);
    EXPECT_EQ(out, -1.0);  // written only on success
    // Only the given length of the name is read.
    EXPECT_EQ(host_property_query("cpXYZ", 2, 0, nullptr, &out), 0);
  });
}

TEST(Load, CallbackChoice) {
  in_fresh_process([] {
    ::unsetenv("KIVO_PROVIDER_TIMEOUT_MS");
    // Has to run before the fixture provider is installed, since this is the case with no provider
    // at all.
    auto none = resolve_active_property_callback();
    EXPECT_FALSE(none.first.has_value());
    EXPECT_EQ(none.second, nullptr);
    install_fixture_provider();
    // All three values end at the host function: "250" because it routes there, the blank and
    // empty ones because there is no provider library to take the callback from.
    for (const char* limit : {"250", "  ", ""}) {
      ::setenv("KIVO_PROVIDER_TIMEOUT_MS", limit, 1);
      auto host = resolve_active_property_callback();
      EXPECT_FALSE(host.first.has_value());
      EXPECT_EQ(host.second, &host_property_query) << "'" << limit << "'";
    }
  });
}

TEST(Load, GeneratedPropertyCallsReachTheHost) {
  in_fresh_process([] {
    install_fixture_provider();
    const TempCache tmp;
    // rho(x, y) - 1 and clamp with inverted bounds in a second row.
    const Flat f = model(2, {0, 1},
                         {RExpr::sub(call("rho", {s(0), s(1)}), c(1)), call("clamp", {s(0), c(1), c(0)})});
    const auto built = build::compile_to_so_at(tmp.dir(), *c_emit::emit(f), cache::CacheKey::from_flat(f));
    ASSERT_TRUE(built.ok()) << build::to_text(built.error());
    // Three nonzeros: the first row depends on both variables, the second only on s(0).
    auto l = Loaded::open(built->so_path, Layout{2, 2, 2, 3});
    ASSERT_TRUE(l.ok());
    std::vector<double> env{1.0, 0.5}, out(2);
    ASSERT_TRUE(l->call_residual(env, out).ok());
    // The fixture's rho(1, 0.5) is 2.5, and the row subtracts 1.
    EXPECT_EQ(out[0], 1.5);
    // clamp(1, 1, 0) has its lower bound above the upper one. That row becomes NaN and sets the
    // status to 1, while the first row keeps its value.
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(l->status(), 1);
    l->status_reset();
    EXPECT_EQ(l->status(), 0);
  });
}

}  // namespace
}  // namespace kivo_codegen::load
