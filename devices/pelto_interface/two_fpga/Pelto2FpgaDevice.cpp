/*
 * Runs a two-FPGA device from start-up to the end of a capture: it works out the board revision,
 * loads the FPGA, sets up the converter, turns capture settings into register writes and handles
 * the stop. ParseBoardRevision supplies the details that the other methods read from
 * mBoardRevision, which must be filled in before CommonDeviceInit downloads the bitstream. The ADC
 * type picks the start-up path, and the Lattice flag decides which registers and status bits
 * apply. SetDataMode leaves its choice in mDataMode, which SetCaptureParameters reads later. An
 * optional DeviceTester can skip or alter several of these steps.
 */
#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/FpgaImages.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/two_fpga/BoardRevision.h"

#include "simulation_provider/SimulationProvider.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <thread>

namespace Zelkor {

namespace {

// Both constructors pass their model through here, so mModel has to come from a row with a
// two-FPGA board.
const DeviceModel& RowOf(DeviceType model)
{
    const DeviceModel* row = FindDeviceModel(model);
    PELTO_REQUIRE(row && row->twoFpgaBoard, "Unsupported");
    return *row;
}

}  // namespace

Pelto2FpgaDevice::Pelto2FpgaDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb, DeviceType model,
                                   uint32_t maxDigitalRateHz, uint32_t maxAnalogRateHz, uint32_t channelCount)
    : LogicAnalyzerDevice(std::move(usb)), mModel(RowOf(model)), mChannelCount(channelCount),
      mMaxDigitalRateHz(maxDigitalRateHz), mMaxAnalogRateHz(maxAnalogRateHz), mInjector(std::move(injector))
{
}

// The simulated form hands the base an id in place of a UsbDevice; the rest is set up as for real
// hardware.
Pelto2FpgaDevice::Pelto2FpgaDevice(DependencyInjector injector, DeviceId simulatedId, DeviceType model,
                                   uint32_t maxDigitalRateHz, uint32_t maxAnalogRateHz, uint32_t channelCount)
    : LogicAnalyzerDevice(simulatedId), mModel(RowOf(model)), mChannelCount(channelCount),
      mMaxDigitalRateHz(maxDigitalRateHz), mMaxAnalogRateHz(maxAnalogRateHz), mInjector(std::move(injector))
{
}

// The thread is stopped here because this class's members are destroyed before the base destructor
// runs, and a thread still running then could reach a half-destroyed object.
Pelto2FpgaDevice::~Pelto2FpgaDevice() { StopSimulatedDataThread(); }

void Pelto2FpgaDevice::HandleReadData(Buffer buffer) { InvokeDataCallbacks(std::move(buffer)); }

// Picks a service by dynamic cast on every call, with no caching. The result may be null, so
// callers test it before use.
std::shared_ptr<DeviceTester> Pelto2FpgaDevice::FindTester() const
{
    return mInjector.FindService<DeviceTester>(
        [](const ServicePtr& s) { return std::dynamic_pointer_cast<DeviceTester>(s); });
}

