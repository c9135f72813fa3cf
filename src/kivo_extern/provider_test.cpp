// The property provider through the fixture libraries: statuses, interface
// version check, missing exports, pack tags, time limits and content hashes.
#include "kivo_extern/provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "kivo_extern/hash_file.hpp"
#include "kivo_extern/test_support.hpp"

namespace kivo_extern::provider {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs QueryProvider against fixture libraries that answer known names in known ways, or that lack
// an export or report another interface version. Tests open a library through open_ok, or call
// open_with_timeout directly when the open itself should fail, then compare answers and error
// texts. Passing a time limit sends the same queries through the worker thread. The pack-tag mode
// lives in the loaded library, so it is shared within the process and has to be put back after
// use. The remaining tests cover the limit parser, the file hash, the version check and the status
// mapping.
std::unique_ptr<QueryProvider> open_ok(const std::string& lib,
                                       std::optional<std::chrono::nanoseconds> t = std::nullopt) {
  auto p = QueryProvider::open_with_timeout(test::lib_path(lib), t);
  if (!p) {
    ADD_FAILURE() << render(p.error());
    return nullptr;
  }
  return std::move(p).value();
}

// The fixture's pack-tag switch, reached through the loaded library.
void set_tag_mode(const std::string& lib, int32_t mode) {
  // Opens the library a second time. The switch reaches the provider under test because both opens
  // share one loaded image, and the mode outlasts this handle while that provider keeps the
  // library loaded.
  auto l = dynlib::Library::open(test::lib_path(lib));
  ASSERT_TRUE(l) << l.error();
  auto s = l->symbol("fixture_set_tag_mode");
  ASSERT_TRUE(s) << s.error();
  reinterpret_cast<void (*)(int32_t)>(*s)(mode);
}

// Runs the whole table once without a limit and once with 5 s, and both ways must give the same
// answers. The prefix of want selects the check: 1 + 2 + 3.5 is written v:6.5, none is a success
// without a value, and err: is followed by the exact failure text.
TEST(ProviderQuery, Statuses) {
  struct Case {
    std::string name;
    std::vector<double> args;
    // "v:<number>", "none", "nan" or "err:<text>"
    std::string want;
  };
  const Case cases[] = {
      {"sum", {1, 2, 3.5}, "v:6.5"},
      {"argc", {}, "v:0"},
      {"st2", {}, "none"},
      {"st3", {}, "nan"},
      {"st4", {1}, "nan"},
      {"st5", {}, "err:property provider 数据包错误（VELMAT_DATA / <exe>/velmat-data 无效）"},
      {"st1", {}, "err:property provider query 'st1' 失败（返回码 1）"},
      {"stm1", {}, "err:property provider query 'stm1' 失败（返回码 -1）"},
  };
  for (auto timeout : {std::optional<std::chrono::nanoseconds>(), std::optional<std::chrono::nanoseconds>(5s)}) {
    auto p = open_ok("kivo_test_provider", timeout);
    ASSERT_TRUE(p);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (timeout ? " timed" : " untimed"));
      auto r = p->query(c.name, c.args);
      if (c.want.rfind("err:", 0) == 0) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want.substr(4));
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      if (c.want == "none") {
        EXPECT_FALSE(r->has_value());
      } else if (c.want == "nan") {
        // NaN is a value, unlike none, and it compares unequal even to itself, hence isnan instead
        // of EXPECT_EQ.
        ASSERT_TRUE(r->has_value());
        EXPECT_TRUE(std::isnan(**r));
      } else {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, std::stod(c.want.substr(2)));
      }
    }
  }
}

