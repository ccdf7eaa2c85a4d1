// The record-data command's arguments as the user writes them (JSON text, from --args-path
// or the command line), read into the options and judged against every pod the instrument
// comes as, as the command does before anything starts. The text is outside input: a
// malformed or mistyped document is an exception the command layer reports on one line, at
// any depth, a value the hardware cannot take is a text in the validation's list, and nothing
// may end the process.
#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordDataValidation.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/protocol/KezMetadata.h"
#include "zelkor_base/JsonText.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace Zelkor::Fuzz {
namespace {

// An empty folder of this process's own, removed when it ends.
struct Scratch
{
    Scratch()
    {
        std::string name = (std::filesystem::temp_directory_path() / "record-data-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr)
            __builtin_trap();
        mFolder = name;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    std::filesystem::path mFolder;
};

const std::filesystem::path& ScratchFolder()
{
    static const Scratch scratch;
    return scratch.mFolder;
}

void ReadAndValidate(std::string_view text)
{
    RecordDataOptions options;
    try
    {
        ReadJsonText(options, text, JsonMembers::Unique);
    }
    catch (const SerializeError& error)
    {
        // What the command layer reports: one line.
        if (error.Describe().find('\n') != std::string::npos)
            __builtin_trap();
        return;
    }
    catch (const std::exception& error)
    {
        // Malformed text, a member given twice: one line too, at any depth.
        if (std::string_view(error.what()).find('\n') != std::string_view::npos)
            __builtin_trap();
        return;
    }
    // The check makes the output folders it judges and removes them again: under a scratch
    // folder of this run's own (no ".." climbs out of it), never where the text points.
    std::filesystem::path inside = ScratchFolder();
    for (const std::filesystem::path& part : options.mOutputPath.relative_path())
        inside /= part.native() == ".." ? std::filesystem::path("up") : part;
    options.mOutputPath = inside;
    for (const KezPodPartNumber pod :
         {KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms, KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms})
        ValidateRecordDataOptions(options, GetKezDeviceConstants(pod));
    ToJsonText(options);
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Zelkor::Fuzz::ReadAndValidate(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
