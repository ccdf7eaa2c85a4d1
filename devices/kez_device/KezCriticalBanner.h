#pragma once
// The framed text of a critical log record (a firmware that must be updated, a supply that is
// too weak, a bad switch): two empty lines, a line of 76 "=", an empty line, "!! CRITICAL !!"
// after 26 blanks, an empty line, the body and three line breaks, the "=" line and a line break
// (a body that ends in a line break of its own is followed by three empty lines).

#include <string>
#include <string_view>

namespace Zelkor {

std::string CriticalBanner(std::string_view body);

}  // namespace Zelkor
