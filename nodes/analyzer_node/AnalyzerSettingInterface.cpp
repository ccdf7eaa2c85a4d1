/*
 * Holds the values behind an analyzer's settings controls. The control kinds share one data class,
 * which the base constructor allocates, and each derived class uses the fields for its own kind
 * and reports that kind through GetType. Text passed in is copied, and getters return pointers
 * into the stored strings. Such a pointer lasts only until that text is set again, its list is
 * cleared or the control is destroyed.
 */
#include "Analyzer/AnalyzerSettingInterface.h"

#include <cstdlib>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

// One layout serves all control kinds. Title and tooltip belong to the base, and the fields of the
// other kinds simply keep their defaults.
class AnalyzerSettingInterfaceData
{
public:
    // Number, text and tooltip sit in one entry, so the three always share an index.
    struct NumberListEntry
    {
        double mNumber;
        std::string mText;
        std::string mTooltip;
    };

    std::string mTitle;
    std::string mTooltip;
    Channel mChannel;
    bool mSelectionOfNoneAllowed = false;
    std::string mCheckBoxText;
    bool mValue = false;
    std::int32_t mInteger = 0;
    // The default limits span the whole 32-bit range, so a control whose limits were never set
    // reports no narrower bound.
    std::int32_t mMaximum = std::numeric_limits<std::int32_t>::max();
    std::int32_t mMinimum = std::numeric_limits<std::int32_t>::min();
    std::string mText;
    AnalyzerSettingInterfaceText::TextType mTextType = AnalyzerSettingInterfaceText::TextType::NormalText;
    // A deque: entries never move when more are added, so texts handed out stay valid.
    std::deque<NumberListEntry> mNumberListEntries;
    double mNumber = 0.0;

    const NumberListEntry& Entry(std::uint32_t index) const
    {
        // The deque's own subscript does no range check, so the three by-index getters rely on
        // this one. With three entries, index 2 is the last and 3 throws; an empty list throws for
        // 0.
        if (index >= mNumberListEntries.size())
            throw std::out_of_range("Number list index out of range");
        return mNumberListEntries[index];
    }
};

// --- base ----------------------------------------------------------------------------

AnalyzerSettingInterface::AnalyzerSettingInterface() : mData(std::make_unique<AnalyzerSettingInterfaceData>()) {}
// Defined here because destroying the data needs its full type, which only this source file has.
AnalyzerSettingInterface::~AnalyzerSettingInterface() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterface::GetType() { return AnalyzerInterfaceTypeId::Base; }

// Both pointers must be non-null, terminated strings, since the assignments read up to the
// terminator. Pointers fetched earlier from GetTitle or GetToolTip must not be used after this.
void AnalyzerSettingInterface::SetTitleAndTooltip(const char* title, const char* tooltip)
{
    mData->mTitle = title;
    mData->mTooltip = tooltip;
}

const char* AnalyzerSettingInterface::GetTitle() { return mData->mTitle.c_str(); }
const char* AnalyzerSettingInterface::GetToolTip() { return mData->mTooltip.c_str(); }
bool AnalyzerSettingInterface::IsDisabled() { return false; }

// The system heap, whatever runtime the creating and the deleting module use.
void* AnalyzerSettingInterface::operator new(std::size_t bytes)
{
    // A throwing operator new must not return null, so a failed malloc becomes the standard
    // exception.
    if (void* storage = std::malloc(bytes))
        return storage;
    throw std::bad_alloc();
}

// Null is a valid answer here: the new expression then skips the constructor and itself yields
// null.
void* AnalyzerSettingInterface::operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return std::malloc(bytes);
}

// Must stay paired with the malloc above; mixing in another allocator would corrupt the heap.
// Freeing null does nothing.
void AnalyzerSettingInterface::operator delete(void* object) { std::free(object); }
// Runs when a constructor throws during a nothrow new, which can happen because the base
// constructor allocates its data.
void AnalyzerSettingInterface::operator delete(void* object, const std::nothrow_t&) noexcept { std::free(object); }

// --- channel -------------------------------------------------------------------------

AnalyzerSettingInterfaceChannel::AnalyzerSettingInterfaceChannel() = default;
AnalyzerSettingInterfaceChannel::~AnalyzerSettingInterfaceChannel() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterfaceChannel::GetType() { return AnalyzerInterfaceTypeId::Channel; }
Channel AnalyzerSettingInterfaceChannel::GetChannel() { return mData->mChannel; }
void AnalyzerSettingInterfaceChannel::SetChannel(const Channel& channel) { mData->mChannel = channel; }
// Only records the permission; SetChannel does not consult it.
void AnalyzerSettingInterfaceChannel::SetSelectionOfNoneIsAllowed(bool isAllowed)
{
    mData->mSelectionOfNoneAllowed = isAllowed;
}
bool AnalyzerSettingInterfaceChannel::GetSelectionOfNoneIsAllowed() { return mData->mSelectionOfNoneAllowed; }

// --- number list ---------------------------------------------------------------------

