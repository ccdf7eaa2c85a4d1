/*
 * Holds the out-of-line destructor that anchors FirmwareImageError in one place.
 */
#include "firmware/FirmwareErrors.h"

namespace Zelkor {

FirmwareImageError::~FirmwareImageError() = default;

}  // namespace Zelkor
