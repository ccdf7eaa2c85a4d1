// Bring-up against the emulated instrument: the whole sequence, its switches and its faults.
// A RecordingUsbDevice sits between the interface and the emulated device and keeps the
// trace of requests and the chips they reached.
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/component/testing/VirtualClock.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/testing/EmulatedKezFixture.h"
#include "kez_device/testing/RecordingUsbDevice.h"

#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Zelkor::Testing {
namespace {

// Drives one bring-up of the emulated instrument. Connect() must run before Initialize(), because
// it builds the interface and reads the two metadata blocks that Initialize() passes on. Tests
// that need another environment or several devices build their own bench and use only the cleared
// switches of this fixture.
class KezBringUp : public ::testing::Test
{
protected:
    explicit KezBringUp(EmulatedKezOptions options = {}) : mBench(std::move(options)) {}

    // Stacks the layers from the bottom up: emulated device, recorder around it, interface on top.
    // The recorder and the interface each take a raw pointer to the layer below, so that layer has
    // to outlive them.
    void Connect()
    {
        mUsb = mBench.Boot();
        mRecorder = std::make_unique<RecordingUsbDevice>(mUsb.get());
        mKez = std::make_unique<KezDeviceInterface>(mRecorder.get(), mClock.GetChipClock());
        mMetadata = mKez->GetSpiFlash().ReadMetadata().NarrowPodType(std::nullopt);
        mAfe = mKez->ReadAfeMetadata();
        // The constructor and the metadata reads have already made requests. Dropping them makes
        // index 0 of the trace the first exchange of Initialize(), which the tests that index or
        // count requests rely on.
        mRecorder->Clear();
    }

    // Every progress report is appended to mProgress, which is not emptied here, so a second call
    // in the same test adds to the first one's reports.
    void Initialize()
    {
        mKez->Initialize(mMetadata, GetAdcConfigurationOptions(mAfe),
                         [this](bool finished, double fraction) { mProgress.emplace_back(finished, fraction); });
    }

    // The environment switches that could leak in from the caller.
    ScopedEnvironment mSkipInit{"ZELKOR_SKIP_KEZ_INIT", std::nullopt};
    ScopedEnvironment mSkipFpga{"ZELKOR_SKIP_PROGRAM_FPGA", std::nullopt};
    ScopedEnvironment mChunked{"ZELKOR_CHUNKED_FPGA_PROGRAMMING", std::nullopt};
    ScopedEnvironment mScPorts{"ZELKOR_SC_PORTS", std::nullopt};
    ScopedEnvironment mFailAfter{"ZELKOR_KEZ_FAIL_AFTER", std::nullopt};
    ScopedEnvironment mFpgaImage{"ZELKOR_FPGA_IMAGE", std::nullopt};
    ScopedEnvironment mAdcConfig{"ZELKOR_KEZ_ADC_CONFIG", std::nullopt};
    ScopedEnvironment mLed{"ZELKOR_KEZ_DISABLE_LED", std::nullopt};
    ScopedEnvironment mMonitoring{"ZELKOR_KEZ_DISABLE_HARDWARE_MONITORING", std::nullopt};
    ScopedEnvironment mJesd{"JESD_ASSERT", std::nullopt};

