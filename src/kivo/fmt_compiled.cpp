// The compiled part of the formatting library, built into the program
// rather than loaded from its shared object: with the C++ runtime linked in
// too, a run maps three shared objects fewer before main (about a
// millisecond of every run). These are the library's non-inline functions
// and the instantiations its headers declare as compiled elsewhere.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;

}  // namespace detail
FMT_END_NAMESPACE
