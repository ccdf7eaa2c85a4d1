// The smart-cable view on the emulated cable: DAC codes, front end, LED, flash cache control
// words, the manufacturing page with its record, erase and the I2C tunnel, with a recording
// of every register transfer and a virtual clock for the polls.
#include "kez_device/instruments/KezLogicAnalyzerDeviceInterface.h"

#include "kez_device/emulated/EmulatedSmartCable.h"
#include "kez_device/protocol/KezErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>

namespace Zelkor::Testing {
namespace {

using namespace SmartCableRegisters;

// One register access as the view issued it. Reads are logged without words, so only writes carry
// their payload here.
struct Transfer
{
    bool write = false;
    SCRegister reg = 0;
    std::vector<uint32_t> words;
};

// Puts the view on top of an emulated cable and records its traffic. Log, scripted answers and
// clock belong to the fixture, so they persist across several views in one test; a test clears
// mLog to look at the transfers of its next step alone.
class SmartCableInterfaceTest : public ::testing::Test
{
public:
    KezLogicAnalyzerDeviceInterface View()
    {
        // A scripted register answers in place of the cable, and its function runs again on every
        // read, so an answer may change or move the clock. Writes go to the cable whether or not
        // the register is scripted.
        SmartCableRegisterAccess access{[this](SCRegister reg, std::span<uint32_t> out) {
                                            mLog.push_back({false, reg, {}});
                                            if (auto it = mScripted.find(reg); it != mScripted.end())
                                            {
                                                auto words = it->second();
                                                std::copy_n(words.begin(), std::min(words.size(), out.size()),
                                                            out.begin());
                                                return;
                                            }
                                            const auto words = mCable.Read(reg, out.size());
                                            std::copy(words.begin(), words.end(), out.begin());
                                        },
                                        [this](SCRegister reg, std::span<const uint32_t> in) {
                                            mLog.push_back({true, reg, {in.begin(), in.end()}});
                                            mCable.Write(reg, in);
                                        }};
        // Time passes only when the view sleeps or a script adds to mElapsed, so a time-out is
        // reached without real waiting and its length can be checked exactly.
        ChipClock clock([this] { return std::chrono::steady_clock::time_point(mElapsed); },
                        [this](std::chrono::nanoseconds d) { mElapsed += d; });
        return KezLogicAnalyzerDeviceInterface(access, 2, clock);
    }
    std::vector<Transfer> Writes() const
    {
        std::vector<Transfer> writes;
        for (const auto& t : mLog)
            if (t.write)
                writes.push_back(t);
        return writes;
    }

