/*
 * Turns a read stream's error into the flag value used in error reports; an enumerator without a
 * case of its own becomes OtherUsbException rather than staying unmapped.
 */
#include "pelto_interface/PeltoError.h"

namespace Zelkor {

PeltoErrorCode ToPeltoErrorCode(ReadStreamError error)
{
    switch (error)
    {
    case ReadStreamError::None: return PeltoErrorCode::NoException;
    case ReadStreamError::ReadTimeout: return PeltoErrorCode::ReadTimeoutException;
    case ReadStreamError::TransferSubmissionFailure: return PeltoErrorCode::ReadQueueException;
    case ReadStreamError::OnSpooledError: return PeltoErrorCode::StartCommandException;
    default: return PeltoErrorCode::OtherUsbException;
    }
}

}  // namespace Zelkor
