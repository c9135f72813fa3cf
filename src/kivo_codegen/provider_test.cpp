// Generated code with an installed provider library: the key, the library
// linked in, the callback chosen at open, and verification through it.
#include <gtest/gtest.h>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_codegen/load.hpp"
#include "kivo_codegen/process.hpp"
#include "kivo_codegen/test_support.hpp"
#include "kivo_codegen/verify.hpp"
#include "kivo_extern/providers.hpp"

namespace kivo_codegen {
namespace {

namespace fs = std::filesystem;
using namespace kivo_codegen::test;

TEST(Provider, InstalledLibraryServesGeneratedCode) {
  // The installed provider and the variables set here would otherwise stay in force for later
  // tests in the same process.
  in_fresh_process([] {
    const TempCache tmp;
    // sum(x, y) + x * y - 1 and y - 2: the fixture's "sum" is a property.
    const Flat f = model(3, {0, 1}, {RExpr::sub(RExpr::add(call("sum", {s(0), s(1)}), RExpr::mul(s(0), s(1))), c(1)),
                                    RExpr::sub(s(1), c(2))});
    // Taken before the install, so that the comparison below shows its effect: the provider hash
    // changes while the model's own hash stays.
    const cache::CacheKey before = cache::CacheKey::from_flat(f);
    ::setenv("KIVO_PROPS_LIB", KIVO_TEST_PROVIDER_LIB, 1);
    ::unsetenv("KIVO_PROPS");
    ASSERT_TRUE(kivo_extern::providers::install().ok());
    const cache::CacheKey after = cache::CacheKey::from_flat(f);
    EXPECT_EQ(after.ir, before.ir);
    EXPECT_NE(after.provider, before.provider);
    EXPECT_EQ(after.provider, kivo_extern::providers::identity_hash());
    EXPECT_EQ(build::resolve_linkable_props_lib(), fs::path(KIVO_TEST_PROVIDER_LIB));

    ::unsetenv("KIVO_PROVIDER_TIMEOUT_MS");
    auto own = load::resolve_active_property_callback();
    EXPECT_TRUE(own.first.has_value());
    EXPECT_NE(own.second, nullptr);
    // The pointer comes from the provider library itself, and the handle returned with it keeps
    // that library open.
    EXPECT_NE(own.second, &load::host_property_query);
    ::setenv("KIVO_PROVIDER_TIMEOUT_MS", " \t", 1);
    // Only spaces and a tab, which counts as not set, so the provider's own function is chosen
    // again.
    EXPECT_TRUE(load::resolve_active_property_callback().first.has_value());
    ::setenv("KIVO_PROVIDER_TIMEOUT_MS", "250", 1);
    auto host = load::resolve_active_property_callback();
    EXPECT_FALSE(host.first.has_value());
    EXPECT_EQ(host.second, &load::host_property_query);

    // Both routes agree with the evaluator bit for bit.
    for (const char* limit : {"", "250"}) {
      SCOPED_TRACE(limit);
      ::setenv("KIVO_PROVIDER_TIMEOUT_MS", limit, 1);
      const auto r = verify::verify_aot_eq_interpreted_at(f, 8, tmp.dir());
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(verify::dump(*r), "[]");
    }
    const std::string text = *c_emit::emit(f);
    // The name is passed with its length, 3, followed by the argument count, 2; s(0) and s(1) have
    // become env[0] and env[1].
    EXPECT_NE(text.find("kivo_prop_call(\"sum\", 3, 2, (const double[]){env[0], env[1]})"), std::string::npos);
    const auto paths = cache::cache_layout(tmp.dir(), after);
    // The verification above has already built this model under the key taken after the install.
    EXPECT_TRUE(paths.hit());
    // The provider library is linked in only when the text calls properties.
    const Flat plain = model(2, {0}, {RExpr::sub(s(0), s(1))});
    const auto built = build::compile_to_so_at(tmp.dir(), *c_emit::emit(plain), cache::CacheKey::from_flat(plain));
    ASSERT_TRUE(built.ok());
    // Lists the dynamic section of a library. If readelf cannot be started the text is empty, and
    // the two checks that expect a name then fail.
    const auto needed = [](const fs::path& so) {
      const auto r = process::run("readelf", {"-d", so.string()});
      return r ? r->out : std::string();
    };
    const std::string provider_name = fs::path(KIVO_TEST_PROVIDER_LIB).filename().string();
    EXPECT_NE(needed(paths.so_path).find(provider_name), std::string::npos) << needed(paths.so_path);
    // The provider's folder has to be recorded too, so that the dynamic loader can find a library
    // outside its default folders.
    EXPECT_NE(needed(paths.so_path).find(fs::path(KIVO_TEST_PROVIDER_LIB).parent_path().string()), std::string::npos);
    // The plain model is a single subtraction with no property call, so the provider must not
    // appear even though it is installed.
    EXPECT_EQ(needed(built->so_path).find(provider_name), std::string::npos) << needed(built->so_path);
  });
}

}  // namespace
}  // namespace kivo_codegen
