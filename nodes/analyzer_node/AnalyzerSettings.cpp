/*
 * Collects what an analyzer declares about its settings: its controls, its channels, its export
 * choices and the texts it reports back. Lists are filled by the Add methods and read by count and
 * index, and an index past the end throws. Texts are copied on the way in and handed out as
 * pointers into the stored copies. Export options and file extensions are linked only by the user
 * id, and neither side checks that the other exists.
 */
#include "Analyzer/AnalyzerSettings.h"

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class AnalyzerSettingsData
{
public:
    struct SettingChannel
    {
        Channel mChannel;
        std::string mLabel;
        bool mFlag;
    };
    struct ExportOption
    {
        std::uint32_t mId;
        std::string mText;
    };
    // Stored second text first; handed back in the order given.
    struct ExportExtension
    {
        std::string mSecond;
        std::string mFirst;
    };

    // Texts handed out stay where they are while more items are added: a deque never
    // moves its elements on push_back (a vector would move the short strings, whose
    // characters live inside them).
    std::optional<std::string> mErrorText;
    // These pointers are not owned: nothing here deletes them, so each control must live as long
    // as it can be fetched.
    std::vector<AnalyzerSettingInterface*> mInterfaces;
    std::deque<SettingChannel> mChannels;
    std::deque<ExportOption> mExportOptions;
    // Adding a new id leaves the other ids' lists in place, since map nodes do not move. Within
    // one id, extensions keep the order they were added in.
    std::map<std::uint32_t, std::deque<ExportExtension>> mExportExtensions;
    std::string mReturnString;
};

namespace {

// Returns a reference into the list, so callers can take lasting pointers to the strings inside an
// element.
template <typename List>
auto& At(List& list, std::uint32_t index, const char* what)
{
    if (index >= list.size())
        throw std::out_of_range(what);
    return list[index];
}

}  // namespace

AnalyzerSettings::AnalyzerSettings() : mData(std::make_unique<AnalyzerSettingsData>()) {}
AnalyzerSettings::~AnalyzerSettings() = default;

void AnalyzerSettings::AddInterface(AnalyzerSettingInterface* settingsInterface)
{
    mData->mInterfaces.push_back(settingsInterface);
}

std::uint32_t AnalyzerSettings::GetSettingsInterfacesCount()
{
    return static_cast<std::uint32_t>(mData->mInterfaces.size());
}

AnalyzerSettingInterface* AnalyzerSettings::GetSettingsInterface(std::uint32_t index)
{
    return At(mData->mInterfaces, index, "Settings interface index out of range");
}

// The channel is copied, so later changes to the caller's object do not show up here.
void AnalyzerSettings::AddChannel(Channel& channel, const char* label, bool isUsed)
{
    mData->mChannels.push_back({channel, label, isUsed});
}

std::uint32_t AnalyzerSettings::GetChannelsCount() { return static_cast<std::uint32_t>(mData->mChannels.size()); }

Channel AnalyzerSettings::GetChannel(std::uint32_t index, const char** label, bool* isUsed)
{
    // The lookup comes before the outputs are written, so a bad index throws with both of them
    // unchanged.
    const auto& entry = At(mData->mChannels, index, "Channel index out of range");
    *label = entry.mLabel.c_str();
    *isUsed = entry.mFlag;
    return entry.mChannel;
}

// Label pointers obtained from GetChannel end here.
void AnalyzerSettings::ClearChannels() { mData->mChannels.clear(); }

void AnalyzerSettings::AddExportOption(std::uint32_t userId, const char* menuText)
{
    mData->mExportOptions.push_back({userId, menuText});
}

std::uint32_t AnalyzerSettings::GetExportOptionsCount()
{
    return static_cast<std::uint32_t>(mData->mExportOptions.size());
}

void AnalyzerSettings::GetExportOption(std::uint32_t index, std::uint32_t* userId, const char** menuText)
{
    const auto& option = At(mData->mExportOptions, index, "Export option index out of range");
    *userId = option.mId;
    *menuText = option.mText.c_str();
}

void AnalyzerSettings::AddExportExtension(std::uint32_t userId, const char* extensionDescription, const char* extension)
{
    // The subscript creates the id's list on first use. The arguments are swapped to fit the
    // struct: for "Text file" and "txt", mSecond gets "txt" and mFirst gets "Text file".
    mData->mExportExtensions[userId].push_back({extension, extensionDescription});
}

std::uint32_t AnalyzerSettings::GetFileExtensionCount(std::uint32_t userId)
{
    // Uses find instead of the subscript, so asking about an unknown id does not add an empty
    // list.
    const auto found = mData->mExportExtensions.find(userId);
    return found == mData->mExportExtensions.end() ? 0 : static_cast<std::uint32_t>(found->second.size());
}

void AnalyzerSettings::GetFileExtension(std::uint32_t userId, std::uint32_t index, const char** extensionDescription,
                                        const char** extension)
{
    const auto found = mData->mExportExtensions.find(userId);
    // An unknown id returns quietly with both outputs untouched, while a known id with a bad index
    // throws.
    if (found == mData->mExportExtensions.end())
        return;
    const auto& pair = At(found->second, index, "File extension index out of range");
    *extensionDescription = pair.mFirst.c_str();
    *extension = pair.mSecond.c_str();
}

void AnalyzerSettings::SetErrorText(const char* errorText) { mData->mErrorText = errorText; }

// Null means no error text was ever set, which differs from a text that was set but is empty.
const char* AnalyzerSettings::GetSaveErrorMessage() { return mData->mErrorText ? mData->mErrorText->c_str() : nullptr; }

// Returns a pointer to the stored copy, which the next call replaces, so only the latest pointer
// may be used.
const char* AnalyzerSettings::SetReturnString(const char* returnString)
{
    mData->mReturnString = returnString;
    return mData->mReturnString.c_str();
}
