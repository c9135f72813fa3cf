// Tests of the SipHash hasher, the symbol path hash and the Symbols interning
// table, including a counting global operator new that proves hits allocate
// nothing.
#include "kivo_core/sym.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/siphash.hpp"

// ---- Allocation counting ----
//
// These replacements serve the whole test binary, so they must behave like
// the standard ones everywhere; they only count on a thread that is inside an
// AllocationCounter region.

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

void* counted_alloc(size_t size, size_t align) noexcept {
  if (t_counting) ++t_allocations;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* counted_alloc_or_throw(size_t size, size_t align) {
  for (;;) {
    if (void* p = counted_alloc(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// Counts the allocations of the current thread while it lives.
class AllocationCounter {
 public:
  AllocationCounter() {
    t_allocations = 0;
    t_counting = true;
  }
  ~AllocationCounter() { t_counting = false; }
  size_t count() const { return t_allocations; }
};
}  // namespace

void* operator new(size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new[](size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new(size_t n, std::align_val_t a) {
  return counted_alloc_or_throw(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return counted_alloc_or_throw(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace kivo_core::sym {

// Builds tables whose index keys are remapped, to force hash collisions.
struct SymbolsTestAccess {
  static Symbols with_key_remap(uint64_t (*remap)(uint64_t)) { return Symbols(remap); }
};

namespace {

using siphash::Key;
using siphash::SipHash13;
using siphash::SipHash24;
using Path = std::vector<std::string>;

// ---- SipHash ----

// A one-shot SipHash-C-D written straight from the algorithm's definition
// (whole message padded into 8-byte words), independent of the incremental
// hasher's buffering.
uint64_t reference_siphash(int c, int d, std::string_view msg, uint64_t k0, uint64_t k1) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  std::vector<unsigned char> padded(msg.begin(), msg.end());
  while (padded.size() % 8 != 7) padded.push_back(0);
  padded.push_back(static_cast<unsigned char>(msg.size() & 0xff));
  for (size_t w = 0; w < padded.size(); w += 8) {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= uint64_t{padded[w + i]} << (8 * i);
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

Key key_00_to_0f() {
  std::array<uint8_t, 16> bytes;
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  return siphash::key_from_bytes(bytes);
}

// Published SipHash-2-4 vectors: key 00..0f, message 00 01 .. (n-1).
TEST(SipHashTest, SipHash24MatchesPublishedVectors) {
  struct Case {
    size_t length;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
      {63, 0x958a324ceb064572ULL},
  };
  const Key key = key_00_to_0f();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    const std::string msg = counting_bytes(c.length);
    EXPECT_EQ(siphash::siphash24(msg, key), c.expected);
    EXPECT_EQ(reference_siphash(2, 4, msg, key.k0, key.k1), c.expected);
  }
}

// Every way of cutting a message into three pieces (around the 8-byte block
// boundaries), and byte-by-byte feeding, hashes like the whole message.
TEST(SipHashTest, PiecewiseFeedingMatchesOneShot) {
  const Key key = key_00_to_0f();
  for (size_t n = 0; n <= 33; ++n) {
    const std::string msg = counting_bytes(n);
    const uint64_t want13 = reference_siphash(1, 3, msg, key.k0, key.k1);
    const uint64_t want24 = reference_siphash(2, 4, msg, key.k0, key.k1);
    SCOPED_TRACE(testing::Message() << "length " << n);
    ASSERT_EQ(siphash::siphash13(msg, key), want13);
    ASSERT_EQ(siphash::siphash24(msg, key), want24);

    SipHash13 bytewise(key);
    for (char ch : msg) bytewise.write_u8(static_cast<uint8_t>(ch));
    ASSERT_EQ(bytewise.finish(), want13);

    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        SipHash13 h13(key);
        SipHash24 h24(key);
        const std::string_view v(msg);
        h13.write(v.substr(0, i));
        h24.write(v.substr(0, i));
        // finish() in mid-stream must not disturb the stream.
        ASSERT_EQ(h13.finish(), reference_siphash(1, 3, v.substr(0, i), key.k0, key.k1));
        h13.write(v.substr(i, j - i));
        h24.write(v.substr(i, j - i));
        h13.write(v.substr(j));
        h24.write(v.substr(j));
        ASSERT_EQ(h13.finish(), want13) << "cuts at " << i << " and " << j;
        ASSERT_EQ(h24.finish(), want24) << "cuts at " << i << " and " << j;
      }
    }
  }
}

// The hash of the empty path: SipHash-1-3 of the empty message, zero key.
TEST(SipHashTest, EmptyInputUnderZeroKey) {
  const uint64_t expected = 0xd1fba762150c532cULL;
  EXPECT_EQ(reference_siphash(1, 3, "", 0, 0), expected);
  EXPECT_EQ(siphash::siphash13(""), expected);

  SipHash13 pieces;
  pieces.write(std::string_view());
  pieces.write(std::span<const uint8_t>());
  pieces.write("");
  EXPECT_EQ(pieces.finish(), expected);

  EXPECT_EQ(Symbols::hash_path(std::vector<std::string>{}), std::make_pair(expected, size_t{0}));
}

// ---- Path hash ----

TEST(PathHashTest, FeedsEachComponentThenFF) {
  struct Case {
    std::vector<std::string_view> components;
    std::string_view stream;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "\xFF"},
      {{"", ""}, "\xFF\xFF"},
      {{"ab"}, "ab\xFF"},
      {{"a", "b"}, "a\xFF" "b\xFF"},
      {{"a.b"}, "a.b\xFF"},
      {{"pump", "inlet", "p"}, "pump\xFFinlet\xFFp\xFF"},
      // Components of 7, 8 and 9 bytes put the separators on either side of
      // a block boundary.
      {{"abcdefg", "abcdefgh", "abcdefghi"}, "abcdefg\xFF" "abcdefgh\xFF" "abcdefghi\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stream of " << c.stream.size() << " bytes");
    const auto [hash, count] = Symbols::hash_path(c.components);
    EXPECT_EQ(hash, siphash::siphash13(c.stream));
    EXPECT_EQ(count, c.components.size());
  }
}

TEST(PathHashTest, AnyRangeOfTextsHashesAlike) {
  const auto want = Symbols::hash_path({"pipe12", "inlet", "p"});
  const std::vector<std::string> owned{"pipe12", "inlet", "p"};
  const std::array<const char*, 3> chars{"pipe12", "inlet", "p"};
  const std::list<std::string_view> listed{"pipe12", "inlet", "p"};
  EXPECT_EQ(Symbols::hash_path(owned), want);
  EXPECT_EQ(Symbols::hash_path(chars), want);
  EXPECT_EQ(Symbols::hash_path(listed), want);
  // clang 14 cannot compile the range adaptors of libstdc++ 12.
#if !defined(__clang__) || __clang_major__ >= 15 || defined(_LIBCPP_VERSION)
  EXPECT_EQ(Symbols::hash_path(owned | std::views::transform(
                                           [](const std::string& s) { return std::string_view(s); })),
            want);
#endif
}

// ---- Symbols ----

// Paths that are easily confused with one another; all pairwise distinct.
const std::vector<Path> kLookalikes = {
    {},           {""},          {"", ""},     {"ab"},      {"a", "b"},     {"a.b"},
    {"a", "b", "c"}, {"a.b", "c"}, {"a", "b.c"}, {"a", ""},  {"", "a"},      {"ba"},
    {"a", "", "b"},  {"pump", "inlet", "p"},
};

TEST(SymbolsTest, DenseIdsInInterningOrder) {
  Symbols syms;
  EXPECT_TRUE(syms.empty());
  for (size_t i = 0; i < kLookalikes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "path " << i);
    EXPECT_EQ(syms.intern(kLookalikes[i]), SymId(static_cast<uint32_t>(i)));
    EXPECT_EQ(syms.size(), i + 1);
  }
  EXPECT_EQ(syms.paths(), kLookalikes);

  // Distinct paths also hash apart (no accidental collisions among them).
  for (size_t i = 0; i < kLookalikes.size(); ++i) {
    for (size_t j = i + 1; j < kLookalikes.size(); ++j) {
      EXPECT_NE(Symbols::hash_path(kLookalikes[i]).first, Symbols::hash_path(kLookalikes[j]).first)
          << i << " vs " << j;
    }
  }

  // Each hash lists exactly its own symbol.
  for (size_t i = 0; i < kLookalikes.size(); ++i) {
    EXPECT_EQ(syms.by_hash(Symbols::hash_path(kLookalikes[i]).first),
              std::vector<SymId>{SymId(static_cast<uint32_t>(i))});
  }
}

TEST(SymbolsTest, EveryFindOrAddFormFindsTheSameSymbol) {
  Symbols syms;
  for (const Path& p : kLookalikes) syms.intern(p);
  const size_t n = syms.size();

  for (size_t i = 0; i < kLookalikes.size(); ++i) {
    const Path& p = kLookalikes[i];
    const SymId want(static_cast<uint32_t>(i));
    SCOPED_TRACE(testing::Message() << "path " << i << " \"" << syms.dotted(want) << "\"");
    const std::vector<std::string_view> refs(p.begin(), p.end());

    EXPECT_EQ(syms.lookup(std::span<const std::string>(p)), want);
    EXPECT_EQ(syms.lookup(std::span<const std::string_view>(refs)), want);
    EXPECT_EQ(syms.intern(Path(p)), want);
    EXPECT_EQ(syms.intern(std::span<const std::string_view>(refs)), want);
    EXPECT_EQ(syms.intern_refs(refs), want);
    if (p.size() == 1) {
      EXPECT_EQ(syms.intern(std::string_view(p[0])), want);
    }
    // A borrowed prefix of every length followed by the rest.
    for (size_t k = 0; k <= p.size(); ++k) {
      EXPECT_EQ(syms.intern_strs(std::span<const std::string>(p).first(k),
                                 std::span<const std::string_view>(refs).subspan(k)),
                want)
          << "prefix of " << k;
    }
  }
  EXPECT_EQ(syms.size(), n);
  EXPECT_EQ(syms.paths(), kLookalikes);

  // Braced lists pick the list-of-texts forms, and {} is the empty path.
  EXPECT_EQ(syms.intern({"a", "b"}), syms.lookup({"a", "b"}));
  EXPECT_EQ(syms.intern({}), SymId(0));
  EXPECT_EQ(syms.lookup({}), SymId(0));
  EXPECT_EQ(syms.intern_strs(kLookalikes[4], {}), SymId(4));
  EXPECT_EQ(syms.intern_strs(std::span<const std::string>(kLookalikes[4]).first(1), {"b"}),
            SymId(4));
  EXPECT_EQ(syms.size(), n);
}

// Consecutive paths that share their first components in every way (the
// same instance's next member, a sibling of a deeper level, a path shorter
// or longer than the previous one, paths deeper than any remembered run,
// lookalike texts that differ only in the last byte) get the symbols a
// table fed one path at a time from scratch agrees with.
TEST(SymbolsTest, PathsSharingLeadingComponentsStayDistinct) {
  const std::vector<Path> order = {
      {"r1", "p", "v"}, {"r1", "p", "i"}, {"r1", "n", "v"}, {"r1", "R"}, {"r1"}, {"r1", "p"},
      {"r1", "p", "v"}, {"r10", "p", "v"}, {"r1", "p", "vv"}, {"r", "1p", "v"}, {},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "l"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "x"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
      {"a", "b", "c", "d", "e", "f", "g", "h"}, {"a", "b"}, {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
      {"r1", "p", "v"}, {"", "p"}, {"", ""}, {"r1", "p", ""}};
  Symbols syms;
  std::vector<Path> distinct;
  for (size_t i = 0; i < order.size(); ++i) {
    const Path& p = order[i];
    SCOPED_TRACE(testing::Message() << "path " << i);
    const auto at = std::find(distinct.begin(), distinct.end(), p);
    const SymId want(static_cast<uint32_t>(at - distinct.begin()));
    if (at == distinct.end()) distinct.push_back(p);
    // Each form in turn, so every form follows every other once.
    const std::vector<std::string_view> refs(p.begin(), p.end());
    const size_t half = p.size() / 2;
    SymId got;
    switch (i % 4) {
      case 0: got = syms.intern(p); break;
      case 1: got = syms.intern_refs(refs); break;
      case 2:
        got = syms.intern_strs(std::span<const std::string>(p).first(half),
                               std::span<const std::string_view>(refs).subspan(half));
        break;
      default: {
        // A prefix read from the table itself, when it is there.
        const auto prefix = syms.lookup(std::span<const std::string>(p).first(half));
        got = prefix ? syms.intern_strs(syms.path(*prefix), std::span<const std::string_view>(refs).subspan(half))
                     : syms.intern(p);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(syms.size(), distinct.size());
  }
  EXPECT_EQ(syms.paths(), distinct);
  for (size_t i = 0; i < distinct.size(); ++i)
    EXPECT_EQ(syms.lookup(std::span<const std::string>(distinct[i])), SymId(static_cast<uint32_t>(i)));
}

// A network's instances one after another, each member found again right
// away and members of instances met long before asked again in between, so
// that new paths, recent ones and long-filed ones all meet: every find-or-add
// and every find agrees with a plain map of the paths.
TEST(SymbolsTest, ManyInstancesAgreeWithAPlainMap) {
  Symbols syms;
  std::map<Path, uint32_t> want;
  auto check = [&](const Path& p) {
    const auto [it, added] = want.emplace(p, static_cast<uint32_t>(want.size()));
    ASSERT_EQ(syms.intern(p), SymId(it->second)) << (added ? "new " : "again ") << p.front();
    ASSERT_EQ(syms.lookup(std::span<const std::string>(p)), SymId(it->second));
  };
  const std::vector<Path> members = {{"R"}, {"p", "v"}, {"p", "i"}, {"n", "v"}, {"n", "i"}, {"p", "v"}};
  for (int k = 0; k < 400; ++k) {
    const std::string name = (k % 2 ? "c" : "r") + std::to_string(k / 2);
    for (const Path& m : members) {
      Path p{name};
      p.insert(p.end(), m.begin(), m.end());
      check(p);
    }
    check({name});
    if (k % 7 == 0) check({"r" + std::to_string(k / 5), "p", "v"});
    if (k % 11 == 0) check({"r" + std::to_string(k / 3), "q"});
  }
  EXPECT_EQ(syms.size(), want.size());
  for (const auto& [p, id] : want) {
    EXPECT_EQ(syms.lookup(std::span<const std::string>(p)), SymId(id));
    EXPECT_EQ(syms.by_hash(Symbols::hash_path(p).first), std::vector<SymId>{SymId(id)});
  }
}

// Fetching text slots ahead is a hint only: on an empty table, and for
// texts present, absent or added later, the ids and paths come out as they
// do without it.
TEST(SymbolsTest, FetchingTextsAheadChangesNothing) {
  Symbols hinted, plain;
  hinted.prefetch_text("b");  // no text index yet
  const std::vector<Path> paths = {{"b", "u1"}, {"b", "u2"}, {"b", "u1"}, {"c"}, {"b", "u3"}};
  for (const Path& p : paths) {
    for (const Path& q : paths) hinted.prefetch_text(q.back());
    EXPECT_EQ(hinted.intern(p), plain.intern(p));
  }
  EXPECT_EQ(hinted.paths(), plain.paths());
  EXPECT_EQ(hinted.size(), 4u);
}

TEST(SymbolsTest, ProbeSplitsAtEveryDot) {
  Symbols syms;
  for (const Path& p : kLookalikes) syms.intern(p);
  const auto id_of = [&](const Path& p) { return syms.lookup(std::span<const std::string>(p)); };

  struct Case {
    std::string_view dotted;
    std::optional<Path> finds;
  };
  const Case cases[] = {
      {"a.b", Path{"a", "b"}},  // not the one-component "a.b"
      {"ab", Path{"ab"}},
      {"", Path{""}},           // the one empty component, not the empty path
      {".", Path{"", ""}},
      {"a.", Path{"a", ""}},
      {".a", Path{"", "a"}},
      {"a..b", Path{"a", "", "b"}},
      {"a.b.c", Path{"a", "b", "c"}},
      {"pump.inlet.p", Path{"pump", "inlet", "p"}},
      {"pump.inlet", std::nullopt},
      {"pump.inlet.p.", std::nullopt},
      {"b.a", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "probe \"" << c.dotted << "\"");
    if (c.finds) {
      ASSERT_TRUE(id_of(*c.finds).has_value());
      EXPECT_EQ(syms.probe(c.dotted), id_of(*c.finds));
    } else {
      EXPECT_EQ(syms.probe(c.dotted), std::nullopt);
    }
  }
}

TEST(SymbolsTest, ReadsNamesBack) {
  Symbols syms;
  syms.intern({"pump", "inlet", "p"});
  syms.intern(Path{});
  syms.intern("x");
  syms.intern({"a.b", "c"});

  EXPECT_EQ(syms.path(SymId(0)), (Path{"pump", "inlet", "p"}));
  EXPECT_EQ(syms.dotted(SymId(0)), "pump.inlet.p");
  EXPECT_EQ(syms.flat_name(SymId(0)), "pump__inlet__p");
  EXPECT_EQ(syms.dotted(SymId(1)), "");
  EXPECT_EQ(syms.dotted(SymId(3)), "a.b.c");
  EXPECT_EQ(syms.flat_name(SymId(3)), "a.b__c");

  const std::vector<std::pair<SymId, std::string>> want = {
      {SymId(0), "pump__inlet__p"}, {SymId(1), ""}, {SymId(2), "x"}, {SymId(3), "a.b__c"}};
  EXPECT_EQ(syms.flat_names(), want);
  std::vector<std::pair<SymId, std::string>> seen;
  syms.for_each_flat_name([&](SymId id, const std::string& name) { seen.emplace_back(id, name); });
  EXPECT_EQ(seen, want);
}

TEST(SymbolsTest, IdentifierBeyondTheTableIsAnInternalError) {
  Symbols syms;
  syms.intern("x");
  for (uint32_t n : {1u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "SymId " << n);
    try {
      syms.path(SymId(n));
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "internal error: symbol " + std::to_string(n) +
                    " is beyond the symbol table of 1 symbols");
    }
    EXPECT_THROW(syms.dotted(SymId(n)), std::logic_error);
    EXPECT_THROW(syms.flat_name(SymId(n)), std::logic_error);
  }
}

TEST(SymbolsTest, FailedFindsLeaveTheTableUnchanged) {
  Symbols syms;
  syms.intern({"a", "b"});
  syms.intern(Path{});
  const auto before = syms.paths();
  const Path absent{"a", "c"};
  const std::vector<std::string_view> absent_refs{"a", "b", "c"};

  EXPECT_EQ(syms.lookup(std::span<const std::string>(absent)), std::nullopt);
  EXPECT_EQ(syms.lookup(absent_refs), std::nullopt);
  EXPECT_EQ(syms.probe("a"), std::nullopt);
  EXPECT_EQ(syms.probe(""), std::nullopt);  // the empty path is in, not (""),
  EXPECT_EQ(syms.paths(), before);
  EXPECT_EQ(syms.by_hash(Symbols::hash_path(absent).first), std::vector<SymId>{});
  EXPECT_EQ(syms.intern(absent), SymId(2));
}

// Extending a path borrowed from the same table, while the table grows, must
// copy the prefix before it can move.
TEST(SymbolsTest, InternStrsOfAPathOfTheSameTable) {
  Symbols syms;
  SymId last = syms.intern({"unit", "x"});
  for (int i = 0; i < 200; ++i) {
    last = syms.intern_strs(syms.path(last), {"d", std::to_string(i)});
  }
  EXPECT_EQ(syms.size(), 201u);
  EXPECT_EQ(syms.path(last).size(), 402u);
  EXPECT_EQ(syms.path(last)[400], "d");
  EXPECT_EQ(syms.path(last)[401], "199");
  EXPECT_EQ(syms.path(SymId(1)), (Path{"unit", "x", "d", "0"}));
}

// Component texts are stored once, in blocks: a copied table keeps its own
// texts after the original is gone, a moved-from table is empty and usable,
// and texts larger than a block (or many small ones) read back intact.
TEST(SymbolsTest, CopiesAndMovesKeepTheirTexts) {
  std::vector<Path> paths = kLookalikes;
  paths.push_back({std::string(100000, 'x'), "p"});      // beyond one block
  paths.push_back({"p", std::string(20000, 'y'), "p"});  // a block of its own
  for (int i = 0; i < 5000; ++i) paths.push_back({"stage_" + std::to_string(i), "p", "v"});
  auto check = [&](const Symbols& syms) {
    ASSERT_EQ(syms.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      const SymId id(static_cast<uint32_t>(i));
      ASSERT_EQ(syms.path(id), paths[i]) << "path " << i;
      ASSERT_EQ(syms.lookup(std::span<const std::string>(paths[i])), id) << "path " << i;
    }
  };

  std::optional<Symbols> original(std::in_place);
  for (const Path& p : paths) original->intern(p);
  check(*original);
  Symbols copy = *original;
  original.reset();
  check(copy);

  Symbols moved = std::move(copy);
  check(moved);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): reuse is allowed
  EXPECT_EQ(copy.intern({"fresh", "p"}), SymId(0));
  EXPECT_EQ(copy.path(SymId(0)), (Path{"fresh", "p"}));
  EXPECT_EQ(copy.lookup({"a", "b"}), std::nullopt);

  // The copy grows on its own: its new symbols do not show in the source.
  Symbols grown = moved;
  EXPECT_EQ(grown.intern({"stage_1", "p", "i"}), SymId(static_cast<uint32_t>(paths.size())));
  EXPECT_EQ(moved.lookup({"stage_1", "p", "i"}), std::nullopt);
  check(moved);
}

// A path reads back as a list of texts: by position, from either end, in
// order, and as an owned copy.
TEST(SymbolsTest, PathViewReadsTheComponents) {
  Symbols syms;
  const SymId id = syms.intern({"pump", "inlet", "p"});
  const SymId none = syms.intern(Path{});
  const PathView v = syms.path(id);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.front(), "pump");
  EXPECT_EQ(v[1], "inlet");
  EXPECT_EQ(v.back(), "p");
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), (Path{"pump", "inlet", "p"}));
  EXPECT_EQ(v.to_vector(), (Path{"pump", "inlet", "p"}));
  EXPECT_EQ(std::vector<std::string>(std::make_reverse_iterator(v.end()), std::make_reverse_iterator(v.begin())),
            (Path{"p", "inlet", "pump"}));
  EXPECT_EQ(v.end() - v.begin(), 3);
  EXPECT_TRUE(syms.path(none).empty());
  EXPECT_EQ(syms.path(none).begin(), syms.path(none).end());
  EXPECT_EQ(syms.path(id), syms.path(id));
  EXPECT_FALSE(syms.path(id) == syms.path(none));
  EXPECT_FALSE(syms.path(id) == (Path{"pump", "inlet"}));
  EXPECT_FALSE(syms.path(id) == (Path{"pump", "inlet", "q"}));
  // Extending a stored path by text number finds the same symbol as by text.
  const SymId q = syms.intern_strs(syms.path(id), {"q"});
  EXPECT_EQ(syms.lookup({"pump", "inlet", "p", "q"}), q);
  EXPECT_EQ(syms.intern_strs(syms.path(id), {"q"}), q);
  EXPECT_EQ(syms.intern_strs(syms.path(id)), id);
}

// With every path forced onto one hash, symbols are told apart by the full
// comparison; with two hashes, the runs interleave. Enough symbols to grow the
// index several times, so runs wrap around its end and get re-inserted.
TEST(SymbolsTest, CollidingHashesAreToldApartInInterningOrder) {
  struct Case {
    const char* name;
    uint64_t (*remap)(uint64_t);
  };
  const Case cases[] = {
      {"one hash", [](uint64_t) -> uint64_t { return 0x2a; }},
      {"two hashes", [](uint64_t h) -> uint64_t { return 0x0f + (h & 1); }},
      // The index keeps the low 32 bits: hashes alike there but not above
      // share slots and must still be listed apart.
      {"two hashes alike in their low half", [](uint64_t h) -> uint64_t { return ((h & 1) << 40) | 0x2a; }},
      // Low halves near the top have their home slots at the index's end,
      // so their runs wrap around to its start whatever its size.
      {"two hashes at the top", [](uint64_t h) -> uint64_t { return 0xFFFFFFF0u + (h & 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Symbols syms = SymbolsTestAccess::with_key_remap(c.remap);
    std::vector<Path> paths = kLookalikes;
    for (int i = 0; i < 100; ++i) paths.push_back({"n" + std::to_string(i), "p"});
    for (size_t i = 0; i < paths.size(); ++i) {
      ASSERT_EQ(syms.intern(paths[i]), SymId(static_cast<uint32_t>(i)));
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::vector<std::string_view> refs(paths[i].begin(), paths[i].end());
      EXPECT_EQ(syms.lookup(std::span<const std::string>(paths[i])), SymId(static_cast<uint32_t>(i)));
      EXPECT_EQ(syms.intern_refs(refs), SymId(static_cast<uint32_t>(i)));
    }
    EXPECT_EQ(syms.size(), paths.size());
    EXPECT_EQ(syms.probe("a.b"), SymId(4));
    EXPECT_EQ(syms.probe("a.b.c"), SymId(6));
    EXPECT_EQ(syms.probe("n7.p"), SymId(static_cast<uint32_t>(kLookalikes.size() + 7)));
    EXPECT_EQ(syms.probe("n7.q"), std::nullopt);
    EXPECT_EQ(syms.lookup({"b", "a"}), std::nullopt);

    // Every symbol is in exactly one hash list, the one of its own path's
    // hash, and each list is in interning order.
    std::set<std::vector<SymId>> lists;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::vector<SymId> list = syms.by_hash(Symbols::hash_path(paths[i]).first);
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "path " << i;
      EXPECT_NE(std::find(list.begin(), list.end(), SymId(static_cast<uint32_t>(i))), list.end());
      lists.insert(list);
    }
    size_t listed = 0;
    for (const auto& list : lists) listed += list.size();
    EXPECT_EQ(listed, paths.size());
  }
}

// Room made ahead (before, between and beyond what is interned) changes no
// identifier, no text number and no hash list, with hashes that collide or not.
TEST(SymbolsTest, ReservingChangesNothingObservable) {
  std::vector<Path> paths;
  for (int k = 0; k < 300; ++k) {
    const std::string name = (k % 2 ? "c" : "r") + std::to_string(k / 2);
    for (const char* member : {"R", "p", "n"}) {
      paths.push_back({name, member});
      paths.push_back({name, member, "v"});
    }
    paths.push_back({"r" + std::to_string(k / 3), "p", "v"});  // often a hit
    paths.push_back({"top", "sub" + std::to_string(k % 7), name});
  }
  for (uint64_t (*remap)(uint64_t) : {+[](uint64_t h) { return h; }, +[](uint64_t h) { return h & 3; },
                                      +[](uint64_t h) { return 0xFFFFFFFCu | (h & 3); }}) {
    Symbols plain = SymbolsTestAccess::with_key_remap(remap);
    Symbols reserved = SymbolsTestAccess::with_key_remap(remap);
    reserved.reserve(500, 1200, 200);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i == paths.size() / 2) reserved.reserve(100000, 300000, 100000);
      ASSERT_EQ(reserved.intern(paths[i]), plain.intern(paths[i])) << i;
    }
    ASSERT_EQ(reserved.size(), plain.size());
    for (uint32_t n = 0; n < plain.size(); ++n) {
      const PathView a = plain.path(SymId(n)), b = reserved.path(SymId(n));
      ASSERT_EQ(a, b);
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.text_number(i), b.text_number(i));
      const uint64_t hash = Symbols::hash_path(a).first;
      EXPECT_EQ(reserved.by_hash(hash), plain.by_hash(hash));
    }
  }
}

// A table whose indexes were released answers every find as before, by id
// and with colliding hashes too; a find-or-add after it (and a reserve)
// rebuilds them, finding the paths held and numbering new ones and new texts
// on from the last, and a copy or a move keeps the released state.
TEST(SymbolsTest, ReleasedIndexChangesNoAnswer) {
  std::vector<Path> paths = kLookalikes;
  for (int k = 0; k < 200; ++k) {
    paths.push_back({"r" + std::to_string(k), "p", "v"});
    paths.push_back({"r" + std::to_string(k), "n"});
  }
  const std::vector<Path> absent = {{"b", "a"}, {"r7", "p"}, {"r200", "n"}, {"a", "b", "c", "d"}, {"ab", ""}};
  for (uint64_t (*remap)(uint64_t) : {+[](uint64_t h) { return h; }, +[](uint64_t h) { return h & 3; }}) {
    // Released with symbols still waiting to be filed (not a multiple of
    // the batch) and after a text of its own was added last.
    for (const size_t released_at : {paths.size(), paths.size() - 5}) {
      Symbols syms = SymbolsTestAccess::with_key_remap(remap);
      for (size_t i = 0; i < released_at; ++i) ASSERT_EQ(syms.intern(paths[i]), SymId(static_cast<uint32_t>(i)));
      std::vector<std::vector<SymId>> lists;
      std::vector<std::optional<SymId>> probed;
      for (size_t i = 0; i < released_at; ++i) {
        lists.push_back(syms.by_hash(Symbols::hash_path(paths[i]).first));
        probed.push_back(syms.probe(syms.dotted(SymId(static_cast<uint32_t>(i)))));
      }
      syms.release_index();
      EXPECT_TRUE(syms.index_released());
      for (size_t i = 0; i < released_at; ++i) {
        const SymId id(static_cast<uint32_t>(i));
        EXPECT_EQ(syms.lookup(std::span<const std::string>(paths[i])), id) << i;
        EXPECT_EQ(syms.probe(syms.dotted(id)), probed[i]) << i;
        EXPECT_EQ(syms.by_hash(Symbols::hash_path(paths[i]).first), lists[i]) << i;
        EXPECT_EQ(syms.path(id), paths[i]);
      }
      for (const Path& p : absent) EXPECT_EQ(syms.lookup(std::span<const std::string>(p)), std::nullopt);

      const Symbols copy = syms;
      EXPECT_TRUE(copy.index_released());
      EXPECT_EQ(copy.lookup({"r3", "p", "v"}), syms.lookup({"r3", "p", "v"}));

      // The rest of the paths, then the first ones again.
      for (size_t i = released_at; i < paths.size(); ++i) {
        EXPECT_EQ(syms.intern(paths[i]), SymId(static_cast<uint32_t>(i))) << i;
        EXPECT_FALSE(syms.index_released());
      }
      for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(syms.intern(paths[i]), SymId(static_cast<uint32_t>(i)));
      const SymId fresh = syms.intern({"brand", "new"});
      EXPECT_EQ(fresh, SymId(static_cast<uint32_t>(paths.size())));
      EXPECT_EQ(syms.lookup({"brand", "new"}), fresh);
      EXPECT_EQ(syms.path(fresh).text_number(0) + 1, syms.path(fresh).text_number(1));

      Symbols moved = SymbolsTestAccess::with_key_remap(remap);
      moved.intern({"x"});
      moved.release_index();
      Symbols target = std::move(moved);
      EXPECT_TRUE(target.index_released());
      target.reserve(10, 10, 10);
      EXPECT_FALSE(target.index_released());
      EXPECT_EQ(target.lookup({"x"}), SymId(0));
      EXPECT_EQ(target.intern({"y"}), SymId(1));
    }
  }
}

// A table large enough that its indexes' pages are handed back on release:
// the storage freed that way is taken again by the next large lists and by
// the rebuilt indexes, and every path is still found under its id.
TEST(SymbolsTest, LargeReleasedIndexIsRebuiltWhole) {
  constexpr uint32_t kInstances = 60000;
  Symbols syms;
  auto path_of = [](uint32_t k) { return Path{"c" + std::to_string(k), k % 2 ? "v" : "p", "i"}; };
  for (uint32_t k = 0; k < kInstances; ++k) ASSERT_EQ(syms.intern(path_of(k)), SymId(k));
  syms.release_index();
  // Fresh lists of about the size freed, written through.
  std::vector<uint64_t> taken(syms.size() * 2, 7);
  std::vector<uint32_t> more(syms.size() * 2, 9);
  for (uint32_t k = 0; k < kInstances; k += 997) {
    EXPECT_EQ(syms.lookup(std::span<const std::string>(path_of(k))), SymId(k));
  }
  EXPECT_EQ(syms.intern({"extra"}), SymId(kInstances));
  for (uint32_t k = 0; k < kInstances; ++k) ASSERT_EQ(syms.intern(path_of(k)), SymId(k)) << k;
  EXPECT_EQ(syms.size(), kInstances + 1u);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 7u), static_cast<std::ptrdiff_t>(taken.size()));
  EXPECT_EQ(std::count(more.begin(), more.end(), 9u), static_cast<std::ptrdiff_t>(more.size()));
}

// Two components of one table's paths have equal text numbers exactly when
// their texts are equal.
TEST(SymbolsTest, TextNumbersNameTexts) {
  Symbols syms;
  const SymId a = syms.intern({"pump", "inlet", "p"});
  const SymId b = syms.intern({"inlet", "pump", "p", ""});
  const SymId c = syms.intern({"", "p"});
  const std::vector<SymId> ids = {a, b, c};
  for (SymId x : ids)
    for (SymId y : ids) {
      const PathView px = syms.path(x), py = syms.path(y);
      for (size_t i = 0; i < px.size(); ++i)
        for (size_t j = 0; j < py.size(); ++j)
          EXPECT_EQ(px.text_number(i) == py.text_number(j), px[i] == py[j]) << px[i] << " / " << py[j];
    }
}

TEST(SymbolsTest, HitsAllocateNothing) {
  Symbols syms;
  std::vector<Path> paths;
  for (int i = 0; i < 50; ++i) {
    paths.push_back({"pipe" + std::to_string(i), "inlet", "p"});
    paths.push_back({"pipe" + std::to_string(i) + "_with_a_long_name_beyond_small_strings"});
  }
  paths.push_back({});
  for (const Path& p : paths) syms.intern(p);
  std::vector<std::vector<std::string_view>> refs;
  std::vector<std::string> dotted;
  for (const Path& p : paths) {
    refs.emplace_back(p.begin(), p.end());
    dotted.push_back(p.empty() ? "" : syms.dotted(*syms.lookup(std::span<const std::string>(p))));
  }
  const std::span<const std::string> pipe0_prefix(paths[0].data(), 1);
  const std::string_view absent_refs[] = {"pipe0", "outlet", "p"};
  const size_t n = syms.size();

  size_t found = 0;
  size_t allocations = 0;
  {
    AllocationCounter counter;
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto id = SymId(static_cast<uint32_t>(i));
      found += syms.lookup(std::span<const std::string>(paths[i])) == id;
      found += syms.lookup(std::span<const std::string_view>(refs[i])) == id;
      found += syms.intern_refs(refs[i]) == id;
      found += syms.intern_strs(paths[i]) == id;
      // The empty path has no dotted name.
      found += paths[i].empty() || syms.probe(dotted[i]) == id;
    }
    found += syms.intern_strs(pipe0_prefix, {"inlet", "p"}) == SymId(0);
    found += syms.intern({"pipe0", "inlet", "p"}) == SymId(0);
    found += syms.intern(std::string_view(paths[1][0])) == SymId(1);
    // Misses of the pure finds allocate nothing either.
    found += !syms.lookup(absent_refs).has_value();
    found += !syms.probe("pipe0.outlet.p").has_value();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(found, paths.size() * 5 + 5);
  EXPECT_EQ(syms.size(), n);

  // The counter does see allocations: misses that grow the table store
  // their components.
  {
    AllocationCounter counter;
    syms.intern_refs(absent_refs);
    for (int i = 0; i < 1000; ++i) syms.intern({"new", std::string_view(dotted[i % 100])});
    allocations = counter.count();
  }
  EXPECT_GT(allocations, 0u);
}

}  // namespace
}  // namespace kivo_core::sym
