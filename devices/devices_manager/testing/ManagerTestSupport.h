#pragma once
// Shared pieces of the enumerator and worker tests (log capture and environment guard:
// zelkor_base/testing).

#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Zelkor::DeviceType_impl {
// Device types in test messages by name.
inline std::ostream& operator<<(std::ostream& os, DeviceType type) { return os << EnumToName(type); }
}  // namespace Zelkor::DeviceType_impl

namespace Zelkor::Testing {

using EnvGuard = ScopedEnvironment;

}  // namespace Zelkor::Testing
