/*
 * Checks the objects through which a plug-in describes its settings to a host: the typed setting
 * interfaces, and the AnalyzerSettings object that lists them together with channels, export
 * options and file extensions. Items are added in order and read back by index, and an index past
 * the end throws std::out_of_range. Texts are handed out as plain pointers into storage that the
 * library objects keep, so one test checks that earlier pointers survive later additions.
 */
#include "Analyzer/AnalyzerSettingInterface.h"
#include "Analyzer/AnalyzerSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace Zelkor::Testing {
namespace {

// The smallest settings class that can be created: loading ignores its text, and saving returns an
// empty string through SetReturnString, which keeps its own copy, so the pointer does not depend
// on the argument.
class TestSettings : public AnalyzerSettings
{
public:
    bool SetSettingsFromInterfaces() override { return true; }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return SetReturnString(""); }
};

TEST(AnalyzerSettingInterface, EachKindReportsItsTypeThroughABasePointer)
{
    struct Case
    {
        std::unique_ptr<AnalyzerSettingInterface> mInterface;
        AnalyzerInterfaceTypeId mType;
    };
    // Every object is held and later deleted through a base pointer, so both the reported type and
    // the destruction must reach the derived class.
    Case cases[] = {
        {std::make_unique<AnalyzerSettingInterface>(), AnalyzerInterfaceTypeId::Base},
        {std::make_unique<AnalyzerSettingInterfaceChannel>(), AnalyzerInterfaceTypeId::Channel},
        {std::make_unique<AnalyzerSettingInterfaceNumberList>(), AnalyzerInterfaceTypeId::NumberList},
        {std::make_unique<AnalyzerSettingInterfaceInteger>(), AnalyzerInterfaceTypeId::Integer},
        {std::make_unique<AnalyzerSettingInterfaceText>(), AnalyzerInterfaceTypeId::Text},
        {std::make_unique<AnalyzerSettingInterfaceBool>(), AnalyzerInterfaceTypeId::Bool},
    };
    for (const Case& item : cases)
    {
        EXPECT_EQ(item.mInterface->GetType(), item.mType);
        // An interface that was never given a title returns an empty string, not null, so a host
        // can print it unchecked.
        EXPECT_STREQ(item.mInterface->GetTitle(), "");
        EXPECT_FALSE(item.mInterface->IsDisabled());
    }
    // Checks the number itself, so that inserting or reordering enumerators is noticed.
    EXPECT_EQ(static_cast<std::uint32_t>(AnalyzerInterfaceTypeId::Bool), 5u);
}

