#pragma once
// Value types of the two-FPGA legacy models: the board revision with its ADC, FPGA kind and
// configuration image; the FPGA status word; latched input levels; the capture data mode;
// the ADC settings records. The optional test hook these models read is DeviceTester
// (firmware/DeviceTester.h).

#include "base_device/DeviceErrors.h"
#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM(CaptureDataMode, Normal = 0, AdcTestData = 1, FpgaTestData = 2)
ZELKOR_ENUM(RevisionAdcType, HMCAD1100 = 0, AD9637 = 1, ADS528x = 2)
ZELKOR_ENUM(Hmcad1100TestPattern, Off = 0, Pattern1 = 1, Pattern2 = 2, Pattern3 = 3, Pattern4 = 4, Pattern5 = 5)

struct RevisionDetail
{
    using AdcType = RevisionAdcType;

    AdcType mAdcType = AdcType::HMCAD1100;
    // 1: Lattice ECP5 with PLLs and SERDES inputs; 0: the older FPGA with DCM clock managers.
    uint32_t mHasLatticeFpga = 0;
    std::span<const uint8_t> mBitstream;
    std::string mRevisionText;  // "major.minor.0"; empty before the revision is read
    // What mBitstream points into, and where it came from.
    std::shared_ptr<const std::vector<uint8_t>> mImage;
    std::string mImageName;
};

struct FpgaStatus
{
    bool mMasterFifoOverflow = false;
    bool mDigitalFifoOverflow = false;
    bool mAnalogFifoOverflow = false;
    bool mAnalogFsmError = false;
    bool mDigitalFsmError = false;
    bool mMainDcmLocked = false;
    bool mSlowDcmLocked = false;
    bool mSystemPllLocked = false;
    bool mBitslipRegisterBit0 = false;
    bool mBitslip1Error = false;
    bool mBitslip2Error = false;
    uint8_t mStatusRegister = 0;
    uint8_t mBitslipRegister = 0;

    static FpgaStatus FromRegisters(uint8_t status, uint8_t bitslip, bool latticeFpga);
    // One error line per set flag; "bitslip 2 error" only with includeSecondBitslip.
    static void PrintErrors(const FpgaStatus& status, bool includeSecondBitslip);
};

struct InputLevels
{
    std::vector<int16_t> mAnalog;    // sign-extended 12-bit codes
    std::vector<uint32_t> mDigital;  // 0 or 1
};

struct Hmcad1100Settings
{
    using AdcTestPattern = Hmcad1100TestPattern;

    uint32_t mDrive = 0;
    uint32_t mTermination = 0;
    AdcTestPattern mTestPattern = AdcTestPattern::Off;
    uint32_t mDigitalGain = 0;
    bool mReg46Bit2 = false;
    bool mReg46Bit3 = false;
    uint32_t mReg50Value = 0;
    uint32_t mReg56Value = 0;
    double mReg55Setting = 0;

    // The defaults of the type's two-FPGA board (its row); a type without one is an assertion
    // ("Invalid device").
    void SetDefault(DeviceType type);
};

struct Ad9637Settings
{
    uint32_t mReg15Low = 1;
    uint32_t mReg15High = 2;
    uint32_t mTestPattern = 0;
    void SetDefault() { *this = Ad9637Settings{}; }
};

}  // namespace Zelkor
