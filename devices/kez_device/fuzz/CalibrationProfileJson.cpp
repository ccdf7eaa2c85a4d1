// A calibration profile file (JSON, optionally after a UTF-8 signature), read as the device
// reads the file ZELKOR_KEZ_CALIBRATION_PATH names, then checked for completeness, turned
// into the front-end metadata's constants and back, and used for an ADC-to-volts transform.
// The text is outside input: malformed or mistyped JSON is a std::runtime_error, and
// nothing may end the process.
#include "kez_device/KezCalibration.h"
#include "kez_device/models/KezCalibrationMetadata.h"

#include "base_device/DeviceErrors.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    KezCalibrationProfile profile;
    try
    {
        profile = ParseCalibrationProfileJson(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    CheckCalibrationProfile(profile, 4);
    CheckCalibrationProfile(profile, 2);
    try
    {
        // Values from a file may be anything JSON carries; a finite profile round-trips.
        if (MetadataConstantsToCalibration(CalibrationToMetadataConstants(profile)) != profile)
            __builtin_trap();
    }
    catch (const DeviceError&)
    {
    }
    for (const auto& config : AfeConfig_RawHardware::AllConfigs)
        CalculateAdcToVoltageTransform(config, 1.0, profile.mAfeChannels[1].mAfeConfigCalibrations);
    return 0;
}