TEST(AnalyzerSettingInterface, IntegerIsNeverClamped)
{
    AnalyzerSettingInterfaceInteger integer;
    EXPECT_EQ(integer.GetInteger(), 0);
    EXPECT_EQ(integer.GetMax(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(integer.GetMin(), std::numeric_limits<std::int32_t>::min());
    // The limits are only stored and reported. 500 stays 500 although the maximum is 100, so code
    // that needs the range must compare the value itself.
    integer.SetMax(100);
    integer.SetInteger(500);
    EXPECT_EQ(integer.GetInteger(), 500);
}

TEST(AnalyzerSettingInterface, ChannelStartsAtChannelZeroWithoutNone)
{
    AnalyzerSettingInterfaceChannel channel;
    EXPECT_EQ(channel.GetChannel(), Channel(0, 0));
    EXPECT_FALSE(channel.GetSelectionOfNoneIsAllowed());
    channel.SetChannel(Channel(2, 5));
    // Allowing "none" changes only the flag; the channel already chosen stays as it was.
    channel.SetSelectionOfNoneIsAllowed(true);
    EXPECT_EQ(channel.GetChannel(), Channel(2, 5));
    EXPECT_TRUE(channel.GetSelectionOfNoneIsAllowed());
}

TEST(AnalyzerSettingInterface, NumberListKeepsEntriesAndChecksIndices)
{
    // Created through the base type so that the reset at the end deletes it that way. The
    // reference named list refers to the same object and must not be used after that reset.
    std::unique_ptr<AnalyzerSettingInterface> base = std::make_unique<AnalyzerSettingInterfaceNumberList>();
    auto& list = static_cast<AnalyzerSettingInterfaceNumberList&>(*base);
    list.AddNumber(9600, "9600 Baud", "slow");
    list.AddNumber(115200, "115200 Baud", "fast");
    EXPECT_EQ(list.GetListboxNumbersCount(), 2u);
    EXPECT_EQ(list.GetListboxStringsCount(), 2u);
    EXPECT_EQ(list.GetListboxTooltipsCount(), 2u);
    EXPECT_EQ(list.GetListboxNumber(1), 115200);
    EXPECT_STREQ(list.GetListboxString(0), "9600 Baud");
    EXPECT_STREQ(list.GetListboxTooltip(1), "fast");
    // With two entries the valid indices are 0 and 1. Numbers, strings and tooltips each check the
    // index for themselves.
    EXPECT_THROW(list.GetListboxNumber(2), std::out_of_range);
    EXPECT_THROW(list.GetListboxString(2), std::out_of_range);
    EXPECT_THROW(list.GetListboxTooltip(2), std::out_of_range);
    list.SetNumber(42);  // need not be one of the entries
    EXPECT_EQ(list.GetNumber(), 42);
    // Clearing empties the list of choices so that it can be filled again from index 0.
    list.ClearNumbers();
    EXPECT_EQ(list.GetListboxNumbersCount(), 0u);
    base.reset();  // deleted through the base pointer, by the class's own operator delete
}

// The class's own operator new must not hide the other forms an author may write.
TEST(AnalyzerSettingInterface, NothrowAndPlacementNewCompileAndWork)
{
    // The nothrow form reports failure as null instead of an exception, hence the null check. The
    // unique_ptr later frees the object with an ordinary delete, which must fit memory obtained
    // this way.
    const std::unique_ptr<AnalyzerSettingInterfaceBool> check(new (std::nothrow) AnalyzerSettingInterfaceBool());
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->GetType(), AnalyzerInterfaceTypeId::Bool);

    // Placement new allocates nothing, so the buffer has to supply both the size and the alignment
    // of the class.
    alignas(AnalyzerSettingInterfaceInteger) unsigned char storage[sizeof(AnalyzerSettingInterfaceInteger)];
    auto* integer = new (storage) AnalyzerSettingInterfaceInteger();
    integer->SetInteger(3);
    EXPECT_EQ(integer->GetInteger(), 3);
    // The destructor is called by hand because the memory is a local array; delete would try to
    // free it.
    integer->~AnalyzerSettingInterfaceInteger();
}

TEST(AnalyzerSettingInterface, TextAndBoolStoreWhatTheyAreGiven)
{
    AnalyzerSettingInterfaceText text;
    text.SetTitleAndTooltip("Path", "Where to write");
    text.SetText("/tmp/x");
    // The text type is stored beside the text: setting it afterwards leaves the path unchanged.
    text.SetTextType(AnalyzerSettingInterfaceText::TextType::FilePath);
    EXPECT_STREQ(text.GetTitle(), "Path");
    EXPECT_STREQ(text.GetToolTip(), "Where to write");
    EXPECT_STREQ(text.GetText(), "/tmp/x");
    EXPECT_EQ(text.GetTextType(), AnalyzerSettingInterfaceText::TextType::FilePath);

    AnalyzerSettingInterfaceBool check;
    EXPECT_FALSE(check.GetValue());
    check.SetCheckBoxText("Invert");
    check.SetValue(true);
    EXPECT_STREQ(check.GetCheckBoxText(), "Invert");
    EXPECT_TRUE(check.GetValue());
}

class AnalyzerSettingsTest : public ::testing::Test
{
protected:
    TestSettings mSettings;
};

TEST_F(AnalyzerSettingsTest, InterfacesAreCheckedByIndex)
{
    // The settings hand back the very address they were given, not a copy. Both objects are
    // locals, so the settings must not delete them, and a host may use the pointers only while the
    // objects live.
    AnalyzerSettingInterfaceBool check;
    AnalyzerSettingInterfaceInteger integer;
    mSettings.AddInterface(&check);
    mSettings.AddInterface(&integer);
    EXPECT_EQ(mSettings.GetSettingsInterfacesCount(), 2u);
    EXPECT_EQ(mSettings.GetSettingsInterface(1), &integer);
    EXPECT_THROW(mSettings.GetSettingsInterface(2), std::out_of_range);
}

TEST_F(AnalyzerSettingsTest, ChannelsComeBackWithLabelAndFlag)
{
    Channel rx(1, 4);
    mSettings.AddChannel(rx, "RX", true);
    // Label and flag come back through pointers while the channel is the return value. They start
    // as null and false, so the values found afterwards must have been written by the call.
    const char* label = nullptr;
    bool flag = false;
    EXPECT_EQ(mSettings.GetChannel(0, &label, &flag), rx);
    EXPECT_STREQ(label, "RX");
    EXPECT_TRUE(flag);
    EXPECT_THROW(mSettings.GetChannel(1, &label, &flag), std::out_of_range);
    mSettings.ClearChannels();
    EXPECT_EQ(mSettings.GetChannelsCount(), 0u);
}

TEST_F(AnalyzerSettingsTest, ExportOptionsAndExtensionsKeepTheirOrder)
{
    // Both options use id 7 and both are kept. Options are fetched by position, so an id need not
    // be unique and a repeated one replaces nothing.
    mSettings.AddExportOption(7, "Export as text");
    mSettings.AddExportOption(7, "Again");
    std::uint32_t id = 0;
    const char* text = nullptr;
    mSettings.GetExportOption(1, &id, &text);
    EXPECT_EQ(id, 7u);
    EXPECT_STREQ(text, "Again");
    EXPECT_THROW(mSettings.GetExportOption(2, &id, &text), std::out_of_range);

    // Extensions are grouped by export id and have a separate index within each group. An id that
    // has none reports a count of 0.
    mSettings.AddExportExtension(7, "A", "B");
    EXPECT_EQ(mSettings.GetFileExtensionCount(7), 1u);
    EXPECT_EQ(mSettings.GetFileExtensionCount(8), 0u);
    const char* first = nullptr;
    const char* second = nullptr;
    mSettings.GetFileExtension(7, 0, &first, &second);
    EXPECT_STREQ(first, "A");
    EXPECT_STREQ(second, "B");
    // An id without extensions leaves both outputs as they were and does not throw, so a caller
    // must set them beforehand or ask for the count first. A known id with an index past its end
    // does throw, as the last check shows.
    const char* untouched = "x";
    const char* untouched2 = "y";
    mSettings.GetFileExtension(8, 0, &untouched, &untouched2);
    EXPECT_STREQ(untouched, "x");
    EXPECT_STREQ(untouched2, "y");
    EXPECT_THROW(mSettings.GetFileExtension(7, 1, &first, &second), std::out_of_range);
}

// Texts handed out stay valid while more items are added (a host builds its user interface
// from them as the plug-in goes on adding). Short texts are the ones a moving container
// would break: their characters live inside the string object.
TEST_F(AnalyzerSettingsTest, TextsHandedOutStayValidWhileMoreItemsAreAdded)
{
    AnalyzerSettingInterfaceNumberList list;
    // One container under test: mAdd appends item number i, and mFirstText fetches the text of
    // item 0 again.
    struct Case
    {
        const char* mWhat;
        std::function<void(std::uint32_t)> mAdd;
        std::function<const char*()> mFirstText;
    };
    // Item 0 gets a text different from all later ones, so reading a neighbour by mistake would
    // show. The lambdas capture the list and the settings by reference, and both outlive the
    // array.
    const Case cases[] = {
        {"channel label",
         [&](std::uint32_t i) {
             Channel channel(0, i);
             mSettings.AddChannel(channel, i == 0 ? "D0" : "Dn", true);
         },
         [&] {
             const char* label = nullptr;
             bool used = false;
             mSettings.GetChannel(0, &label, &used);
             return label;
         }},
        {"export menu text", [&](std::uint32_t i) { mSettings.AddExportOption(i, i == 0 ? "Text" : "Other"); },
         [&] {
             std::uint32_t id = 0;
             const char* text = nullptr;
             mSettings.GetExportOption(0, &id, &text);
             return text;
         }},
        {"export extension", [&](std::uint32_t i) { mSettings.AddExportExtension(3, i == 0 ? "CSV" : "Other", "csv"); },
         [&] {
             const char* description = nullptr;
             const char* extension = nullptr;
             mSettings.GetFileExtension(3, 0, &description, &extension);
             return description;
         }},
        {"number-list text", [&](std::uint32_t i) { list.AddNumber(i, i == 0 ? "One" : "Other", ""); },
         [&] { return list.GetListboxString(0); }},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.mWhat);
        item.mAdd(0);
        const char* first = item.mFirstText();
        // A copy made before anything else is added, so the comparison below does not rest on the
        // pointer being tested.
        const std::string expected = first;
        // 39 more items are enough to make a growing std::vector without reserved space move its
        // elements several times.
        for (std::uint32_t i = 1; i < 40; ++i)
            item.mAdd(i);
        // Compares addresses, not characters: item 0 must still lie where it was. The next line
        // then reads the characters through the old pointer.
        EXPECT_EQ(item.mFirstText(), first);
        EXPECT_EQ(std::string(first), expected);
    }
}

TEST_F(AnalyzerSettingsTest, ErrorTextIsNullUntilSetAndReturnStringIsACopy)
{
    // Null means that no error was ever set, which a caller can tell apart from an empty message.
    // A later SetErrorText replaces the earlier text rather than adding to it.
    EXPECT_EQ(mSettings.GetSaveErrorMessage(), nullptr);
    mSettings.SetErrorText("first");
    mSettings.SetErrorText("second");
    EXPECT_STREQ(mSettings.GetSaveErrorMessage(), "second");
    char text[] = "abc";
    const char* stored = mSettings.SetReturnString(text);
    // Changing the source after the call must not show in the stored text, so a caller may pass a
    // temporary buffer.
    text[0] = 'z';
    EXPECT_STREQ(stored, "abc");
}

}  // namespace
}  // namespace Zelkor::Testing
