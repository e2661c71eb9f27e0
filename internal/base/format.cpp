// fmt's implementation, compiled once for every program and test rather than in each file that
// formats: headers include only <fmt/core.h> (or <fmt/format.h> where a formatter needs it), whose
// formatting functions are defined here. Debian ships fmt's compiled library only as a shared
// object, and the programs link -static.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// The templates that fmt's headers declare but leave to its compiled library: the shortest form of
// a floating-point number, the locale's separators, and the buffer writes that callers of
// <fmt/core.h> reach.
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template void buffer<char>::append(const char*, const char*);
template void vformat_to(buffer<char>&, string_view, basic_format_args<buffer_context<char>>, locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
