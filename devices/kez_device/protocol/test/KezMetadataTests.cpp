/*
 * Checks the binary metadata records of the main board, the AFE board and the smart cable against
 * records built by hand. Frame puts token, version, CRC and length before a body made by MainBody,
 * AfeBody or the test itself; Decode and Encode then run the serializers over such bytes in either
 * direction. The tests pin the layouts, the order in which faults are reported, and how old
 * versions and unknown numbers are treated. The last ones cover the pod number override, narrowing
 * and the lookup tables.
 */
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/Checksum.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using Bytes = std::vector<uint8_t>;
using KezFirmware::ByteBuffer;
using KezFirmware::ByteBufferMode_Write;

// Hand-built records: the frame and body from the field lists, little-endian.
void Put(Bytes& b, uint64_t value, int width)
{
    // Writes the low byte first whatever the byte order of the host: 0x1234 with width 2 gives 34
    // 12. Bits above the width are dropped.
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Adds neither a length nor a NUL; a body writes the length byte itself before calling this.
void PutText(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }
void PutDouble(Bytes& b, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    Put(b, bits, 8);
}
// The frame takes 21 bytes: token at 0, version at 16, CRC at 18, body length at 19, body from 21.
// Tests that change single bytes rely on these offsets. The CRC covers the body alone, so a
// changed token or version has to be caught by its own check.
Bytes Frame(std::string_view token, uint16_t version, const Bytes& body)
{
    Bytes record;
    PutText(record, token);
    Put(record, version, 2);
    record.push_back(ComputeCrc8(0, body));
    Put(record, body.size(), 2);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// Without the serial the body has 8 + 8 + 1 + 2 + 8 + 1 = 28 bytes for a two-character revision.
// With the 21 frame bytes that gives the 49 used in the size checks.
Bytes MainBody(uint64_t pod, uint64_t board, std::string_view revision, uint64_t id, std::string_view serial)
{
    Bytes body;
    Put(body, pod, 8);
    Put(body, board, 8);
    body.push_back(static_cast<uint8_t>(revision.size()));
    PutText(body, revision);
    Put(body, id, 8);
    body.push_back(static_cast<uint8_t>(serial.size()));
    PutText(body, serial);
    return body;
}

// Version 2 differs by six bytes, the range and the target temperature, placed before the table.
// The body is 19 bytes, plus those 6, plus 264 entries of three doubles: 19 + 6 + 6336 = 6361, or
// 6382 with the frame.
Bytes AfeBody(uint64_t board, std::string_view revision, uint64_t id, bool version2, uint16_t fsRange, float temp)
{
    Bytes body;
    Put(body, board, 8);
    body.push_back(static_cast<uint8_t>(revision.size()));
    PutText(body, revision);
    Put(body, id, 8);
    if (version2)
    {
        Put(body, fsRange, 2);
        uint32_t bits;
        std::memcpy(&bits, &temp, 4);
        Put(body, bits, 4);
    }
    // Scale and translation differ from entry to entry, so a shifted or swapped entry is noticed:
    // entry 2 holds 3.0, -1.0 and 0.25.
    for (int i = 0; i < 264; ++i)
    {
        PutDouble(body, 1.0 + i);
        PutDouble(body, -0.5 * i);
        PutDouble(body, 0.25);
    }
    return body;
}

// Returns the result unchecked, since many tests look for one particular failure.
template <class Record, class Fn>
MetadataResult Decode(const Bytes& bytes, Record* record, Fn serialize)
{
    ByteBuffer bb(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return serialize(&bb, record);
}

// The default capacity is above the largest record here, the 6382 bytes of an AFE version 2. The
// record is a copy because the serializer takes a mutable pointer, and the result is cut to the
// bytes written.
template <class Record, class Fn>
Bytes Encode(Record record, Fn serialize, uint32_t capacity = 8096)
{
    Bytes bytes(capacity, 0);
    ByteBuffer bb(ByteBufferMode_Write, bytes.data(), capacity);
    EXPECT_EQ(serialize(&bb, &record), MetadataResult::Success);
    bytes.resize(bb.position);
    return bytes;
}

KezDeviceMetadataNullable MainRecord()
{
    KezDeviceMetadataNullable md;
    md.metadataVersion = KezDeviceMetadataVersion::Initial;
    md.mPodPartNumber = KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms;
    md.boardPartNumber = KezMainBoardPartNumber::KezMain_6_GB;
    md.boardRevision = KezMainBoardRevision::Rev0C;
    // Eight different bytes, so that a wrong byte order or a shortened field cannot go unnoticed.
    md.boardId.value = 0x0102030405060708;
    md.serial.value = "A1B2C";
    return md;
}

TEST(KezMetadata, MainRecordBothDirections)
{
    // Uses plain numbers and strings where MainRecord uses enums, so the test also ties the enums
    // to their stored values.
    const Bytes golden = Frame("<ZELKOR_KEZMAIN>", 1, MainBody(99200070, 91300011, "0C", 0x0102030405060708, "A1B2C"));
    ASSERT_EQ(golden.size(), 49u + 5u);
    EXPECT_EQ(Encode(MainRecord(), SerializeKezDeviceMetadata), golden);
    KezDeviceMetadataNullable back;
    ASSERT_EQ(Decode(golden, &back, SerializeKezDeviceMetadata), MetadataResult::Success);
    EXPECT_EQ(back, MainRecord());
}

TEST(KezMetadata, UnknownPodNumbersDecodeAsNotSet)
{
    // An unknown pod number is no error, unlike an unknown board number: the decode succeeds and
    // the pod stays unset, to be supplied later by an override.
    for (uint64_t pod : {uint64_t{0}, uint64_t{12345}})
    {
        KezDeviceMetadataNullable md;
        ASSERT_EQ(
            Decode(Frame("<ZELKOR_KEZMAIN>", 1, MainBody(pod, 91300009, "01", 1, "")), &md, SerializeKezDeviceMetadata),
            MetadataResult::Success);
        EXPECT_FALSE(md.mPodPartNumber.has_value());
    }
    KezDeviceMetadataNullable unset = MainRecord();
    unset.mPodPartNumber.reset();
    const Bytes bytes = Encode(unset, SerializeKezDeviceMetadata);
    // The pod number is the first body field, bytes 21 to 28. An unset one is stored as zero,
    // which reads back as unset.
    EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 29), Bytes(8, 0));
}

TEST(KezMetadata, DecodeFailuresInOrder)
{
    KezDeviceMetadataNullable md;
    // 91300004 is a valid AFE board number but not one of a main board; in the same way "0A" below
    // is a revision of the AFE board alone.
    EXPECT_EQ(Decode(Frame("<ZELKOR_KEZMAIN>", 1, MainBody(0, 91300004, "01", 1, "")), &md, SerializeKezDeviceMetadata),
              MetadataResult::UnrecognizedPartNumber);
    EXPECT_EQ(Decode(Frame("<ZELKOR_KEZMAIN>", 1, MainBody(0, 91300009, "0A", 1, "")), &md, SerializeKezDeviceMetadata),
              MetadataResult::UnrecognizedRevision);
    EXPECT_EQ(Decode(Frame("<ZELKOR_KEZMAIN>", 2, MainBody(0, 91300009, "01", 1, "")), &md, SerializeKezDeviceMetadata),
              MetadataResult::UnsupportedMetadataVersion);

    Bytes afe3 = Frame("<ZELKOR_KEZAFE_>", 3, AfeBody(91300008, "0F", 1, true, 0x9000, 45.0f));
    afe3[18] ^= 0xFF;  // a wrong CRC is not looked at before the version
    KezAfeMetadata afe;
    EXPECT_EQ(Decode(afe3, &afe, SerializeKezAfeMetadata), MetadataResult::UnsupportedMetadataVersion);
    Bytes badToken = Frame("<ZELKOR_KEZAFE_>", 2, AfeBody(91300008, "0F", 1, true, 0x9000, 45.0f));
    // Changes the last of the 16 token characters, so a comparison that stops early would miss it.
    badToken[15] = ']';
    EXPECT_EQ(Decode(badToken, &afe, SerializeKezAfeMetadata), MetadataResult::InvalidMagicToken);

    Bytes longer = Frame("<ZELKOR_KEZMAIN>", 1, MainBody(0, 91300009, "01", 1, "xy"));
    // Offset 19 is the low byte of the length: 28 + 2 = 30 becomes 31.
    longer[19] = static_cast<uint8_t>(longer[19] + 1);  // states one byte more than follows
    EXPECT_EQ(Decode(longer, &md, SerializeKezDeviceMetadata), MetadataResult::NotEnoughData);
}

TEST(KezMetadata, EveryChangedBodyByteIsACrcError)
{
    const Bytes golden = Encode(MainRecord(), SerializeKezDeviceMetadata);
    // Starts at the body, because the frame bytes before it are outside the CRC. A CRC detects
    // each single flipped bit, and it is checked before the fields, so even a damaged part number
    // is reported as InvalidCrc.
    for (std::size_t i = 21; i < golden.size(); ++i)
    {
        Bytes changed = golden;
        changed[i] ^= 0x01;
        KezDeviceMetadataNullable md;
        EXPECT_EQ(Decode(changed, &md, SerializeKezDeviceMetadata), MetadataResult::InvalidCrc) << i;
    }
    // The exact failure depends on where the record is cut, so the test just demands that no
    // shortened record succeeds.
    for (std::size_t length = 0; length < golden.size(); ++length)
    {
        KezDeviceMetadataNullable md;
        EXPECT_NE(Decode(Bytes(golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(length)), &md,
                         SerializeKezDeviceMetadata),
                  MetadataResult::Success)
            << length;
    }
}

TEST(KezMetadata, AfeVersionsAndRevisionStrings)
{
    const Bytes v2 = Frame("<ZELKOR_KEZAFE_>", 2, AfeBody(91300007, "0F", 255, true, 0x9000, 45.5f));
    ASSERT_EQ(v2.size(), 6382u);
    KezAfeMetadata md;
    ASSERT_EQ(Decode(v2, &md, SerializeKezAfeMetadata), MetadataResult::Success);
    EXPECT_EQ(md.metadataVersion, KezAfeMetadataVersion::Cal2);
    EXPECT_EQ(md.boardPartNumber, KezAfeBoardPartNumber::KezAfe_4ch_9b);
    EXPECT_EQ(md.afeFsRange, 0x9000);
    EXPECT_EQ(md.targetTemperature, 45.5f);
    // From the rule in AfeBody: entry 263 has scale 1 + 263 = 264, and entry 2 has translation
    // -0.5 * 2 = -1.
    EXPECT_EQ(md.afeSettingConstants[263].scale, 264.0);
    EXPECT_EQ(md.afeSettingConstants[2].translation, -1.0);
    EXPECT_EQ(Encode(md, SerializeKezAfeMetadata), v2);

    const Bytes v1 = Frame("<ZELKOR_KEZAFE_>", 1, AfeBody(91300004, "0A", 7, false, 0, 0));
    ASSERT_EQ(v1.size(), 6376u);
    KezAfeMetadata old;
    // Preset to a wrong value to show that decoding replaces it. A version 1 record has no range
    // or temperature, so the decoder fills in 0xA000 and 50 degrees itself.
    old.afeFsRange = 1;
    ASSERT_EQ(Decode(v1, &old, SerializeKezAfeMetadata), MetadataResult::Success);
    EXPECT_EQ(old.afeFsRange, 0xA000);
    EXPECT_EQ(old.targetTemperature, 50.0f);
    // The record keeps its version, so the filled-in values are not written and the six bytes do
    // not appear.
    EXPECT_EQ(Encode(old, SerializeKezAfeMetadata), v1);

    // The stored strings "0A" and "0B" both mean Rev0A. Decoding loses the difference, so a stored
    // "0B" does not come back byte for byte.
    const Bytes stored0B = Frame("<ZELKOR_KEZAFE_>", 1, AfeBody(91300004, "0B", 7, false, 0, 0));
    KezAfeMetadata rev;
    ASSERT_EQ(Decode(stored0B, &rev, SerializeKezAfeMetadata), MetadataResult::Success);
    EXPECT_EQ(rev.boardRevision, KezAfeBoardRevision::Rev0A);
    const Bytes again = Encode(rev, SerializeKezAfeMetadata);
    EXPECT_EQ(again, v1);  // written as "0A", with its own CRC
    EXPECT_NE(again[18], stored0B[18]);
}

TEST(KezMetadata, SerialLengthLimits)
{
    KezDeviceMetadataNullable md = MainRecord();
    // 255 is the largest length that the one-byte length field can state.
    md.serial.value = std::string(255, 's');
    const Bytes bytes = Encode(md, SerializeKezDeviceMetadata);
    EXPECT_EQ(bytes.size(), 49u + 255u);
    KezDeviceMetadataNullable back;
    ASSERT_EQ(Decode(bytes, &back, SerializeKezDeviceMetadata), MetadataResult::Success);
    EXPECT_EQ(back.serial.value, md.serial.value);

    // One character more cannot be stated in that byte. The result is NotEnoughData although the
    // buffer has plenty of room.
    md.serial.value = std::string(256, 's');
    Bytes buffer(4096);
    ByteBuffer bb(ByteBufferMode_Write, buffer.data(), 4096);
    EXPECT_EQ(SerializeKezDeviceMetadata(&bb, &md), MetadataResult::NotEnoughData);
    // Shorter than the 21 bytes of the frame, so even the header cannot be written in full.
    Bytes small(20);
    ByteBuffer tooSmall(ByteBufferMode_Write, small.data(), 20);
    md.serial.value = "x";
    EXPECT_EQ(SerializeKezDeviceMetadata(&tooSmall, &md), MetadataResult::NotEnoughData);
    // 9 has no stored string. The large buffer makes sure that the failure comes from the revision
    // and not from the size.
    md.boardRevision = static_cast<KezMainBoardRevision>(9);
    ByteBuffer noRevision(ByteBufferMode_Write, buffer.data(), 4096);
    EXPECT_EQ(SerializeKezDeviceMetadata(&noRevision, &md), MetadataResult::UnrecognizedRevision);
}

TEST(KezMetadata, SmartCableRecordIs48Bytes)
{
    // There is no serial here: 8 + 8 + 1 + 2 + 8 = 27 body bytes and 21 frame bytes make a fixed
    // 48.
    Bytes body;
    Put(body, 99200083, 8);
    Put(body, 91300016, 8);
    body.push_back(2);
    PutText(body, "0B");
    Put(body, 0xABCDEF, 8);
    const Bytes golden = Frame("<ZELKOR_KEZLASC>", 1, body);
    ASSERT_EQ(golden.size(), 48u);
    KezLaSmartCableMetadata md;
    ASSERT_EQ(Decode(golden, &md, SerializeKezLaSmartCableMetadata), MetadataResult::Success);
    EXPECT_EQ(md.assemblyPartNumber, KezLaSmartCableAssemblyPartNumber::DiffDigitalProbe);
    EXPECT_EQ(md.boardRevision, KezLaSmartCableBoardRevision::Rev0B);
    EXPECT_EQ(md.boardId.value, 0xABCDEFu);
    // The capacity is exactly the record size, so one byte too many would fail the encode.
    EXPECT_EQ(Encode(md, SerializeKezLaSmartCableMetadata, 48), golden);
}

TEST(KezMetadata, RandomAndMutatedBytesNeverEndTheProcess)
{
    // The fixed seed makes a failing round repeatable. Valid records serve as starting points
    // because pure noise would almost surely be refused at the token.
    std::mt19937 random(99);
    const Bytes main = Encode(MainRecord(), SerializeKezDeviceMetadata);
    const Bytes afe = Frame("<ZELKOR_KEZAFE_>", 2, AfeBody(91300007, "0F", 255, true, 0x9000, 45.5f));
    Bytes cableBody;
    Put(cableBody, 99200032, 8);
    Put(cableBody, 91300003, 8);
    cableBody.push_back(2);
    PutText(cableBody, "01");
    Put(cableBody, 1, 8);
    const Bytes cable = Frame("<ZELKOR_KEZLASC>", 1, cableBody);
    for (int i = 0; i < 3000; ++i)
    {
        for (const Bytes* seed : {&main, &afe, &cable})
        {
            Bytes bytes = *seed;
            if (i % 3 == 0)
            {
                // One round in three is pure noise, from empty up to seven bytes longer than the
                // valid record.
                bytes.resize(random() % (seed->size() + 8));
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
            }
            else
            {
                // The other rounds overwrite one to four bytes of a valid record, so many of them
                // get past the token and reach the later checks.
                for (int k = 0; k < 1 + i % 4; ++k)
                    bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
                // Half of the mutated rounds are also cut at a random length, which may be zero or
                // the full size.
                if (i % 3 == 2)
                    bytes.resize(random() % (bytes.size() + 1));
            }
            // Each record goes through all three parsers, so two of them see a record of another
            // kind. The results do not matter; the calls just have to return.
            KezDeviceMetadataNullable m;
            Decode(bytes, &m, SerializeKezDeviceMetadata);
            KezAfeMetadata a;
            Decode(bytes, &a, SerializeKezAfeMetadata);
            KezLaSmartCableMetadata c;
            Decode(bytes, &c, SerializeKezLaSmartCableMetadata);
        }
    }
}

TEST(KezMetadataDeathTest, FrameContracts)
{
    Bytes buffer(64);
    ByteBuffer bb(ByteBufferMode_Write, buffer.data(), 64);
    // The expected texts are regular expressions, which is why the parentheses are escaped. A
    // token of the wrong length is a mistake in the calling code and ends the process, whereas
    // wrong bytes in a record give an error result.
    ZELKOR_EXPECT_DEATH(SerializeMagicToken(&bb, "<SHORT>"),
                        "Assert: strlen\\( expected_magic_token \\) == ZelkorMagicTokenLength");
    // Start wants an empty state and Finish a filled one, so the two must be called as a pair, in
    // this order, on the same state.
    std::optional<SerializeCrcState_Write> state = SerializeCrcState_Write{};
    ZELKOR_EXPECT_DEATH(StartSerializeCrcAndLength(&bb, &state), "!state->has_value\\(\\)");
    std::optional<SerializeCrcState_Write> none;
    ZELKOR_EXPECT_DEATH(FinishSerializeCrcAndLength(&bb, &none), "state.has_value\\(\\)");
}

TEST(KezMetadata, PodOverrideAndNarrowing)
{
    {
        // Each case sits in its own block, so its environment object is gone before the next one
        // handles the same variable.
        ScopedEnvironment unset(kPodPartNumberOverrideVariable, std::nullopt);
        EXPECT_FALSE(GetPodPartNumberOverride().has_value());
    }
    {
        // Hexadecimal input is accepted: 0x5E9AC3B is 99200059.
        ScopedEnvironment hex(kPodPartNumberOverrideVariable, "0x5E9AC3B");
        EXPECT_EQ(GetPodPartNumberOverride(), KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms);
    }
    // A readable number is not enough: 99200083 is the assembly number of a smart cable and not a
    // pod, so it is refused with the same message as a word.
    for (const char* refused : {"99200083", "", "pod"})
    {
        ScopedEnvironment bad(kPodPartNumberOverrideVariable, refused);
        try
        {
            GetPodPartNumberOverride();
            FAIL() << refused;
        }
        catch (const DeviceError& e)
        {
            EXPECT_EQ(std::string(e.message()), std::string("Invalid pod part number override: ") + refused);
        }
    }
    KezDeviceMetadataNullable md = MainRecord();
    EXPECT_EQ(md.NarrowPodType(std::nullopt).podPartNumber, KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    // The override wins even though the record holds a valid pod number of its own.
    EXPECT_EQ(md.NarrowPodType(KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms).podPartNumber,
              KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms);
    EXPECT_EQ(md.NarrowPodType(std::nullopt).ToNullable(), md);
    md.mPodPartNumber.reset();
    // With neither a stored number nor an override there is no pod type to narrow to, so the call
    // throws.
    EXPECT_THROW(md.NarrowPodType(std::nullopt), DeviceError);
}

TEST(KezMetadata, PartNumberAndRevisionTables)
{
    EXPECT_EQ(ToKezPodPartNumber(99200059), KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms);
    // The neighbour 99200070 is known but this number is not, so the lookup goes by single numbers
    // and not by a range.
    EXPECT_EQ(ToKezPodPartNumber(99200071), std::nullopt);
    EXPECT_EQ(ToKezMainBoardPartNumber(91300010), KezMainBoardPartNumber::KezMain_3_GB);
    EXPECT_EQ(ToKezAfeBoardPartNumber(91300005), std::nullopt);
    EXPECT_EQ(ToKezLaSmartCableBoardPartNumber(91300016), KezLaSmartCableBoardPartNumber::DiffDigitalProbe);
    // Two strings lead to Rev0A but only "0A" comes out again, so the two functions are not exact
    // inverses.
    EXPECT_EQ(KezAfeBoardRevisionFromString("0B"), KezAfeBoardRevision::Rev0A);
    EXPECT_EQ(RevisionToString(KezAfeBoardRevision::Rev0A), "0A");
    EXPECT_EQ(KezMainBoardRevisionFromString("0A"), std::nullopt);
    EXPECT_EQ(KezLaSmartCableBoardRevisionFromString("0B"), KezLaSmartCableBoardRevision::Rev0B);
    // Current and Cal2 are the same value. Output uses the name Cal2, while input takes either
    // name.
    EXPECT_EQ(EnumToName(KezAfeMetadataVersion::Current), "Cal2");
    EXPECT_EQ(NameToEnum<KezAfeMetadataVersion>("Current"), KezAfeMetadataVersion::Cal2);
}

}  // namespace
}  // namespace Zelkor::Testing
