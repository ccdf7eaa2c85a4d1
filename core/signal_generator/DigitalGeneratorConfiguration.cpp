/*
 * Maps the fields of the four generator configurations to JSON pointer paths, one
 * SerializeByPointer call per field. Reading and writing share the same function, so self is taken
 * by non-const reference and the two directions cannot drift apart.
 */
#include "signal_generator/DigitalGeneratorConfiguration.h"

namespace Zelkor {

void IdleGeneratorConfiguration::Serialize(IdleGeneratorConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mHigh, "/high", data);
}

void ChirpGeneratorConfiguration::Serialize(ChirpGeneratorConfiguration& self, SerializeData& data)
{
    // The path strings are the stored format: a renamed member changes nothing for existing data,
    // a renamed path does.
    SerializeByPointer(self.mStartFrequencyHz, "/startFrequencyHz", data);
    SerializeByPointer(self.mEndFrequencyHz, "/endFrequencyHz", data);
    SerializeByPointer(self.mSweepDurationSeconds, "/sweepDurationSeconds", data);
}

void SerialGeneratorConfiguration::Serialize(SerialGeneratorConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mBaudRate, "/baudRate", data);
    SerializeByPointer(self.mIdleBits, "/idleBits", data);
    SerializeByPointer(self.mData, "/data", data);
}

void DutyCycleGeneratorConfiguration::Serialize(DutyCycleGeneratorConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mDutyCycle, "/dutyCycle", data);
    SerializeByPointer(self.mFrequencyHz, "/frequencyHz", data);
}

}  // namespace Zelkor