    EmulatedSmartCable mCable{EmulatedCableOptions{}};
    std::vector<Transfer> mLog;
    std::map<SCRegister, std::function<std::vector<uint32_t>()>> mScripted;
    std::chrono::nanoseconds mElapsed{0};
};

TEST_F(SmartCableInterfaceTest, DacCodesForThresholdsAndRevisions)
{
    struct Case
    {
        int32_t revision;
        double volts;
        uint32_t code;
    };
    // Codes are proportional to the volts: 1.8 V is 1.5 times 1.2 V, and 444 is 1.5 times 296.
    // Revisions 1 and 2 share one factor; that of revision 3 is about five times larger. Voltages
    // out of range stop at 0 or 4095, and NaN gives 0.
    for (const Case c : {Case{3, 1.2, 1489}, Case{2, 1.2, 296}, Case{3, 1.8, 2233}, Case{2, 1.8, 444},
                         Case{1, 1.2, 296}, Case{3, -1.0, 0}, Case{3, 20.0, 4095}, Case{3, std::nan(""), 0}})
    {
        View().DigitalProbe_SetDacVoltage(c.revision, c.volts);
        EXPECT_EQ(mCable.Register(DacCode), c.code) << c.revision << " " << c.volts;
    }
}

TEST_F(SmartCableInterfaceTest, FrontEndBitsAndLedColour)
{
    auto view = View();
    // The first values of the four pairs fill bits 0 to 3 (1, 0, 1, 0) and the second values bits
    // 4 to 7 (0, 1, 1, 0), which reads 0110'0101.
    view.DiffDigitalProbe_SetFrontEnd({{{1, 0}, {0, 1}, {1, 1}, {0, 0}}});
    EXPECT_EQ(mCable.Register(DacCode), 0b0110'0101u);
    EXPECT_EQ(view.ReadDacCode(), 0b0110'0101u);
    mLog.clear();
    view.SetLedColor(0xFF, 0x2C, 0x00);
    ASSERT_EQ(Writes().size(), 2u);
    EXPECT_EQ(Writes()[0].reg, LedColorA);
    EXPECT_EQ(Writes()[1].reg, LedColorB);
    EXPECT_EQ(mCable.Register(LedColorA), 0x2CFFu);
    EXPECT_EQ(mCable.Register(LedColorB), 0x2CFFu);
}

TEST_F(SmartCableInterfaceTest, MetadataRecordReadWrittenAndVerified)
{
    auto view = View();
    const KezLaSmartCableMetadata original = view.ReadMetadata();
    EXPECT_EQ(original.boardRevision, KezLaSmartCableBoardRevision::Rev0B);
    EXPECT_EQ(original.assemblyPartNumber, KezLaSmartCableAssemblyPartNumber::Initial);

    KezLaSmartCableMetadata changed = original;
    changed.boardId = KezBoardId{0x1234};
    changed.boardRevision = KezLaSmartCableBoardRevision::Rev0A;
    mLog.clear();
    view.WriteMetadata(changed);
    // Page select, flags 0, control 2 (whole page, erase), then the 2048-byte cache.
    const auto writes = Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].reg, FlashPageSelect);
    EXPECT_EQ(writes[0].words, (std::vector<uint32_t>{EmulatedSmartCable::kManufacturingPage, 0, 2}));
    EXPECT_EQ(writes[1].reg, FlashCache);
    // 2048 bytes are 512 words of 4. The record is shorter than the page, so the rest is filled
    // with 0xFF, the erased state of the flash.
    EXPECT_EQ(writes[1].words.size(), 512u);
    EXPECT_EQ(writes[1].words.back(), 0xFFFFFFFFu);  // the record followed by erased bytes
    EXPECT_EQ(view.ReadMetadata(), changed);
    const auto& page = mCable.Page(EmulatedSmartCable::kManufacturingPage);
    EXPECT_EQ(page[KezLaSmartCableMetadata::SizeBytes], 0xFF);
}

TEST_F(SmartCableInterfaceTest, UndecodableRecordIsASerializationError)
{
    auto view = View();
    const std::vector<uint8_t> garbage(64, 0x11);
    view.EraseAndWriteManufacturingFlashPage(garbage);
    EXPECT_THROW(view.ReadMetadata(), KezSerializationError);
}

TEST_F(SmartCableInterfaceTest, PageWriteControlWords)
{
    auto view = View();
    std::vector<uint8_t> small(100, 0x0F);
    view.WriteFlashPage(7, small, false, true);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    // Control 8 marks a write without erase, and the middle word 1 comes from the last argument.
    // 100 bytes do not fill the page, so committing needs the separate write of 8 | 1.
    EXPECT_EQ(writes[0].words, (std::vector<uint32_t>{7, 1, 8}));
    EXPECT_EQ(writes[2].reg, FlashCacheControl);
    EXPECT_EQ(writes[2].words, (std::vector<uint32_t>{8 | 1}));
    EXPECT_EQ(mCable.Page(7)[99], 0x0F);
    EXPECT_EQ(mCable.Page(7)[100], 0xFF);

    mLog.clear();
    std::vector<uint8_t> whole(2048, 0xF0);
    view.WriteFlashPage(8, whole, false, false);
    writes = Writes();
    ASSERT_EQ(writes.size(), 2u);  // no separate commit
    // A full 2048-byte page adds 2 to the 8, giving 10, and is programmed without a commit write.
    // With an erase, as for the metadata page, the 8 is absent and 2 remains.
    EXPECT_EQ(writes[0].words, (std::vector<uint32_t>{8, 0, 10}));
    EXPECT_EQ(view.ReadFlashPage(8, 4), (std::vector<uint8_t>{0xF0, 0xF0, 0xF0, 0xF0}));

    std::vector<uint8_t> tooLarge(2049, 0);
    EXPECT_THROW(view.WriteFlashPage(8, tooLarge, true, false), DeviceError);
}

TEST_F(SmartCableInterfaceTest, ManufacturingPageFallbackAndInvalidIndex)
{
    // All ones here means that the register holds no index, so the view falls back to the page
    // number in FlashPageSelect, where it accepts 255 and refuses 254.
    mScripted[ManufacturingPageIndex] = [] { return std::vector<uint32_t>{0xFFFFFFFF}; };
    mScripted[FlashPageSelect] = [] { return std::vector<uint32_t>{255}; };
    EXPECT_EQ(View().GetManufacturingPageIndex(), 255u);
    mScripted[FlashPageSelect] = [] { return std::vector<uint32_t>{254}; };
    try
    {
        View().GetManufacturingPageIndex();
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Invalid mfg page index, you may need to update the LA firmware: 254 != 255");
    }
}

TEST_F(SmartCableInterfaceTest, FlashCacheBusyTimesOutAndInvalidPageFailsAtOnce)
{
    // The control register reads as busy for ever, and only the view's own sleeps move the clock,
    // so the total is exactly the 50 ms limit.
    mScripted[FlashCacheControl] = [] { return std::vector<uint32_t>{1}; };
    try
    {
        View().ReadFlashPage(3, 16);
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Timed out waiting for LA flash cache read");
    }
    EXPECT_EQ(mElapsed, std::chrono::milliseconds(50));
    // Without the scripted busy answer the cable's own reply is seen, and the clock staying at
    // zero shows that an invalid page is not waited for.
    mScripted.clear();
    mElapsed = {};
    try
    {
        View().ReadFlashPage(5000, 16);  // beyond the cable's pages
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Invalid flash page index");
    }
    EXPECT_EQ(mElapsed, std::chrono::nanoseconds(0));
}

TEST_F(SmartCableInterfaceTest, ErasePages)
{
    auto view = View();
    std::vector<uint8_t> data(8, 0);
    view.WriteFlashPage(4, data, true, false);
    EXPECT_EQ(mCable.Page(4)[0], 0);
    mLog.clear();
    view.ErasePages(4, 2);
    EXPECT_EQ(mCable.Page(4)[0], 0xFF);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].reg, EraseCount);
    EXPECT_EQ(writes[0].words[0], 1u);
    EXPECT_EQ(writes[1].reg, EraseCommand);
    EXPECT_EQ(writes[1].words[0], 4u | (KezLogicAnalyzerDeviceInterface::EraseGuard << 16));
    EXPECT_EQ(writes[2].words[0], 2u);

