/*
 * Turns one typed line into arguments in two passes per argument: the first finds where it ends by
 * tracking the open quote, the second copies it without its quotes and resolves escapes. Both
 * passes must treat quotes and backslashes alike, or an argument would be cut at the wrong place.
 * A line that breaks the rules throws and yields no arguments at all. Placeholder replacement
 * works on a finished list, so the values it puts in are not split or unescaped.
 */
#include "kez/cli/CommandLine.h"

#include "zelkor_base/TextUtilities.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdint>

namespace Zelkor::Cli {
namespace {

[[noreturn]] void ThrowInvalid(const std::string& message) { throw CLI::ParseError(message, kInvalidLineExitCode); }

// Writes one code point in one to four bytes: the lead byte carries the length and the top bits,
// each following byte six more. U+20AC takes three, E2 82 AC. The caller must already have
// excluded surrogates and values above 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
        out.push_back(static_cast<char>(code));
    else if (code < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else if (code < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Reads `digits` hexadecimal digits at `pos`; false when they are not all there.
bool ReadHex(std::string_view text, size_t pos, size_t digits, uint32_t& value)
{
    // Checked first, so a short escape fails without reading past the view. Eight digits just fill
    // 32 bits, so value cannot overflow.
    if (pos + digits > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + digits; ++i)
    {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

// Resolves the escape at text[pos] == '\\' into `out`; returns the index after it.
size_t ResolveEscape(std::string_view text, size_t pos, std::string& out, std::string_view argument)
{
    if (pos + 1 >= text.size())
        ThrowInvalid(fmt::format("invalid escape sequence at the end of {}", argument));
    const char code = text[pos + 1];
    switch (code)
    {
    case '"': out.push_back('"'); return pos + 2;
    case '\\': out.push_back('\\'); return pos + 2;
    case 'b': out.push_back('\b'); return pos + 2;
    case 't': out.push_back('\t'); return pos + 2;
    case 'n': out.push_back('\n'); return pos + 2;
    case 'f': out.push_back('\f'); return pos + 2;
    case 'r': out.push_back('\r'); return pos + 2;
    case '0': out.push_back('\0'); return pos + 2;
    case 'u':
    case 'U':
    {
        const size_t digits = code == 'u' ? 4 : 8;
        uint32_t value = 0;
        if (!ReadHex(text, pos + 2, digits, value) || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            ThrowInvalid(fmt::format("invalid unicode escape sequence \\{} in {}", code, argument));
        AppendUtf8(out, value);
        return pos + 2 + digits;
    }
    default: ThrowInvalid(fmt::format("unrecognized escape sequence \\{} in {}", code, argument));
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line)
{
    const std::string trimmed = Utilities::Trim(line);
    // The views below point into trimmed, which must live until the loop ends.
    const std::string_view text = trimmed;
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < text.size())
    {
        while (pos < text.size() && IsSpace(text[pos]))
            ++pos;
        if (pos >= text.size())
            break;
        // One argument: unquoted characters and quoted parts up to white space outside quotes.
        const size_t begin = pos;
        size_t end = pos;
        {
            char open = 0;
            while (end < text.size() && (open != 0 || !IsSpace(text[end])))
            {
                const char c = text[end];
                // Inside one kind of quote the other two are plain characters, so "it's" needs no
                // escape.
                if (open == 0 && (c == '"' || c == '\'' || c == '`'))
                    open = c;
                else if (open != 0 && c == open)
                    open = 0;
                else if (open == '"' && c == '\\')
                    ++end;  // an escaped character never closes the quote
                ++end;
            }
            if (open != 0)
                ThrowInvalid(fmt::format("unterminated quote {} in {}", open, text.substr(begin)));
        }
        const std::string_view argument = text.substr(begin, std::min(end, text.size()) - begin);
        std::string value;
        char open = 0;
        for (size_t i = 0; i < argument.size();)
        {
            const char c = argument[i];
            if (open == 0 && (c == '"' || c == '\'' || c == '`'))
            {
                open = c;
                ++i;
            }
            else if (open != 0 && c == open)
            {
                open = 0;
                ++i;
            }
            else if (open == '"' && c == '\\')
                i = ResolveEscape(argument, i, value, argument);
            else
            {
                value.push_back(c);
                ++i;
            }
        }
        // The raw text is tested, not the value, so "" still gives an empty argument.
        if (!argument.empty())
            args.push_back(std::move(value));
        pos = end;
    }
    return args;
}

void ReplaceCommandArgs(std::vector<std::string>& args, const std::vector<std::string>& extra)
{
    // With extra = {"a", "${0}"}, an argument ${1} becomes ${0} in the first round and a in the
    // second; were extra[0] "${1}", that text would stay. A placeholder inside a longer argument
    // is left alone.
    for (size_t i = extra.size(); i-- > 0;)
    {
        const std::string placeholder = "${" + std::to_string(i) + "}";
        for (auto& arg : args)
            if (arg == placeholder)
                arg = extra[i];
    }
}

}  // namespace Zelkor::Cli
