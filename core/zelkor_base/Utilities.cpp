#include "zelkor_base/Utilities.h"

#include <cstdlib>

namespace Zelkor::Utilities {

std::optional<std::string> GetEnvironmentVar(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void SetEnvironmentVar(std::string_view name, std::string_view value)
{
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void ClearEnvironmentVar(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty())
    {
        if (!text.empty())
            pieces.emplace_back(text);
        return pieces;
    }
    std::size_t start = 0;
    for (std::size_t found = text.find(delimiter); found != std::string_view::npos;
         found = text.find(delimiter, start))
    {
        pieces.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    if (start < text.size())
        pieces.emplace_back(text.substr(start));
    return pieces;
}

}  // namespace Zelkor::Utilities
