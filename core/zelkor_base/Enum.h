#pragma once
// Reflected enumerations. Declare one with
//
//     ZELKOR_ENUM(MergePolicy, Earliest, Latest)
//     ZELKOR_ENUM_TYPED(Attenuation, uint8_t, Probe1x = 1, Probe10x = 10)
//
// inside any namespace: it defines `MergePolicy_impl::MergePolicy` (a scoped enumeration),
// its value and name tables in declaration order, and the alias `MergePolicy` in the
// enclosing namespace. A name is the declared text cut before the first blank or "=".
// Value to name: the first entry with that value, else std::runtime_error("No such string").
// Name to value: exact, case-sensitive match, else std::runtime_error("No such value").
// Enumerations format through fmt as their names.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <type_traits>

// --- preprocessor for-each (up to 256 arguments) ---------------------------------------
#define ZELKOR_PP_PARENS ()
#define ZELKOR_PP_EXPAND(...) ZELKOR_PP_EXPAND4(ZELKOR_PP_EXPAND4(ZELKOR_PP_EXPAND4(ZELKOR_PP_EXPAND4(__VA_ARGS__))))
#define ZELKOR_PP_EXPAND4(...) ZELKOR_PP_EXPAND3(ZELKOR_PP_EXPAND3(ZELKOR_PP_EXPAND3(ZELKOR_PP_EXPAND3(__VA_ARGS__))))
#define ZELKOR_PP_EXPAND3(...) ZELKOR_PP_EXPAND2(ZELKOR_PP_EXPAND2(ZELKOR_PP_EXPAND2(ZELKOR_PP_EXPAND2(__VA_ARGS__))))
#define ZELKOR_PP_EXPAND2(...) ZELKOR_PP_EXPAND1(ZELKOR_PP_EXPAND1(ZELKOR_PP_EXPAND1(ZELKOR_PP_EXPAND1(__VA_ARGS__))))
#define ZELKOR_PP_EXPAND1(...) __VA_ARGS__
#define ZELKOR_PP_FOR_EACH(macro, data, ...) \
    __VA_OPT__(ZELKOR_PP_EXPAND(ZELKOR_PP_FOR_EACH_HELPER(macro, data, __VA_ARGS__)))
#define ZELKOR_PP_FOR_EACH_HELPER(macro, data, a1, ...) \
    macro(data, a1) __VA_OPT__(, ZELKOR_PP_FOR_EACH_AGAIN ZELKOR_PP_PARENS(macro, data, __VA_ARGS__))
#define ZELKOR_PP_FOR_EACH_AGAIN() ZELKOR_PP_FOR_EACH_HELPER

namespace Zelkor {
namespace EnumDetail {

// Lets "Name::Probe10x = 10" stand as an expression that yields Name::Probe10x.
template <class E>
struct IgnoreAssign
{
    std::underlying_type_t<E> value;
    constexpr explicit IgnoreAssign(E e) : value(static_cast<std::underlying_type_t<E>>(e)) {}
    template <class Any>
    constexpr const IgnoreAssign& operator=(const Any&) const
    {
        return *this;
    }
    constexpr operator E() const { return static_cast<E>(value); }
};

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits the stringized enumerator list into names.
template <std::size_t N>
constexpr std::array<std::string_view, N> ParseNames(std::string_view text)
{
    std::array<std::string_view, N> names{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i)
    {
        while (pos < text.size() && IsBlank(text[pos]))
            ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ',' && text[pos] != '=' && !IsBlank(text[pos]))
            ++pos;
        names[i] = text.substr(start, pos - start);
        int depth = 0;
        while (pos < text.size() && !(text[pos] == ',' && depth == 0))
        {
            depth += text[pos] == '(' ? 1 : text[pos] == ')' ? -1 : 0;
            ++pos;
        }
        ++pos;
    }
    return names;
}

}  // namespace EnumDetail

template <class E>
concept ReflectedEnum = std::is_enum_v<E> && requires(E e)
{
    ZelkorEnumValues(e);
    ZelkorEnumNames(e);
};

template <ReflectedEnum E>
constexpr std::size_t EnumCount()
{
    return std::size(ZelkorEnumValues(E{}));
}

template <ReflectedEnum E>
std::string_view EnumToName(E value)
{
    const auto& values = ZelkorEnumValues(E{});
    for (std::size_t i = 0; i < std::size(values); ++i)
        if (values[i] == value)
            return ZelkorEnumNames(E{})[i];
    throw std::runtime_error("No such string");
}

template <ReflectedEnum E>
E NameToEnum(std::string_view name)
{
    const auto& names = ZelkorEnumNames(E{});
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (names[i] == name)
            return ZelkorEnumValues(E{})[i];
    throw std::runtime_error("No such value");
}

// The i-th declared value; i equal to the count gives the zero value, beyond it fails.
template <ReflectedEnum E>
E EnumValueAt(std::size_t index)
{
    const auto& values = ZelkorEnumValues(E{});
    if (index < std::size(values))
        return values[index];
    if (index == std::size(values))
        return E{};
    throw std::runtime_error("No such value");
}

}  // namespace Zelkor

// A format specifier is accepted as for a string but not applied.
template <Zelkor::ReflectedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(E value, FormatContext& ctx) const
    {
        const std::string_view name = Zelkor::EnumToName(value);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};

#define ZELKOR_ENUM_VALUE_(Name, enumerator) (::Zelkor::EnumDetail::IgnoreAssign<Name>)Name::enumerator

#define ZELKOR_ENUM_TYPED(Name, Underlying, ...)                                                           \
    namespace Name##_impl                                                                                  \
    {                                                                                                      \
        enum class Name : Underlying                                                                       \
        {                                                                                                  \
            __VA_ARGS__                                                                                    \
        };                                                                                                 \
        inline constexpr Name kValues[] = {ZELKOR_PP_FOR_EACH(ZELKOR_ENUM_VALUE_, Name, __VA_ARGS__)};     \
        inline constexpr auto kNames = ::Zelkor::EnumDetail::ParseNames<std::size(kValues)>(#__VA_ARGS__); \
        constexpr const auto& ZelkorEnumValues(Name) { return kValues; }                                   \
        constexpr const auto& ZelkorEnumNames(Name) { return kNames; }                                     \
    }                                                                                                      \
    using Name = Name##_impl::Name;

#define ZELKOR_ENUM(Name, ...) ZELKOR_ENUM_TYPED(Name, int, __VA_ARGS__)
