/*
 * Runs the converter driver against a map of registers and a virtual clock, so vendor checks,
 * time-outs and write order are checked without hardware or real waiting. The default register
 * lists and their trim filter are tested as plain data first, then Configure and the smaller
 * operations are judged by the reads and writes the fake recorded. The last part feeds small text
 * files to the config file parser and compares either the parsed entries or the exact error text.
 */
#include "kez_device/component/Adc_12qj1600.h"

#include "kez_device/component/testing/FakeChips.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// A converter behind the two register functions: reads from `registers`, writes recorded.
struct FakeAdc
{
    // These defaults let Configure succeed: vendor id bytes 0x51 and 0x04, both PLLs locked in
    // 0x208, calibration finished in 0x06A. A test breaks one of them to reach a failure. An
    // address that is not listed reads as 0, because operator[] inserts a zero entry.
    std::map<uint16_t, uint8_t> registers{{0x00C, 0x51}, {0x00D, 0x04}, {0x208, 0x05}, {0x06A, 0x01}};
    std::vector<AdcRegisterValue> writes;
    std::vector<uint16_t> reads;
    VirtualClock clock;

    Adc_12qj1600 Make()
    {
        // Both lambdas hold this, so the FakeAdc must outlive the converter it makes and must not
        // be moved meanwhile.
        return Adc_12qj1600(
            [this](uint16_t a) {
                reads.push_back(a);
                // Each read costs 100 us of virtual time, so a polling loop moves towards its
                // time-out even where it does not sleep.
                clock.Advance(100us);
                return registers[a];
            },
            [this](uint16_t a, uint8_t v) {
                writes.push_back({a, v});
            },
            clock.GetChipClock());
    }
};

TEST(AdcLists, DefaultListsAndTrimRegisters)
{
    const AdcRegisterList& slow = GetDefaultAdcRegisters(1e9);
    const AdcRegisterList& fast = GetDefaultAdcRegisters(1.6e9);
    ASSERT_EQ(slow.size(), 82u);
    ASSERT_EQ(fast.size(), 82u);
    EXPECT_EQ(slow[14], (AdcRegisterValue{0x03D, 0x05}));
    EXPECT_EQ(slow[15], (AdcRegisterValue{0x03E, 0x0A}));
    EXPECT_EQ(fast[14], (AdcRegisterValue{0x03D, 0x00}));
    EXPECT_EQ(fast[15], (AdcRegisterValue{0x03E, 0x10}));
    for (std::size_t i = 0; i < slow.size(); ++i)
    {
        // Entries 14 and 15 (0x03D and 0x03E) are the rate-dependent pair; the rest of the list
        // must be the same at 1 GHz and 1.6 GHz.
        if (i != 14 && i != 15)
        {
            EXPECT_EQ(slow[i], fast[i]) << i;
        }
    }
    EXPECT_EQ(slow.front(), (AdcRegisterValue{0x000, 0x30}));
    EXPECT_EQ(slow[53], (AdcRegisterValue{0x2C4, 0x00}));
    EXPECT_EQ(slow[54], (AdcRegisterValue{0x330, 0x00}));
    EXPECT_EQ(slow[70], (AdcRegisterValue{0x360, 0x00}));
    EXPECT_EQ(slow[78], (AdcRegisterValue{0x061, 0x01}));
    // 0x06C goes to 0 and then to 1 as the last two entries, the same pair
    // StartForegroundCalibration writes, so this order must stay at the end of the list.
    EXPECT_EQ(slow[80], (AdcRegisterValue{0x06C, 0x00}));
    EXPECT_EQ(slow[81], (AdcRegisterValue{0x06C, 0x01}));
    EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](auto& e) { return IsAdcTrimRegister(e.address); }), 33);
    EXPECT_TRUE(IsAdcTrimRegister(0x062));
    EXPECT_FALSE(IsAdcTrimRegister(0x082));

    // With the flag true the 33 trim registers are left out, 82 - 33 = 49 entries. The full-scale
    // code 0x9000 is split low byte first: 0x00 into 0x030 and 0x90 into 0x031. With the flag
    // false all 82 stay.
    const AdcRegisterList trimmed = GetAdcRegisterConfiguration(1.6e9, {0x9000, true});
    ASSERT_EQ(trimmed.size(), 49u);
    EXPECT_EQ(trimmed[9], (AdcRegisterValue{0x030, 0x00}));
    EXPECT_EQ(trimmed[10], (AdcRegisterValue{0x031, 0x90}));
    EXPECT_EQ(GetAdcRegisterConfiguration(1e9, {0xA000, false}).size(), 82u);
}

