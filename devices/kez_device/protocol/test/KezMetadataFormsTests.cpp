/*
 * Pins the two readable forms of the metadata records: JSON, which is written and read back, and
 * the text produced by fmt. Main() and Afe() supply filled records, ToJson and FromJson run the
 * shared Serialize function in its two directions, and the results are compared as whole strings.
 * A changed name, order or number format therefore fails here.
 */
#include "kez_device/protocol/KezMetadataForms.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Zelkor::Testing {
namespace {

// SerializeData built with an allocator writes, and built with a document, as in FromJson, it
// reads. The document has to outlive the writer because its allocator owns the memory of the JSON
// values until they have been turned into text.
template <class T>
std::string ToJson(T value)
{
    rapidjson::Document document;
    SerializeData out(&document.GetAllocator());
    Serialize(value, out);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    out.Value()->Accept(writer);
    return text.GetString();
}

template <class T>
T FromJson(const char* text)
{
    rapidjson::Document document;
    document.Parse(text);
    // Starts from default values, so a member that is absent from the JSON keeps its default; an
    // unset pod number relies on this.
    T value{};
    SerializeData in(&document);
    Serialize(value, in);
    return value;
}

KezDeviceMetadataNullable Main()
{
    KezDeviceMetadataNullable m;
    // Current is a second name for Initial, and the expected JSON and text show the name Initial.
    m.metadataVersion = KezDeviceMetadataVersion::Current;
    m.mPodPartNumber = KezPodPartNumber::KezPod_4ch_100Mhz_12b_100Ms;
    m.boardPartNumber = KezMainBoardPartNumber::KezMain_1_5_GB;
    m.boardRevision = KezMainBoardRevision::Rev0B;
    m.boardId.value = 255;
    m.serial.value = "K1234";
    return m;
}

KezAfeMetadata Afe()
{
    KezAfeMetadata m;
    m.metadataVersion = KezAfeMetadataVersion::Cal2;
    m.boardPartNumber = KezAfeBoardPartNumber::KezAfe_2ch_12b;
    m.boardRevision = KezAfeBoardRevision::Rev0A;
    m.boardId.value = 255;
    // 40960 is 0xA000, the form in which the text output shows it.
    m.afeFsRange = 40960;
    m.targetTemperature = 47.5f;
    return m;
}

TEST(KezMetadataJson, GoldenForms)
{
    // The member mPodPartNumber appears under the key podPartNumber. Enums are written by name and
    // not by number.
    EXPECT_EQ(
        ToJson(Main()),
        R"({"metadataVersion":"Initial","podPartNumber":"KezPod_4ch_100Mhz_12b_100Ms","boardPartNumber":"KezMain_1_5_GB",)"
        R"("boardRevision":"Rev0B","boardId":{"value":255},"serial":{"value":"K1234"}})");
    EXPECT_EQ(ToJson(Afe()), R"({"metadataVersion":"Cal2","boardPartNumber":"KezAfe_2ch_12b","boardRevision":"Rev0A",)"
                             R"("boardId":{"value":255},"afeFsRange":40960,"targetTemperature":47.5})");
    EXPECT_EQ(ToJson(KezFirmwareVersion{1, 0, 54}), R"({"major":1,"minor":0,"patch":54})");
    // The values are filled by position, with the fpga first. Each has an exact binary form, so no
    // rounding digits appear in the output.
    KezTemperatures t{40.5f, 35.0f, 50.25f, 30.0f, 31.0f, 85.0f, 100.0f};
    EXPECT_EQ(ToJson(t),
              R"({"fpgaCelsius":40.5,"afeCelsius":35.0,"adcCelsius":50.25,"fanController0Celsius":30.0,)"
              R"("fanController1Celsius":31.0,"hotThresholdCelsius":85.0,"criticalThresholdCelsius":100.0})");
}

TEST(KezMetadataJson, ReadsBackAndRefusesUnknownNames)
{
    EXPECT_EQ(FromJson<KezDeviceMetadataNullable>(ToJson(Main()).c_str()), Main());
    KezDeviceMetadataNullable noPod = Main();
    noPod.mPodPartNumber.reset();
    const std::string json = ToJson(noPod);
    // An unset pod number leaves its key out altogether, and a missing key reads back as unset.
    EXPECT_EQ(json.find("podPartNumber"), std::string::npos);
    EXPECT_EQ(FromJson<KezDeviceMetadataNullable>(json.c_str()), noPod);

    EXPECT_EQ(FromJson<KezAfeMetadata>(ToJson(Afe()).c_str()).afeFsRange, 40960);
    // 65536 does not fit the 16-bit range field and wraps to 0. The version name Current is
    // accepted on input as another name for Cal2.
    const char* wrapped = R"({"metadataVersion":"Current","boardPartNumber":"KezAfe_2ch_12b","boardRevision":"Rev0A",)"
                          R"("boardId":{"value":1},"afeFsRange":65536,"targetTemperature":1})";
    const KezAfeMetadata read = FromJson<KezAfeMetadata>(wrapped);
    EXPECT_EQ(read.afeFsRange, 0);
    EXPECT_EQ(read.metadataVersion, KezAfeMetadataVersion::Cal2);
    // The JSON reader knows enum names alone. Rev0B is not one of them for this board, even though
    // the binary record accepts the stored string "0B" and turns it into Rev0A.
    const char* rev0B = R"({"metadataVersion":"Cal2","boardPartNumber":"KezAfe_2ch_12b","boardRevision":"Rev0B",)"
                        R"("boardId":{"value":1},"afeFsRange":1,"targetTemperature":1})";
    try
    {
        FromJson<KezAfeMetadata>(rev0B);
        // Without this the test would pass silently if the read did not throw.
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No such value");
    }
    KezAfeMetadata unnamed = Afe();
    // 9 has no name, so writing it throws and puts no bare number into the JSON.
    unnamed.boardRevision = static_cast<KezAfeBoardRevision>(9);
    EXPECT_THROW(ToJson(unnamed), std::runtime_error);
}

TEST(KezMetadataText, Templates)
{
    EXPECT_EQ(fmt::format("{}", Main()),
              "KEZ Device Metadata\n\tMetadata Version: Initial (1)\n\tPod PN:           KezPod_4ch_100Mhz_12b_100Ms "
              "(99200065)\n"
              "\tBoard PN:         KezMain_1_5_GB (91300009)\n\tBoard Revision:   Rev0B (2)\n"
              "\tBoard ID:         255 [0xFF]\n\tDevice Serial:    K1234\n");
    KezDeviceMetadataNullable noPod = Main();
    noPod.mPodPartNumber.reset();
    EXPECT_NE(fmt::format("{}", noPod).find("\tPod PN:           Not Set (0)\n"), std::string::npos);
    // The narrowed record, in which the pod number is no longer optional, prints the same text as
    // the nullable one.
    EXPECT_EQ(fmt::format("{}", Main().NarrowPodType(std::nullopt)), fmt::format("{}", Main()));
    EXPECT_EQ(fmt::format("{}", Afe()),
              "KEZ AFE Metadata\n\tMetadata Version: Cal2 (2)\n\tBoard PN:         KezAfe_2ch_12b (91300006)\n"
              "\tBoard Revision:   Rev0A (2)\n\tBoard ID:         255 [0xFF]\n\tFS_RANGE:         0xA000\n"
              "\tTarget Temp:      47.5 C\n");
    KezLaSmartCableMetadata cable;
    // Just the board id is set, so the other lines show the defaults of a new record. This
    // template puts the number before the name, the other way round from the two above.
    cable.boardId.value = 26;
    EXPECT_EQ(fmt::format("{}", cable),
              "KEZ LA Smart Cable Metadata\n\tMetadata Version: 1 (Initial)\n\tAssembly PN:      99200032 (Initial)\n"
              "\tBoard PN:         91300003 (Initial)\n\tBoard Revision:   1 (Rev01)\n\tBoard ID:         26 [0x1A]\n");
    // The text starts with the afe, unlike the field order, and leaves out the two thresholds.
    EXPECT_EQ(fmt::format("{}", KezTemperatures{40.5f, 35.0f, 50.25f, 30.0f, 31.0f, 85.0f, 100.0f}),
              "KezTemperature(afe=35C, adc=50.25C, fpga=40.5C, fan0=30C, fan1=31C)");
    EXPECT_EQ(fmt::format("{}", KezInstrumentType::DiffDigitalProbe), "DiffDigitalProbe");
}

}  // namespace
}  // namespace Zelkor::Testing
