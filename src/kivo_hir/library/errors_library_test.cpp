// Display texts of LibraryError.
#include "kivo_hir/library/errors.hpp"

#include <gtest/gtest.h>

namespace kivo_hir::library {
namespace {

// Checks the exact wording of each alternative, plus both branches where the text varies: an I/O
// message given or taken from the code, and a hint present or absent.
TEST(LibraryErrorText, EachVariant) {
  struct Case {
    const char* label;
    LibraryError e;
    const char* want;
  };
  // The first row has a message and a default error code, so the stored message must win. The
  // second has an empty message and must fall back to the code's text.
  const Case cases[] = {
      {"io", {LibraryError::Io{"/r/registry.tsv", {}, "Permission denied"}},
       "library: read /r/registry.tsv: Permission denied"},
      {"io from code",
       {LibraryError::Io{"/x", std::make_error_code(std::errc::no_such_file_or_directory), ""}},
       "library: read /x: No such file or directory"},
      {"parse", {LibraryError::Parse{"a.xml", "bad"}}, "library: parse a.xml: bad"},
      {"registry", {LibraryError::Registry{"r/registry.tsv", "line 3: expected `name<TAB>relpath`"}},
       "library: registry r/registry.tsv: line 3: expected `name<TAB>relpath`"},
      {"unknown without hint", {LibraryError::UnknownLibrary{"g:n:1", std::nullopt}},
       "library: `<use library=\"g:n:1\">` is not provided by any libroot registry"},
      {"unknown with hint", {LibraryError::UnknownLibrary{"g:n:1", "known libraries: a"}},
       "library: `<use library=\"g:n:1\">` is not provided by any libroot registry; known "
       "libraries: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_text(c.e), c.want);
    // The formatter has to give the same text as to_text.
    EXPECT_EQ(fmt::format("{}", c.e), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir::library