void Pelto2FpgaDevice::Wait(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Writes the whole of register 0x00, so bits absent from value are cleared. ReadInputs relies on
// this to raise and drop a bit with 0x40 followed by 0x00.
void Pelto2FpgaDevice::WriteControl(uint8_t value, const char* description)
{
    mFpgaFeatures->WriteRegisters({{0x00, value}}, description);
}

RevisionDetail Pelto2FpgaDevice::ParseBoardRevision()
{
    // What counts is that the variable is present, not what it says: setting it to 0 also enables
    // prototypes.
    const bool enablePrototype = Utilities::GetEnvironmentVar("ZELKOR_ENABLE_PROTOTYPE").has_value();
    std::array<uint8_t, 6> bytes{};
    mControllerFeatures->ReadEeprom(32, bytes.data(), static_cast<uint16_t>(bytes.size()));
    BoardRevisionNumber number = ParseRevisionBytes(bytes);
    // The EEPROM is read even when an override is set, so that the log can show the number being
    // ignored. A malformed override throws out of this method; it doesn't fall back to the EEPROM
    // number.
    if (const auto text = Utilities::GetEnvironmentVar("ZELKOR_REVISION_OVERRIDE"))
    {
        const BoardRevisionNumber override = ParseRevisionOverride(*text);
        ZLOG_INFO(Loggers::device, "Revision override! Original revision (ignored) {}.{}.0", number.major,
                  number.minor);
        ZLOG_INFO(Loggers::device, "Revision override! Using {}.{}.0", override.major, override.minor);
        number = override;
    }
    FpgaImageChoice choice;
    // An unsupported revision throws here, so choice is filled in whenever the load below is
    // reached.
    RevisionDetail detail = DescribeRevision(mModel.type, number, enablePrototype, &choice);
    const FpgaImage image = LoadFpgaImage(choice.fileName, choice.size, choice.placeholderModel);
    detail.mImage = image.bytes;
    detail.mImageName = image.source;
    // The span owns nothing and points into the bytes held by mImage, so mImage must be kept for
    // as long as mBitstream is used.
    detail.mBitstream = std::span<const uint8_t>(detail.mImage->data(), detail.mImage->size());
    return detail;
}

// The order matters: the registers used below exist in the FPGA once it is configured, so the
// download comes first, then the echo test, and the converter set-up after that. The tester hooks
// sit on both sides of the download and get the device itself.
void Pelto2FpgaDevice::CommonDeviceInit()
{
    const auto tester = FindTester();
    if (tester && tester->mBeforeDownload)
        tester->mBeforeDownload(*this);
    if (!tester || !tester->mSkipBitstreamDownload)
        mFpgaFeatures->DownloadBitstream(
            mBoardRevision.mBitstream, [this](bool done, double fraction) { ReportProgress(done, fraction); },
            Board().configurationProgressStart);
    if (tester)
    {
        if (tester->mSetLedWhite)
            SetLedColor(255, 255, 255);
        if (tester->mAfterDownload)
            tester->mAfterDownload(*this);
        // Leaves before the echo test, so the converter, bank power and control register are not
        // set up either.
        if (tester->mSkipFpgaInit)
            return;
    }
    mFpgaFeatures->WriteRegisters({{0x7F, 0xAA}});
    mFpgaFeatures->WriteRegisters({{0x7F, 0xAA}});
    // Reading back the value just written shows that the FPGA is configured and answering before
    // the converter is set up through it. IsFpgaResponsive makes the same test but returns false
    // where this throws.
    const uint8_t echo = mFpgaFeatures->ReadRegister(0x7F);
    if (echo != 0xAA)
    {
        ZLOG_ERROR(Loggers::device, "FPGA readback got {:#x} instead of 0xAA", echo);
        ZLOG_ERROR(Loggers::device, "FPGA readback failed for {}", DeviceTypeToString(mModel.type));
        throw RecoverableException("Fpga initialization failed");
    }
    const bool qorvan = HasFx3Board();
    // The HMCAD1100 and ADS528x paths reset the main DCM after the converter is initialised; the
    // AD9637 path has no such reset.
    switch (mBoardRevision.mAdcType)
    {
    case RevisionAdcType::HMCAD1100:
    {
        Hmcad1100Settings settings;
        settings.SetDefault(mModel.type);
        InitHmcad1100(settings);
        ResetMainDcm();
        break;
    }
    case RevisionAdcType::AD9637: InitAd9637(Ad9637Settings{}); break;
    case RevisionAdcType::ADS528x:
        InitAds528x();
        ResetMainDcm();
        break;
    }
    if (qorvan)
        SetBankPower(false, false);
    const bool ad9637 = mBoardRevision.mAdcType == RevisionAdcType::AD9637;
    // The AD9637 is enabled while the control register is cleared, then switched off again on Fx3
    // boards and left on elsewhere.
    if (ad9637)
        SetAd9637Enabled(true);
    WriteControl(0x00, nullptr);
    // The converter stays powered down on the Qorvan models until a capture powers the banks.
    if (ad9637 && qorvan)
        SetAd9637Enabled(false);
    // The value is dropped because the read is wanted for its effect: ResetBitslipAfterStop uses
    // the same read of 0x19 to clear bitslip errors. It must not be removed as unused.
    mFpgaFeatures->ReadRegister(0x19);
}

// Overwrites register 0x7F as part of the test. A wrong echo gives false, but an exception from
// the register access itself passes through to the caller.
bool Pelto2FpgaDevice::IsFpgaResponsive()
{
    mFpgaFeatures->WriteRegisters({{0x7F, 0xAA}});
    mFpgaFeatures->WriteRegisters({{0x7F, 0xAA}});
    const uint8_t echo = mFpgaFeatures->ReadRegister(0x7F);
    if (echo == 0xAA)
        return true;
    ZLOG_ERROR(Loggers::device, "FPGA readback got {:#x} instead of 0xAA", echo);
    return false;
}

// Unpacks two raw register bytes into flags. For example, status 0x81 sets bits 0 and 7: master
// FIFO overflow, with the system PLL locked.
FpgaStatus FpgaStatus::FromRegisters(uint8_t status, uint8_t bitslip, bool latticeFpga)
{
    const auto bit = [](uint8_t value, int n) { return ((value >> n) & 1) != 0; };
    FpgaStatus s;
    s.mMasterFifoOverflow = bit(status, 0);
    s.mDigitalFifoOverflow = bit(status, 1);
    s.mAnalogFifoOverflow = bit(status, 2);
    s.mAnalogFsmError = bit(status, 3);
    s.mDigitalFsmError = bit(status, 4);
    // On a Lattice FPGA both DCM flags are forced to false whatever the bits say, so false there
    // doesn't mean a lost lock. The raw byte in mStatusRegister keeps the bits as read.
    s.mMainDcmLocked = !latticeFpga && bit(status, 5);
    s.mSlowDcmLocked = !latticeFpga && bit(status, 6);
    s.mSystemPllLocked = bit(status, 7);
    s.mBitslipRegisterBit0 = bit(bitslip, 0);
    s.mBitslip1Error = bit(bitslip, 1);
    s.mBitslip2Error = bit(bitslip, 2);
    s.mStatusRegister = status;
    s.mBitslipRegister = bitslip;
    return s;
}

// Logs one line for each error flag that is set. The lock flags are not in the table, so a lost
// lock isn't reported here.
void FpgaStatus::PrintErrors(const FpgaStatus& status, bool includeSecondBitslip)
{
    const std::pair<bool, const char*> lines[] = {
        {status.mMasterFifoOverflow, "Master Fifo overflow"},
        {status.mDigitalFifoOverflow, "Digital Fifo overflow"},
        {status.mAnalogFifoOverflow, "Analog Fifo overflow"},
        {status.mAnalogFsmError, "analog fsm error"},
        {status.mDigitalFsmError, "digital fsm error"},
        {status.mBitslip1Error, "bitslip 1 error"},
        {includeSecondBitslip && status.mBitslip2Error, "bitslip 2 error"},
    };
    for (const auto& [set, text] : lines)
        if (set)
            ZLOG_ERROR(Loggers::device, "{}", text);
}

// The two registers are read in separate accesses, so the flags from 0x40 and those from 0x4A may
// belong to slightly different moments.
FpgaStatus Pelto2FpgaDevice::ReadFpgaStatus()
{
    const uint8_t status = mFpgaFeatures->ReadRegister(0x40);
    const uint8_t bitslip = mFpgaFeatures->ReadRegister(0x4A);
    return FpgaStatus::FromRegisters(status, bitslip, mBoardRevision.mHasLatticeFpga == 1);
}

// Drive, termination and register 56 depend on the model's board row; the remaining values are the
// same for every model. CommonDeviceInit calls this before it passes the settings to
// InitHmcad1100.
void Hmcad1100Settings::SetDefault(DeviceType type)
{
    const DeviceModel* model = FindDeviceModel(type);
    PELTO_REQUIRE(model && model->twoFpgaBoard, "Invalid device");
    const Hmcad1100Defaults& board = model->twoFpgaBoard->hmcad1100;
    mDrive = board.drive;
    mTermination = board.termination;
    mReg56Value = board.reg56;
    mTestPattern = Hmcad1100TestPattern::Off;
    mDigitalGain = 1;
    mReg46Bit2 = true;
    mReg46Bit3 = false;
    mReg50Value = 0;
    mReg55Setting = 0.0;
}

// Works in three stages: derive masks, decimation codes and mix counts from the settings, collect
// them as register and value pairs, then write the pairs and compare them with what the FPGA reads
// back. Settings that can't be expressed are refused before anything is written.
void Pelto2FpgaDevice::SetCaptureParameters(DeviceSettings& settings)
{
    const auto tester = FindTester();
    uint32_t analogMask = 0;
    uint32_t digitalMask = 0;
    uint32_t analogCount = 0;
    uint32_t digitalCount = 0;
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        const ChannelConfiguration& channel = settings.ChannelConfigByIndex(i);
        if (channel.IsAnalogEnabled())
        {
            // The bit position is the channel index, so channels 0 and 9 give the mask 0x201.
            analogMask |= 1u << i;
            ++analogCount;
        }
        if (channel.IsDigitalEnabled())
        {
            digitalMask |= 1u << i;
            ++digitalCount;
        }
    }
    // Without a channel the bit rate is 0 and the test decimation has no value.
    if (analogCount + digitalCount == 0)
        throw RecoverableException("No channel is enabled: the capture has nothing to record");
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t digitalRate = option.HasDigitalRate() ? option.DigitalSampleRateHz() : 0;
    const uint32_t analogRate = option.HasAnalogRate() ? option.AnalogPhysicalSampleRateHz() : 0;
    // The decimation is the maximum rate divided by the wanted rate: 500 MHz down to 100 MHz gives
    // 5. A rate of 0, meaning that kind isn't sampled, gives 0 and avoids a division by zero.
    const uint16_t d = static_cast<uint16_t>(digitalRate ? mMaxDigitalRateHz / digitalRate : 0);
    const uint16_t a = static_cast<uint16_t>(analogRate ? mMaxAnalogRateHz / analogRate : 0);

    // The settings' model decides the register image and the data bus.
    const DeviceModel* model = FindDeviceModel(settings.GetDeviceType());
    PELTO_REQUIRE(model, "Invalid device");
    const bool qorvan = model->controller == ControllerFamily::Fx3;
    uint16_t digitalCode = 0;
    uint8_t divider = 0;
    if (qorvan)
    {
        // On Fx3 models, decimations 2 and 4 go into the separate divider register as 1 and 2.
        // Larger ones must be multiples of 5 and are stored as a fifth, so 10 becomes 2. A
        // decimation of 1 leaves both values at 0.
        if (d == 2)
            divider = 1;
        else if (d == 4)
            divider = 2;
        else if (d > 1)
        {
            PELTO_REQUIRE(d % 5 == 0, "");
            digitalCode = static_cast<uint16_t>(d / 5);
        }
    }
    else
    {
        // The other models store the decimation less one: 4 becomes 3.
        digitalCode = static_cast<uint16_t>(d - 1);
    }
    // Analog decimations 1 to 3 are stored less one, as 0 to 2, and larger ones unchanged, so 4
    // stays 4 and code 3 isn't produced.
    const uint16_t analogCode = (a >= 1 && a <= 3) ? static_cast<uint16_t>(a - 1) : a;

    const uint32_t busWidth = model->gpifBitWidth;
    const MixRate mix = DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, busWidth, 12);
    // A sample-rate choice whose cycle does not fit the mix registers is refused.
    if (mix.digitalWords > 255 || mix.analogWords > 255)
        throw RecoverableException("invalid mix ratio.");

    // The same list drives the write, the read-back and the comparison, so a register added here
    // is verified as well. It must read back exactly what was written, or every capture set-up
    // that includes it will fail.
    std::vector<std::pair<uint8_t, uint8_t>> image;
    image.emplace_back(0x08, static_cast<uint8_t>(analogMask));
    if (mChannelCount == 16)
        image.emplace_back(0x09, static_cast<uint8_t>(analogMask >> 8));
    image.emplace_back(0x06, static_cast<uint8_t>(digitalMask));
    if (mChannelCount == 16)
        image.emplace_back(0x07, static_cast<uint8_t>(digitalMask >> 8));
    image.emplace_back(0x0A, static_cast<uint8_t>(analogCode));
    // The part of the analog code that doesn't fit in 0x0A: 300 is 0x12C, so 0x0A gets 0x2C and
    // 0x1B gets 1. A Lattice FPGA can therefore take codes up to 511 and the others up to 255.
    const uint8_t analogUpper = static_cast<uint8_t>(analogCode >> 8);
    if (mBoardRevision.mHasLatticeFpga == 1)
    {
        PELTO_REQUIRE(analogUpper <= 1, "analog_decimation_upper <= 1");
        image.emplace_back(0x1B, analogUpper);
    }
    else if (mBoardRevision.mHasLatticeFpga == 0)
    {
        PELTO_REQUIRE(analogUpper == 0, "analog_decimation_upper == 0");
    }
    else
    {
        // The flag is tested for both 1 and 0, so any other value stops here instead of being
        // taken for one of the two kinds.
        throw std::runtime_error("unknown revision");
    }
    image.emplace_back(0x0B, static_cast<uint8_t>(digitalCode));
    image.emplace_back(0x0C, static_cast<uint8_t>(digitalCode >> 8));
    if (qorvan)
        image.emplace_back(0x1A, divider);
    image.emplace_back(0x0D, static_cast<uint8_t>(mix.analogWords));
    image.emplace_back(0x0E, static_cast<uint8_t>(mix.digitalWords));
    std::vector<std::string> voltages;
    settings.GetVoltageOptions(voltages);
    if (!voltages.empty())
    {
        const std::string chosen = settings.GetVoltageOption();
        // The chosen voltage is sent as a single set bit: the first option is 1, the second 2, the
        // third 4. If the choice isn't in the list, register 0x12 is left out and keeps its value.
        for (std::size_t i = 0; i < voltages.size(); ++i)
            if (voltages[i] == chosen)
            {
                PELTO_REQUIRE(i < 3, "");
                image.emplace_back(0x12, static_cast<uint8_t>(1u << i));
                break;
            }
    }

    const uint64_t x = settings.GetRequiredBitRate() / busWidth;
    const uint64_t n = qorvan ? 100000000 : 40000000;
    // This is n divided by x, rounded up and capped at 255 to fit the register. At 480 Mbit/s on a
    // 16-bit bus x is 30,000,000, which gives 4 on Fx3 models and 2 on the others. A bit rate
    // below the bus width makes x 0, and 255 is used to avoid dividing by zero.
    uint8_t testDecimation = x == 0 ? 255 : static_cast<uint8_t>(std::min<uint64_t>((x + n - 1) / x, 255));
    // Bit 0 is set for the FPGA's own test data alone; converter test data is switched on in
    // SetDataMode instead.
    uint8_t testFlags = mDataMode == CaptureDataMode::FpgaTestData ? 1 : 0;
    if (tester && tester->mHasTestDecimation)
    {
        ZLOG_INFO(Loggers::device, "applying user provided test decimation factor {}", tester->mTestDecimation);
        testDecimation = static_cast<uint8_t>(tester->mTestDecimation);
    }
    if (tester && tester->mIgnoreFpgaErrors)
    {
        ZLOG_INFO(Loggers::device, "setting ignore FPGA errors flag");
        testFlags |= 2;
    }
    image.emplace_back(0x13, testFlags);
    image.emplace_back(0x14, testDecimation);

    mFpgaFeatures->WriteRegisters(image, "setting capture settings");
    std::vector<uint8_t> registers;
    for (const auto& [reg, value] : image)
        registers.push_back(reg);
    const std::vector<uint8_t> readBack = mFpgaFeatures->ReadRegisters(registers, "reading back capture settings");
    // The size is checked first because the loop below indexes readBack by the positions in image.
    if (readBack.size() != image.size())
        throw RecoverableException("Failed to set capture settings");
    for (std::size_t i = 0; i < image.size(); ++i)
        if (readBack[i] != image[i].second)
            throw RecoverableException("Capture parameter failed to download to device");
}

