#include "zelkor_base/JsonText.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

namespace Zelkor {

namespace {

// A number of the text in the form RapidJSON's reader gives it: an integer that fits 32 or 64 bits
// stays an integer (the narrowest that holds it), any other number is a double.
using JsonNumber = std::variant<int32_t, uint32_t, int64_t, uint64_t, double>;

// The first fault the scan found in the text itself.
struct TextFault
{
    std::size_t offset = 0;
    std::string reason;
};

const std::string kTooDeep = "Arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels.";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipDigits(std::string_view text, std::size_t at)
{
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    return at;
}

// Whether a number that is not zero lies below 1 in magnitude: the place of its leading digit plus
// its exponent is negative. The exponent saturates; the digits count no further than the text.
bool BelowOne(std::string_view number)
{
    std::size_t at = number.starts_with('-') ? 1 : 0;
    const std::size_t integerEnd = SkipDigits(number, at);
    std::optional<int64_t> place;
    for (std::size_t i = at; i < integerEnd && !place; ++i)
        if (number[i] != '0')
            place = static_cast<int64_t>(integerEnd - i) - 1;
    at = integerEnd;
    if (at < number.size() && number[at] == '.')
    {
        const std::size_t fractionEnd = SkipDigits(number, at + 1);
        for (std::size_t i = at + 1; i < fractionEnd && !place; ++i)
            if (number[i] != '0')
                place = -static_cast<int64_t>(i - at);
        at = fractionEnd;
    }
    if (!place)
        return true;
    int64_t exponent = 0;
    if (at < number.size())  // 'e' or 'E', a sign perhaps, digits
    {
        ++at;
        const bool negative = number[at] == '-';
        if (negative || number[at] == '+')
            ++at;
        for (; at < number.size(); ++at)
            if (exponent < 1'000'000'000'000)
                exponent = exponent * 10 + (number[at] - '0');
        if (negative)
            exponent = -exponent;
    }
    return *place + exponent < 0;
}

// The value of `number` (the whole of a JSON number), correctly rounded; nullopt when its magnitude
// lies beyond the largest double. One too small for the smallest one reads as a zero of its sign.
std::optional<JsonNumber> ReadNumber(std::string_view number, bool integral)
{
    const char* first = number.data();
    const char* last = first + number.size();
    if (integral && number.starts_with('-'))
    {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{})
        {
            if (value >= std::numeric_limits<int32_t>::min())
                return static_cast<int32_t>(value);
            return value;
        }
    }
    else if (integral)
    {
        uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{})
        {
            if (value <= std::numeric_limits<uint32_t>::max())
                return static_cast<uint32_t>(value);
            return value;
        }
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc{})
        return value;
    if (BelowOne(number))
        return number.starts_with('-') ? -0.0 : 0.0;
    return std::nullopt;
}

// Writes over a number of `length` characters a placeholder of the same length and the same
// parts (a sign, a fraction, an exponent) that RapidJSON's reader takes without a fault: a zero,
// or for a whole number of several digits a one and zeros (too long for that only when the
// number itself is beyond a double, and refused at the same place).
void WritePlaceholder(char* out, std::size_t length, bool negative, bool fraction, bool exponent)
{
    std::size_t at = negative ? 1 : 0;
    std::fill(out + at, out + length, '0');
    if (!fraction && !exponent)
    {
        if (length - at > 1)
            out[at] = '1';
        return;
    }
    if (fraction)
        out[at + 1] = '.';
    if (exponent)
        out[fraction ? length - 2 : at + 1] = 'e';
}

// The UTF-16 unit of the \uXXXX escape at `at`; nullopt when there is none.
std::optional<unsigned> ReadEscapedUnit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    const char* digits = text.data() + at + 2;
    const std::from_chars_result result = std::from_chars(digits, digits + 4, unit, 16);
    if (result.ec != std::errc{} || result.ptr != digits + 4)
        return std::nullopt;
    return unit;
}

// The text prepared for RapidJSON's reader, which keeps the structure, the strings and their
// encoding check: each number is read here from its text and stands there as a placeholder,
// because the reader misreads numbers (0E80, long mantissas), refuses some that a double holds
// (0e309) and can read past a table of its own on long malformed ones. A placeholder keeps the
// number's length and parts, so what the reader finds after a number, and where, is unchanged.
// The scan also counts how deep arrays and objects nest (in a text that is valid so far, the
// count is the depth) and stops at the bracket that opens level kMaxJsonDepth + 1.
struct PreparedText
{
    std::string text;
    std::vector<JsonNumber> numbers;  // in the order of the text, up to where the scan stopped
    std::optional<TextFault> fault;
    std::optional<std::size_t> tooDeep;  // where the bracket that nests too deep stands

