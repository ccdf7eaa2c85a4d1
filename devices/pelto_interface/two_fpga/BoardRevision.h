#pragma once
// The board revision of a two-FPGA model and what it selects. The controller EEPROM holds
// "REV", the major revision byte, '.', the minor revision byte at address 32; the major
// revision chooses the ADC, the FPGA kind and, with the model, the FPGA configuration image.
//
// Everything here reads outside input (EEPROM bytes, ZELKOR_REVISION_OVERRIDE): a malformed
// value is an exception, never an assertion.

#include "pelto_interface/two_fpga/TwoFpgaTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Zelkor {

struct BoardRevisionNumber
{
    uint32_t major = 0;
    uint32_t minor = 0;
};

// The six EEPROM bytes at 32: "REV", major, '.', minor; without "REV" 0.0; a fifth byte other
// than '.' gives minor 0.
BoardRevisionNumber ParseRevisionBytes(const std::array<uint8_t, 6>& bytes);

// "X.Y.Z" of ZELKOR_REVISION_OVERRIDE: exactly three parts between dots, each a decimal number
// (Z is checked, not used). Anything else (an empty part, as a trailing dot leaves, or a part out
// of 32 bits too): DeviceError "ZELKOR_REVISION_OVERRIDE: invalid
// version string. expected format X.Y.Z. got {}"; X or Y above 255:
// DeviceRevisionUnsupportedError. Both are device errors, so that only the device fails.
BoardRevisionNumber ParseRevisionOverride(const std::string& text);

// The image of a (model, major revision) from the model's row: its file name under
// ZELKOR_FIRMWARE_DIR, size and placeholder number, and whether the revision is a prototype;
// nothing when the model has none for that revision.
struct FpgaImageChoice
{
    std::string fileName;
    uint64_t size = 0;
    uint32_t placeholderModel = 0;
    bool prototype = false;
};
// A type whose row has no two-FPGA board: std::runtime_error "unrecognized device type".
std::optional<FpgaImageChoice> ChooseFpgaImage(DeviceType type, uint32_t major);

// ADC, FPGA kind, text and image choice (the image is not loaded here). Unsupported
// revisions raise DeviceRevisionUnsupportedError; a prototype revision needs enablePrototype.
RevisionDetail DescribeRevision(DeviceType type, BoardRevisionNumber number, bool enablePrototype,
                                FpgaImageChoice* image);

}  // namespace Zelkor