// Takes one sample of every channel outside a capture. The banks are powered just for the control
// pulse and are off again before the results are read from registers.
InputLevels Pelto2FpgaDevice::ReadInputs()
{
    if (mBoardRevision.mHasLatticeFpga != 1)
        throw std::runtime_error("ReadInputs not supported by this device. Check SupportsReadInputs first");
    SetBankPower(true, true);
    WriteControl(0x40, nullptr);
    WriteControl(0x00, nullptr);
    SetBankPower(false, false);
    // Eight channels take twelve bytes: eight low bytes, then four bytes that each hold the top
    // four bits of two channels. With 16 channels a second block of twelve follows the first.
    const uint32_t count = mChannelCount == 16 ? 24 : 12;
    std::vector<uint8_t> registers;
    for (uint32_t k = 0; k < count; ++k)
        registers.push_back(static_cast<uint8_t>(0x4C + k));
    const std::vector<uint8_t> codes = mFpgaFeatures->ReadRegisters(registers, "code readout");
    if (codes.size() != count)
        throw RecoverableException("code readout: short answer");
    const std::vector<uint8_t> levels = mFpgaFeatures->ReadRegisters({0x64, 0x65}, "code readout");
    if (levels.size() != 2)
        throw RecoverableException("code readout: short answer");
    InputLevels result;
    for (uint32_t i = 0; i < mChannelCount; ++i)
    {
        // Channel 9, for example, has its low byte at index 13 and shares index 20 with channel 8.
        // Being odd, it takes the upper half of that byte.
        const uint32_t low = i < 8 ? i : 12 + (i - 8);
        const uint32_t nibbleIndex = i < 8 ? 8 + i / 2 : 20 + (i - 8) / 2;
        const uint32_t nibble = (i % 2 == 0) ? (codes[nibbleIndex] & 0x0F) : (codes[nibbleIndex] >> 4);
        int32_t value = static_cast<int32_t>(nibble * 256 + codes[low]);
        // Extends the sign of the 12-bit code: 0xFFF becomes -1 and 0x800 becomes -2048, while
        // 0x7FF stays 2047.
        if (value & 0x800)
            value -= 0x1000;
        result.mAnalog.push_back(static_cast<int16_t>(value));
        // One bit per channel, eight to a byte: channel 9 is bit 1 of the second byte.
        result.mDigital.push_back((levels[i / 8] >> (i % 8)) & 1u);
    }
    return result;
}

