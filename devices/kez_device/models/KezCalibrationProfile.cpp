/*
 * Maps the nested calibration structures to and from JSON, one level per function, each naming its
 * member's key and leaving the nested values to the framework. The same calls serve reading and
 * writing, so the two cannot drift apart.
 */
#include "kez_device/models/KezCalibrationProfile.h"

namespace Zelkor {

void AfeConfigCalibration::Serialize(AfeConfigCalibration& self, SerializeData& data)
{
    SerializeByPointer(self.mAdcToVoltageTransform, "/adcToVoltageTransform", data);
    SerializeByPointer(self.mAdcToDacVoltageScale, "/adcToDacVoltageScale", data);
}

void KezChannelCalibration::Serialize(KezChannelCalibration& self, SerializeData& data)
{
    SerializeByPointer(self.mAfeConfigCalibrations, "/afeConfigCalibrations", data);
}

void KezCalibrationProfile::Serialize(KezCalibrationProfile& self, SerializeData& data)
{
    SerializeAfeChannels(self, data);
}

void SerializeAfeChannels(KezCalibrationProfile& profile, SerializeData& data)
{
    SerializeByPointer(profile.mAfeChannels, "/afeChannels", data);
}

}  // namespace Zelkor