    mLog.clear();
    // Page numbers end at 255 and a count of 0 asks for nothing; both are refused before a
    // register is touched.
    EXPECT_THROW(view.ErasePages(256, 1), DeviceError);
    EXPECT_THROW(view.ErasePages(1, 0), DeviceError);
    EXPECT_TRUE(mLog.empty());

    mScripted[EraseCount] = [] { return std::vector<uint32_t>{1}; };
    // Each poll of the stuck erase moves the virtual clock a little.
    mScripted[EraseCount] = [this] {
        mElapsed += std::chrono::milliseconds(100);
        return std::vector<uint32_t>{1};
    };
    try
    {
        view.ErasePages(1, 1);
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Timed out waiting for LA flash page erase");
    }
}

TEST_F(SmartCableInterfaceTest, I2cTunnelSizesNakAndTimeout)
{
    auto view = View();
    std::vector<uint8_t> big(493, 0), ok(492, 0), read(4, 0);
    EXPECT_THROW(view.I2cTunnelTransfer(0x50, 0, big, {}), DeviceError);
    EXPECT_THROW(view.I2cTunnelTransfer(0x50, 0, {}, big), DeviceError);
    EXPECT_TRUE(mLog.empty());  // refused before anything was sent

    view.I2cTunnelTransfer(0x50, 3, std::span<const uint8_t>(ok.data(), 2), read);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].reg, I2cTunnelCommand);
    // The second word is the read length 4 with the write length 2 in the upper half, 0x20004. The
    // third is 0x800 | 0xA0 | 0x300 = 0xBA0: the address 0x50 shifted left by one, and the second
    // argument, 3, from bit 8 up, where a value of 8 would fall on the 0x800 bit.
    EXPECT_EQ(writes[0].words, (std::vector<uint32_t>{0, 4 | (2u << 16), 0x800u | (0x50u << 1) | (3u << 8)}));
    EXPECT_EQ(writes[1].reg, I2cTunnelWriteData);

    mScripted[I2cTunnelStatus] = [] { return std::vector<uint32_t>{0x21, 0x80}; };
    try
    {
        view.I2cTunnelTransfer(0x50, 0, {}, read);
        FAIL();
    }
    catch (const SmartCableNakError& error)
    {
        EXPECT_STREQ(error.message(), "I2c tunnel error code 0X21");
    }
    mScripted[I2cTunnelStatus] = [] { return std::vector<uint32_t>{0x22, 0}; };
    try
    {
        view.I2cTunnelTransfer(0x50, 0, {}, read);
        FAIL();
    }
    catch (const SmartCableNakError&)
    {
        FAIL() << "not a NAK";
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "I2c tunnel error code 0X22");
    }
    // A status of zeros reports neither success nor an error code, so the poll ends only by
    // running out of virtual time.
    mScripted[I2cTunnelStatus] = [] { return std::vector<uint32_t>{0, 0}; };
    EXPECT_THROW(view.I2cTunnelTransfer(0x50, 0, {}, read), DeviceError);
}