TEST(Adc, ConfigureChecksTheVendorThenWritesTheListAndWaitsForLock)
{
    FakeAdc chip;
    Adc_12qj1600 adc = chip.Make();
    AdcRegisterList list = {{0x030, 0x12}, {0x205, 0x00}, {0x06C, 0x01}};
    // The second argument replaces the value the list gives for 0x205, here 0 by 4, while the
    // entry keeps its place in the order.
    adc.Configure(list, 4);
    EXPECT_EQ(chip.writes, (std::vector<AdcRegisterValue>{{0x030, 0x12}, {0x205, 4}, {0x06C, 0x01}}));
    EXPECT_EQ(chip.reads, (std::vector<uint16_t>{0x00C, 0x00D, 0x208}));  // locked on the first poll
}

TEST(Adc, Force1VWritesFullScaleFF)
{
    // The variable holds "0" and the override still applies, so being set is what counts here, not
    // the value. Without it, code 0x1234 would give 0x34 and 0x12.
    ScopedEnvironment force("ZELKOR_KEZ_ADC_1V", "0");
    FakeAdc chip;
    chip.Make().Configure(GetAdcRegisterConfiguration(1e9, {0x1234, false}), 0);
    for (const auto& w : chip.writes)
    {
        if (w.address == 0x030 || w.address == 0x031)
        {
            EXPECT_EQ(w.value, 0xFF);
        }
    }
}

TEST(Adc, VendorIdFailures)
{
    struct Case
    {
        uint8_t low, high;
        const char* text;
    };
    // The id is built as high byte times 256 plus low byte, so two 0xFF bytes read as 65535. An id
    // of 0 gets the longer text, since a dead MISO line reads as zeros.
    for (const Case& c : {Case{0, 0, "Invalid ADC vendor id: 0. Likely a general failure in reading from ADC MISO."},
                          Case{0xFF, 0xFF, "Invalid ADC vendor id: 65535"}})
    {
        FakeAdc chip;
        chip.registers[0x00C] = c.low;
        chip.registers[0x00D] = c.high;
        try
        {
            chip.Make().Configure(GetDefaultAdcRegisters(1e9), 0);
            FAIL();
        }
        catch (const DeviceError& e)
        {
            EXPECT_STREQ(e.message(), c.text);
        }
        // The id is checked before the first write, so a converter that fails it is left
        // untouched.
        EXPECT_TRUE(chip.writes.empty());
    }
}

TEST(Adc, LockAndCalibrationTimeouts)
{
    FakeAdc chip;
    // 0x04 is the SPLL lock bit alone; the CPLL lock is bit 0, which stays clear.
    chip.registers[0x208] = 0x04;  // cpll never locks
    const auto start = chip.clock.Now();
    std::vector<JesdStatus> told;
    EXPECT_THROW(chip.Make().Configure({}, 0, [&](const JesdStatus& status) { told.push_back(status); }), DeviceError);
    // Told once: the status never changed.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].spll_locked);
    EXPECT_FALSE(told[0].cpll_locked);
    // The wait must outlast 5 s and may overrun by less than 5 ms, which leaves room for the id
    // reads and the last poll.
    EXPECT_GT(chip.clock.Now() - start, 5s);
    EXPECT_LT(chip.clock.Now() - start, 5s + 5ms);

    FakeAdc calib;
    calib.Make().WaitForCalibration();
    // One read is enough when 0x06A already shows the calibration as finished.
    EXPECT_EQ(calib.reads.size(), 1u);
    calib.registers[0x06A] = 0;
    try
    {
        calib.Make().WaitForCalibration();
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_STREQ(e.message(), "ADC failed to finish foreground calibration");
    }
}