    explicit PreparedText(std::string_view source) : text(source)
    {
        std::size_t at = 0;
        std::size_t depth = 0;
        while (at < source.size())
        {
            const char c = source[at];
            if (c == '\0')
            {
                // The reader takes a NUL byte outside a string for the end of the text, so what
                // follows it would go unread. Before a whole document the reader reports what
                // is missing there; after one, this.
                Fault(at, "The document root must not be followed by other values (a NUL byte).");
                break;
            }
            if (c == '"')
                at = SkipString(source, at + 1);
            else if (c == '-' || IsDigit(c))
                at = ReadNumberAt(source, at);
            else if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth)
            {
                tooDeep = at;
                Fault(at, kTooDeep);
                break;
            }
            else
            {
                if ((c == ']' || c == '}') && depth > 0)
                    --depth;
                ++at;
            }
        }
    }

private:
    void Fault(std::size_t offset, std::string reason)
    {
        if (!fault)
            fault = TextFault{offset, std::move(reason)};
    }
    void Fault(std::size_t offset, rapidjson::ParseErrorCode code) { Fault(offset, rapidjson::GetParseError_En(code)); }

    // Reads the longest JSON number at `start` and returns where it ends. A '-' without a digit
    // is left to the reader.
    std::size_t ReadNumberAt(std::string_view source, std::size_t start)
    {
        const bool negative = source[start] == '-';
        std::size_t at = negative ? start + 1 : start;
        if (at == source.size() || !IsDigit(source[at]))
            return at;
        at = source[at] == '0' ? at + 1 : SkipDigits(source, at);
        const bool fraction = at + 1 < source.size() && source[at] == '.' && IsDigit(source[at + 1]);
        if (fraction)
            at = SkipDigits(source, at + 1);
        bool exponent = false;
        if (at < source.size() && (source[at] == 'e' || source[at] == 'E'))
        {
            std::size_t digits = at + 1;
            if (digits < source.size() && (source[digits] == '+' || source[digits] == '-'))
                ++digits;
            exponent = digits < source.size() && IsDigit(source[digits]);
            if (exponent)
                at = SkipDigits(source, digits);
        }
        const std::string_view number = source.substr(start, at - start);
        if (std::optional<JsonNumber> value = ReadNumber(number, !fraction && !exponent))
            numbers.push_back(*value);
        else
            Fault(start, rapidjson::kParseErrorNumberTooBig);
        WritePlaceholder(text.data() + start, number.size(), negative, fraction, exponent);
        return at;
    }

    // Skips a string's content from `at` and returns where it ends, after its closing quote. A \u
    // escape of a lone low surrogate is a fault: the reader would let it through as bytes that
    // are not UTF-8. It stands there as a space, a valid escape of the same length.
    std::size_t SkipString(std::string_view source, std::size_t at)
    {
        while (at < source.size() && source[at] != '"')
        {
            if (source[at] != '\\')
            {
                ++at;
                continue;
            }
            const std::optional<unsigned> unit = ReadEscapedUnit(source, at);
            if (!unit)
            {
                at += 2;  // another escape, or one the reader reports
                continue;
            }
            if (*unit >= 0xD800 && *unit <= 0xDBFF)
            {
                const std::optional<unsigned> low = ReadEscapedUnit(source, at + 6);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                    at += 6;
            }
            else if (*unit >= 0xDC00 && *unit <= 0xDFFF)
            {
                Fault(at, rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
                text.replace(at + 2, 4, "0020");
            }
            at += 6;
        }
        return std::min(at + 1, source.size());
    }
};

[[noreturn]] void ThrowParseError(std::string_view reason, std::size_t offset)
{
    throw JsonParseError("json parse error: " + std::string(reason) + " (at offset " + std::to_string(offset) + ")");
}

// Puts the numbers read from the text in place of the placeholders, in the order of the text.
// Iterative, as the parse.
void PlaceNumbers(rapidjson::Value& root, const std::vector<JsonNumber>& numbers)
{
    std::vector<rapidjson::Value*> pending{&root};
    std::size_t next = 0;
    while (!pending.empty())
    {
        rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (value.IsNumber())
        {
            ZELKOR_ASSERT(next < numbers.size(), "every number of a parsed text was read");
            std::visit(
                [&value](auto number) {
                    using Number = decltype(number);
                    if constexpr (std::is_same_v<Number, int32_t>)
                        value.SetInt(number);
                    else if constexpr (std::is_same_v<Number, uint32_t>)
                        value.SetUint(number);
                    else if constexpr (std::is_same_v<Number, int64_t>)
                        value.SetInt64(number);
                    else if constexpr (std::is_same_v<Number, uint64_t>)
                        value.SetUint64(number);
                    else
                        value.SetDouble(number);
                },
                numbers[next++]);
        }
        else if (value.IsArray())
        {
            for (rapidjson::Value* element = value.End(); element != value.Begin();)
                pending.push_back(--element);
        }
        else if (value.IsObject())
        {
            for (rapidjson::Value::MemberIterator member = value.MemberEnd(); member != value.MemberBegin();)
                pending.push_back(&(--member)->value);
        }
    }
    ZELKOR_ASSERT(next == numbers.size(), "every number read from a parsed text has its place");
}

