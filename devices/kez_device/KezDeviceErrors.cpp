// The device's one error state: entering it, what it stops, and the status record of a
// caught error. The first error wins; later ones are logged and change nothing.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <cstring>

namespace Zelkor {

namespace {

KezErrorState::KezStateError WithWords(KezStateErrorKind tag, uint32_t first, uint32_t second)
{
    KezErrorState::KezStateError error{{}, tag};
    std::memcpy(error.payload.data(), &first, 4);
    std::memcpy(error.payload.data() + 4, &second, 4);
    return error;
}

}  // namespace

KezErrorState::KezStateError ToKezStateError(const DeviceError& error)
{
    if (dynamic_cast<const KezSerializationError*>(&error) != nullptr)
        return {{}, KezStateErrorKind::SerializationError};
    if (const auto* firmware = dynamic_cast<const FirmwareError*>(&error))
        return WithWords(KezStateErrorKind::FirmwareError, firmware->Code(), firmware->CypressErrorCode());
    if (const auto* cypress = dynamic_cast<const CypressError*>(&error))
        return WithWords(KezStateErrorKind::FirmwareError, 0, static_cast<uint32_t>(cypress->Code()));
    return {{}, KezStateErrorKind::DeviceError};
}

void KezDevice::PostError(const DeviceError& error)
{
    // Posted first: the error state is what the device's users wait for.
    mMailbox.Post(StateMessage{ToKezStateError(error), std::string(error.message())}, true);
    ZLOG_ERROR(Loggers::kez, "Device error: {}", error.what());
}

void KezDevice::OnStreamError(const char* prefix, KezStateErrorKind tag, ReadStreamError error)
{
    if (error == ReadStreamError::None)
        return;
    ZLOG_WARN(Loggers::device, "{}{}", prefix, EnumToName(error));
    mMailbox.Post(StateMessage{KezErrorState::KezStateError{{}, tag}, fmt::format("{}{}", prefix, EnumToName(error))},
                  true);
}

void KezDevice::HandleDeviceError(KezErrorState::KezStateError error, const std::string& message)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    bool entered = false;
    UseState([&](DeviceState current) -> std::optional<DeviceState> {
        if (std::holds_alternative<DSError>(current))
        {
            ZLOG_WARN(Loggers::kez, "Previous error already exists for KezDevice");
            return std::nullopt;
        }
        ZLOG_ERROR(Loggers::kez, "Device error: {}", message);
        mStatus = error;
        entered = true;
        return DSError{message};
    });
    if (!entered)
        return;

    // The data path stops first: no more packets reach instruments that are about to fail. What
    // had reached the host still reaches them before it stops (a recording keeps what came
    // before the error), within KezBulkDataPath::kBacklogDelivery.
    mBulk.Stop(false, KezBulkDataPath::Backlog::Deliver);
    {
        mInstruments.ImposeError(KezInstrumentError{KezInstrumentError::kDeviceFailed, ""});
    }
    if (!mUsb)
        return;
    try
    {
        std::lock_guard lock(mInterfaceLock);
        mInterface->PutFirmwareIntoFaultState();
    }
    catch (const DeviceError&)
    {
        ZLOG_INFO(Loggers::kez, "Failed to put FW into fault state");
    }
}

}  // namespace Zelkor
