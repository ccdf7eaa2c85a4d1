/*
 * Builds the multi-line text of three board metadata records, each with one fmt::format call that
 * ends every line in a newline. Enumerations are printed twice, as a name through EnumToName and
 * as a number through Number. No state is kept between calls, and the fmt formatters copy the
 * returned string to their output unchanged.
 */
#include "kez_device/protocol/KezMetadataForms.h"

namespace Zelkor {

namespace {

// Casts to the enumeration's own underlying type, so a 64-bit part number keeps its full width.
template <class E>
auto Number(E value)
{
    return static_cast<std::underlying_type_t<E>>(value);
}

}  // namespace

std::string FormatKezDeviceMetadata(const KezDeviceMetadataNullable& m)
{
    // The pod is the one optional field here: without it the line reads "Not Set (0)", and
    // EnumToName is not called.
    const std::string_view podName = m.mPodPartNumber ? EnumToName(*m.mPodPartNumber) : std::string_view("Not Set");
    const uint64_t podNumber = m.mPodPartNumber ? Number(*m.mPodPartNumber) : 0;
    return fmt::format("KEZ Device Metadata\n\tMetadata Version: {} ({})\n\tPod PN:           {} ({})\n"
                       "\tBoard PN:         {} ({})\n\tBoard Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n"
                       "\tDevice Serial:    {}\n",
                       EnumToName(m.metadataVersion), Number(m.metadataVersion), podName, podNumber,
                       EnumToName(m.boardPartNumber), Number(m.boardPartNumber), EnumToName(m.boardRevision),
                       Number(m.boardRevision), m.boardId.value, m.boardId.value, m.serial.value);
}

std::string FormatKezAfeMetadata(const KezAfeMetadata& m)
{
    // The arguments are matched to the placeholders by position, and the board ID is passed twice,
    // for decimal and for hex. The afeSettingConstants are left out of this text.
    return fmt::format("KEZ AFE Metadata\n\tMetadata Version: {} ({})\n\tBoard PN:         {} ({})\n"
                       "\tBoard Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n\tFS_RANGE:         0x{:X}\n"
                       "\tTarget Temp:      {} C\n",
                       EnumToName(m.metadataVersion), Number(m.metadataVersion), EnumToName(m.boardPartNumber),
                       Number(m.boardPartNumber), EnumToName(m.boardRevision), Number(m.boardRevision), m.boardId.value,
                       m.boardId.value, m.afeFsRange, m.targetTemperature);
}

std::string FormatKezLaSmartCableMetadata(const KezLaSmartCableMetadata& m)
{
    // Number first, then the name, in every line of this record.
    return fmt::format("KEZ LA Smart Cable Metadata\n\tMetadata Version: {} ({})\n\tAssembly PN:      {} ({})\n"
                       "\tBoard PN:         {} ({})\n\tBoard Revision:   {} ({})\n\tBoard ID:         {} [0x{:X}]\n",
                       Number(m.metadataVersion), EnumToName(m.metadataVersion), Number(m.assemblyPartNumber),
                       EnumToName(m.assemblyPartNumber), Number(m.boardPartNumber), EnumToName(m.boardPartNumber),
                       Number(m.boardRevision), EnumToName(m.boardRevision), m.boardId.value, m.boardId.value);
}

}  // namespace Zelkor
