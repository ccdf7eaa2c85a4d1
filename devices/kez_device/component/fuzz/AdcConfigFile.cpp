// A developer's ADC register file (ZELKOR_KEZ_ADC_CONFIG_PATH's lines of hexadecimal
// address and value), read through the file parser. The file is outside input: a line it
// cannot use is a DeviceError "Invalid line in ADC config file: {}", and every entry it
// returns has an address the SPI bus can carry (0x7FFF at most), so it can never reach the
// register write's assertion. Nothing here may end the process.
//
// Input: the file's bytes.
#include "kez_device/component/Adc_12qj1600.h"

#include "base_device/DeviceErrors.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    // One file per process, rewritten for each input.
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zelkor_fuzz_adc_config_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try
    {
        for (const AdcRegisterValue& entry : Adc_12qj1600::ParseConfigFile(path))
            if (entry.address > 0x7FFF)
                __builtin_trap();
    }
    catch (const DeviceError&)
    {
    }
    std::filesystem::remove(path);
    return 0;
}
