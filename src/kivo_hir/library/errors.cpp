// Display texts of LibraryError, one template per variant.
#include "kivo_hir/library/errors.hpp"

#include <fmt/format.h>

namespace kivo_hir::library {

namespace {

// Joins several lambdas into one callable whose overloads std::visit chooses from by alternative.
// A new variant without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string to_text(const LibraryError& e) {
  return std::visit(
      Overload{
          [](const LibraryError::Io& x) {
            // A stored message wins; otherwise the text comes from the code, as with errors from
            // io_error, which leaves the message empty.
            return fmt::format("library: read {}: {}", x.path,
                               x.message.empty() ? x.error.message() : x.message);
          },
          [](const LibraryError::Parse& x) {
            return fmt::format("library: parse {}: {}", x.path, x.message);
          },
          [](const LibraryError::Registry& x) {
            return fmt::format("library: registry {}: {}", x.path, x.message);
          },
          [](const LibraryError::UnknownLibrary& x) {
            std::string s = fmt::format(
                "library: `<use library=\"{}\">` is not provided by any libroot registry", x.name);
            // The hint is appended as given, after "; ".
            if (x.hint) s += fmt::format("; {}", *x.hint);
            return s;
          },
      },
      e.v);
}

}  // namespace kivo_hir::library