    // The order of these members matters. They are destroyed in reverse, so the interface goes
    // before the clock and the recorder it was given, the recorder before the USB device, and the
    // bench last.
    EmulatedKezFixture mBench;
    std::unique_ptr<LinuxUsbDevice> mUsb;
    std::unique_ptr<RecordingUsbDevice> mRecorder;
    VirtualClock mClock;
    std::unique_ptr<KezDeviceInterface> mKez;
    KezDeviceMetadata mMetadata;
    KezAfeMetadata mAfe;
    std::vector<std::pair<bool, double>> mProgress;
};

// Reduces a trace to its command ids in their original order. The I2C transfers (217) are left
// out, so neighbours in the result may have had chip traffic between them.
std::vector<uint8_t> RequestIds(const std::vector<RecordedRequest>& requests)
{
    std::vector<uint8_t> ids;
    for (const auto& r : requests)
        if (r.request != 217)
            ids.push_back(r.request);
    return ids;
}

TEST_F(KezBringUp, FullSequenceProgramsTheBoard)
{
    Connect();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(Initialize());
    const auto wall = std::chrono::steady_clock::now() - start;
    // Register 0x000 holds 0x0102: bits 15..8 are the major.
    ASSERT_EQ(mBench.Kez()->FpgaRegister(0x000), 0x0102u);
    // The text follows from the register above: 0x0102 has 0x01 in bits 15..8 and 0x02 in the low
    // byte, which gives 1.2.
    EXPECT_TRUE(log.WaitFor("FPGA HW Revision: 1.2"));
    EXPECT_TRUE(mBench.Kez()->FpgaConfigured()) << mBench.Kez()->BitstreamRejection();
    EXPECT_EQ(mBench.Kez()->LedColor(), (std::array<uint8_t, 3>{0, 0x1E, 0}));
    // Only the last report carries true. The fractions are compared as exact doubles, so a value
    // reached by adding up steps could differ in its last bit and fail here.
    const std::vector<std::pair<bool, double>> expected = {{false, 0.3}, {false, 0.4}, {false, 0.6},
                                                           {false, 0.7}, {false, 0.9}, {true, 1.0}};
    EXPECT_EQ(mProgress, expected);

    // The command trace (request ids other than I2C) in order.
    const auto ids = RequestIds(mRecorder->Requests());
    const std::vector<uint8_t> head = {227, 226};
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + 2), head);
    // Gives the position of the first occurrence. An id that is absent yields ids.size(), so a
    // check that wants it before another one fails.
    const auto at = [&](uint8_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    EXPECT_LT(at(214), at(216));
    EXPECT_LT(at(216), at(215));
    EXPECT_LT(at(215), at(16));
    EXPECT_LT(at(16), at(32));
    EXPECT_EQ(ids.back(), 3);  // the smart-cable ports; the LED is an I2C write after it
    // Without the chunking switch the whole bitstream goes out as a single bulk write.
    ASSERT_EQ(mRecorder->BulkWrites().size(), 1u);
    EXPECT_EQ(mRecorder->BulkWrites()[0].length, 4'661'304u);

    // Figures for the report: exchanges, virtual time waited, wall time on the emulated bus.
    RecordProperty("exchanges", static_cast<int>(mRecorder->Requests().size()));
    // The interface was given the chip clock of mClock, so its waits add to this virtual figure,
    // while wall time comes from steady_clock and covers only the call to Initialize().
    RecordProperty("virtual_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(mClock.Elapsed()).count()));
    RecordProperty("wall_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    std::cout << "bring-up: " << mRecorder->Requests().size() << " exchanges, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(mClock.Elapsed()).count()
              << " ms waited (virtual), " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
              << " ms wall\n";
}

TEST_F(KezBringUp, GoldenTraceOfTheFirstChipWrites)
{
    Connect();
    Initialize();
    // (request, bus, 7-bit address, first written byte) of the power-rail phase: VSys on, then
    // the PMIC on bus 3 at 0x5E.
    const auto requests = mRecorder->Requests();
    // Guards the fixed indices below; a shorter trace ends the test here instead of reading past
    // the vector.
    ASSERT_GT(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, 227);
    EXPECT_EQ(requests[1].request, 226);
    // Payload 2 switches VSys on. The failure tests look for the same request with payload 0,
    // which switches it off.
    EXPECT_EQ(requests[1].payload, std::vector<uint8_t>{2});
    EXPECT_EQ(requests[2].request, 217);
    EXPECT_EQ(requests[2].I2cAddress(), 0x5E);
    EXPECT_EQ(requests[2].I2cBus(), 3);
    // The FPGA (0x55, bus 1) is never reached before its bitstream is sent.
    size_t program = 0;
    // There is no break, so program ends up as the index of the last 214 in the trace, and the
    // check below covers everything before it.
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i].request == 214)
            program = i;
    // Zero would mean that no 214 was found or that it came first. In both cases the next loop
    // would have nothing to check and would pass without proof.
    ASSERT_GT(program, 0u);
    for (size_t i = 0; i < program; ++i)
        EXPECT_FALSE(requests[i].request == 217 && requests[i].I2cAddress() == 0x55 && requests[i].I2cBus() == 1)
            << "FPGA register access at exchange " << i;
}

// One switch, the value it is given, and what must then hold. The check runs after Initialize()
// whether or not that call threw, and sees the trace up to that point.
struct SwitchCase
{
    const char* variable;
    const char* value;
    // An unprogrammed FPGA does not answer, so the bring-up fails at its first register read.
    bool fpgaUnprogrammed;
    std::function<void(const std::vector<uint8_t>& ids, const RecordingUsbDevice& usb, EmulatedKezInstrument& kez)>
        check;
};