TEST(Adc, SmallOperations)
{
    FakeAdc chip;
    Adc_12qj1600 adc = chip.Make();
    adc.SetTimestampEnabled(true);
    adc.SetTimestampEnabled(false);
    adc.StartForegroundCalibration();
    adc.WriteRegister205(9);
    EXPECT_EQ(chip.writes, (std::vector<AdcRegisterValue>{
                               {0x160, 1}, {0x03B, 3}, {0x160, 0}, {0x03B, 2}, {0x06C, 0}, {0x06C, 1}, {0x205, 9}}));
    // 0x65 sets bits 6, 5, 2 and 0: the link and sync bits, then the SPLL and CPLL locks. A set
    // sync bit is printed as de-asserted, so an all-zero status says asserted.
    chip.registers[0x208] = 0x65;
    EXPECT_EQ(JesdStatusToString(adc.GetJesdStatus()),
              "JesdStatus(link_up=true, sync_status=de-asserted, realigned=false, aligned=false, spll_locked=true, "
              "cpll_locked=true)");
    chip.registers[0x208] = 0x00;
    EXPECT_EQ(JesdStatusToString(adc.GetJesdStatus()),
              "JesdStatus(link_up=false, sync_status=asserted, realigned=false, aligned=false, spll_locked=false, "
              "cpll_locked=false)");
}

class AdcConfigFile : public ::testing::Test
{
protected:
    // A folder of the test's own: copies of this program running side by side never share
    // a file.
    TemporaryFolder mFolder{"zelkor-adc"};

    std::filesystem::path Write(const std::string& text)
    {
        const auto path = mFolder / fmt::format("adc_{}.txt", mCount++);
        // Binary mode keeps \r\n as written, which the carriage return case relies on. The
        // temporary stream closes at the end of this statement, so the text is on disk before the
        // path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Failure(const std::string& text)
    {
        try
        {
            Adc_12qj1600::ParseConfigFile(Write(text));
        }
        catch (const DeviceError& e)
        {
            return e.message();
        }
        // Stands for a parse without an error; no error text equals it, so one comparison covers
        // both outcomes.
        return "accepted";
    }

private:
    int mCount = 0;
};

TEST_F(AdcConfigFile, LineRules)
{
    EXPECT_EQ(Adc_12qj1600::ParseConfigFile(Write("30 a0\n\n0x31 0x00\n")),
              (AdcRegisterList{{0x030, 0xA0}, {0x031, 0x00}}));
    // The value may have up to 16 bits but its low byte is kept, so 1ff becomes 0xFF. Words after
    // the second field are ignored.
    EXPECT_EQ(Adc_12qj1600::ParseConfigFile(Write("30\t1ff trailing words\r\n")), (AdcRegisterList{{0x030, 0xFF}}));
    EXPECT_EQ(Adc_12qj1600::ParseConfigFile(Write("7fff 0")), (AdcRegisterList{{0x7FFF, 0x00}}));

    // An empty line is skipped, but one with just spaces or a carriage return is refused, and so
    // is a leading space. Address 8000 is one past the limit of 7fff, and 10000 no longer fits 16
    // bits as a value either.
    const std::pair<std::string, std::string> bad[] = {
        {"30\n", "30"},
        {"g0 10\n", "g0 10"},
        {"   \n", "   "},
        {"\r\n", "\r"},
        {"30 10\n 31 20\n", " 31 20"},
        {"8000 01\n", "8000 01"},
        {"10000 01\n", "10000 01"},
        {"30 10000\n", "30 10000"},
        {"30,10\n", "30,10"},
    };
    for (const auto& [text, line] : bad)
        EXPECT_EQ(Failure(text), "Invalid line in ADC config file: " + line) << text;
    EXPECT_EQ(Failure(""), "accepted");
}

TEST_F(AdcConfigFile, MissingFile)
{
    const auto path = mFolder / "no_such_adc_file.txt";
    try
    {
        Adc_12qj1600::ParseConfigFile(path);
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_EQ(std::string(e.message()), "Failed to open ADC config file: " + path.string());
    }
}

}  // namespace
}  // namespace Zelkor::Testing