// A member given twice would be read as one of the two, silently: the document is refused,
// naming the member and the object (a JSON pointer) that holds it. Depth first on a stack of
// its own, as the parse: the stack is the path.
void RefuseDuplicateMembers(const rapidjson::Value& root)
{
    struct Frame
    {
        const rapidjson::Value* container;  // an array or an object
        rapidjson::SizeType next;           // the element or member to visit next
    };
    std::vector<Frame> frames;
    std::unordered_set<std::string_view> names;
    const auto pathTo = [&frames]() {
        std::string path;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        {
            const Frame& frame = frames[i];
            path += '/';
            if (frame.container->IsArray())
            {
                path += std::to_string(frame.next - 1);
                continue;
            }
            const rapidjson::Value& name = frame.container->MemberBegin()[frame.next - 1].name;
            // JSON pointer escapes: '~' as "~0", '/' as "~1".
            for (const char c : std::string_view(name.GetString(), name.GetStringLength()))
                path += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        }
        return path;
    };
    const auto enter = [&](const rapidjson::Value& value) {
        if (!value.IsArray() && !value.IsObject())
            return;
        frames.push_back({&value, 0});
        if (!value.IsObject())
            return;
        names.clear();
        for (const auto& member : value.GetObject())
        {
            const std::string_view name(member.name.GetString(), member.name.GetStringLength());
            if (names.insert(name).second)
                continue;
            const std::string path = pathTo();
            // One line, as every error that echoes outside text: a name may hold a line break.
            throw JsonParseError(
                OneLineForMessage("json parse error: member \"" + ShortenForMessage(name) + "\" is given twice (in " +
                                  (path.empty() ? std::string("the root object") : ShortenForMessage(path)) + ")"));
        }
    };
    enter(root);
    while (!frames.empty())
    {
        Frame& frame = frames.back();
        const rapidjson::Value& container = *frame.container;
        const rapidjson::SizeType size = container.IsArray() ? container.Size() : container.MemberCount();
        if (frame.next == size)
        {
            frames.pop_back();
            continue;
        }
        const rapidjson::SizeType at = frame.next++;
        enter(container.IsArray() ? container[at] : container.MemberBegin()[at].value);
    }
}

// RapidJSON's writer, but a double is written with the fewest digits that read back as it:
// RapidJSON's own digits (Grisu2) are not always the fewest, and a duration of 0.00003928 s came
// out as 0.000039279999999999999. The layout (0.05, 1.0, 1e-7, 1.5e300) stays RapidJSON's.
template <unsigned Flags = rapidjson::kWriteDefaultFlags>
class ShortestWriter : public rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                                rapidjson::CrtAllocator, Flags>
{
    using Base = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                   rapidjson::CrtAllocator, Flags>;

public:
    using Base::Base;

    bool Double(double value)
    {
        // Zeros and what is not finite as RapidJSON writes (or refuses) them.
        if (value == 0.0 || !std::isfinite(value))
            return Base::Double(value);
        // The shortest digits, d.ddde±x, brought into RapidJSON's form: the digits and the power
        // of ten of the last one.
        char scientific[32];
        const std::to_chars_result written =
            std::to_chars(std::begin(scientific), std::end(scientific), std::abs(value), std::chars_format::scientific);
        const std::string_view text(scientific, static_cast<std::size_t>(written.ptr - scientific));
        const std::size_t e = text.find('e');
        char digits[48] = {};
        int length = 0;
        for (const char c : text.substr(0, e))
            if (c != '.')
                digits[length++] = c;
        int exponent = 0;
        const std::string_view power = text.substr(e + 1);
        std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(), exponent);
        char out[64];
        char* at = out;
        if (value < 0)
            *at++ = '-';
        std::memcpy(at, digits, static_cast<std::size_t>(length));
        char* end = rapidjson::internal::Prettify(at, length, exponent - (length - 1), 324);
        return Base::RawValue(out, static_cast<rapidjson::SizeType>(end - out), rapidjson::kNumberType);
    }
};

}  // namespace