TEST_F(KezBringUp, EnvironmentSwitches)
{
    const auto count = [](const std::vector<uint8_t>& ids, uint8_t id) {
        return std::count(ids.begin(), ids.end(), id);
    };
    // The monitoring case uses the value 0 and still expects the requests to vanish, so for that
    // switch being set is what counts, not its value. Two other cases set an empty string for the
    // same reason.
    const std::vector<SwitchCase> cases = {
        {"ZELKOR_SKIP_PROGRAM_FPGA", "1", true,
         [&](const auto& ids, const auto& usb, auto&) {
             EXPECT_EQ(count(ids, 214) + count(ids, 215) + count(ids, 216), 0);
             EXPECT_TRUE(usb.BulkWrites().empty());
         }},
        {"ZELKOR_CHUNKED_FPGA_PROGRAMMING", "", false,
         [&](const auto&, const auto& usb, auto& kez) {
             // The division rounds up: 4661304 bytes make 4552 full chunks of 1024 and one more of
             // 56, so 4553 writes are expected and the last is 56 bytes long.
             EXPECT_EQ(usb.BulkWrites().size(), (4'661'304u + 1023) / 1024);
             EXPECT_EQ(usb.BulkWrites().back().length, 4'661'304u % 1024);
             EXPECT_TRUE(kez.FpgaConfigured());
         }},
        {"ZELKOR_KEZ_DISABLE_HARDWARE_MONITORING", "0", false,
         [&](const auto& ids, const auto&, auto&) { EXPECT_EQ(count(ids, 16) + count(ids, 32), 0); }},
        {"ZELKOR_KEZ_DISABLE_LED", "", false,
         [&](const auto&, const auto&, auto& kez) {
             EXPECT_EQ(kez.LedColor(), (std::array<uint8_t, 3>{0, 0, 0}));
         }},
        {"ZELKOR_SC_PORTS", "01001", false,
         [&](const auto&, const auto& usb, auto&) {
             const auto requests = usb.Requests();
             const auto it =
                 std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.request == 3; });
             ASSERT_NE(it, requests.end());
             // The leftmost character is port 0, so 01001 selects ports 1 and 4, giving the mask
             // 0x0012. It is sent low byte first and followed by its complement 0xFFED.
             EXPECT_EQ(it->payload, (std::vector<uint8_t>{0x12, 0x00, 0xED, 0xFF}));
         }},
    };
    for (const SwitchCase& c : cases)
    {
        SCOPED_TRACE(c.variable);
        // Each case boots its own bench, so an FPGA programmed or left blank by one case cannot
        // affect the next.
        EmulatedKezFixture bench;
        ScopedEnvironment variable(c.variable, std::string(c.value));
        auto usb = bench.Boot();
        RecordingUsbDevice recorder(usb.get());
        KezDeviceInterface kez(&recorder, VirtualClock().GetChipClock());
        const auto metadata = kez.GetSpiFlash().ReadMetadata().NarrowPodType(std::nullopt);
        const auto afe = kez.ReadAfeMetadata();
        // Removes the requests made by construction and metadata reads, so the checks count only
        // what Initialize() sent.
        recorder.Clear();
        if (c.fpgaUnprogrammed)
            EXPECT_THROW(kez.Initialize(metadata, GetAdcConfigurationOptions(afe), {}), DeviceError);
        else
            ASSERT_NO_THROW(kez.Initialize(metadata, GetAdcConfigurationOptions(afe), {}));
        c.check(RequestIds(recorder.Requests()), recorder, *bench.Kez());
    }
}

TEST_F(KezBringUp, InvalidScPortsFailsTheDeviceWithoutEndingTheProcess)
{
    // The first value is one character short of the five ports, and the second has the right
    // length but a digit other than 0 or 1.
    for (const char* value : {"0100", "01002"})
    {
        SCOPED_TRACE(value);
        EmulatedKezFixture bench;
        ScopedEnvironment ports("ZELKOR_SC_PORTS", std::string(value));
        auto usb = bench.Boot();
        RecordingUsbDevice recorder(usb.get());
        KezDeviceInterface kez(&recorder, VirtualClock().GetChipClock());
        const auto metadata = kez.GetSpiFlash().ReadMetadata().NarrowPodType(std::nullopt);
        LogCapture log;
        EXPECT_THROW(kez.Initialize(metadata, {}, {}), DeviceError);
        EXPECT_TRUE(log.WaitFor("Invalid format for environment variable`ZELKOR_SC_PORTS`"));
        const auto requests = recorder.Requests();
        ASSERT_FALSE(requests.empty());
        // The failure must still leave the supply off: the last request is the VSys command with
        // payload 0.
        EXPECT_EQ(requests.back().request, 226);
        EXPECT_EQ(requests.back().payload, std::vector<uint8_t>{0});
    }
}