// The converter is touched only when the mode enters or leaves AdcTestData, so repeating a mode
// costs nothing. A change to or from FpgaTestData reaches the hardware with the next
// SetCaptureParameters.
void Pelto2FpgaDevice::SetDataMode(CaptureDataMode mode)
{
    if (mDataMode == CaptureDataMode::AdcTestData && mode != CaptureDataMode::AdcTestData)
        SetAdcTestPattern(false);
    else if (mDataMode != CaptureDataMode::AdcTestData && mode == CaptureDataMode::AdcTestData)
        SetAdcTestPattern(true);
    // Stored last, so if switching the pattern throws, the old mode stays and a second call tries
    // the switch again.
    mDataMode = mode;
}

void Pelto2FpgaDevice::SetSimulationProvider(std::shared_ptr<SimulationProvider> provider)
{
    mSimulationProvider = std::move(provider);
}

// An empty channel selection is reported and refused here, before the base class prepares
// anything. SetCaptureParameters throws on the same condition.
bool Pelto2FpgaDevice::PrepareCapture(DeviceSettings& settings)
{
    if (RefuseCaptureWithoutChannels(settings))
        return false;
    return LogicAnalyzerDevice::PrepareCapture(settings);
}

void Pelto2FpgaDevice::StartSimulatedSampling(DeviceSettings& settings)
{
    // The bus width comes from this device's own row, whereas SetCaptureParameters takes it from
    // the model named in the settings.
    StartSimulatedCapture(settings, mModel.gpifBitWidth, mTransferSize);
}

