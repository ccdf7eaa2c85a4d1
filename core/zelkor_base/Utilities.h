#pragma once
// Free functions between the rest of the system and the operating system and its runtime.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Utilities {

// The variable's value; a variable set to an empty value counts as set (empty text).
std::optional<std::string> GetEnvironmentVar(std::string_view name);
void SetEnvironmentVar(std::string_view name, std::string_view value);
void ClearEnvironmentVar(std::string_view name);

// Pieces between delimiters: those before a delimiter even when empty, the one after the
// last delimiter only when it is not empty; an empty text gives no pieces.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);

}  // namespace Zelkor::Utilities
