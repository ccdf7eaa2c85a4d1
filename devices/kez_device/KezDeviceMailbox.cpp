// The dispatcher of the device mailbox: one handler per message kind, on the mailbox thread.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

void KezDevice::HandleMailbox(KezMailMessage message)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    // The destructor is stopping the device: messages still queued change nothing.
    if (mClosing.load(std::memory_order_acquire))
        return;
    std::visit(
        [this](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InitializeMessage>)
                Mailbox_Initialize();
            else if constexpr (std::is_same_v<T, PollForInstrumentsMessage>)
                PollForInstruments();
            else if constexpr (std::is_same_v<T, RemoveFakeInstrumentMessage>)
            {
                try
                {
                    RemoveInstrumentInternal(m.id);
                }
                catch (const std::runtime_error& error)
                {
                    m.result->error = error.what();
                }
            }
            else if constexpr (std::is_same_v<T, StateMessage>)
                HandleDeviceError(m.error, m.message);
            else
                Mailbox_HandleMessage(m);
        },
        message);
}

}  // namespace Zelkor