TEST_F(KezBringUp, ForcedFailureSwitchesVSysOffAndBadValueFailsBeforeIo)
{
    {
        ScopedEnvironment failAfter("ZELKOR_KEZ_FAIL_AFTER", std::string("abc"));
        Connect();
        try
        {
            Initialize();
            FAIL();
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), "Invalid ZELKOR_KEZ_FAIL_AFTER: abc");
        }
        // The value is parsed before the first exchange, so a bad one leaves the trace empty and
        // not even the VSys-off request is sent.
        EXPECT_TRUE(mRecorder->Requests().empty());
    }
    {
        // Reuses the interface connected in the block above, which also shows that the rejected
        // value left it usable.
        ScopedEnvironment failAfter("ZELKOR_KEZ_FAIL_AFTER", std::string("40"));
        mRecorder->Clear();
        try
        {
            Initialize();
            FAIL();
        }
        catch (const DeviceError& error)
        {
            EXPECT_STREQ(error.message(), "Forced failure");
        }
        const auto requests = mRecorder->Requests();
        // The 40th request fails before it reaches the recorder, which leaves 39. The forced
        // failure fires only once, so the VSys-off request of the cleanup gets through as number
        // 40 of the trace.
        EXPECT_EQ(requests.size(), 39u + 1u);  // 39 exchanges, then VSys off
        EXPECT_EQ(requests.back().request, 226);
        EXPECT_EQ(requests.back().payload, std::vector<uint8_t>{0});
    }
}

TEST_F(KezBringUp, PlaceholderBitstreamIsNeverSentOnARealBackend)
{
    Connect();
    // Set after Connect(), so the emulated device is already open and only Initialize() sees the
    // other backend name.
    ScopedEnvironment backend("ZELKOR_USB_BACKEND", std::string("libusb"));
    try
    {
        Initialize();
        FAIL();
    }
    catch (const DeviceError& error)
    {
        // The message has to name the variable, so that the user learns which setting concerns the
        // firmware files.
        EXPECT_NE(std::string(error.message()).find("ZELKOR_FIRMWARE_DIR"), std::string::npos);
    }
    EXPECT_TRUE(mRecorder->BulkWrites().empty());
    EXPECT_FALSE(mBench.Kez()->FpgaConfigured());
    EXPECT_EQ(mRecorder->Requests().back().request, 226);
}

// Pins one rate for each image, 1 GHz for 0 and 1.6 GHz for 1. Where the choice changes between
// them is not fixed here.
TEST(KezFpgaImageChoice, SampleRateChoosesTheImage)
{
    KezDeviceConstants slow;
    slow.mAdcSampleRateHz = 1e9;
    KezDeviceConstants fast;
    fast.mAdcSampleRateHz = 1.6e9;
    EXPECT_EQ(FpgaImageTypeFor(slow), 0u);
    EXPECT_EQ(FpgaImageTypeFor(fast), 1u);
}

class KezBringUpWeakSupply : public KezBringUp
{
protected:
    // Static because its result is an argument of the base constructor, which runs before this
    // object's own part exists.
    static EmulatedKezOptions Weak()
    {
        EmulatedKezOptions options;
        // The low ten bits hold the current in 10 mA steps and the next ten the voltage in 50 mV
        // steps. Clearing the low ten keeps 400 steps, 20 V, and 149 then gives 1.49 A, one step
        // under the 1.5 A that is accepted.
        options.wallPowerPdo = 0x0006412C & ~0x3FFu;  // 20 V, 0 A
        options.wallPowerPdo |= 149;                  // 1.49 A
        return options;
    }
    KezBringUpWeakSupply() : KezBringUp(Weak()) {}
};

TEST_F(KezBringUpWeakSupply, InsufficientSupplyFailsBeforeAnythingIsSwitchedOn)
{
    Connect();
    try
    {
        Initialize();
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Insufficient KEZ power supply voltage");
    }
    const auto ids = RequestIds(mRecorder->Requests());
    EXPECT_EQ(ids, (std::vector<uint8_t>{227, 226}));  // the PDO, then VSys off
}

}  // namespace
}  // namespace Zelkor::Testing
