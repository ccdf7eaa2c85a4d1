#pragma once
// Declares the fmt formatter of a model type whose text is written in a .cpp file. The
// format options are parsed as a string's and otherwise ignored.

#include <fmt/format.h>

#define ZELKOR_MODELS_DECLARE_FORMATTER(Type)                                                    \
    template <>                                                                                  \
    struct fmt::formatter<Type> : fmt::formatter<fmt::string_view>                               \
    {                                                                                            \
        fmt::format_context::iterator format(const Type& value, fmt::format_context& ctx) const; \
    };
