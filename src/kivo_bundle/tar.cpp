/*
 * Writes and reads ustar archives held wholly in memory. The writer takes two passes over its
 * entries: the first refuses oversized members and adds up the exact output length, the second
 * splits long paths and appends header, data and padding. The reader walks the same 512-byte
 * steps, turns header fields into text through cstr and returns views into its input. Both sides
 * share the padding rule, so they agree on where the next header starts.
 */
#include "kivo_bundle/tar.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kivo_bundle/files.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_bundle::tar {

using kivo_core::err;
using kivo_core::Error;

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxSize = uint64_t{1} << 33;  // 11 octal digits hold less than 8 GiB

// Writes `value` as `digits` zero-padded octal digits at `out`.
void put_octal(char* out, uint64_t value, int digits) {
  // Fills from the right, three bits at a time, and writes no terminator. Bits beyond `digits` are
  // dropped, so callers must bound the value first.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// The outer remainder turns a full block into none: 5 bytes need 507 more, 512 bytes need (512 -
// 0) % 512 = 0.
size_t padding(size_t n) { return (kBlock - n % kBlock) % kBlock; }

}  // namespace

kivo_core::Result<std::string, Error> write_tar(const std::vector<Entry>& entries) {
  size_t total = 2 * kBlock;
  for (const Entry& e : entries) {
    if (e.data.size() >= kMaxSize)
      return err(Error(fmt::format("bundle 成员 `{}` 有 {} 字节，超过 ustar 的 8 GiB 上限", e.path, e.data.size())));
    total += kBlock + e.data.size() + padding(e.data.size());
  }
  std::string out;
  out.reserve(total);
  for (const Entry& e : entries) {
    std::string_view name = e.path, prefix;
    // Exactly 100 bytes still fit, because a full name field needs no closing zero.
    if (e.path.size() > 100) {
      // The slash at the split is stored in neither field; read_tar puts it back between prefix
      // and name.
      const size_t slash = e.path.rfind('/');
      if (slash == std::string_view::npos)
        return err(Error(fmt::format("bundle 路径超过 100 字符且没有 `/`：`{}`", e.path)));
      name = e.path.substr(slash + 1);
      prefix = e.path.substr(0, slash);
      if (name.size() > 100)
        return err(Error(fmt::format(
            "bundle 路径叶子超长（ustar name 上限 100）：`{}` —— 修法：缩短库文件名或目录名（前半段可放进 prefix，上限 155）",
            name)));
      if (prefix.size() > 155)
        return err(Error(fmt::format("bundle 路径前缀超长（ustar prefix 上限 155）：`{}`", prefix)));
    }
    char h[kBlock];
    // Zeroing first also supplies the closing zero of the fields below, which are written one byte
    // short.
    std::memset(h, 0, sizeof h);
    std::memcpy(h, name.data(), name.size());
    std::memcpy(h + 100, "0000644", 7);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    put_octal(h + 124, e.data.size(), 11);
    put_octal(h + 136, 1577836800, 11);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // A path that fits the name field has no prefix, whose view holds no
    // pointer at all: memcpy must not see it.
    if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), prefix.size());
    // The sum counts its own field as eight spaces, so this must follow every other header write.
    // At most 512 * 255 = 130560, it fits six octal digits.
    std::memset(h + 148, ' ', 8);
    uint32_t sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_octal(h + 148, sum, 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, sizeof h);
    out.append(e.data);
    out.append(padding(e.data.size()), '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

std::string cstr(std::string_view field) {
  const size_t z = field.find('\0');
  if (z != std::string_view::npos) field = field.substr(0, z);
  return std::string(kivo_syntax::parser::common::trim(files::lossy_utf8(field)));
}

kivo_core::Result<std::vector<Member>, Error> read_tar(std::string_view bytes) {
  std::vector<Member> members;
  size_t pos = 0;
  while (pos + kBlock <= bytes.size()) {
    const std::string_view h = bytes.substr(pos, kBlock);
    // One zero block is enough to end the walk; an archive that simply runs out of blocks ends it
    // through the loop condition.
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    const std::string name = cstr(h.substr(0, 100));
    const std::string prefix = cstr(h.substr(345, 155));
    const std::string size_text = cstr(h.substr(124, 12));
    uint64_t size = 0;
    if (!size_text.empty()) {
      std::string_view digits = size_text;
      if (digits.front() == '+') digits.remove_prefix(1);
      // A lone "+" leaves no digits and is refused, while a blank field never gets here and keeps
      // size 0.
      const bool octal = !digits.empty() && digits.find_first_not_of("01234567") == std::string_view::npos;
      if (!octal)
        return err(Error(fmt::format("tar 头里的八进制字段 `{}` 读不出来：{}", size_text,
                                     "invalid digit found in string")));
      // At most twelve bytes, so at most 36 bits: no overflow.
      for (char c : digits) size = size * 8 + static_cast<uint64_t>(c - '0');
    }
    const size_t data_start = pos + kBlock;
    // The loop condition keeps data_start within the text, so this subtraction cannot wrap.
    if (size > bytes.size() - data_start)
      return err(Error(fmt::format("tar 条目 `{}` 的长度 {} 超出文件尾 —— 归档被截断", name, size)));
    const char type = h[156];
    if (type == '\0' || type == '0')
      members.emplace_back(prefix.empty() ? name : prefix + "/" + name,
                           bytes.substr(data_start, static_cast<size_t>(size)));
    // Skipped types advance by their size too. Padding may carry pos past the end, which just
    // stops the loop.
    pos = data_start + static_cast<size_t>(size) + padding(static_cast<size_t>(size));
  }
  return members;
}

}  // namespace kivo_bundle::tar
