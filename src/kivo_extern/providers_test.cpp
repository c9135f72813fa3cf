// Property-provider installation: mode switch, file search, identity hash,
// and the once-per-process install and warning (each in a fresh process).
#include "kivo_extern/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kivo_extern/pipeline.hpp"
#include "kivo_extern/test_support.hpp"

namespace kivo_extern::providers {
namespace {

namespace fs = std::filesystem;

// Checks installation in two ways. Functions that take their inputs as arguments, such as
// props_mode and resolve_from, are called directly in the test process. Whatever depends on the
// environment and on results kept per process runs inside EXPECT_EXIT in a child process. There
// the variables are set before the first call that reads them, and a failed check leaves through
// _Exit with its own number. The parent expects code 0 and matches the child's error output, so
// the pattern "^$" asserts that nothing was printed.
TEST(HashIdentity, KnownValues) {
  EXPECT_EQ(hash_identity(std::nullopt), 0x229e9d2bedae31feULL);
  ProviderIdentity id{"p.dll", "abc", std::nullopt, std::nullopt};
  EXPECT_EQ(hash_identity(id), 0xd9ae7b38e69170f9ULL);
  ProviderIdentity tagged = id;
  tagged.pack_tag = "embedded";
  EXPECT_EQ(hash_identity(tagged), hash_identity(id));
  ProviderIdentity versioned = id;
  versioned.abi_version = 1;
  EXPECT_NE(hash_identity(versioned), hash_identity(id));
  ProviderIdentity empty_tag = id;
  empty_tag.pack_tag = "";
  EXPECT_NE(hash_identity(empty_tag), hash_identity(id));
}

// The mode is matched exactly: another letter case or a leading blank is refused, and the message
// quotes the value as given. The row marked invalid has raw absent, which is how env_text hands
// over a value that is not UTF-8; without the flag it would look like an unset variable and
// install.
TEST(PropsMode, Table) {
  struct Case {
    std::optional<std::string> raw;
    bool invalid;
    std::string want;  // "install", "off" or the error text
  };
  const Case cases[] = {
      {std::nullopt, false, "install"},
      {"", false, "install"},
      {"extern", false, "install"},
      {"off", false, "off"},
      {std::nullopt, true, "KIVO_PROPS 不是合法 UTF-8"},
      {"inproc", false,
       "`KIVO_PROPS=inproc` 已移除（S4-B）：引擎不再链接 kivo-velmat；测试请装夹具 provider，出货请用 "
       "extern，不装 provider 请用 off"},
      {"Extern", false, "KIVO_PROPS 只接受 `extern|off`（`inproc` 已移除），实际 \"Extern\""},
      {" extern", false, "KIVO_PROPS 只接受 `extern|off`（`inproc` 已移除），实际 \" extern\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    auto r = detail::props_mode(c.raw, c.invalid);
    if (r) {
      // A success carries a bool: true means install and false means off.
      EXPECT_EQ(*r ? "install" : "off", c.want);
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// The tree has the provider in bin and in up, but not in up/bin, in empty or in the root itself.
// Each lookup can therefore succeed in one expected place only.
TEST(ResolveProvider, SearchRules) {
  const fs::path root = fs::temp_directory_path() / "kivo_extern_providers";
  // The folder name is fixed, so remains of an interrupted run are cleared before the tree is
  // built.
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "up" / "bin");
  // Empty files are enough because resolve_from looks at the file type and never loads anything.
  auto touch = [](const fs::path& p) { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); };
  touch(root / "bin" / PROVIDER_FILE);
  touch(root / "up" / PROVIDER_FILE);
  touch(root / "named.so");
  const std::string r = root.string();

  // Folds path and failure into one string, so that a failed lookup shows its message in the
  // comparison.
  auto ok = [](const kivo_core::Result<std::string, std::string>& res) {
    return res ? *res : "error: " + res.error();
  };
  // Beside the program first.
  EXPECT_EQ(ok(detail::resolve_from(std::nullopt, root / "bin" / "kivo")), r + "/bin/" + PROVIDER_FILE);
  // In the parent of the program's folder.
  EXPECT_EQ(ok(detail::resolve_from(std::nullopt, root / "up" / "bin" / "kivo")), r + "/up/" + PROVIDER_FILE);
  // KIVO_PROPS_LIB as a file, as a folder.
  EXPECT_EQ(ok(detail::resolve_from(r + "/named.so", root / "bin" / "kivo")), r + "/named.so");
  // With a folder given, the lookup needs no program path.
  EXPECT_EQ(ok(detail::resolve_from(r + "/bin", std::nullopt)), r + "/bin/" + PROVIDER_FILE);
  // A folder without the file fails even when the file lies beside the program.
  EXPECT_EQ(ok(detail::resolve_from(r + "/empty", root / "bin" / "kivo")),
            std::string("error: KIVO_PROPS_LIB 指向的 provider 不存在（文件或目录内无 libkivo_velmat_ffi.so）: ") +
                r + "/empty");
  // Both candidates exist but lack the file, so the message lists empty first and then its parent,
  // the root.
  auto none = detail::resolve_from(std::nullopt, root / "empty" / "kivo");
  ASSERT_FALSE(none);
  const std::string head = "找不到物性 provider `libkivo_velmat_ffi.so`（查过 " + r + "/empty, " + r + "）。修法：";
  // Front and end of the message are compared separately, which leaves the build command in the
  // middle unchecked.
  EXPECT_EQ(none.error().rfind(head, 0), 0u) << none.error();
  const std::string tail =
      "后把库放到 kivo 同目录，或设 KIVO_PROPS_LIB=<path>；不装 provider 就设 KIVO_PROPS=off（物性调用会响亮失败，不会静默回退）";
  EXPECT_EQ(none.error().substr(none.error().size() - tail.size()), tail);
  // Without a program path no folder is searched, and the list in the message is empty.
  auto nothing = detail::resolve_from(std::nullopt, std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().rfind("找不到物性 provider `libkivo_velmat_ffi.so`（查过 ）。修法：", 0), 0u);
  fs::remove_all(root);
}

// The install runs once per process, so each scenario runs in a process of
// its own.
class InstallOnce : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary anew for the child instead of only forking. The
  // child therefore begins with fresh statics, even if the parent has already installed or cached
  // something.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Follows a successful install from the entry call to an answer: the registry knows the name sum,
// 1 + 2 gives 3, and the identity carries the path, version and tag of the fixture. The hash must
// match that identity and differ from the value for no provider.
TEST_F(InstallOnce, FixtureProviderInstallsAndAnswers) {
  EXPECT_EXIT(
      {
        setenv("KIVO_PROPS", "extern", 1);
        setenv("KIVO_PROPS_LIB", test::lib_path("kivo_test_provider").c_str(), 1);
        auto r = pipeline::install_entry_runtime({}, {});
        if (!r) std::_Exit(2);
        if (!kivo_eval::registry::has_property_provider()) std::_Exit(3);
        if (!kivo_eval::registry::is_property_function("sum")) std::_Exit(4);
        auto v = kivo_eval::registry::provider_call(nullptr, "sum", std::vector<double>{1, 2});
        if (!v || v->value_or(0) != 3.0) std::_Exit(5);
        auto id = identity();
        if (!id || id->path != test::lib_path("kivo_test_provider")) std::_Exit(6);
        if (id->abi_version != std::optional<uint32_t>(1)) std::_Exit(7);
        if (id->pack_tag != std::optional<std::string>("pack-\xe6\xb5\x8b")) std::_Exit(8);
        if (identity_hash() != hash_identity(id) || identity_hash() == hash_identity(std::nullopt))
          std::_Exit(9);
        ensure_installed_or_warn();  // already installed: silent
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Off is a success at the entry, yet leaves no provider, no identity and the fixed no-provider
// hash. The later ensure_installed_or_warn must not install or print anything either.
TEST_F(InstallOnce, OffInstallsNothing) {
  EXPECT_EXIT(
      {
        setenv("KIVO_PROPS", "off", 1);
        if (!install_for_entry()) std::_Exit(2);
        ensure_installed_or_warn();
        if (kivo_eval::registry::has_property_provider() || identity()) std::_Exit(3);
        if (identity_hash() != 0x229e9d2bedae31feULL) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// With the mode set by the user, the entry returns the failure, and the text gains the prefix
// "property provider: ". The two warning calls afterwards may print one line between them: the
// pattern covers the whole error output, from the first character to the single line end.
TEST_F(InstallOnce, ExplicitModeFailsLoudlyAndWarnsOnce) {
  EXPECT_EXIT(
      {
        setenv("KIVO_PROPS", "extern", 1);
        setenv("KIVO_PROPS_LIB", "/nonexistent/provider.so", 1);
        auto r = pipeline::install_entry_runtime({}, {});
        if (r) std::_Exit(2);
        const std::string text = pipeline::render(r.error());
        if (text.rfind("property provider: KIVO_PROPS_LIB 指向的 provider 不存在", 0) != 0) std::_Exit(3);
        ensure_installed_or_warn();
        ensure_installed_or_warn();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[props\\] KIVO_PROPS_LIB [^\n]*/nonexistent/provider.so\n$");
}

// KIVO_PROPS is removed first because a value inherited from the caller's environment would make
// the mode explicit. The entry then reports success although the library is missing, and install
// still returns the kept failure.
TEST_F(InstallOnce, UnsetModeStaysSilent) {
  EXPECT_EXIT(
      {
        unsetenv("KIVO_PROPS");
        setenv("KIVO_PROPS_LIB", "/nonexistent/provider.so", 1);
        if (!install_for_entry()) std::_Exit(2);
        ensure_installed_or_warn();
        if (install()) std::_Exit(3);  // the failure is kept, and stays silent
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// The library is found but refused when opened, and the entry passes the text of that error on
// unchanged. Nothing is printed, because in explicit mode install_for_entry returns the failure
// rather than warning about it.
TEST_F(InstallOnce, AbiMismatchIsTheOpenError) {
  EXPECT_EXIT(
      {
        setenv("KIVO_PROPS", "extern", 1);
        setenv("KIVO_PROPS_LIB", test::lib_path("kivo_test_provider_abi2").c_str(), 1);
        auto r = install_for_entry();
        if (r) std::_Exit(2);
        if (r.error() != "extern function 'property provider': unsupported C signature: provider 导出的 "
                         "ABI v2 与引擎支持的 v1 不兼容（主版本必须相等）")
          std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A limit that cannot be used makes open fail even though the library itself is good. That failure
// is what stays cached, so the second open is refused as well, although the variable now holds a
// usable 250.
TEST_F(InstallOnce, TimeoutVariableIsReadOnceAtOpen) {
  EXPECT_EXIT(
      {
        setenv("KIVO_PROVIDER_TIMEOUT_MS", "0", 1);
        auto q = provider::QueryProvider::open(test::lib_path("kivo_test_provider"));
        if (q) std::_Exit(2);
        if (render(q.error()) != std::string("failed to load external library ") +
                                     test::lib_path("kivo_test_provider") +
                                     ": KIVO_PROVIDER_TIMEOUT_MS: 必须是正整数毫秒，实际 \"0\"")
          std::_Exit(3);
        // Cached: a later change of the variable has no effect.
        setenv("KIVO_PROVIDER_TIMEOUT_MS", "250", 1);
        if (provider::QueryProvider::open(test::lib_path("kivo_test_provider"))) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  // This child has nothing cached and parses its own value. The blanks around 250 are ignored, and
  // the 250 ms come back from timeout as 250000000 ns.
  EXPECT_EXIT(
      {
        setenv("KIVO_PROVIDER_TIMEOUT_MS", " 250 ", 1);
        auto q = provider::QueryProvider::open(test::lib_path("kivo_test_provider"));
        if (!q) std::_Exit(2);
        if ((*q)->timeout() != std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(250)))
          std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kivo_extern::providers
