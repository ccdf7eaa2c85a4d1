#pragma once
// Driver of the four-channel ADC (12-bit, JESD204 lanes to the FPGA). It writes the
// converter's register list at bring-up, checks its vendor id (0x0451), waits for its JESD
// link to lock and for its foreground calibration, and switches its timestamp input. It
// knows nothing of the bus: it is built with a register read and a register write function
// (15-bit addresses, 8-bit values) and a clock for its waits.

#include "kez_device/component/ChipTransport.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Zelkor {

struct AdcRegisterValue
{
    uint16_t address = 0;  // 0x0000..0x7FFF
    uint8_t value = 0;
    friend bool operator==(const AdcRegisterValue&, const AdcRegisterValue&) = default;
};
using AdcRegisterList = std::vector<AdcRegisterValue>;

struct AdcConfigurationOptions
{
    uint16_t fullScaleRange = 0xA000;
    bool removeTrimRegisters = false;  // set for front-end metadata of version 2 or later
};

// Converter register 0x208.
struct JesdStatus
{
    bool link_up = false;      // bit 6
    bool sync_status = false;  // bit 5: set means "de-asserted"
    bool realigned = false;    // bit 4
    bool aligned = false;      // bit 3
    bool spll_locked = false;  // bit 2
    bool cpll_locked = false;  // bit 0
    friend bool operator==(const JesdStatus&, const JesdStatus&) = default;
};
// "JesdStatus(link_up=true, sync_status=de-asserted, realigned=false, ...)"
std::string JesdStatusToString(const JesdStatus& status);

// The built-in list for a sample rate of exactly 1e9 or 1.6e9 samples/s (82 entries);
// any other rate is an assertion.
const AdcRegisterList& GetDefaultAdcRegisters(double sampleRateHz);
bool IsAdcTrimRegister(uint16_t address);
// Sets the value of every 0x030 entry to range bits 7..0 and every 0x031 entry to bits 15..8.
void SetAdcFullScaleRange(AdcRegisterList& list, uint16_t range);
// Erases the trim-register entries, keeping the order of the rest.
void RemoveAdcTrimRegisters(AdcRegisterList& list);
// The default list for the board's ADC sample rate with the options applied.
AdcRegisterList GetAdcRegisterConfiguration(double adcSampleRateHz, const AdcConfigurationOptions& options);

class Adc_12qj1600
{
public:
    using ReadFunction = std::function<uint8_t(uint16_t address)>;
    using WriteFunction = std::function<void(uint16_t address, uint8_t value)>;

    static constexpr uint16_t kVendorId = 0x0451;

    Adc_12qj1600(ReadFunction read, WriteFunction write, ChipClock clock = {});

    // Vendor check, the list in order (0x205 written with value205; with ZELKOR_KEZ_ADC_1V
    // set, 0x030 and 0x031 written 0xFF), then waits up to 5 s for the PLLs to lock.
    // DeviceError "Invalid ADC vendor id: {}{}" or "Failed to lock ADC". While it waits,
    // `notLocked` (may be empty) hears the first status read and each one that differs from
    // the one before, for whoever shows what the wait is at.
    void Configure(const AdcRegisterList& list, uint8_t value205,
                   const std::function<void(const JesdStatus&)>& notLocked = {});

    // A developer's register file: lines of two hexadecimal numbers (address, value; "0x"
    // optional; anything after them ignored); empty lines skipped. Throws DeviceError
    // "Failed to open ADC config file: {path}" or "Invalid line in ADC config file: {line}"
    // (also for an address above 0x7FFF, which the bus cannot carry).
    static AdcRegisterList ParseConfigFile(const std::filesystem::path& path);

    JesdStatus GetJesdStatus();
    void SetTimestampEnabled(bool enable);
    void StartForegroundCalibration();
    // Polls 0x06A bit 0 every 500 us; DeviceError "ADC failed to finish foreground
    // calibration" after 10 s.
    void WaitForCalibration();
    void WriteRegister205(uint8_t value);

private:
    ReadFunction mRead;
    WriteFunction mWrite;
    ChipClock mClock;
};

}  // namespace Zelkor
