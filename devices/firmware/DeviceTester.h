#pragma once
// Optional test settings a test harness may register in a DependencyInjector. The program
// itself registers none, so every branch that reads them stays idle in normal use. The
// controller download reads only the custom program path; the two-FPGA legacy models read the
// rest. There is one such service for all its readers: each looks it up by this type.

#include "zelkor_base/DependencyInjector.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Zelkor {

class LogicAnalyzerDevice;

class DeviceTester : public DependencyInjectionBase
{
public:
    // A boot-image file sent in place of the type's own program (boot-image controllers only).
    std::optional<std::string> mCustomFirmwareImagePath;

    // The two-FPGA models: their initialisation and capture set-up.
    bool mSkipBitstreamDownload = false;
    bool mSetLedWhite = false;
    std::function<void(LogicAnalyzerDevice&)> mBeforeDownload;
    std::function<void(LogicAnalyzerDevice&)> mAfterDownload;
    bool mSkipFpgaInit = false;
    int32_t mTestDecimation = 0;
    bool mHasTestDecimation = false;
    bool mIgnoreFpgaErrors = false;
    std::function<void()> mOnShutdownBitslip;
};

}  // namespace Zelkor
