/*
 * Maps USB vendor and product ids to device types and back. The model rows supply the types, their
 * scan order and the built-in ids; BuiltIn turns them into a table, and Parse edits a copy of such
 * a table with the text of ZELKOR_USB_IDS. The free functions at the end all go through
 * GetUsbIdTable, which builds one table for the process under a mutex. Entries stay in scan order
 * throughout, and within an entry the order of ids matters because the first one stands for the
 * type.
 */
#include "devices_manager/UsbDeviceIds.h"

#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace Zelkor {

namespace {

// Tries DeviceTypeFromString first, then compares the enumerator name of each type that has a
// model row; that second comparison is exact, letter case included.
std::optional<DeviceType> ParseTypeName(std::string_view name)
{
    if (auto type = DeviceTypeFromString(name))
        return type;
    for (DeviceType type : UsbDeviceTypes())
        if (EnumToName(type) == name)
            return type;
    return std::nullopt;
}

// Takes 1 to 4 digits after an optional 0x; id serves only the error text. The length check keeps
// value within 16 bits: 04d2 runs through 0, 4, 77 and 1234. A bare "0x" keeps its prefix and
// fails on the x.
uint16_t ParseHex16(std::string_view text, std::string_view id)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 4)
        throw UsbConfigurationError(fmt::format("ZELKOR_USB_IDS: '{}' is not <vendor>:<product> in hexadecimal", id));
    uint16_t value = 0;
    for (char c : text)
    {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            throw UsbConfigurationError(
                fmt::format("ZELKOR_USB_IDS: '{}' is not <vendor>:<product> in hexadecimal", id));
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

UsbId ParseId(std::string_view text)
{
    const std::string trimmed = Utilities::Trim(text);
    const auto colon = trimmed.find(':');
    if (colon == std::string::npos)
        throw UsbConfigurationError(
            fmt::format("ZELKOR_USB_IDS: '{}' is not <vendor>:<product> in hexadecimal", trimmed));
    const std::string_view whole = trimmed;
    // Splits at the first colon, so a second one lands in the product part and is rejected there.
    // Blanks are trimmed only around the whole id: "04d2: 0100" is an error.
    return UsbId{ParseHex16(whole.substr(0, colon), whole), ParseHex16(whole.substr(colon + 1), whole)};
}

}  // namespace

const std::vector<DeviceType>& UsbScanOrder()
{
    static const std::vector<DeviceType> order = [] {
        std::vector<const DeviceModel*> rows;
        for (const DeviceModel& model : DeviceModels())
            rows.push_back(&model);
        // The sort is stable, so rows with equal usbScanOrder keep their order in the model table.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const DeviceModel* a, const DeviceModel* b) { return a->usbScanOrder < b->usbScanOrder; });
        std::vector<DeviceType> types;
        for (const DeviceModel* model : rows)
            types.push_back(model->type);
        return types;
    }();
    return order;
}

const std::vector<DeviceType>& UsbDeviceTypes()
{
    static const std::vector<DeviceType> types = [] {
        std::vector<DeviceType> all;
        for (const DeviceModel& model : DeviceModels())
            all.push_back(model.type);
        return all;
    }();
    return types;
}

const std::set<DeviceType>& LegacyUsbDeviceTypes()
{
    static const std::set<DeviceType> types = [] {
        std::set<DeviceType> legacy;
        for (const DeviceModel& model : DeviceModels())
            if (model.family == DeviceFamily::LegacyLogicAnalyzer)
                legacy.insert(model.type);
        return legacy;
    }();
    return types;
}

bool IsLegacyUsbDeviceType(DeviceType type) { return FamilyOf(type) == DeviceFamily::LegacyLogicAnalyzer; }

UsbIdTable UsbIdTable::BuiltIn()
{
    UsbIdTable table;
    for (const DeviceType type : UsbScanOrder())
    {
        // The unchecked dereference relies on the lookup finding a row; each type in the scan
        // order was read from one.
        const std::span<const UsbId> ids = FindDeviceModel(type)->builtInUsbIds;
        table.mEntries.emplace_back(type, std::vector<UsbId>(ids.begin(), ids.end()));
    }
    return table;
}