rapidjson::Document ParseJsonText(std::string_view text, JsonMembers members)
{
    constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";
    if (text.starts_with(kUtf8Signature))
        text.remove_prefix(kUtf8Signature.size());
    // RapidJSON's reader would skip each of the signature's bytes at the start on its own, so a
    // stray one or a second signature would go unnoticed. Offsets count, as everywhere, from
    // after the one signature taken.
    if (text.starts_with(kUtf8Signature))
        ThrowParseError("The UTF-8 signature (EF BB BF) is given twice.", 0);
    if (!text.empty() && kUtf8Signature.find(text.front()) != std::string_view::npos)
        ThrowParseError(fmt::format("Byte 0x{:02X} before the document: only a whole UTF-8 signature (EF BB BF) may "
                                    "stand there.",
                                    static_cast<unsigned char>(text.front())),
                        0);
    const PreparedText prepared(text);
    // The reader need not go past a bracket that nests too deep: what it finds up to that bracket
    // it finds alike in the whole text, and a fault it finds after it comes second. So a text of
    // millions of levels costs what its first few hundred do.
    std::string_view read = prepared.text;
    if (prepared.tooDeep)
        read = read.substr(0, *prepared.tooDeep + 1);
    rapidjson::Document document;
    // Iterative: nesting depth in outside text must not be able to exhaust the stack. Strings
    // must be UTF-8: they end up in file names and in JSON we write.
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(read.data(), read.size());
    // The first fault in the text is the one reported, the reader's on a tie (a number where a
    // name belongs is missing a name, whatever its value).
    if (document.HasParseError() && (!prepared.fault || document.GetErrorOffset() <= prepared.fault->offset))
        ThrowParseError(rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset());
    if (prepared.fault)
        ThrowParseError(prepared.fault->reason, prepared.fault->offset);
    if (members == JsonMembers::Unique)
        RefuseDuplicateMembers(document);
    PlaceNumbers(document, prepared.numbers);
    return document;
}

void WriteJsonValue(const rapidjson::Value& value, rapidjson::StringBuffer& buffer)
{
    const std::size_t before = buffer.GetSize();
    ShortestWriter<> writer(buffer);
    if (!value.Accept(writer))
    {
        buffer.Pop(buffer.GetSize() - before);
        throw std::runtime_error("json value cannot be written as text: a number is not finite");
    }
}

void WriteJsonStart(const rapidjson::Value& value, std::string& out, std::size_t limit)
{
    // The structure is written here, on a stack of its own; each scalar by RapidJSON's writer,
    // so that the text is WriteJsonValue's. Every array or object entered writes a byte, and
    // the walk ends once `out` holds more than `limit`: it never goes deeper than that.
    struct Frame
    {
        const rapidjson::Value* container;  // an array or an object
        rapidjson::SizeType next;           // the element or member to write next
    };
    std::vector<Frame> frames;
    rapidjson::StringBuffer scratch;
    ShortestWriter<rapidjson::kWriteNanAndInfFlag> writer(scratch);
    const auto full = [&out, limit] { return out.size() > limit; };
    const auto scalar = [&](const rapidjson::Value& scalarValue) {
        scratch.Clear();
        writer.Reset(scratch);
        if (scalarValue.IsString())
        {
            // Only as many of its bytes as `out` still wants: each is written as one byte or more.
            const std::size_t wanted = limit + 1 - std::min(out.size(), limit);
            const bool cut = scalarValue.GetStringLength() > wanted;
            writer.String(scalarValue.GetString(),
                          cut ? static_cast<rapidjson::SizeType>(wanted) : scalarValue.GetStringLength());
            if (cut)
                scratch.Pop(1);  // the closing quote: the string goes on
        }
        else
        {
            scalarValue.Accept(writer);  // no recursion: a number, true, false or null
        }
        out.append(scratch.GetString(), scratch.GetSize());
    };
    const auto enter = [&](const rapidjson::Value& entered) {
        if (entered.IsArray() || entered.IsObject())
        {
            out += entered.IsArray() ? '[' : '{';
            frames.push_back({&entered, 0});
        }
        else
        {
            scalar(entered);
        }
    };
    enter(value);
    while (!frames.empty() && !full())
    {
        Frame& frame = frames.back();
        const rapidjson::Value& container = *frame.container;
        const bool array = container.IsArray();
        if (frame.next == (array ? container.Size() : container.MemberCount()))
        {
            out += array ? ']' : '}';
            frames.pop_back();
            continue;
        }
        const rapidjson::SizeType at = frame.next++;
        if (at > 0)
            out += ',';
        if (array)
        {
            enter(container[at]);
            continue;
        }
        const rapidjson::Value::ConstMemberIterator member = container.MemberBegin() + at;
        scalar(member->name);
        if (full())
            break;
        out += ':';
        enter(member->value);
    }
}

}  // namespace Zelkor
