// Lower-case mapping and the comparison form of names.
#include "kivo_syntax/xml/name_form.hpp"

#include <locale.h>  // newlocale
#include <wctype.h>  // towlower_l

#include "kivo_core/text.hpp"

namespace kivo_syntax::xml {

namespace {

// The lower-case mappings of non-ASCII characters come from glibc's UTF-8
// character classes. The locale object is created once and only read
// afterwards, so concurrent readers need no lock.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

constexpr unsigned char ascii_lower(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

}  // namespace

char32_t lower_simple(char32_t cp) {
  if (cp < 0x80) return ascii_lower(static_cast<unsigned char>(cp));
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

void append_comparison_form(std::string& out, std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      ++i;
      if (b == '-' || b == '_') continue;
      out += static_cast<char>(ascii_lower(b));
      continue;
    }
    const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(name, i);
    if (!cp.valid) {
      out += name[i];
    } else if (cp.cp == 0x130) {
      out += 'i';
      kivo_core::text::append_utf8(out, 0x307);
    } else {
      kivo_core::text::append_utf8(out, lower_simple(cp.cp));
    }
    i += cp.len;
  }
}

}  // namespace kivo_syntax::xml
