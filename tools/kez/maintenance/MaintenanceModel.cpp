/*
 * Maps the maintenance commands' argument and result types to JSON and back. One function per type
 * serves both directions: the SerializeData passed in decides whether members are written or read,
 * which is why self is never const. Each member is bound to a JSON pointer path, so renaming a
 * path changes the format while renaming a member does not. Nested types are handled by their own
 * Serialize functions. No port, page or address range is checked here.
 */
#include "kez/maintenance/MaintenanceModel.h"

namespace Zelkor {

// The two enumerations go through 64-bit locals: on saving these carry the current values out, on
// reading they are overwritten and copied back at the end.
void Serialize(KezLaSmartCableMetadata& self, SerializeData& data)
{
    SerializeByPointer(self.metadataVersion, "/metadataVersion", data);
    // Part numbers travel as numbers, not names, and read back unchecked.
    auto assembly = static_cast<uint64_t>(self.assemblyPartNumber);
    SerializeByPointer(assembly, "/assemblyPartNumber", data);
    auto board = static_cast<uint64_t>(self.boardPartNumber);
    SerializeByPointer(board, "/boardPartNumber", data);
    SerializeByPointer(self.boardRevision, "/boardRevision", data);
    // Stores the wrapped number directly under the key, not an object with a value inside.
    SerializeByPointer(self.boardId.value, "/boardId", data);
    // Reached on reading only after all five members were read, so a read that throws leaves both
    // part numbers as they were.
    if (!data.IsSave())
    {
        self.assemblyPartNumber = static_cast<KezLaSmartCableAssemblyPartNumber>(assembly);
        self.boardPartNumber = static_cast<KezLaSmartCableBoardPartNumber>(board);
    }
}

void Fx3ClearFlashArgs::Serialize(Fx3ClearFlashArgs& self, SerializeData& data)
{
    SerializeByPointer(self.entireFlash, "/entireFlash", data);
}

void Fx3LpmArgs::Serialize(Fx3LpmArgs& self, SerializeData& data) { SerializeByPointer(self.enable, "/enable", data); }

// The word and the flag are stored separately and not compared. The vsys command acts on the flag
// and logs the word, so whoever fills this from JSON must keep them in step.
void Fx3VsysArgs::Serialize(Fx3VsysArgs& self, SerializeData& data)
{
    SerializeByPointer(self.action, "/action", data);
    SerializeByPointer(self.actionIsEnable, "/actionIsEnable", data);
}

// A timeout without verify is accepted here; the wallpdo command is what refuses that pair.
void Fx3WallPdoArgs::Serialize(Fx3WallPdoArgs& self, SerializeData& data)
{
    SerializeByPointer(self.verify, "/verify", data);
    SerializeByPointer(self.timeout, "/timeout", data);
}

void Fx3GetUsbSpeed::Serialize(Fx3GetUsbSpeed& self, SerializeData& data)
{
    SerializeByPointer(self.speed, "/speed", data);
}

// Colour values above 255 are cut to their low eight bits on reading, not rejected: 300 becomes
// 44.
void RgbColorArgs::Serialize(RgbColorArgs& self, SerializeData& data)
{
    SerializeByPointer(self.red, "/red", data);
    SerializeByPointer(self.green, "/green", data);
    SerializeByPointer(self.blue, "/blue", data);
}

void SmartCableFileArgs::Serialize(SmartCableFileArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.filepath, "/filepath", data);
}

void SmartCablePageArgs::Serialize(SmartCablePageArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.page, "/page", data);
}

void FilepathArgs::Serialize(FilepathArgs& self, SerializeData& data)
{
    SerializeByPointer(self.filepath, "/filepath", data);
}

void SmartMcuImageInfo::Serialize(SmartMcuImageInfo& self, SerializeData& data)
{
    SerializeByPointer(self.descriptor, "/descriptor", data);
}

void SmartCablePortArgs::Serialize(SmartCablePortArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
}

// The address is cut to 16 bits on reading, so 65540 arrives as 4.
void SmartCableRegisterArgs::Serialize(SmartCableRegisterArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.registerAddress, "/registerAddress", data);
}

// Unlike the address, the value is a full 32-bit number and is not cut.
void SmartCableRegisterWriteArgs::Serialize(SmartCableRegisterWriteArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.registerAddress, "/registerAddress", data);
    SerializeByPointer(self.value, "/value", data);
}

void FastArgs::Serialize(FastArgs& self, SerializeData& data) { SerializeByPointer(self.fast, "/fast", data); }

// The first nine members are required; the last three are optional. Nothing here ties
// metadataError to metadata, so a reader must test each one by itself.
void SmartCableStatus::Serialize(SmartCableStatus& self, SerializeData& data)
{
    SerializeByPointer(self.connected, "/connected", data);
    SerializeByPointer(self.pdProcessingEnabled, "/pdProcessingEnabled", data);
    SerializeByPointer(self.orientation, "/orientation", data);
    SerializeByPointer(self.plugCount, "/plugCount", data);
    SerializeByPointer(self.vid, "/vid", data);
    SerializeByPointer(self.pid, "/pid", data);
    SerializeByPointer(self.bcdDevice, "/bcdDevice", data);
    SerializeByPointer(self.hwVersion, "/hwVersion", data);
    SerializeByPointer(self.fwVersion, "/fwVersion", data);
    SerializeByPointer(self.smartCableType, "/smartCableType", data);
    SerializeByPointer(self.metadataError, "/metadataError", data);
    SerializeByPointer(self.metadata, "/metadata", data);
}

// A status carries no port number, so its place in the array is the only sign of which cable it
// describes. Empty slots must stay in the list: dropping one would shift those after it.
void SmartCableStatusList::Serialize(SmartCableStatusList& self, SerializeData& data)
{
    SerializeByPointer(self.smartCables, "/smartCables", data);
}

// The list is taken as given: duplicates and the order of ports are left to the code that uses it.
void EnabledPortsArgs::Serialize(EnabledPortsArgs& self, SerializeData& data)
{
    SerializeByPointer(self.enabledPorts, "/enabledPorts", data);
}

// The flag is negative, so false means the field image does get enabled. It is required in JSON:
// leaving it out is an error, not a false.
void SmartCableFirmwareArgs::Serialize(SmartCableFirmwareArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.filepath, "/filepath", data);
    SerializeByPointer(self.doNotEnableFieldImage, "/doNotEnableFieldImage", data);
}

// Shares the port and address keys with the single write but uses "/values" for "/value". Both
// keys are required, so neither document can be read as the other.
void SmartCableRegisterWriteWordsArgs::Serialize(SmartCableRegisterWriteWordsArgs& self, SerializeData& data)
{
    SerializeByPointer(self.smartCablePort, "/smartCablePort", data);
    SerializeByPointer(self.registerAddress, "/registerAddress", data);
    SerializeByPointer(self.values, "/values", data);
}

}  // namespace Zelkor
