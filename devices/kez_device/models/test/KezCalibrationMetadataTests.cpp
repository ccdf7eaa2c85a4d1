/*
 * Checks the conversion between a calibration profile, four channels of 66 settings, and the flat
 * table of 264 constants in the AFE metadata record. ChannelMajorProfile supplies values that
 * reveal a misplaced entry, and the tests send them through the table and through the serialized
 * bytes. Two layers refuse bad input: the decoder returns a result for short bytes, while the
 * conversion to a profile throws DeviceError for a non-finite constant or a table of the wrong
 * length. The unity defaults are checked separately.
 */
#include "kez_device/models/KezCalibrationMetadata.h"
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "base_device/DeviceErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Zelkor::Testing {
namespace {

using KezFirmware::ByteBuffer;
using KezFirmware::ByteBufferMode_Write;
using Constants = KezAfeMetadata::AfeSettingConstants;

// Every value distinct, so a swapped field, channel or setting shows.
KezCalibrationProfile ChannelMajorProfile()
{
    // The scale identifies the entry, the translation the channel and the DAC scale the setting.
    // Channel 2, setting 5 gets 138e-6, 1.5 and 1/8.
    KezCalibrationProfile profile;
    for (size_t channel = 0; channel < 4; ++channel)
        for (size_t config = 0; config < 66; ++config)
            profile.mAfeChannels[channel].mAfeConfigCalibrations[config] = {
                {1e-6 * static_cast<double>(channel * 66 + config + 1), -0.5 + static_cast<double>(channel)},
                1.0 / static_cast<double>(3 + config)};
    return profile;
}

TEST(KezCalibrationMetadata, ConstantsAreChannelMajorInFieldOrder)
{
    const KezCalibrationProfile profile = ChannelMajorProfile();
    const auto constants = CalibrationToMetadataConstants(profile);
    // Channel 2, setting 5 is entry 137.
    const auto& entry = profile.mAfeChannels[2].mAfeConfigCalibrations[5];
    // The index is channel x 66 + setting, so 2 x 66 + 5 = 137. Exact comparison of doubles is
    // right here because the constants are copied and not recalculated.
    EXPECT_EQ(constants[137], (Constants{entry.mAdcToVoltageTransform.mScale, entry.mAdcToVoltageTransform.mTranslation,
                                         entry.mAdcToDacVoltageScale}));
    EXPECT_EQ(constants[0].scale, 1e-6);
    // 263 is the last entry, channel 3 and setting 65: translation -0.5 + 3 = 2.5, and 1 / (3 +
    // 65) = 1/68.
    EXPECT_EQ(constants[263].translation, 2.5);
    EXPECT_EQ(constants[263].adcToDacVoltageScale, 1.0 / 68.0);
}

TEST(KezCalibrationMetadata, RoundTripsThroughConstantsAndThroughTheRecordBytes)
{
    const KezCalibrationProfile profile = ChannelMajorProfile();
    EXPECT_EQ(MetadataConstantsToCalibration(CalibrationToMetadataConstants(profile)), profile);

    KezAfeMetadata record;
    record.afeSettingConstants = CalibrationToMetadataConstants(profile);
    std::vector<uint8_t> bytes(kKezAfeMetadataBufferBytes);
    ByteBuffer writer(ByteBufferMode_Write, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The same function writes and reads, and the mode of the buffer decides which.
    ASSERT_EQ(SerializeKezAfeMetadata(&writer, &record), MetadataResult::Success);
    KezAfeMetadata back;
    // The reader gets only the bytes written, not the full size of the buffer.
    ByteBuffer reader(bytes.data(), writer.position);
    ASSERT_EQ(SerializeKezAfeMetadata(&reader, &back), MetadataResult::Success);
    EXPECT_EQ(MetadataConstantsToCalibration(back.afeSettingConstants), profile);
}

TEST(KezCalibrationMetadata, UnityDefaults)
{
    // Scale 1 and translation 0 leave an ADC value unchanged, and a DAC scale of 0 means no DAC
    // contribution.
    const AfeConfigCalibration unity{{1.0, 0.0}, 0.0};
    KezCalibrationProfile profile = ChannelMajorProfile();
    // Only the tables given are filled.
    InitUnityChannelCalibrations(std::span(profile.mAfeChannels).first(2));
    for (size_t config = 0; config < 66; ++config)
    {
        EXPECT_EQ(profile.mAfeChannels[0].mAfeConfigCalibrations[config], unity);
        EXPECT_EQ(profile.mAfeChannels[1].mAfeConfigCalibrations[config], unity);
        EXPECT_NE(profile.mAfeChannels[2].mAfeConfigCalibrations[config], unity);
    }
    InitUnityChannelCalibrations(profile.mAfeChannels);
    // A default profile already holds the unity values, so filling the four channels brings the
    // distinct values back to that state.
    EXPECT_EQ(profile, KezCalibrationProfile{});

    // A record whose constants were never set (all zero) gives zero entries: nothing of the
    // unity start survives.
    const auto fromZero = MetadataConstantsToCalibration(KezAfeSettingConstantsTable{});
    EXPECT_EQ(fromZero.mAfeChannels[3].mAfeConfigCalibrations[65], (AfeConfigCalibration{{0.0, 0.0}, 0.0}));
}

struct BadConstant
{
    // Position in the flat table. The conversion has to turn it back into a channel and a setting
    // for the message.
    size_t index;
    int field;  // 0 scale, 1 translation, 2 DAC scale
    double value;
    const char* message;
};

// Adds no state of its own and exists to carry the parameter type.
class KezCalibrationMetadataBadConstant : public testing::TestWithParam<BadConstant>
{
};

// A record from the board's EEPROM with a valid CRC can still hold a value no calibration
// has: it decodes (the record frame is sound) and is refused when it becomes a profile.
TEST_P(KezCalibrationMetadataBadConstant, RefusedWithTheEntryNamed)
{
    const BadConstant& bad = GetParam();
    KezAfeMetadata record;
    record.afeSettingConstants = CalibrationToMetadataConstants(ChannelMajorProfile());
    // Maps the field number of the case to the member it spoils, in the order given in
    // BadConstant.
    double* fields[] = {&record.afeSettingConstants[bad.index].scale,
                        &record.afeSettingConstants[bad.index].translation,
                        &record.afeSettingConstants[bad.index].adcToDacVoltageScale};
    *fields[bad.field] = bad.value;
    std::vector<uint8_t> bytes(kKezAfeMetadataBufferBytes);
    ByteBuffer writer(ByteBufferMode_Write, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Writing and reading both have to succeed with the bad value in place. That shows the decoder
    // does not judge constants and that the refusal comes from the conversion below.
    ASSERT_EQ(SerializeKezAfeMetadata(&writer, &record), MetadataResult::Success);
    KezAfeMetadata back;
    ByteBuffer reader(bytes.data(), writer.position);
    ASSERT_EQ(SerializeKezAfeMetadata(&reader, &back), MetadataResult::Success);
    try
    {
        MetadataConstantsToCalibration(back.afeSettingConstants);
        // Reached only if nothing was thrown. FAIL returns from the test and does not throw, so
        // the handler below cannot swallow it.
        FAIL() << "accepted";
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), bad.message);
    }
}

// Uses the first entry, one in the middle and the last, with a different field and a different
// non-finite value in each. 137 = 2 x 66 + 5 and 263 = 3 x 66 + 65 give the channel and
// configuration in the messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, KezCalibrationMetadataBadConstant,
    testing::Values(
        BadConstant{0, 0, std::numeric_limits<double>::quiet_NaN(),
                    "Invalid calibration constant in AFE metadata: channel 0, configuration 0, scale is nan"},
        BadConstant{137, 1, std::numeric_limits<double>::infinity(),
                    "Invalid calibration constant in AFE metadata: channel 2, configuration 5, translation is inf"},
        BadConstant{263, 2, -std::numeric_limits<double>::infinity(),
                    "Invalid calibration constant in AFE metadata: channel 3, configuration 65, "
                    "adcToDacVoltageScale is -inf"}));

