/*
 * Builds a register list for the ADC, writes it to the chip and waits until the converter reports
 * both PLLs locked. The list comes either from built-in defaults for a sample rate, adjusted by
 * options, or from a text file; Configure then writes it front to back. Entry order is part of the
 * data, because some addresses occur twice with different values. Chip access and waiting go
 * through the functions and clock given to the constructor, so the class keeps no copy of register
 * contents.
 */
#include "kez_device/component/Adc_12qj1600.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace Zelkor {

using namespace std::chrono_literals;

namespace {

AdcRegisterList MakeDefaultList(uint8_t value03D, uint8_t value03E)
{
    // Repeated addresses matter: 0x05C goes to 0x01 and later to 0x00, while 0x061 and 0x200 are
    // 0x00 near the start and 0x01 at the end. Sorting the list or dropping duplicates would lose
    // these transitions.
    AdcRegisterList list = {
        {0x000, 0x30},     {0x200, 0x00},     {0x05C, 0x01}, {0x061, 0x00}, {0x002, 0x00}, {0x010, 0x00}, {0x029, 0x80},
        {0x02A, 0x00},     {0x02B, 0x15},     {0x030, 0x00}, {0x031, 0xA0}, {0x037, 0x4B}, {0x03B, 0x00}, {0x03C, 0x01},
        {0x03D, value03D}, {0x03E, value03E}, {0x03F, 0x4A}, {0x048, 0x00}, {0x057, 0x82}, {0x058, 0x00}, {0x059, 0x00},
        {0x05D, 0x41},     {0x05C, 0x00},     {0x065, 0x01}, {0x068, 0x61}, {0x06B, 0x00}, {0x06E, 0x88}, {0x07A, 0x00},
        {0x07C, 0x00},     {0x07E, 0x00},     {0x07F, 0x00}, {0x080, 0x00}, {0x081, 0x00}, {0x09D, 0x00}, {0x04F, 0x17},
        {0x160, 0x00},     {0x201, 0x0E},     {0x202, 0x1F}, {0x203, 0x01}, {0x204, 0x02}, {0x205, 0x00}, {0x206, 0x00},
        {0x207, 0x00},     {0x209, 0x03},     {0x20F, 0x00}, {0x210, 0x00}, {0x211, 0xF2}, {0x213, 0x0F}, {0x29A, 0x0F},
        {0x29B, 0x04},     {0x29C, 0x1B},     {0x2C1, 0x1F}, {0x2C2, 0x3F}, {0x2C4, 0x00},
    };
    for (uint16_t address = 0x330; address <= 0x33F; ++address)
        list.push_back({address, 0x00});
    for (uint16_t address = 0x360; address <= 0x367; ++address)
        list.push_back({address, 0x00});
    // These four must stay last, so that 0x061 and 0x200 return to 1 and 0x06C gets its 0, 1 pair
    // after the settings above. StartForegroundCalibration writes the same pair.
    list.insert(list.end(), {{0x061, 0x01}, {0x200, 0x01}, {0x06C, 0x00}, {0x06C, 0x01}});
    return list;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHexDigit accepts; others would fall through to the upper-case case.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// One hexadecimal number of at most 16 bits at `pos`, "0x" optional; advances `pos`.
std::optional<uint32_t> ParseHex16(std::string_view line, std::size_t& pos)
{
    const std::string_view prefix = line.substr(pos, 2);
    // The prefix is skipped only when a digit follows it. In "0x1F" parsing starts at the 1; in
    // "0xg" it stays at the 0, which is read as the number and leaves `pos` on the x.
    if ((prefix == "0x" || prefix == "0X") && pos + 2 < line.size() && IsHexDigit(line[pos + 2]))
        pos += 2;
    if (pos >= line.size() || !IsHexDigit(line[pos]))
        return std::nullopt;
    uint32_t value = 0;
    while (pos < line.size() && IsHexDigit(line[pos]))
    {
        value = value * 16 + static_cast<uint32_t>(HexValue(line[pos]));
        // Checking after each digit keeps the value below 2^20, so the arithmetic cannot wrap
        // however long the number is. Leading zeros are accepted: "00012" gives 0x12, while
        // "12345" is refused.
        if (value > 0xFFFF)
            return std::nullopt;
        ++pos;
    }
    return value;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The address must start in the first column and be followed by a space or tab, so an indented
// line gives nullopt. "0x30 A0 range" gives address 0x030 and value 0xA0. `rawValue` is set only
// on success and holds the number before it is narrowed to 8 bits.
std::optional<AdcRegisterValue> ParseLine(std::string_view line, uint32_t& rawValue)
{
    std::size_t pos = 0;
    const std::optional<uint32_t> address = ParseHex16(line, pos);
    if (!address || pos >= line.size() || !IsBlank(line[pos]))
        return std::nullopt;
    while (pos < line.size() && IsBlank(line[pos]))
        ++pos;
    const std::optional<uint32_t> value = ParseHex16(line, pos);
    if (!value || *address > 0x7FFF)
        return std::nullopt;
    rawValue = *value;
    return AdcRegisterValue{static_cast<uint16_t>(*address), static_cast<uint8_t>(*value)};
}

}  // namespace

std::string JesdStatusToString(const JesdStatus& s)
{
    return fmt::format(
        "JesdStatus(link_up={}, sync_status={}, realigned={}, aligned={}, spll_locked={}, cpll_locked={})", s.link_up,
        s.sync_status ? "de-asserted" : "asserted", s.realigned, s.aligned, s.spll_locked, s.cpll_locked);
}

const AdcRegisterList& GetDefaultAdcRegisters(double sampleRateHz)
{
    // Built once, on first use, and then shared; callers that want to edit a list must copy it.
    static const AdcRegisterList k1G = MakeDefaultList(0x05, 0x0A);
    static const AdcRegisterList k1G6 = MakeDefaultList(0x00, 0x10);
    // A double holds both rates exactly, so == works for the literals, but a computed rate that is
    // off by a rounding error fails the assertion.
    ZELKOR_ASSERT(sampleRateHz == 1e9 || sampleRateHz == 1.6e9, "ADC sample rate must be 1e9 or 1.6e9");
    return sampleRateHz == 1e9 ? k1G : k1G6;
}

// 33 of the 82 default entries match, so 49 remain after removal. 0x062 matches too, although the
// default list has no entry for it.
bool IsAdcTrimRegister(uint16_t a)
{
    return a == 0x062 || a == 0x065 || a == 0x068 || a == 0x07A || a == 0x07C || (a >= 0x07E && a <= 0x081) ||
           a == 0x09D || (a >= 0x330 && a <= 0x33F) || (a >= 0x360 && a <= 0x367);
}

// 0xA000 is split into 0x00 for 0x030 and 0xA0 for 0x031. Missing entries are not added.
void SetAdcFullScaleRange(AdcRegisterList& list, uint16_t range)
{
    for (AdcRegisterValue& entry : list)
    {
        if (entry.address == 0x030)
            entry.value = static_cast<uint8_t>(range);
        else if (entry.address == 0x031)
            entry.value = static_cast<uint8_t>(range >> 8);
    }
}

void RemoveAdcTrimRegisters(AdcRegisterList& list)
{
    std::erase_if(list, [](const AdcRegisterValue& entry) { return IsAdcTrimRegister(entry.address); });
}

AdcRegisterList GetAdcRegisterConfiguration(double adcSampleRateHz, const AdcConfigurationOptions& options)
{
    // A copy, so the edits below do not reach the shared default list.
    AdcRegisterList list = GetDefaultAdcRegisters(adcSampleRateHz);
    SetAdcFullScaleRange(list, options.fullScaleRange);
    if (options.removeTrimRegisters)
        RemoveAdcTrimRegisters(list);
    return list;
}

Adc_12qj1600::Adc_12qj1600(ReadFunction read, WriteFunction write, ChipClock clock)
    : mRead(std::move(read)), mWrite(std::move(write)), mClock(std::move(clock))
{
}

void Adc_12qj1600::Configure(const AdcRegisterList& list, uint8_t value205,
                             const std::function<void(const JesdStatus&)>& notLocked)
{
    ZLOG_DEBUG(Loggers::kez, "Configuring ADC");
    const bool force1V = Utilities::GetEnvironmentVar("ZELKOR_KEZ_ADC_1V").has_value();
    if (force1V)
        ZLOG_INFO(Loggers::kez, "Force ADC 1V mode enabled");

    // The id is checked before the first write, so a wrong or silent chip is not configured. Bytes
    // 0x51 and 0x04 combine to 0x0451.
    const uint8_t low = mRead(0x00C);
    const uint8_t high = mRead(0x00D);
    const uint16_t vendor = static_cast<uint16_t>((high << 8) | low);
    ZLOG_INFO(Loggers::kez, "ADC Vendor ID: {:04x}", vendor);
    if (vendor != kVendorId)
        throw DeviceError(fmt::format("Invalid ADC vendor id: {}{}", vendor,
                                      vendor == 0 ? ". Likely a general failure in reading from ADC MISO." : ""));

    for (const AdcRegisterValue& entry : list)
    {
        uint8_t value = entry.value;
        if (entry.address == 0x205)
            value = value205;
        else if (force1V && (entry.address == 0x030 || entry.address == 0x031))
            value = 0xFF;
        mWrite(entry.address, value);
    }

    const auto start = mClock.Now();
    // An empty optional differs from any status, which is how the first one read gets reported.
    std::optional<JesdStatus> told;
    while (true)
    {
        const JesdStatus status = GetJesdStatus();
        ZLOG_INFO(Loggers::main, "ADC {}", JesdStatusToString(status));
        if (status.spll_locked && status.cpll_locked)
        {
            ZLOG_INFO(Loggers::kez, "ADC Locked");
            return;
        }
        if (notLocked && told != status)
        {
            told = status;
            notLocked(status);
        }
        // Tested after a status read, so a lock seen in the latest read counts even past the
        // limit. Time spent in `notLocked` counts towards the 5 s.
        if (mClock.Now() - start > 5s)
            throw DeviceError("Failed to lock ADC");
        mClock.Sleep(1ms);
    }
}

AdcRegisterList Adc_12qj1600::ParseConfigFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    if (!file)
        throw DeviceError(fmt::format("Failed to open ADC config file: {}", path.string()));
    AdcRegisterList list;
    std::string line;
    while (std::getline(file, line))
    {
        // A line holding only blanks is not empty; it fails in ParseLine and ends the load with an
        // exception.
        if (line.empty())
            continue;
        uint32_t rawValue = 0;
        const std::optional<AdcRegisterValue> entry = ParseLine(line, rawValue);
        if (!entry)
            throw DeviceError(fmt::format("Invalid line in ADC config file: {}", line));
        ZLOG_DEBUG(Loggers::kez, "ADC override: 0x{:04x} = 0x{:02x}", entry->address, rawValue);
        list.push_back(*entry);
    }
    // getline stops at the end of the file and on a read error alike. bad() tells them apart, so a
    // partly read list is not returned.
    if (file.bad())
        throw DeviceError(fmt::format("Failed to open ADC config file: {}", path.string()));
    ZLOG_INFO(Loggers::kez, "Loaded {} ADC register values from {}", list.size(), path.string());
    return list;
}

JesdStatus Adc_12qj1600::GetJesdStatus()
{
    const uint8_t v = mRead(0x208);
    // The values follow the field order of JesdStatus; bits 7 and 1 are ignored. 0x6D sets every
    // field except `realigned`.
    return {(v & 0x40) != 0, (v & 0x20) != 0, (v & 0x10) != 0, (v & 0x08) != 0, (v & 0x04) != 0, (v & 0x01) != 0};
}

void Adc_12qj1600::SetTimestampEnabled(bool enable)
{
    const uint8_t bit = enable ? 1 : 0;
    mWrite(0x160, bit);
    // Bit 1 is set in both cases, so the register gets 0x03 when enabling and 0x02 when disabling.
    mWrite(0x03B, static_cast<uint8_t>(bit | 0x02));
}

void Adc_12qj1600::StartForegroundCalibration()
{
    // The 0 comes first so that the register steps from 0 to 1 even if it was left at 1.
    mWrite(0x06C, 0);
    mWrite(0x06C, 1);
}

void Adc_12qj1600::WaitForCalibration()
{
    const auto start = mClock.Now();
    // The flag is read before the first sleep, so a calibration that is already finished returns
    // at once.
    while ((mRead(0x06A) & 0x01) == 0)
    {
        if (mClock.Now() - start > 10s)
            throw DeviceError("ADC failed to finish foreground calibration");
        mClock.Sleep(500us);
    }
}

void Adc_12qj1600::WriteRegister205(uint8_t value) { mWrite(0x205, value); }

}  // namespace Zelkor