AnalyzerSettingInterfaceNumberList::AnalyzerSettingInterfaceNumberList() = default;
AnalyzerSettingInterfaceNumberList::~AnalyzerSettingInterfaceNumberList() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterfaceNumberList::GetType() { return AnalyzerInterfaceTypeId::NumberList; }

// Entries are appended in call order and duplicates are kept, so the first number added has index
// 0.
void AnalyzerSettingInterfaceNumberList::AddNumber(double number, const char* text, const char* tooltip)
{
    mData->mNumberListEntries.push_back({number, text, tooltip});
}

// Ends the life of every text and tooltip pointer handed out for the list. The number chosen with
// SetNumber is kept.
void AnalyzerSettingInterfaceNumberList::ClearNumbers() { mData->mNumberListEntries.clear(); }

std::uint32_t AnalyzerSettingInterfaceNumberList::GetListboxNumbersCount()
{
    return static_cast<std::uint32_t>(mData->mNumberListEntries.size());
}
// An entry always holds a text and a tooltip, even if empty, so the three counts are the same.
std::uint32_t AnalyzerSettingInterfaceNumberList::GetListboxStringsCount() { return GetListboxNumbersCount(); }
std::uint32_t AnalyzerSettingInterfaceNumberList::GetListboxTooltipsCount() { return GetListboxNumbersCount(); }
double AnalyzerSettingInterfaceNumberList::GetListboxNumber(std::uint32_t index) { return mData->Entry(index).mNumber; }
// The pointer survives further AddNumber calls but not ClearNumbers.
const char* AnalyzerSettingInterfaceNumberList::GetListboxString(std::uint32_t index)
{
    return mData->Entry(index).mText.c_str();
}
const char* AnalyzerSettingInterfaceNumberList::GetListboxTooltip(std::uint32_t index)
{
    return mData->Entry(index).mTooltip.c_str();
}
// The choice is kept as a value, not as an index, and is not looked up in the list: with 1.0 and
// 2.0 listed, SetNumber(3.0) makes GetNumber return 3.0.
void AnalyzerSettingInterfaceNumberList::SetNumber(double number) { mData->mNumber = number; }
double AnalyzerSettingInterfaceNumberList::GetNumber() { return mData->mNumber; }

// --- integer -------------------------------------------------------------------------

AnalyzerSettingInterfaceInteger::AnalyzerSettingInterfaceInteger() = default;
AnalyzerSettingInterfaceInteger::~AnalyzerSettingInterfaceInteger() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterfaceInteger::GetType() { return AnalyzerInterfaceTypeId::Integer; }
// Stored without comparing it to the limits: with a minimum of 1 and a maximum of 8,
// SetInteger(20) makes GetInteger return 20.
void AnalyzerSettingInterfaceInteger::SetInteger(std::int32_t integer) { mData->mInteger = integer; }
std::int32_t AnalyzerSettingInterfaceInteger::GetInteger() { return mData->mInteger; }
void AnalyzerSettingInterfaceInteger::SetMax(std::int32_t max) { mData->mMaximum = max; }
std::int32_t AnalyzerSettingInterfaceInteger::GetMax() { return mData->mMaximum; }
void AnalyzerSettingInterfaceInteger::SetMin(std::int32_t min) { mData->mMinimum = min; }
std::int32_t AnalyzerSettingInterfaceInteger::GetMin() { return mData->mMinimum; }

// --- text ----------------------------------------------------------------------------

AnalyzerSettingInterfaceText::AnalyzerSettingInterfaceText() = default;
AnalyzerSettingInterfaceText::~AnalyzerSettingInterfaceText() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterfaceText::GetType() { return AnalyzerInterfaceTypeId::Text; }
void AnalyzerSettingInterfaceText::SetText(const char* text) { mData->mText = text; }
const char* AnalyzerSettingInterfaceText::GetText() { return mData->mText.c_str(); }
// The type is kept beside the text and does not change what GetText returns.
void AnalyzerSettingInterfaceText::SetTextType(TextType textType) { mData->mTextType = textType; }
AnalyzerSettingInterfaceText::TextType AnalyzerSettingInterfaceText::GetTextType() { return mData->mTextType; }

// --- check box -----------------------------------------------------------------------

AnalyzerSettingInterfaceBool::AnalyzerSettingInterfaceBool() = default;
AnalyzerSettingInterfaceBool::~AnalyzerSettingInterfaceBool() = default;
AnalyzerInterfaceTypeId AnalyzerSettingInterfaceBool::GetType() { return AnalyzerInterfaceTypeId::Bool; }
void AnalyzerSettingInterfaceBool::SetCheckBoxText(const char* text) { mData->mCheckBoxText = text; }
const char* AnalyzerSettingInterfaceBool::GetCheckBoxText() { return mData->mCheckBoxText.c_str(); }
void AnalyzerSettingInterfaceBool::SetValue(bool value) { mData->mValue = value; }
bool AnalyzerSettingInterfaceBool::GetValue() { return mData->mValue; }
