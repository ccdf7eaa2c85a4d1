/*
 * Runs USB discovery on a thread of its own and hands devices to callers of GetDevice. The thread
 * repeats Pass, which updates the manager, keeps mAvailable current and tries to answer the one
 * pending request in mRequest. GetDevice fills that slot and waits on mChanged until done is set,
 * so it needs one caller at a time. mMutex guards the request, the device list, the stop flag and
 * the stored fatal error. An exception that leaves Pass ends the thread through Fail.
 */
#include "devices_manager/UsbManagerWorker.h"

#include "devices_manager/LinuxUsbManager.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Zelkor {

UsbManagerWorker::UsbManagerWorker() : UsbManagerWorker(std::make_unique<LinuxUsbManager>()) {}

UsbManagerWorker::UsbManagerWorker(std::unique_ptr<BaseUsbManager> manager, FatalHandler onFatal)
    : mManager(std::move(manager)), mOnFatal(onFatal ? std::move(onFatal) : FatalHandler(&ExitOnFatalError))
{
    // Started last, when the members that Run uses have been initialised.
    mThread = std::thread([this] { Run(); });
}

UsbManagerWorker::~UsbManagerWorker()
{
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex because Pass tests it under the same mutex before it waits; the
        // notification below cannot fall between the test and the wait.
        mStop = true;
    }
    mManager->RequestStop();
    mChanged.notify_all();
    mThread.join();
    // The thread has ended, so no lock is needed. The devices held here are released before the
    // manager that reported them.
    mRequest.reset();
    mAvailable.clear();
    mManager.reset();
}

void UsbManagerWorker::ExitOnFatalError(const std::string& message)
{
    if (Loggers::usb)
    {
        ZLOG_CRITICAL(Loggers::usb, "USB device discovery cannot go on, ending the program: {}", message);
        FlushZelkorLog(true);
    }
    else
    {
        std::fprintf(stderr, "USB device discovery cannot go on, ending the program: %s\n", message.c_str());
    }
    // Ends the process without running destructors or atexit handlers, so the log has to be
    // flushed beforehand.
    std::_Exit(1);
}

std::shared_ptr<UsbDevice> UsbManagerWorker::GetDevice(DeviceType type, uint64_t timeoutMs, DeviceFilter accept)
{
    std::unique_lock lock(mMutex);
    if (mFatal)
        std::rethrow_exception(mFatal);
    const auto now = std::chrono::steady_clock::now();
    // A time-out beyond the clock's range waits as good as forever.
    const auto longest =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
    // Capped while still unsigned: UINT64_MAX cast directly would become -1 ms, a deadline already
    // in the past.
    const auto timeout = std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(timeoutMs, static_cast<uint64_t>(longest.count()))));
    mRequest = UsbDeviceRequest{type, std::move(accept), now + timeout, nullptr, nullptr, false};
    mChanged.notify_all();
    // The worker and the callers share mChanged, so a wake-up alone proves nothing; only done
    // counts. A time-out also sets done, and the device returned is then null.
    mChanged.wait(lock, [&] { return mRequest->done; });

    UsbDeviceRequest answered = std::move(*mRequest);
    mRequest.reset();
    lock.unlock();
    if (answered.error)
        std::rethrow_exception(answered.error);
    return std::move(answered.device);
}

void UsbManagerWorker::Run()
{
    Utilities::SetThreadName("UsbManager");
    try
    {
        for (;;)
        {
            {
                std::lock_guard lock(mMutex);
                if (mStop)
                    return;
            }
            Pass();
        }
    }
    catch (const ZelkorException& e)
    {
        Fail(e.message(), std::current_exception());
    }
    catch (const std::exception& e)
    {
        Fail(e.what(), std::current_exception());
    }
    catch (...)
    {
        Fail("unknown error", std::current_exception());
    }
}

void UsbManagerWorker::Pass()
{
    // Called without the mutex, so GetDevice can post a request while the update is running.
    UsbUpdateResult update = mManager->Update();

    bool answered = false;
    {
        std::lock_guard lock(mMutex);
        mAvailable.insert(mAvailable.end(), update.added.begin(), update.added.end());
        // A removed device that was already handed out is no longer in the list and is skipped.
        for (const auto& gone : update.removed)
            if (auto it = std::find(mAvailable.begin(), mAvailable.end(), gone); it != mAvailable.end())
                mAvailable.erase(it);

        if (mRequest && !mRequest->done)
        {
            UsbDeviceRequest& request = *mRequest;
            // Tested before the search, so an expired request gets no device even if one matches.
            // A request without a match stays pending for the next pass.
            if (std::chrono::steady_clock::now() >= request.deadline)
            {
                request.done = true;
            }
            else if (auto it = std::find_if(mAvailable.begin(), mAvailable.end(),
                                            [&](const auto& d) {
                                                // The accept filter runs on this thread with mMutex
                                                // held, so it must not call GetDevice. If it throws,
                                                // the exception leaves Pass and becomes fatal,
                                                // unlike one from Init.
                                                return d->GetDeviceType() == request.type &&
                                                       (!request.accept || request.accept(*d));
                                            });
                     it != mAvailable.end())
            {
                std::shared_ptr<UsbDevice> device = std::move(*it);
                // Taken off the list before Init, so a device whose Init throws is not offered
                // again unless the manager reports it anew. The error goes to the waiting caller
                // and discovery continues.
                mAvailable.erase(it);
                try
                {
                    device->Init();
                    request.device = std::move(device);
                }
                catch (...)
                {
                    request.error = std::current_exception();
                }
                request.done = true;
            }
            answered = request.done;
        }
    }
    if (answered)
        mChanged.notify_all();

    if (!mManager->ShouldPollAgainImmediately())
    {
        std::unique_lock lock(mMutex);
        if (!mStop)
            mChanged.wait_for(lock, kPollPeriod);
    }
}

void UsbManagerWorker::Fail(const std::string& message, std::exception_ptr error)
{
    mOnFatal(message);
    // Only a handler that returns gets here: callers learn of the error instead of waiting.
    {
        std::lock_guard lock(mMutex);
        // Stored in the same locked step that finishes the pending request: a caller either finds
        // mFatal on entry or has its request answered here, and none waits for a thread that has
        // ended.
        mFatal = error;
        if (mRequest && !mRequest->done)
        {
            mRequest->error = error;
            mRequest->done = true;
        }
    }
    mChanged.notify_all();
}

}  // namespace Zelkor
