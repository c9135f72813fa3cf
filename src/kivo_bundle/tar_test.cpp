// Tests of the archive layers: tar headers and reading, gzip framing, the
// checksum text and the member-path rule.
#include "kivo_bundle/tar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/manifest.hpp"
#include "kivo_bundle/sha.hpp"

namespace kivo_bundle {
namespace {

std::string tar_of(const std::vector<tar::Entry>& e) {
  auto r = tar::write_tar(e);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().render());
  return r.ok() ? *r : std::string();
}

TEST(Tar, HeaderFields) {
  const std::string path100(100, 'a');
  const std::string path101 = std::string(40, 'p') + "/" + std::string(60, 'n');
  const std::string t = tar_of({{path100, "hello"}, {path101, ""}});
  // The first header: a 100-byte name fills its field with no terminator.
  EXPECT_EQ(t.substr(0, 100), path100);
  EXPECT_EQ(t.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(t.substr(108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(t.substr(116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(t.substr(124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(t.substr(136, 12), std::string("13602760400\0", 12));
  EXPECT_EQ(t.substr(154, 2), std::string("\0 ", 2));
  EXPECT_EQ(t[156], '0');
  EXPECT_EQ(t.substr(257, 8), std::string("ustar\0" "00", 8));
  // The checksum is the byte sum with the field read as spaces.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(t[i]);
  EXPECT_EQ(std::stoul(t.substr(148, 6), nullptr, 8), sum);
  EXPECT_EQ(t.substr(512, 5), "hello");
  EXPECT_EQ(t.substr(517, 507), std::string(507, '\0'));
  // The second: split at the last "/", leaf in name, rest in prefix.
  const std::string h2 = t.substr(1024, 512);
  EXPECT_EQ(tar::cstr(h2.substr(0, 100)), std::string(60, 'n'));
  EXPECT_EQ(tar::cstr(h2.substr(345, 155)), std::string(40, 'p'));
  // A zero-length member has no data block; two zero blocks end the archive.
  EXPECT_EQ(t.size(), 1024u + 512u + 1024u);
  EXPECT_EQ(t.substr(1536), std::string(1024, '\0'));
  EXPECT_EQ(tar_of({}), std::string(1024, '\0'));
  // A 512-byte member has no padding.
  EXPECT_EQ(tar_of({{"x", std::string(512, 'z')}}).size(), 512u + 512u + 1024u);
}

TEST(Tar, PathsThatDoNotFit) {
  struct Case {
    std::string path, message;
  };
  const std::string leaf101(101, 'l');
  const Case cases[] = {
      {std::string(101, 'x'), "bundle 路径超过 100 字符且没有 `/`：`" + std::string(101, 'x') + "`"},
      // An earlier "/" would fit, but only the last one is tried.
      {"a/" + leaf101.substr(0, 50) + "/" + leaf101,
       "bundle 路径叶子超长（ustar name 上限 100）：`" + leaf101 +
           "` —— 修法：缩短库文件名或目录名（前半段可放进 prefix，上限 155）"},
      {std::string(156, 'p') + "/n", "bundle 路径前缀超长（ustar prefix 上限 155）：`" + std::string(156, 'p') + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = tar::write_tar({{c.path, "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.message);
  }
}

TEST(Tar, ReadsBackAndSkipsOtherTypes) {
  const std::string long_path = std::string(120, 'd') + "/leaf.kivo";
  std::string t = tar_of({{"a", "1"}, {long_path, std::string(600, 'q')}, {"c", ""}});
  auto back = tar::read_tar(t);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].first, long_path);
  EXPECT_EQ((*back)[1].second, std::string(600, 'q'));
  // Without end blocks the members are still all read.
  EXPECT_EQ(tar::read_tar(t.substr(0, t.size() - 1024))->size(), 3u);
  // A directory entry (type 5) is skipped; a blank size reads as 0; a name
  // with trailing spaces reads back trimmed.
  std::string dir = tar_of({{"folder  ", ""}});
  dir[156] = '5';
  EXPECT_TRUE(tar::read_tar(dir)->empty());
  std::string blank = tar_of({{"name   ", ""}});
  std::fill(blank.begin() + 124, blank.begin() + 136, ' ');
  auto b = tar::read_tar(blank);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].first, "name");
  EXPECT_TRUE(tar::read_tar("short")->empty());
}

TEST(Tar, ReadRefusals) {
  struct Case {
    const char* name;
    std::string size_field;
    size_t cut;
    std::string message;
  };
  const Case cases[] = {
      {"not octal", std::string("0000000009\0\0", 12), 0, "tar 头里的八进制字段 `0000000009` 读不出来：invalid digit found in string"},
      {"a minus sign", std::string("-1\0", 3), 0, "tar 头里的八进制字段 `-1` 读不出来：invalid digit found in string"},
      {"a lone plus", std::string("+\0", 2), 0, "tar 头里的八进制字段 `+` 读不出来：invalid digit found in string"},
      {"truncated", "", 612, "tar 条目 `m` 的长度 600 超出文件尾 —— 归档被截断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = tar_of({{"m", std::string(600, 'x')}});
    if (!c.size_field.empty()) std::copy(c.size_field.begin(), c.size_field.end(), t.begin() + 124);
    if (c.cut != 0) t.resize(c.cut);
    auto r = tar::read_tar(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.message);
  }
  // A plus sign before the digits is accepted.
  std::string t = tar_of({{"m", "abc"}});
  const std::string plus("+3\0", 3);
  std::fill(t.begin() + 124, t.begin() + 136, '\0');
  std::copy(plus.begin(), plus.end(), t.begin() + 124);
  EXPECT_EQ((*tar::read_tar(t))[0].second, "abc");
}

TEST(Gzip, FixedHeaderRoundTripAndRefusals) {
  const std::string data = "some bytes, some bytes, some bytes";
  const std::string z = gzip::compress(data);
  EXPECT_EQ(z.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10));
  EXPECT_EQ(*gzip::decompress(z, 1000), data);
  EXPECT_EQ(*gzip::decompress(gzip::compress(""), 10), "");
  // Over the limit, truncated, trailing bytes, corrupt, not gzip at all.
  EXPECT_TRUE(gzip::decompress(gzip::compress(std::string(100000, 'a')), 99999).error().too_large);
  EXPECT_FALSE(gzip::decompress(z.substr(0, z.size() - 4), 1000).ok());
  EXPECT_EQ(gzip::decompress(z + "x", 1000).error().reason, "trailing bytes after the gzip stream");
  std::string bad = z;
  bad[z.size() - 6] ^= 0x55;
  EXPECT_FALSE(gzip::decompress(bad, 1000).ok());
  EXPECT_FALSE(gzip::decompress(std::string(1024, '\0'), 1000).ok());
  EXPECT_FALSE(gzip::decompress("", 1000).ok());
}

// Members are read in place: each member's bytes lie inside the archive
// text, so a large member is never held twice.
TEST(Tar, MembersAreViewsIntoTheArchive) {
  const std::string t = tar_of({{"a", std::string(700, 'a')}, {"b", "bb"}});
  auto back = tar::read_tar(t);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  for (const auto& [path, data] : *back) {
    SCOPED_TRACE(path);
    EXPECT_GE(data.data(), t.data());
    EXPECT_LE(data.data() + data.size(), t.data() + t.size());
  }
  EXPECT_EQ((*back)[0].second, std::string(700, 'a'));
}

// The inflated text is reserved at the length the trailer states; a
// trailer that states another length than the stream inflates to is an
// error whichever way it lies, never a shortened or padded text.
TEST(Gzip, ATrailerThatMisstatesTheLengthIsRefused) {
  const std::string data(5000, 'z');
  const std::string z = gzip::compress(data);
  const auto with_length = [&](uint32_t n) {
    std::string edited = z;
    for (size_t i = 0; i < 4; ++i) edited[z.size() - 4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return edited;
  };
  const auto inflated = gzip::decompress(z, 10000);
  ASSERT_TRUE(inflated.ok());
  EXPECT_EQ(*inflated, data);
  EXPECT_LT(inflated->capacity(), 2 * data.size());
  for (const uint32_t n : {0u, 1u, 4999u, 5001u, 9999u, 10001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    const auto r = gzip::decompress(with_length(n), 10000);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().too_large);
    EXPECT_EQ(r.error().reason, "incorrect length check");
  }
  // Over the limit stays over the limit, whatever the trailer states.
  EXPECT_TRUE(gzip::decompress(with_length(10), 4000).error().too_large);
}

TEST(Sums, ShaSanitizeAndParse) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sanitize_gav("org.x:lib:1.0/y"), "org.x__lib__1.0/y");
  EXPECT_EQ(sanitize_gav("plain"), "plain");
  const auto m = parse_sums(
      "abc  path with space\n"
      "def *star-form\n"
      "   \n"
      "\n"
      "ghi  crlf\r\n"
      "jkl  path with space\n"
      " lead  x  ");
  const std::map<std::string, std::string> expected = {
      {"path with space", "jkl"}, {"crlf", "ghi"}, {"x", " lead"}};
  EXPECT_EQ(m, expected);
}

TEST(MemberPath, UnsafePathsAreRefused) {
  for (const char* ok : {"libs/a__b__1/x.kivo", "model/m.kivo", "registry.tsv"}) EXPECT_TRUE(check_member_path(ok).ok()) << ok;
  for (const char* bad : {"/etc/x", "libs/../x", "libs/./x", "libs//x", "libs/x/", "a\\b", "a\x01" "b", "..", ""}) {
    auto r = check_member_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().render(), fmt::format("bundle 成员路径不安全：`{}` —— 不得是绝对路径，不得含空段、`.`、`..`、反斜杠或控制字符", bad));
  }
}

}  // namespace
}  // namespace kivo_bundle