// Entries are applied from left to right to base, which is this function's own copy, so a throw
// halfway leaves no half-changed table with the caller.
UsbIdTable UsbIdTable::Parse(std::string_view text, UsbIdTable base)
{
    std::vector<std::pair<UsbId, DeviceType>> given;  // ids named in the text, with their type
    for (const std::string& rawEntry : Utilities::SplitString(text, ";"))
    {
        const std::string entry = Utilities::Trim(rawEntry);
        if (entry.empty())
            continue;
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            throw UsbConfigurationError(fmt::format("ZELKOR_USB_IDS: '{}' has no '='", entry));
        // In "Pelto 8+=abcd:0008" the '=' is at index 8 and the '+' at 7, so add is true and the
        // name is the first 7 characters, "Pelto 8". The '+' must touch the '='; with a blank
        // between them it would count as part of the name.
        const bool add = equals > 0 && entry[equals - 1] == '+';
        const std::string name = Utilities::Trim(std::string_view(entry).substr(0, add ? equals - 1 : equals));
        const std::optional<DeviceType> type = ParseTypeName(name);
        if (!type)
            throw UsbConfigurationError(fmt::format("ZELKOR_USB_IDS: '{}' is not a USB device type", name));

        std::vector<UsbId> ids;
        const std::string list = Utilities::Trim(std::string_view(entry).substr(equals + 1));
        if (!list.empty())
            for (const std::string& piece : Utilities::SplitString(list, ","))
                ids.push_back(ParseId(piece));

        for (const UsbId& id : ids)
        {
            // Compares with the ids of all entries read so far: repeating an id for the same type
            // passes, giving it to a second type throws.
            for (const auto& [otherId, otherType] : given)
                if (otherId == id && otherType != *type)
                    throw UsbConfigurationError(fmt::format("ZELKOR_USB_IDS: {:04x}:{:04x} is given to both {} and {}",
                                                            id.vendorId, id.productId, otherType, *type));
            given.emplace_back(id, *type);
        }

        for (auto& [entryType, entryIds] : base.mEntries)
        {
            if (entryType != *type)
                continue;
            // With "=" the list starts afresh and the first id of the text becomes the type's
            // first; with "+=" the present ids stay in front and new ones follow. Ids already
            // listed are not added twice.
            if (!add)
                entryIds.clear();
            for (const UsbId& id : ids)
                if (std::find(entryIds.begin(), entryIds.end(), id) == entryIds.end())
                    entryIds.push_back(id);
        }
    }
    // An id set explicitly leaves every other type's list.
    for (auto& [entryType, entryIds] : base.mEntries)
        std::erase_if(entryIds, [&, type = entryType](const UsbId& id) {
            // Runs after all entries, so their order in the text does not matter here. The check
            // above lets given hold an id for one type only, so the type that was given an id
            // never loses it in this step.
            return std::any_of(given.begin(), given.end(),
                               [&](const auto& g) { return g.first == id && g.second != type; });
        });
    return base;
}

UsbIdTable UsbIdTable::FromEnvironment()
{
    const auto text = Utilities::GetEnvironmentVar("ZELKOR_USB_IDS");
    return text ? Parse(*text) : BuiltIn();
}

// The reference points into this table, or to a shared empty vector for a type without an entry,
// so callers must not keep it longer than the table.
const std::vector<UsbId>& UsbIdTable::IdsOf(DeviceType type) const
{
    for (const auto& [entryType, ids] : mEntries)
        if (entryType == type)
            return ids;
    static const std::vector<UsbId> none;
    return none;
}

// The first match in entry order wins, so if two lists hold the same id, the type scanned earlier
// is returned.
std::optional<DeviceType> UsbIdTable::TypeOf(uint16_t vendorId, uint16_t productId) const
{
    const UsbId wanted{vendorId, productId};
    for (const auto& [type, ids] : mEntries)
        if (std::find(ids.begin(), ids.end(), wanted) != ids.end())
            return type;
    return std::nullopt;
}

const UsbIdTable& GetUsbIdTable()
{
    // Built once; a malformed variable throws at every call until the process ends.
    static std::mutex mutex;
    // Stays empty when FromEnvironment throws, which is why the next call tries again. Once set it
    // is not assigned again, so the returned reference can be used after the lock is released.
    static std::optional<UsbIdTable> table;
    std::lock_guard lock(mutex);
    if (!table)
        table = UsbIdTable::FromEnvironment();
    return *table;
}

uint32_t GetUsbIdForDeviceType(DeviceType type)
{
    const auto& ids = GetUsbIdTable().IdsOf(type);
    // An entry such as "Kez=" leaves a type with an empty list, on which front() would be
    // undefined.
    if (ids.empty())
        throw std::out_of_range(fmt::format("No USB id for device type {}", type));
    return ids.front().Packed();
}

std::optional<DeviceType> DeviceTypeFromUsbIds(uint16_t vendorId, uint16_t productId)
{
    return GetUsbIdTable().TypeOf(vendorId, productId);
}

}  // namespace Zelkor
