// Interim handlers of firmware events, instrument errors, fake instruments and the firmware
// update, until their full forms join the device: firmware events are logged and otherwise
// left to the wall-power poll and the smart-cable poll of the initialisation.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Logging.h"

namespace Zelkor {

void KezDevice::Mailbox_HandleMessage(const FirmwareInterruptMessage& message)
{
    ZLOG_DEBUG(Loggers::kez__firmware, "Firmware event kind={} parameter=0x{:x} ({} payload bytes)", message.kind,
               message.parameter, message.payload.size());
}

void KezDevice::Mailbox_HandleMessage(const InstrumentErrorEventMessage& message)
{
    {
        std::lock_guard lock(mDeviceMutex);
        for (InstrumentSlot& slot : mSlots)
            if (slot.occupied && slot.id == message.id && !slot.error)
                slot.error = KezInstrumentError{message.code, message.message};
    }
    mInstrumentError.Invoke(message.id);
}

void KezDevice::Mailbox_HandleMessage(AddFakeInstrumentMessage& message)
{
    const auto cableType = message.type == KezInstrumentType::DiffDigitalProbe ? SmartCableType::DiffDigitalProbe
                                                                               : SmartCableType::DigitalProbe;
    SmartCableMetadata cable{static_cast<uint8_t>(message.index - 1), 0, cableType, {0, 0, 0}};
    try
    {
        message.result->id =
            AddInstrumentInternal(message.index, 0, Factory()->CreateLogicAnalyzer(mInjector, this, cable));
    }
    catch (const std::runtime_error& error)
    {
        message.result->error = error.what();
    }
}

void KezDevice::Mailbox_HandleMessage(const StartFirmwareUpdateMessage&)
{
    ZLOG_WARN(Loggers::kez, "Firmware update is not available");
}

}  // namespace Zelkor