using SmartCableInterfaceDeathTest = SmartCableInterfaceTest;

// Each programming error logs its condition as written.
TEST_F(SmartCableInterfaceDeathTest, ContractsLogTheirConditions)
{
    auto view = View();
    // Three bytes are not a whole 4-byte word, and without an erase the zero padding could
    // overwrite flash next to the data.
    const std::array<uint8_t, 3> unpadded{1, 2, 3};
    const struct
    {
        std::function<void()> call;
        // A regular expression, hence the escaped brackets; the closing newline makes sure that
        // nothing follows the condition in the log.
        const char* text;
    } cases[] = {
        {[&] { view.ReadRegister(0x4000); }, "Assert: \\( register_number & ~SC_PD_UVDM_REGISTER_MASK \\) == 0\n"},
        {[&] { view.ReadFlashPage(3, 2049); }, "Assert: size_bytes <= FlashPageSize\n"},
        {[&] { view.WriteFlashPage(3, unpadded, false, false); },
         "Assert: WritePdUvdm will zero-pad this write, possibly unintentionally overwriting data\\. : "
         "!\\( !erase_page && \\( page\\.size_bytes\\(\\) % PDO_SIZE != 0 \\) \\)\n"},
    };
    // A death test runs its call in a child process, so the abort and any changes made there do
    // not reach the next case. Reading 2049 bytes aborts this way, whereas writing 2049 bytes
    // raised a DeviceError in the page write test.
    for (const auto& t : cases)
        ZELKOR_EXPECT_DEATH(t.call(), t.text);
}

}  // namespace
}  // namespace Zelkor::Testing