// A library without the version export still opens and reports no version, while one that reports
// 2 is refused. A missing kivo_property_is also stops the open, and a file that cannot be loaded
// gives LoadFailed instead of UnknownSymbol.
TEST(ProviderOpen, AbiAndExports) {
  auto p = open_ok("kivo_test_provider");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->abi_version(), std::optional<uint32_t>(1));
  EXPECT_TRUE(p->has_arity_fn());
  EXPECT_TRUE(p->is_property("sum"));
  // A query for st2 succeeds with no value, yet the name is not a property: the two calls use
  // separate exports.
  EXPECT_FALSE(p->is_property("st2"));
  EXPECT_EQ(p->path(), test::lib_path("kivo_test_provider"));

  auto noabi = open_ok("kivo_test_provider_noabi");
  ASSERT_TRUE(noabi);
  EXPECT_EQ(noabi->abi_version(), std::nullopt);
  EXPECT_EQ(noabi->pack_tag(), std::nullopt);

  auto v2 = QueryProvider::open_with_timeout(test::lib_path("kivo_test_provider_abi2"), std::nullopt);
  ASSERT_FALSE(v2);
  EXPECT_EQ(render(v2.error()),
            "extern function 'property provider': unsupported C signature: provider 导出的 ABI v2 "
            "与引擎支持的 v1 不兼容（主版本必须相等）");

  auto nois = QueryProvider::open_with_timeout(test::lib_path("kivo_test_provider_nois"), std::nullopt);
  ASSERT_FALSE(nois);
  const auto* e = nois.error().get_if<extern_error::UnknownSymbol>();
  ASSERT_NE(e, nullptr) << render(nois.error());
  EXPECT_EQ(e->symbol, "kivo_property_is");
  EXPECT_EQ(e->path, test::lib_path("kivo_test_provider_nois"));
  // rfind with start 0 can match only at the front, so this is a prefix test; the text that
  // follows the prefix is left open.
  EXPECT_EQ(e->message.rfind("property provider 缺符号 `kivo_property_is`（ABI v1）: ", 0), 0u) << e->message;

  auto missing = QueryProvider::open_with_timeout("/nonexistent/libp.so", std::nullopt);
  ASSERT_FALSE(missing);
  const auto* lf = missing.error().get_if<extern_error::LoadFailed>();
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->message.rfind("property provider: ", 0), 0u) << lf->message;
}

TEST(ProviderPackTag, Lengths) {
  auto p = open_ok("kivo_test_provider");
  ASSERT_TRUE(p);
  struct Case {
    int32_t mode;
    std::optional<std::string> want;
  };
  // A tag of 512 bytes comes back whole. Modes 1, 3 and 4 must give no tag at all.
  const Case cases[] = {
      {0, std::string("pack-\xe6\xb5\x8b")},
      {1, std::nullopt},
      {2, std::string(512, 'a')},
      {3, std::nullopt},
      {4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The provider stays open across the rows, so pack_tag has to ask the library again on each
    // call for the new mode to show.
    set_tag_mode("kivo_test_provider", c.mode);
    EXPECT_EQ(p->pack_tag(), c.want);
  }
  // The mode outlives this test, so return to the one whose tag a fresh process reports.
  set_tag_mode("kivo_test_provider", 0);
}

TEST(ProviderTimeout, TimedOutQueryStartsAFreshWorker) {
  // The limit leaves the fresh worker ample time to start and answer on a
  // loaded machine; the stuck query sleeps far past it, detached, so nothing
  // waits for it.
  auto p = open_ok("kivo_test_provider", 200ms);
  ASSERT_TRUE(p);
  auto slow = p->query("slow", std::vector<double>{10000});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "property provider query 'slow' 超时（>200 ms；KIVO_PROVIDER_TIMEOUT_MS）");
  // The stuck worker was dropped; a new one answers at once.
  auto fast = p->query("sum", std::vector<double>{2, 3});
  ASSERT_TRUE(fast) << fast.error();
  // The fallback -1 makes an absent answer fail, since 2 + 3 = 5 is expected.
  EXPECT_EQ(fast->value_or(-1), 5.0);
}

