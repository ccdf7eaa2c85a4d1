// The device's calibration profile: from a file the user names, else the board's stored
// constants (a USB device) or the built-in profile (a simulated one); then checked for the
// device's analog channels. An unusable profile enters the error state and throws.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Zelkor {

namespace {

// The whole file, or std::runtime_error saying why not. A folder opens as a file would and reads
// as nothing, which the JSON reader would call an empty document: it is named as a folder.
std::string ReadCalibrationFile(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error(std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("it is a folder, not a file");
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::strerror(errno != 0 ? errno : EIO));
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad())
        throw std::runtime_error("cannot read the file");
    return text.str();
}

}  // namespace

void KezDevice::LoadCalibration()
{
    mCalibration = DefaultCalibrationProfile();
    if (!mSwitches.calibrationPath)
    {
        if (mUsb)
        {
            try
            {
                mCalibration = CalibrationFromAfeMetadata(mAfeMetadata);
            }
            catch (const DeviceError& error)
            {
                // A board whose calibration constants cannot be used (not finite, too few).
                FailConstruction(KezStateErrorKind::BadMetadata, error.message());
                throw;
            }
        }
        else
            ZLOG_INFO(Loggers::kez, "Using the built-in calibration profile");
    }
    else
    {
        ZLOG_INFO(Loggers::kez, "Reading calibration from {}", *mSwitches.calibrationPath);
        try
        {
            mCalibration = ParseCalibrationProfileJson(ReadCalibrationFile(*mSwitches.calibrationPath));
        }
        catch (const std::exception& error)
        {
            const std::string message =
                fmt::format("Failed to read calibration from {}: {}", *mSwitches.calibrationPath, MessageOf(error));
            ZLOG_ERROR(Loggers::kez, "{}", message);
            FailConstruction(KezStateErrorKind::BadMetadata, message);
            throw DeviceError(message);
        }
    }
    const auto check = CheckCalibrationProfile(mCalibration, mConstants->mAnalogChannelCount);
    if (check == CalibrationCheck::AllUnity && mSwitches.allowUnityCalibration)
        ZLOG_WARN(Loggers::kez, "Calibration is unity, but allowing due to environment variable");
    else if (check != CalibrationCheck::Complete)
    {
        const std::string message = "Scope calibration is missing constants for one or more AFE settings";
        FailConstruction(KezStateErrorKind::BadMetadata, message);
        throw DeviceError(message);
    }
}

}  // namespace Zelkor