// The data source is stopped before the status is read, and the status is read before any bitslip
// reset so that the errors can still be logged. FPGA errors are logged and not thrown, so the bank
// power step still runs.
void Pelto2FpgaDevice::WriteStopCommand()
{
    const bool secondBitslip = HasSecondAdc();
    StopDataSource();
    const FpgaStatus status = ReadFpgaStatus();
    FpgaStatus::PrintErrors(status, secondBitslip);
    if (status.mBitslip1Error || (secondBitslip && status.mBitslip2Error))
        ResetBitslipAfterStop();
    SetCaptureBankPower(false);
}

// WriteStopCommand calls this first, and this version does nothing but assert, so a model that can
// stop a capture has to supply its own.
void Pelto2FpgaDevice::StopDataSource() { ZELKOR_ASSERT(false, "the model has no stop command"); }

void Pelto2FpgaDevice::ResetBitslipAfterStop() { mFpgaFeatures->ReadRegister(0x19); }

// Does nothing here, so the last step of WriteStopCommand has no effect unless a model replaces
// it.
void Pelto2FpgaDevice::SetCaptureBankPower(bool) {}

// True means refused, and the error callbacks have then already been told. The caller just has to
// give up, as PrepareCapture does by returning false.
bool Pelto2FpgaDevice::RefuseCaptureWithoutChannels(const DeviceSettings& settings)
{
    if (settings.NumEnabledDigitalChannels() + settings.NumEnabledAnalogChannels() > 0)
        return false;
    ZLOG_ERROR(Loggers::device, "StartSampling refused: no channel is enabled");
    InvokeErrorCallbacks(PeltoError{PeltoErrorCode::DeviceSetupFailureException, "no channel is enabled"});
    return true;
}

}  // namespace Zelkor