// Four threads send ten queries apiece through one provider, and all 40 must get their own sum
// back. For k = 3 and i = 9 that is 12, so an answer handed to the wrong caller would usually be
// noticed.
TEST(ProviderQuery, ConcurrentTimedQueriesAllAnswer) {
  auto p = open_ok("kivo_test_provider", 5s);
  ASSERT_TRUE(p);
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  // k is captured by value because the loop goes on changing it while earlier threads run.
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < 10; ++i) {
        auto r = p->query("sum", std::vector<double>{double(k), double(i)});
        if (r && r->value_or(-1) == k + i) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(EnvTimeout, Parse) {
  using Ms = std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> raw;
    std::optional<long> ms;  // expected limit when ok
    std::string error;       // expected error text, empty when ok
  };
  // Unset and blank values mean no limit, but an explicit 0 is an error. Blanks around the number
  // are ignored when parsing, while the error quotes the raw text, as " 0 " shows. A plus sign is
  // accepted and a minus sign is not. 18446744073709551616 is 2^64, one more than 64 unsigned bits
  // can hold.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"  \t", std::nullopt, ""},
      {" 250 ", 250, ""},
      {"+250", 250, ""},
      {"0", std::nullopt, "必须是正整数毫秒，实际 \"0\""},
      {" 0 ", std::nullopt, "必须是正整数毫秒，实际 \" 0 \""},
      {"-5", std::nullopt, "不是整数毫秒：\"-5\""},
      {"abc", std::nullopt, "不是整数毫秒：\"abc\""},
      {"+", std::nullopt, "不是整数毫秒：\"+\""},
      {"18446744073709551616", std::nullopt, "不是整数毫秒：\"18446744073709551616\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    auto r = env_timeout::parse(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    if (c.ms) {
      EXPECT_EQ(*r, std::optional<Ms>(Ms(*c.ms)));
    } else {
      EXPECT_EQ(*r, std::nullopt);
    }
  }
  // The byte 0xff cannot occur in valid UTF-8, so this takes the separate read-failure path; only
  // the front of its message is fixed here.
  auto bad = env_timeout::parse(std::string("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("读取失败：", 0), 0u);
}

TEST(HashFile, KnownValues) {
  EXPECT_EQ(hash_bytes(""), "cbf29ce4842223259e3779b97f4a7c15");
  const fs::path f = fs::temp_directory_path() / "kivo_extern_hash_empty";
  { std::FILE* h = std::fopen(f.c_str(), "w"); std::fclose(h); }
  auto r = hash_file(f.string());
  ASSERT_TRUE(r) << r.error();
  // An empty file must hash like an empty byte string, which ties hash_file to hash_bytes.
  EXPECT_EQ(*r, "cbf29ce4842223259e3779b97f4a7c15");
  fs::remove(f);
  // FNV-1a of "a" is af63dc4c8601ec8c.
  EXPECT_EQ(hash_bytes("a").substr(0, 16), "af63dc4c8601ec8c");
  EXPECT_FALSE(hash_file("/nonexistent/file"));
  auto p = open_ok("kivo_test_provider");
  ASSERT_TRUE(p);
  auto direct = hash_file(test::lib_path("kivo_test_provider"));
  ASSERT_TRUE(direct);
  // The provider's hash is that of the library file's bytes, so hashing the file directly gives
  // the same 32 characters.
  EXPECT_EQ(p->content_hash(), *direct);
  EXPECT_EQ(p->content_hash().size(), 32u);
}

TEST(MapRc, CheckAbi) {
  EXPECT_TRUE(check_abi(1));
  EXPECT_FALSE(check_abi(0));
  EXPECT_FALSE(check_abi(2));
  // 6 is not a status with a meaning of its own, so it becomes a failure that quotes the code, and
  // the 1.0 in the slot is ignored.
  auto r = map_rc("x", 6, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "property provider query 'x' 失败（返回码 6）");
}

}  // namespace
}  // namespace kivo_extern::provider
