#include "zelkor_base/JsonText.h"

#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include <stdexcept>

namespace Zelkor {

rapidjson::Document ParseJsonText(std::string_view text)
{
    constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";
    if (text.starts_with(kUtf8Signature))
        text.remove_prefix(kUtf8Signature.size());
    rapidjson::Document document;
    // Iterative: nesting depth in outside text must not be able to exhaust the stack.
    // Full precision: a number written by the writer reads back as the same double
    // (calibration values would otherwise drift by one unit in the last place).
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    return document;
}

std::string DescribeParseError(const rapidjson::Document& document)
{
    return std::string(rapidjson::GetParseError_En(document.GetParseError())) + " (at offset " +
           std::to_string(document.GetErrorOffset()) + ")";
}

void WriteJsonValue(const rapidjson::Value& value, rapidjson::StringBuffer& buffer)
{
    const std::size_t before = buffer.GetSize();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.Accept(writer))
    {
        buffer.Pop(buffer.GetSize() - before);
        throw std::runtime_error("json value cannot be written as text: a number is not finite");
    }
}

}  // namespace Zelkor
