/*
 * Checks the texts and codes carried by the device error classes, including that a firmware error
 * keeps its text when it is thrown and caught as its base class, and that a metadata error cannot
 * be built from a success.
 */
#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

TEST(KezErrors, FirmwareErrorFillsItsTemplateInOrder)
{
    KezFirmware::ErrorResponse record;
    record.code = 3;
    record.cypressErrorCode = 0;
    // The two details are not part of the text; a handler gets them through Response().
    record.detail0 = 11;
    record.detail1 = 22;
    KezFirmware::SetText(record.message, "I2C NAK");
    const FirmwareError error(record);
    EXPECT_STREQ(error.message(), "Firmware error 3 (cypressErrorCode=0): I2C NAK");
    EXPECT_EQ(error.Code(), 3);
    EXPECT_EQ(error.Response().detail1, 22u);
    try
    {
        // The throw copies the error, so the text must survive the copy and be readable through
        // the base class reference.
        throw error;
    }
    catch (const DeviceError& caught)
    {
        EXPECT_STREQ(caught.message(), "Firmware error 3 (cypressErrorCode=0): I2C NAK");
    }
}

TEST(KezErrors, MetadataErrorNamesItsResult)
{
    for (MetadataResult result :
         {MetadataResult::InvalidMagicToken, MetadataResult::InvalidCrc, MetadataResult::UnsupportedMetadataVersion,
          MetadataResult::NotEnoughData, MetadataResult::UnrecognizedPartNumber, MetadataResult::UnrecognizedRevision})
    {
        const MetadataError error(result);
        EXPECT_EQ(std::string(error.message()), "Metadata error: " + std::string(EnumToName(result)));
        EXPECT_EQ(error.Result(), result);
    }
    // The text needs the name of the result. 7 has none, so the constructor throws and no error
    // object comes into being.
    EXPECT_THROW(MetadataError(static_cast<MetadataResult>(7)), std::runtime_error);
}

TEST(KezErrorsDeathTest, MetadataErrorFromSuccessIsAnAssertion)
{
    ZELKOR_EXPECT_DEATH(MetadataError error(MetadataResult::Success), "error_result != MetadataResult::Success");
}

TEST(KezErrors, OtherErrorTexts)
{
    // The text does not contain the number, so a handler that needs -5 must ask Code() for it.
    EXPECT_STREQ(CypressError(-5).message(), "Cypress error");
    EXPECT_EQ(CypressError(-5).Code(), -5);
    EXPECT_STREQ(UnsupportedRevisionError().message(), "Unsupported revision");
    EXPECT_STREQ(SmartCableNakError("I2c tunnel error code 0X1F").message(), "I2c tunnel error code 0X1F");
    EXPECT_STREQ(KezSerializationError("SerializeScState( &bb, &state )").message(), "SerializeScState( &bb, &state )");
}

}  // namespace
}  // namespace Zelkor::Testing
