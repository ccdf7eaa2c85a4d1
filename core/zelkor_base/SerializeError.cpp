/*
 * Builds the place of a failure from the inside out and prints it with the details. The Prepend
 * calls insert at the front of mPointer, so they must run from the innermost member outwards.
 * Describe only reads the result.
 */
#include "zelkor_base/SerializeError.h"

#include "zelkor_base/MessageText.h"

namespace Zelkor {

SerializeError::SerializeError(const std::string& text, std::string found, std::string accepted,
                               std::string explanation)
    : std::runtime_error(text), mExplanation(std::move(explanation)), mFound(std::move(found)),
      mAccepted(std::move(accepted))
{
}

std::string SerializeError::Describe() const
{
    std::string text =
        (mPointer.empty() ? std::string("the document root") : ShortenForMessage(mPointer)) + ": " + what();
    if (!mExplanation.empty())
        text += ": " + mExplanation;
    text += " (" + (mFound.empty() ? std::string("missing") : "found " + mFound);
    if (!mAccepted.empty())
        text += "; accepted: " + mAccepted;
    text += ")";
    // One line whatever the JSON held: a map's member names and a tag read back into a text
    // may hold control characters.
    return OneLineForMessage(text);
}

void SerializeError::PrependPointer(std::string_view token) { mPointer.insert(0, token); }

// Index 1 turns "/channel" into "/1/channel".
void SerializeError::PrependIndex(std::size_t index) { mPointer.insert(0, "/" + std::to_string(index)); }

void SerializeError::PrependName(std::string_view name)
{
    std::string token = "/";
    // Going character by character keeps the ~ of a new "~1" from being escaped again: "a/b~c"
    // becomes "/a~1b~0c".
    for (const char c : name)
        token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    mPointer.insert(0, token);
}

}  // namespace Zelkor
