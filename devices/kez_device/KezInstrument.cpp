/*
 * Keeps an instrument's first error and announces it once, on the thread that called SetError.
 */
#include "kez_device/KezInstrument.h"

#include <utility>

namespace Zelkor {

KezInstrument::~KezInstrument() = default;
KezInstrumentFactory::~KezInstrumentFactory() = default;

std::optional<KezInstrumentError> KezInstrument::GetError() const
{
    std::lock_guard lock(mMutex);
    return mError;
}

void KezInstrument::SetError(KezInstrumentError error)
{
    {
        std::lock_guard lock(mMutex);
        mHasError.store(true, std::memory_order_release);
        if (mError)
            return;
        mError = error;
    }
    // The lock is released by now, so HandleError and the callbacks can call GetError without
    // deadlock.
    HandleError();
    mErrorCallbacks.Invoke(error);
}

void KezInstrument::SetDataError(KezInstrumentError error)
{
    // Set first, because SetError returns early when an error is already stored.
    mRefusesData.store(true, std::memory_order_release);
    SetError(std::move(error));
}

Graph::RegistrationHandle KezInstrument::RegisterErrorCallback(ErrorCallback callback)
{
    return mErrorCallbacks.RegisterCallback(std::move(callback));
}

}  // namespace Zelkor