TEST(KezCalibrationMetadata, ATableOfAnotherLengthIsRefused)
{
    const auto constants = CalibrationToMetadataConstants(ChannelMajorProfile());
    try
    {
        // One constant short of 4 x 66 = 264. The length is refused as a whole, so no profile with
        // a missing last setting results.
        MetadataConstantsToCalibration(std::span(constants).first(263));
        FAIL() << "accepted";
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "AFE metadata holds 263 calibration constants, expected 264");
    }
}

// Record bytes cut inside the constants, or with a stated length past the bytes, are
// refused by the decoder with a result, before any constant reaches a profile.
TEST(KezCalibrationMetadata, TruncatedRecordsAreAResultNotAnAssertion)
{
    KezAfeMetadata record;
    record.afeSettingConstants = CalibrationToMetadataConstants(ChannelMajorProfile());
    std::vector<uint8_t> bytes(kKezAfeMetadataBufferBytes);
    ByteBuffer writer(ByteBufferMode_Write, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(SerializeKezAfeMetadata(&writer, &record), MetadataResult::Success);
    // The lengths run from no bytes at all to a record that lacks just its last byte. Cutting at
    // writer.position - 1 catches a decoder that checks the size only at the start of the
    // constants.
    for (const uint32_t length : {0u, 20u, 46u, 3000u, writer.position - 1})
    {
        // A new record and reader for each length, because reading moves the position of the
        // buffer and may leave the record partly filled.
        KezAfeMetadata back;
        ByteBuffer reader(bytes.data(), length);
        EXPECT_EQ(SerializeKezAfeMetadata(&reader, &back), MetadataResult::NotEnoughData) << length;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
