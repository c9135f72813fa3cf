/*
 * Tests the cache key, its text forms, the folder layout derived from it and the rule for a cache
 * hit. Keys are written by hand or taken from small chain models, then turned into marker text, a
 * hex name and paths that are compared with literal values. The environment is state of the whole
 * process: the layout test sets and unsets KIVO_AOT_CACHE directly, while the compiler test
 * changes PATH inside in_fresh_process.
 */
#include "kivo_codegen/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kivo_codegen/test_support.hpp"
#include "kivo_core/siphash.hpp"

namespace kivo_codegen::cache {
namespace {

namespace fs = std::filesystem;
using namespace kivo_codegen::test;

TEST(Cache, MarkerAndHex) {
  // The set top bit shows that all 64 bits are printed: 1 << 63 comes out as 8000000000000000 and
  // 31 as 1f padded to sixteen digits, while emit has no padding.
  const CacheKey k{31, 4, 0, uint64_t{1} << 63, 1};
  EXPECT_EQ(marker_text(k),
            "ir=000000000000001f\nemit=4\nbuiltins=0000000000000000\ncompiler=8000000000000000\n"
            "provider=0000000000000001\n");
  for (const CacheKey& key : {k, CacheKey{}, CacheKey{~uint64_t{0}, 4, 7, 8, 9}}) {
    const std::string h = key.hex();
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // One field changes at a time, ir from 31 to 32 and emit from 4 to 5, so a folder name that
  // ignored either would fail here.
  EXPECT_NE(k.hex(), (CacheKey{32, 4, 0, uint64_t{1} << 63, 1}).hex());
  EXPECT_NE(k.hex(), (CacheKey{31, 5, 0, uint64_t{1} << 63, 1}).hex());
}

TEST(Cache, KeysFollowTheModel) {
  const Flat a = chain_model(5);
  const Flat b = chain_model(6);
  const CacheKey ka = CacheKey::from_flat(a);
  EXPECT_EQ(ka, CacheKey::from_flat(chain_model(5)));
  EXPECT_NE(ka.ir, CacheKey::from_flat(b).ir);
  EXPECT_EQ(ka.emit, 4u);
  EXPECT_EQ(ka.builtins, builtin_list_hash());
  EXPECT_EQ(ka.compiler, compute_compiler_id());
}

TEST(Cache, CompilerIdentityText) {
  // The identity is the first line that is not blank, trimmed at both ends. Each invalid byte
  // becomes one U+FFFD, so \xff\xfe gives two.
  const struct {
    std::string err;
    std::string text;
  } cases[] = {
      {"Using built-in specs.\nCOLLECT_GCC=cc\n", "Using built-in specs."},
      {"\n  \r\n\t gcc version 12.2.0 (Debian)  \r\nmore\n", "gcc version 12.2.0 (Debian)"},
      {"", "unknown cc"},
      {" \n\r\n\t\n", "unknown cc"},
      {"cc \xff\xfe x\n", "cc \xEF\xBF\xBD\xEF\xBF\xBD x"},
  };
  for (const auto& k : cases) EXPECT_EQ(compiler_identity_text(k.err), k.text);
}

TEST(Cache, NoCompilerGivesTheNoCcIdentity) {
  in_fresh_process([] {
    ::setenv("PATH", "/nonexistent-kivo-path", 1);
    EXPECT_EQ(compute_compiler_id(), kivo_core::siphash::siphash13("no cc\xff"));
    EXPECT_EQ(CacheKey::from_flat(chain_model(2)).compiler, kivo_core::siphash::siphash13("no cc\xff"));
  });
}

TEST(Cache, DefaultFolderAndLayout) {
  ::setenv("KIVO_AOT_CACHE", "/some/where", 1);
  EXPECT_EQ(default_cache_dir(), fs::path("/some/where"));
  ::setenv("KIVO_AOT_CACHE", "", 1);
  // Set but empty still counts as set: the layout below is then relative and starts with the key's
  // hex name.
  EXPECT_EQ(default_cache_dir(), fs::path(""));
  const CacheKey k{1, 4, 2, 3, 4};
  const CachePaths rel = cache_layout(default_cache_dir(), k);
  EXPECT_EQ(rel.dir, fs::path(k.hex()));
  EXPECT_EQ(rel.so_path, fs::path(k.hex()) / "libkivo_aot.so");
  ::unsetenv("KIVO_AOT_CACHE");
  EXPECT_EQ(default_cache_dir(), fs::temp_directory_path() / ("kivo-aot-cache-v4-" + std::to_string(::geteuid())));
  const CachePaths p = cache_layout("/c", k);
  EXPECT_EQ(p.c_path, fs::path("/c") / k.hex() / "libkivo_aot.c");
  EXPECT_EQ(p.marker_path, fs::path("/c") / k.hex() / "key.txt");
  EXPECT_EQ(p.digest_path, fs::path("/c") / k.hex() / "libkivo_aot.so.sha256");
}

TEST(Cache, HitNeedsLibraryAndMarkerFiles) {
  const TempCache tmp;
  const CacheKey k{9, 4, 1, 2, 3};
  const CachePaths p = cache_layout(tmp.dir(), k);
  EXPECT_FALSE(p.hit());
  fs::create_directories(p.dir);
  std::ofstream(p.so_path) << "so";
  EXPECT_FALSE(p.hit());
  // A directory in the marker's place must not count as a marker, so existence alone does not make
  // a hit.
  fs::create_directories(p.marker_path);
  EXPECT_FALSE(p.hit());
  fs::remove(p.marker_path);
  ASSERT_TRUE(p.write_marker(k).ok());
  EXPECT_TRUE(p.hit());
  std::ifstream in(p.marker_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, marker_text(k));
  fs::remove(p.so_path);
  EXPECT_FALSE(p.hit());
}

}  // namespace
}  // namespace kivo_codegen::cache
