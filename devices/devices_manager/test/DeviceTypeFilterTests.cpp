/*
 * Checks how ZELKOR_IGNORE_DEVICE and ZELKOR_PROMPT_FOR_DEVICE decide whether a USB device type is
 * ignored. The tests set the environment through EnvGuard before they build a filter, since a bad
 * ignore list already makes the constructor throw. A scripted question takes the user's place: it
 * records the text and title it gets and returns a preset answer, so a test can tell a question
 * asked from one suppressed. The last test puts the same check to the process-wide filter through
 * BaseUsbManager.
 */
#include "devices_manager/BaseUsbManager.h"
#include "devices_manager/DeviceTypeFilter.h"
#include "devices_manager/UsbDeviceIds.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using ::testing::ElementsAre;

// A question that records what it was asked and answers as told.
struct ScriptedQuestion
{
    bool answer = false;
    std::vector<std::pair<std::string, std::string>> asked;

    // The function keeps a pointer to this object, so the object must outlive the filter it is
    // given to. "answer" is read when the question is asked, which lets a test change it after
    // building the filter.
    DeviceQuestion Get()
    {
        return [this](const std::string& text, const std::string& title, std::stop_token) {
            asked.emplace_back(text, title);
            return answer;
        };
    }
};

TEST(DeviceTypeFilter, IgnoreListNamesDisplayNamesAndSilencesThePrompt)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", "Pelto 4,Pelto KEZ");
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    ScriptedQuestion question;
    LogCapture log;
    const DeviceTypeFilter filter(question.Get());
    EXPECT_THAT(filter.IgnoreList(), ElementsAre(DeviceType::Pelto4, DeviceType::Kez));
    // "answer" is still false, which would make a prompted type ignored. An unlisted type
    // therefore comes out as kept only if the list alone decided and nothing was asked.
    for (DeviceType type : UsbDeviceTypes())
        EXPECT_EQ(filter.ShouldIgnore(type), type == DeviceType::Pelto4 || type == DeviceType::Kez) << type;
    EXPECT_TRUE(question.asked.empty());
    EXPECT_EQ(log.Count("ZELKOR_IGNORE_DEVICE is set to Pelto 4,Pelto KEZ"), 1u);
}

TEST(DeviceTypeFilter, UnsetIgnoreListLogsNullOptAndKeepsEveryType)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", std::nullopt);
    ScriptedQuestion question;
    LogCapture log;
    const DeviceTypeFilter filter(question.Get());
    for (DeviceType type : UsbDeviceTypes())
        EXPECT_FALSE(filter.ShouldIgnore(type));
    EXPECT_TRUE(question.asked.empty());
    EXPECT_EQ(log.Count("ZELKOR_IGNORE_DEVICE is set to NullOpt"), 1u);
}

TEST(DeviceTypeFilter, ItemsAreExactDisplayNamesWithoutTrimming)
{
    // Items are cut at the comma alone: "Pelto 4, Pelto KEZ" gives "Pelto 4" and " Pelto KEZ" with
    // its leading space, which is no display name. Wrong case, a missing space and an empty item
    // next to a comma fail too.
    for (const char* value : {"Pelto 4, Pelto KEZ", "Kez", "pelto 4", "Pelto4,", ",Pelto 4", ""})
    {
        EnvGuard ignore("ZELKOR_IGNORE_DEVICE", value);
        const std::string all = value;
        try
        {
            DeviceTypeFilter filter;
            EXPECT_TRUE(all.empty()) << "accepted '" << value << "'";
        }
        catch (const UsbConfigurationError& e)
        {
            EXPECT_THAT(e.message(), ::testing::StartsWith("Invalid device type: ")) << value;
        }
    }
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", "Pelto 4, Pelto KEZ");
    try
    {
        DeviceTypeFilter filter;
        ADD_FAILURE();
    }
    catch (const UsbConfigurationError& e)
    {
        // Two spaces: one ends the fixed prefix, the other is the item's own, kept because nothing
        // trims it.
        EXPECT_STREQ(e.message(), "Invalid device type:  Pelto KEZ");
    }
}

TEST(DeviceTypeFilter, PromptAsksWithTypeAndProcessAndIgnoresUnlessAllowed)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "");  // set, even empty
    ScriptedQuestion question;
    LogCapture log;
    const DeviceTypeFilter filter(question.Get());

    question.answer = false;
    EXPECT_TRUE(filter.ShouldIgnore(DeviceType::PeltoQor16));
    question.answer = true;
    EXPECT_FALSE(filter.ShouldIgnore(DeviceType::Kez));

    const std::string title = "Zelkor Pelto PID " + std::to_string(Utilities::GetThisProcessId());
    ASSERT_EQ(question.asked.size(), 2u);
    EXPECT_EQ(question.asked[0], std::make_pair(std::string("Allow connection to Pelto Qor 16?"), title));
    EXPECT_EQ(question.asked[1], std::make_pair(std::string("Allow connection to Pelto KEZ?"), title));
    EXPECT_EQ(log.Count("prompting for device connection"), 2u);
}

TEST(DeviceTypeFilter, PromptVariableIsReadAtEveryQuestion)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    ScriptedQuestion question;
    std::optional<DeviceTypeFilter> filter;
    {
        EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", std::nullopt);
        // Built while the variable is unset, and kept in an optional so that the same filter lives
        // on into the part where it is set. A value remembered from construction would make the
        // second call return false.
        filter.emplace(question.Get());
        EXPECT_FALSE(filter->ShouldIgnore(DeviceType::Kez));
    }
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    EXPECT_TRUE(filter->ShouldIgnore(DeviceType::Kez));
    EXPECT_EQ(question.asked.size(), 1u);
}

TEST(DeviceTypeFilter, AStopBeforeTheQuestionAnswersNo)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    ScriptedQuestion question;
    // A yes would make ShouldIgnore return false, so the true below can come from the stop request
    // alone.
    question.answer = true;
    const DeviceTypeFilter filter(question.Get());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(filter.ShouldIgnore(DeviceType::Kez, stop.get_token()));
    EXPECT_TRUE(question.asked.empty());
}

TEST(DeviceTypeFilter, TheProcessWideFilterAnswersTheEnumeratorsQuestion)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    // This filter has no scripted question behind it, so prompting is switched off to keep the
    // loop from asking anything.
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", std::nullopt);
    EXPECT_EQ(&GetDeviceTypeFilter(), &GetDeviceTypeFilter());
    for (DeviceType type : UsbDeviceTypes())
        EXPECT_FALSE(BaseUsbManager::ShouldIgnoreDeviceType(type)) << type;
}

}  // namespace
}  // namespace Zelkor::Testing
