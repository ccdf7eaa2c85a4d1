#pragma once
// Register words built and read field by field. A field is given by its most and least
// significant bit numbers, both inclusive (msb >= lsb, msb below the register's width).
// Registers are built up from zero: SetFieldInternal ORs a field in and never clears bits.
// Every violated requirement is a fatal assertion: these are errors in register tables,
// not in data.

#include "zelkor_base/Assert.h"

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace Zelkor::Utilities {

// Bits lsb..msb set, all others clear.
template <std::integral T>
requires(!std::same_as<T, bool>) T BitMask(std::uint64_t msb, std::uint64_t lsb)
{
    ZELKOR_ASSERT(msb >= lsb);
    ZELKOR_ASSERT_AS(msb < (sizeof(T) * 8), "msb < ( sizeof( T ) * 8 )");
    const std::uint64_t width = msb - lsb + 1;
    const std::uint64_t ones = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return static_cast<T>(ones << lsb);
}

// ORs `input` into bits msb..lsb of `target_value`. The value must fit the field: an unsigned
// value, an enumeration or a non-negative signed value has no bit above the field's width, a
// negative one has all of them set (it is stored in two's complement); bits beyond the
// register's width are not tested; a bool sets the field's lowest bit when true. With
// kRequireClear (the default) the field must still be clear in the target.
template <bool kRequireClear = true, std::unsigned_integral T, class V>
requires(!std::same_as<T, bool> &&
         (std::integral<V> || std::is_enum_v<V>)) void SetFieldInternal(T& target_value, V input, std::uint64_t msb,
                                                                        std::uint64_t lsb)
{
    ZELKOR_ASSERT(msb >= lsb);
    ZELKOR_ASSERT_AS(msb < (sizeof(T) * 8), "msb < ( sizeof( T ) * 8 )");
    const T mask = BitMask<T>(msb - lsb, 0);
    const T upper_mask = static_cast<T>(~mask);
    T value = 0;
    if constexpr (std::same_as<V, bool>)
    {
        value = input ? 1 : 0;
    }
    else if constexpr (std::is_enum_v<V>)
    {
        value = static_cast<T>(static_cast<std::underlying_type_t<V>>(input));
        ZELKOR_ASSERT_AS((value & upper_mask) == 0, "( value & upper_mask ) == 0",
                         "Trying to set a value that is outside the range of the bits being set");
    }
    else
    {
        value = static_cast<T>(input);
        bool negative = false;
        if constexpr (std::is_signed_v<V>)
            negative = input < 0;
        if (negative)
            ZELKOR_ASSERT_AS((value & upper_mask) == upper_mask, "( value & upper_mask ) == upper_mask",
                             "Trying to set a value that is outside the range of the bits being set");
        else
            ZELKOR_ASSERT_AS((value & upper_mask) == 0, "( value & upper_mask ) == 0",
                             "Trying to set a value that is outside the range of the bits being set");
    }
    if constexpr (kRequireClear)
        ZELKOR_ASSERT_AS((target_value & (mask << lsb)) == 0, "( target_value & ( mask << lsb ) ) == 0",
                         "Value being updated already has bits set");
    target_value = static_cast<T>(target_value | ((value & mask) << lsb));
}

// Bits msb..lsb of `value`, shifted down to bit 0.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) T GetField(T value, std::uint64_t msb, std::uint64_t lsb)
{
    return static_cast<T>((value & BitMask<T>(msb, lsb)) >> lsb);
}

// GetField<bool>(byte, msb, lsb): whether bits msb..lsb of the byte are not all zero.
template <class R>
requires std::same_as<R, bool>
bool GetField(std::uint8_t value, std::uint64_t msb, std::uint64_t lsb)
{
    return (value & BitMask<std::uint8_t>(msb, lsb)) != 0;
}

// Bits msb..lsb of `value` in place, all others cleared.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) T GetMaskedField(T value, std::uint64_t msb, std::uint64_t lsb)
{
    return static_cast<T>(value & BitMask<T>(msb, lsb));
}

}  // namespace Zelkor::Utilities
