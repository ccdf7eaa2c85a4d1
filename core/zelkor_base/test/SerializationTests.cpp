/*
 * Checks how typed members become JSON text and come back, what a failed read says, and which
 * texts the parser refuses and at what offset. A type describes itself with one static Serialize
 * that names its members by JSON pointer; it serves both directions, so its call order sets the
 * key order of the output and which bad member is reported first. Everything, its sample value and
 * kEverythingText belong together and feed the round trip and the located-error cases. Later tests
 * drive the parser and the value writer directly, with texts just inside and just outside a limit.
 */
#include "zelkor_base/JsonText.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Serialization.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include "zelkor_base/testing/SerializationTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zelkor::Testing {
namespace {

// The values are not consecutive, so a number such as 3 fits the underlying type and yet has no
// name. In JSON the enumerator travels as its name, "Probe10x", not as 10.
ZELKOR_ENUM_TYPED(ProbeScale, uint8_t, Probe1x = 1, Probe10x = 10)

struct Point
{
    int32_t mX = 0;
    std::string mLabel;
    bool operator==(const Point&) const = default;
    // One function serves reading and writing, which is why self is not const even when it is
    // being written out. The label comes after x, and the test of a failed read relies on that: x
    // has its new value by the time the label fails.
    static void Serialize(Point& self, SerializeData& data)
    {
        SerializeByPointer(self.mX, "/x", data);
        SerializeByPointer(self.mLabel, "/label", data);
    }
};

// One member of every kind, visited in an order that is not alphabetical.
struct Everything
{
    uint64_t mCount = 0;
    int32_t mChannel = 0;
    uint32_t mMask = 0;
    int64_t mOffset = 0;
    bool mEnabled = false;
    double mVoltage = 0;
    float mGain = 0;
    std::string mName;
    int8_t mSmall = 0;
    uint16_t mPort = 0;
    std::optional<int32_t> mMaybe;
    // Left empty by MakeEverything, so its key is absent from kEverythingText and the round trip
    // must bring it back as empty.
    std::optional<int32_t> mNothing;
    std::vector<Point> mPoints;
    std::array<int32_t, 4> mQuad{};
    std::map<std::string, int32_t> mTable;
    std::filesystem::path mPath;
    ProbeScale mScale = ProbeScale::Probe1x;
    // An integral duration travels as a whole number, 1500, while the floating one below keeps its
    // fraction, 2.5.
    std::chrono::milliseconds mTimeout{0};
    std::chrono::duration<double, std::milli> mPeriod{0};
    std::vector<bool> mFlags;

    bool operator==(const Everything&) const = default;

    // The order of these calls is the order of the keys in kEverythingText and of kKeys in
    // EverythingWith. A member added here needs its value in MakeEverything and its key in both of
    // those, at the same position.
    static void Serialize(Everything& self, SerializeData& data)
    {
        SerializeByPointer(self.mCount, "/count", data);
        SerializeByPointer(self.mChannel, "/channel", data);
        SerializeByPointer(self.mMask, "/mask", data);
        SerializeByPointer(self.mOffset, "/offset", data);
        SerializeByPointer(self.mEnabled, "/enabled", data);
        SerializeByPointer(self.mVoltage, "/voltage", data);
        SerializeByPointer(self.mGain, "/gain", data);
        SerializeByPointer(self.mName, "/name", data);
        SerializeByPointer(self.mSmall, "/small", data);
        SerializeByPointer(self.mPort, "/port", data);
        SerializeByPointer(self.mMaybe, "/maybe", data);
        SerializeByPointer(self.mNothing, "/nothing", data);
        SerializeByPointer(self.mPoints, "/points", data);
        SerializeByPointer(self.mQuad, "/quad", data);
        SerializeByPointer(self.mTable, "/table", data);
        SerializeByPointer(self.mPath, "/path", data);
        SerializeByPointer(self.mScale, "/scale", data);
        SerializeByPointer(self.mTimeout, "/timeout", data);
        SerializeByPointer(self.mPeriod, "/period", data);
        SerializeByPointer(self.mFlags, "/flags", data);
    }
};

// Integers sit at the ends of their ranges where a narrower or wrongly signed conversion would
// change them: the largest uint64_t, the smallest int64_t, the full 32-bit mask. The floating
// values 1.25, 0.5 and 2.5 are exact in binary, so comparing them with == after the round trip is
// sound.
Everything MakeEverything()
{
    Everything e;
    e.mCount = std::numeric_limits<uint64_t>::max();
    // The literal 2147483648 does not fit an int, so the smallest int is reached by subtraction.
    e.mChannel = -2147483647 - 1;
    e.mMask = 4294967295u;
    e.mOffset = std::numeric_limits<int64_t>::min();
    e.mEnabled = true;
    e.mVoltage = 1.25;
    e.mGain = 0.5f;
    // C3 A9 is the UTF-8 form of é and is written unescaped, whereas the quotes and the line feed
    // come out as escapes. The space after \xA9 also ends the hex escape, which would otherwise
    // take in any hex digit that follows.
    e.mName = "caf\xC3\xA9 \"quoted\"\n";
    e.mSmall = -5;
    e.mPort = 65535;
    e.mMaybe = 7;
    e.mPoints = {{1, "a"}, {2, "b"}};
    e.mQuad = {4, 3, 2, 1};
    // Given as b, a but written as a, b, because std::map iterates in key order; the order of
    // visiting applies to members, not to map entries.
    e.mTable = {{"b", 2}, {"a", 1}};
    e.mPath = "/tmp/out dir/data.bin";
    e.mScale = ProbeScale::Probe10x;
    e.mTimeout = std::chrono::milliseconds(1500);
    e.mPeriod = std::chrono::duration<double, std::milli>(2.5);
    e.mFlags = {true, false};
    return e;
}

// The exact text of MakeEverything's value, without white space. It is also the input that
// EverythingWith edits, so a change of the format must keep every member in the form "key":
// directly followed by its value.
constexpr std::string_view kEverythingText =
    R"({"count":18446744073709551615,"channel":-2147483648,"mask":4294967295,"offset":-9223372036854775808,)"
    R"("enabled":true,"voltage":1.25,"gain":0.5,"name":"café \"quoted\"\n","small":-5,"port":65535,"maybe":7,)"
    R"("points":[{"x":1,"label":"a"},{"x":2,"label":"b"}],"quad":[4,3,2,1],"table":{"a":1,"b":2},)"
    R"("path":"/tmp/out dir/data.bin","scale":"Probe10x","timeout":1500,"period":2.5,"flags":[true,false]})";

TEST(Serialization, WritesEveryKindInVisitingOrder) { EXPECT_EQ(ToJsonText(MakeEverything()), kEverythingText); }

TEST(Serialization, RoundTripRestoresEveryMember)
{
    Everything read;
    // Starts from a default-constructed object, whose members differ from the sample except for
    // mNothing, so a member that was not read would show in the comparison.
    ReadJsonText(read, ToJsonText(MakeEverything()));
    EXPECT_EQ(read, MakeEverything());
}

TEST(Serialization, KeysFollowCallOrderNotAlphabet)
{
    struct Unordered
    {
        int32_t z = 1, a = 2, m = 3;
        static void Serialize(Unordered& self, SerializeData& data)
        {
            SerializeByPointer(self.z, "/zeta", data);
            SerializeByPointer(self.a, "/alpha", data);
            SerializeByPointer(self.m, "/middle", data);
        }
    };
    EXPECT_EQ(ToJsonText(Unordered{}), R"({"zeta":1,"alpha":2,"middle":3})");
}

TEST(Serialization, ReadingIgnoresUnknownKeysAndAcceptsAnyKeyOrder)
{
    Point p;
    // The x inside "more" must not reach mX: the pointer /x names a member of the root, not one of
    // that name at some depth.
    ReadJsonText(p, R"({"extra":[1,2],"label":"L","x":9,"more":{"x":1}})");
    EXPECT_EQ(p, (Point{9, "L"}));
}

// Scalar reads that succeed, including the conversions and truncations the rules allow.
TEST(Serialization, ScalarReadConversions)
{
    // A JSON integer is accepted for a floating member, but not the other way round:
    // ReadErrorTexts shows 5.0 refused for an int.
    EXPECT_EQ(ReadMember<double>(R"({"v":5})"), 5.0);
    EXPECT_EQ(ReadMember<float>(R"({"v":-3})"), -3.0f);
    EXPECT_EQ(ReadMember<float>(R"({"v":0.1})"), 0.1f);
    EXPECT_EQ(ReadMember<int32_t>(R"({"v":-2147483648})"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ReadMember<int64_t>(R"({"v":4294967296})"), 4294967296LL);
    EXPECT_EQ(ReadMember<uint64_t>(R"({"v":18446744073709551615})"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ReadMember<bool>(R"({"v":false})"), false);
    // The length is given because a std::string built from the pointer alone would stop at the
    // embedded NUL and hold just "a".
    EXPECT_EQ(ReadMember<std::string>(R"({"v":"a\u0000b"})"), std::string("a\0b", 3));
    // 8- and 16-bit members go through 32 bits and are cut to their width.
    EXPECT_EQ(ReadMember<int8_t>(R"({"v":300})"), 44);
    // Only the low bits remain: 300 - 256 = 44 for the 8-bit member above, 256 - 256 = 0 here, and
    // 70000 - 65536 = 4464 for 16 bits. No range error is raised, unlike for 32- and 64-bit
    // members.
    EXPECT_EQ(ReadMember<uint8_t>(R"({"v":256})"), 0);
    EXPECT_EQ(ReadMember<uint16_t>(R"({"v":70000})"), 4464);
    EXPECT_EQ(ReadMember<int16_t>(R"({"v":-1})"), -1);
    // Where int64_t is long, long long is a distinct type of the same width and needs to be
    // supported in its own right.
    EXPECT_EQ(ReadMember<long long>(R"({"v":-9223372036854775808})"), std::numeric_limits<long long>::min());
}

TEST(Serialization, ScalarWriteForms)
{
    EXPECT_EQ(WriteMember<uint64_t>(std::numeric_limits<uint64_t>::max()), R"({"v":18446744073709551615})");
    EXPECT_EQ(WriteMember<uint8_t>(200), R"({"v":200})");
    EXPECT_EQ(WriteMember<int16_t>(-300), R"({"v":-300})");
    // The ".0" marks the number as floating; as plain 5 it would read back as an integer type in
    // the document.
    EXPECT_EQ(WriteMember<double>(5.0), R"({"v":5.0})");
    EXPECT_EQ(WriteMember<std::string>(""), R"({"v":""})");
    EXPECT_EQ(WriteMember<bool>(false), R"({"v":false})");
}

// Every error text of the framework's scalar, container and enumeration rules: the fixed text that
// callers match, then what the member expects in words without C++ types.
TEST(Serialization, ReadErrorTexts)
{
    struct Case
    {
        const char* what;
        // A callable rather than a finished string, so that the read happens inside the loop.
        std::function<std::string()> error;
        // The error's fixed text, then " | " and the explanation; where the expected string has no
        // bar, as in "No such value", the error carries no explanation.
        std::string expected;
    };
    const std::string kAbsent = "json value is not present for IsRapidJsonType<";
    const std::string kWrong = "json value is not an IsRapidJsonType<";
    // Floating members use this wording for a wrong type and not kWrong, although their text for
    // an absent value has the same form as the others'.
    const std::string kNotANumber = "json value is not a Number. It's a ";
    const std::string kFraction = ", not a number with a fraction or an exponent";
    const std::string kRange = ", not a number out of its range";
    // The explanation names the first reason that applies. A sign comes before a fraction, so -0.5
    // for a uint64_t is called negative. 5.0 and 1e0 are refused for an int though their values
    // are whole, because the notation counts. -9223372036854775809 exceeds 64 bits and is still
    // called out of range, not fractional. Members that travel as another type report that type:
    // an int8_t speaks of int, a path or an enumeration of std::string, milliseconds of int64_t.
    // For arrays and maps an absent value and one of the wrong kind share the fixed text and
    // differ in the explanation.
    const Case cases[] = {
        {"int absent", [] { return ReadMemberTexts<int32_t>("{}"); }, kAbsent + "int> | expected an integer"},
        {"int from text", [] { return ReadMemberTexts<int32_t>(R"({"v":"5"})"); },
         kWrong + "int>. It's a String | expected an integer"},
        {"int from 5.0", [] { return ReadMemberTexts<int32_t>(R"({"v":5.0})"); },
         kWrong + "int>. It's a Number | expected an integer" + kFraction},
        {"int from 1e0", [] { return ReadMemberTexts<int32_t>(R"({"v":1e0})"); },
         kWrong + "int>. It's a Number | expected an integer" + kFraction},
        {"int too large", [] { return ReadMemberTexts<int32_t>(R"({"v":2147483648})"); },
         kWrong + "int>. It's a Number | expected an integer" + kRange},
        {"int from null", [] { return ReadMemberTexts<int32_t>(R"({"v":null})"); },
         kWrong + "int>. It's a Null | expected an integer"},
        {"int from true", [] { return ReadMemberTexts<int32_t>(R"({"v":true})"); },
         kWrong + "int>. It's a True | expected an integer"},
        {"int from false", [] { return ReadMemberTexts<int32_t>(R"({"v":false})"); },
         kWrong + "int>. It's a False | expected an integer"},
        {"int from object", [] { return ReadMemberTexts<int32_t>(R"({"v":{}})"); },
         kWrong + "int>. It's a Object | expected an integer"},
        {"int from array", [] { return ReadMemberTexts<int32_t>(R"({"v":[]})"); },
         kWrong + "int>. It's a Array | expected an integer"},
        {"unsigned absent", [] { return ReadMemberTexts<uint32_t>("{}"); },
         kAbsent + "unsigned int> | expected an unsigned integer"},
        {"unsigned negative", [] { return ReadMemberTexts<uint32_t>(R"({"v":-1})"); },
         kWrong + "unsigned int>. It's a Number | expected an unsigned integer, not a negative number"},
        {"unsigned too large", [] { return ReadMemberTexts<uint32_t>(R"({"v":4294967296})"); },
         kWrong + "unsigned int>. It's a Number | expected an unsigned integer" + kRange},
        {"int64 absent", [] { return ReadMemberTexts<int64_t>("{}"); }, kAbsent + "int64_t> | expected an integer"},
        {"int64 too large", [] { return ReadMemberTexts<int64_t>(R"({"v":9223372036854775808})"); },
         kWrong + "int64_t>. It's a Number | expected an integer" + kRange},
        {"int64 beyond 64 bits", [] { return ReadMemberTexts<int64_t>(R"({"v":-9223372036854775809})"); },
         kWrong + "int64_t>. It's a Number | expected an integer" + kRange},
        {"int64 fraction", [] { return ReadMemberTexts<int64_t>(R"({"v":1.5})"); },
         kWrong + "int64_t>. It's a Number | expected an integer" + kFraction},
        {"uint64 absent", [] { return ReadMemberTexts<uint64_t>("{}"); },
         kAbsent + "uint64_t> | expected an unsigned integer"},
        {"uint64 negative", [] { return ReadMemberTexts<uint64_t>(R"({"v":-1})"); },
         kWrong + "uint64_t>. It's a Number | expected an unsigned integer, not a negative number"},
        {"uint64 beyond 64 bits", [] { return ReadMemberTexts<uint64_t>(R"({"v":18446744073709551616})"); },
         kWrong + "uint64_t>. It's a Number | expected an unsigned integer" + kRange},
        {"uint64 with an exponent", [] { return ReadMemberTexts<uint64_t>(R"({"v":1e18})"); },
         kWrong + "uint64_t>. It's a Number | expected an unsigned integer" + kFraction},
        {"uint64 negative with a fraction", [] { return ReadMemberTexts<uint64_t>(R"({"v":-0.5})"); },
         kWrong + "uint64_t>. It's a Number | expected an unsigned integer, not a negative number"},
        {"uint64 from text", [] { return ReadMemberTexts<uint64_t>(R"({"v":"18446744073709551615"})"); },
         kWrong + "uint64_t>. It's a String | expected an unsigned integer"},
        {"bool absent", [] { return ReadMemberTexts<bool>("{}"); }, kAbsent + "bool> | expected a boolean"},
        {"bool from 1", [] { return ReadMemberTexts<bool>(R"({"v":1})"); },
         kWrong + "bool>. It's a Number | expected a boolean"},
        {"bool from text", [] { return ReadMemberTexts<bool>(R"({"v":"true"})"); },
         kWrong + "bool>. It's a String | expected a boolean"},
        {"string absent", [] { return ReadMemberTexts<std::string>("{}"); },
         kAbsent + "std::string> | expected a string"},
        {"string from number", [] { return ReadMemberTexts<std::string>(R"({"v":5})"); },
         kWrong + "std::string>. It's a Number | expected a string"},
        {"string from object", [] { return ReadMemberTexts<std::string>(R"({"v":{}})"); },
         kWrong + "std::string>. It's a Object | expected a string"},
        {"double absent", [] { return ReadMemberTexts<double>("{}"); }, kAbsent + "double> | expected a number"},
        {"double from text", [] { return ReadMemberTexts<double>(R"({"v":"5"})"); },
         kNotANumber + "String | expected a number"},
        {"double from null", [] { return ReadMemberTexts<double>(R"({"v":null})"); },
         kNotANumber + "Null | expected a number"},
        {"float absent", [] { return ReadMemberTexts<float>("{}"); }, kAbsent + "float> | expected a number"},
        {"float from true", [] { return ReadMemberTexts<float>(R"({"v":true})"); },
         kNotANumber + "True | expected a number"},
        {"int8 through int", [] { return ReadMemberTexts<int8_t>(R"({"v":"x"})"); },
         kWrong + "int>. It's a String | expected an integer"},
        {"uint16 through unsigned", [] { return ReadMemberTexts<uint16_t>("{}"); },
         kAbsent + "unsigned int> | expected an unsigned integer"},
        {"path from number", [] { return ReadMemberTexts<std::filesystem::path>(R"({"v":5})"); },
         kWrong + "std::string>. It's a Number | expected a string"},
        {"duration from fraction", [] { return ReadMemberTexts<std::chrono::milliseconds>(R"({"v":2.5})"); },
         kWrong + "int64_t>. It's a Number | expected an integer" + kFraction},
        {"enum from number", [] { return ReadMemberTexts<ProbeScale>(R"({"v":10})"); },
         kWrong + "std::string>. It's a Number | expected a string"},
        {"enum absent", [] { return ReadMemberTexts<ProbeScale>("{}"); }, kAbsent + "std::string> | expected a string"},
        {"enum name in other case", [] { return ReadMemberTexts<ProbeScale>(R"({"v":"probe10x"})"); }, "No such value"},
        {"enum declared text", [] { return ReadMemberTexts<ProbeScale>(R"({"v":"Probe10x = 10"})"); }, "No such value"},
        {"vector absent", [] { return ReadMemberTexts<std::vector<int32_t>>("{}"); },
         "json value is not an array | expected an array"},
        {"vector from object", [] { return ReadMemberTexts<std::vector<int32_t>>(R"({"v":{}})"); },
         "json value is not an array | expected an array, not an object"},
        {"vector element", [] { return ReadMemberTexts<std::vector<int32_t>>(R"({"v":[1,"2"]})"); },
         kWrong + "int>. It's a String | expected an integer"},
        {"array absent", [] { return ReadMemberTexts<std::array<int32_t, 3>>("{}"); },
         "json value is not an array | expected an array"},
        {"array from text", [] { return ReadMemberTexts<std::array<int32_t, 3>>(R"({"v":"123"})"); },
         "json value is not an array | expected an array, not a string"},
        {"array too long", [] { return ReadMemberTexts<std::array<int32_t, 3>>(R"({"v":[1,2,3,4,5]})"); },
         "error deserializing std::array, expected length 3, got 5"},
        {"array too short", [] { return ReadMemberTexts<std::array<int32_t, 66>>(R"({"v":[]})"); },
         "error deserializing std::array, expected length 66, got 0"},
        {"map from array", [] { return ReadMemberTexts<std::map<std::string, int32_t>>(R"({"v":[]})"); },
         "json value is not a map | expected an object, not an array"},
        {"map absent", [] { return ReadMemberTexts<std::unordered_map<std::string, int32_t>>("{}"); },
         "json value is not a map | expected an object"},
        {"map value", [] { return ReadMemberTexts<std::map<std::string, int32_t>>(R"({"v":{"a":true}})"); },
         kWrong + "int>. It's a True | expected an integer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error(), c.expected) << c.what;
}

// The whole document with one member (key and value) replaced by `replacement`.
std::string EverythingWith(std::string_view key, std::string_view replacement)
{
    // In the order of kEverythingText, since the entry after a key is used to find where that
    // key's member ends. The key passed in must be listed here: the result of the search is used
    // without a check.
    static constexpr std::string_view kKeys[] = {"count", "channel", "mask",    "offset", "enabled", "voltage", "gain",
                                                 "name",  "small",   "port",    "maybe",  "points",  "quad",    "table",
                                                 "path",  "scale",   "timeout", "period", "flags"};
    std::string text(kEverythingText);
    const auto found = std::find(std::begin(kKeys), std::end(kKeys), key);
    // Quotes and colon are part of the pattern, so a key is not mistaken for the same word inside
    // a value.
    const std::size_t at = text.find("\"" + std::string(key) + "\":");
    // The member ends before the comma that leads to the next key, so that comma stays in the
    // text. For "quad" the cut runs from its opening quote up to ,"table": and replaces
    // "quad":[4,3,2,1]. The last key, "flags", has no successor and ends one character before the
    // end, at the closing brace.
    const std::size_t end =
        found + 1 == std::end(kKeys) ? text.size() - 1 : text.find(",\"" + std::string(found[1]) + "\":", at);
    return text.replace(at, end - at, replacement);
}

TEST(Serialization, ReadErrorsSayWhereWhatWasFoundAndWhatIsAccepted)
{
    // Includes the closing parenthesis, so it ends an expected line.
    const std::string kInt = "accepted: a whole number from -2147483648 to 2147483647)";
    const std::string kWrong = "json value is not an IsRapidJsonType<";
    // Each line is pointer, fixed text, explanation if there is one, then what was found and what
    // is accepted. In a pointer / becomes ~1 and ~ becomes ~0, so the map key b/~c shows as
    // b~1~0c. A found value is cut to 60 characters: {"x":1,"label":" takes 16, 41 letters bring
    // it to 57, and the dots fill the rest. The root [1] is no object, so the first member
    // visited, /count, is the one reported missing.
    const std::pair<std::string, std::string> cases[] = {
        {EverythingWith("name", R"("unnamed":0)"),
         "/name: json value is not present for IsRapidJsonType<std::string>: expected a string (missing; accepted: a "
         "string)"},
        {EverythingWith("voltage", R"("voltage":"1")"),
         R"(/voltage: json value is not a Number. It's a String: expected a number (found "1"; accepted: a number))"},
        {EverythingWith("points", R"("points":[{"x":1,"label":"a"},{"x":2.5,"label":"b"}])"),
         "/points/1/x: " + kWrong +
             "int>. It's a Number: expected an integer, not a number with a fraction or an exponent (found 2.5; " +
             kInt},
        {EverythingWith("quad", R"("quad":[1,2,3])"),
         "/quad: error deserializing std::array, expected length 4, got 3 (found [1,2,3]; accepted: an array of 4 "
         "elements)"},
        {EverythingWith("quad", R"("quad":[1,2,3,"4"])"),
         "/quad/3: " + kWrong + R"(int>. It's a String: expected an integer (found "4"; )" + kInt},
        {EverythingWith("table", R"("table":{"a":1,"b/~c":true})"),
         "/table/b~1~0c: " + kWrong + "int>. It's a True: expected an integer (found true; " + kInt},
        {EverythingWith("table", R"("table":{"a\nb":null})"),
         R"(/table/a\u000ab: )" + kWrong + "int>. It's a Null: expected an integer (found null; " + kInt},
        {EverythingWith("table", R"("table":[])"),
         "/table: json value is not a map: expected an object, not an array (found []; accepted: an object)"},
        {EverythingWith("scale", R"("scale":"probe10x")"),
         R"(/scale: No such value (found "probe10x"; accepted: "Probe1x", "Probe10x"))"},
        {EverythingWith("scale", R"("scale":10)"),
         "/scale: " + kWrong +
             R"(std::string>. It's a Number: expected a string (found 10; accepted: )"
             R"("Probe1x", "Probe10x"))"},
        {EverythingWith("flags", R"("flags":[true,1])"),
         "/flags/1: " + kWrong + "bool>. It's a Number: expected a boolean (found 1; accepted: true or false)"},
        {EverythingWith("points", R"("points":{"x":1,"label":")" + std::string(100, 'a') + R"("})"),
         R"(/points: json value is not an array: expected an array, not an object (found {"x":1,"label":")" +
             std::string(41, 'a') + "...; accepted: an array)"},
        {"[1]", "/count: json value is not present for IsRapidJsonType<uint64_t>: expected an unsigned integer "
                "(missing; accepted: a whole number from 0 to 18446744073709551615)"},
    };
    for (const auto& [text, line] : cases)
    {
        Everything everything;
        try
        {
            ReadJsonText(everything, text);
            // Reached when the read did not throw; without it a text that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << text;
        }
        catch (const SerializeError& error)
        {
            EXPECT_EQ(error.Describe(), line) << text;
            // The framework's own text is what() unchanged, and the line holds it right after the
            // pointer.
            EXPECT_NE(line.find(std::string(": ") + error.what() + (error.Explanation().empty() ? " (" : ": ")),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(ReadMemberFailure<int32_t>("5"),
              "/v: json value is not present for IsRapidJsonType<int>: expected an integer (missing; " + kInt);
}

TEST(Serialization, WritingAnEnumValueWithoutNameFails)
{
    // The cast itself is well defined, as 3 fits the uint8_t beneath the enumeration; it is the
    // lookup of the name that fails.
    EXPECT_EQ(ErrorText([] { (void)WriteMember(static_cast<ProbeScale>(3)); }), "No such string");
}

TEST(Serialization, OptionalMembers)
{
    // An empty optional leaves the key out, and the parent is still an object.
    EXPECT_EQ(WriteMember<std::optional<int32_t>>(std::nullopt), "{}");
    // An engaged 0 is a value and is written; only the state of the optional decides whether the
    // key appears.
    EXPECT_EQ(WriteMember<std::optional<int32_t>>(0), R"({"v":0})");

    for (const char* text : {"{}", R"({"v":null})"})
    {
        // Starts engaged, so a read that merely skipped an absent or null key would leave the 5
        // behind and fail the check.
        Holder<std::optional<int32_t>> holder{5};
        ReadJsonText(holder, text);
        EXPECT_FALSE(holder.v.has_value()) << text;
    }
    EXPECT_EQ(ReadMember<std::optional<int32_t>>(R"({"v":3})"), 3);
    // An object that is not null engages the optional even when it lacks members.
    EXPECT_EQ(ReadMemberError<std::optional<Point>>(R"({"v":{}})"),
              "json value is not present for IsRapidJsonType<int>");
}

TEST(Serialization, VectorAndArrayForms)
{
    // Elements that write nothing become nulls; an empty vector is still an array.
    std::vector<std::optional<int32_t>> twoEmpty(2);
    // The nulls keep the number of elements and their positions, which leaving the elements out
    // would lose.
    EXPECT_EQ(WriteMember(twoEmpty), R"({"v":[null,null]})");
    EXPECT_EQ(WriteMember(std::vector<int32_t>{}), R"({"v":[]})");
    // The counterpart of the nulls above: null reads as an empty element at its place and 4 as an
    // engaged one.
    EXPECT_EQ(ReadMember<std::vector<std::optional<int32_t>>>(R"({"v":[null,4]})"),
              (std::vector<std::optional<int32_t>>{std::nullopt, 4}));

    // Reading replaces what the vector held.
    Holder<std::vector<int32_t>> holder{{9, 9, 9}};
    ReadJsonText(holder, R"({"v":[1]})");
    EXPECT_EQ(holder.v, std::vector<int32_t>{1});

    std::array<uint8_t, 4> quad{1, 2, 3, 255};
    EXPECT_EQ(WriteMember(quad), R"({"v":[1,2,3,255]})");
    // The extra parentheses keep the commas of the template arguments from being split by the
    // macro.
    EXPECT_EQ((ReadMember<std::array<uint8_t, 4>>(R"({"v":[4,3,2,1]})")), (std::array<uint8_t, 4>{4, 3, 2, 1}));
    std::array<int32_t, 66> big{};
    // Only the last element is set, so the comparison fails if the elements are cut short or
    // shifted on the way.
    big[65] = 65;
    EXPECT_EQ((ReadMember<std::array<int32_t, 66>>(WriteMember(big))), big);
}

TEST(Serialization, MapForms)
{
    // ReadMember parses without demanding unique names, so both entries arrive and the later one,
    // 2, replaces the first.
    EXPECT_EQ((ReadMember<std::map<std::string, int32_t>>(R"({"v":{"k":1,"k":2}})")),
              (std::map<std::string, int32_t>{{"k", 2}}));
    const std::unordered_map<std::string, std::string> hashed{{"a", "x"}, {"b", "y"}};
    // An unordered_map has no fixed order of iteration, so the round trip is compared and not the
    // text between.
    EXPECT_EQ((ReadMember<std::unordered_map<std::string, std::string>>(WriteMember(hashed))), hashed);
    EXPECT_EQ((WriteMember(std::map<std::string, std::optional<int32_t>>{{"gone", std::nullopt}})),
              R"({"v":{"gone":null}})");
    // Reading replaces the map's entries.
    Holder<std::map<std::string, int32_t>> holder{{{"old", 1}}};
    ReadJsonText(holder, R"({"v":{}})");
    EXPECT_TRUE(holder.v.empty());
}

TEST(Serialization, PathsTravelAsUtf8Text)
{
    // The u8 literal gives the path its name as UTF-8 whatever the narrow encoding is; U+00E9
    // becomes the two bytes C3 A9 expected below.
    const std::filesystem::path path = std::filesystem::path(u8"/data/m\u00e9sure/file.csv");
    EXPECT_EQ(WriteMember(path), "{\"v\":\"/data/m\xC3\xA9sure/file.csv\"}");
    EXPECT_EQ(ReadMember<std::filesystem::path>("{\"v\":\"/data/m\xC3\xA9sure/file.csv\"}"), path);
}

TEST(Serialization, FailedReadKeepsMembersReadBeforeTheFailure)
{
    // A read works in place and does not roll back. x is visited first and becomes 5, then the
    // number 7 is refused as a label, which keeps its old text. A caller that needs all or nothing
    // must read into a separate object.
    Point p{1, "before"};
    EXPECT_EQ(ErrorText([&] { ReadJsonText(p, R"({"x":5,"label":7})"); }),
              "json value is not an IsRapidJsonType<std::string>. It's a Number");
    EXPECT_EQ(p, (Point{5, "before"}));

    // The old elements are gone as soon as the array is accepted, and the new ones are added one
    // by one: 1 and 2 stay when "x" fails, and the 4 behind it is never reached.
    Holder<std::vector<int32_t>> holder{{9, 9, 9}};
    EXPECT_ANY_THROW(ReadJsonText(holder, R"({"v":[1,2,"x",4]})"));
    EXPECT_EQ(holder.v, (std::vector<int32_t>{1, 2}));
}

TEST(Serialization, MembersOfARootThatIsNoObjectAreAbsent)
{
    // None of these roots can hold a key, so each behaves like {}: the optional is emptied and a
    // required member is reported as absent, not as being of the wrong kind.
    for (const char* text : {"[1,2]", "5", "null", R"("text")"})
    {
        Holder<std::optional<int32_t>> optional{3};
        ReadJsonText(optional, text);
        EXPECT_FALSE(optional.v.has_value()) << text;
        EXPECT_EQ(ReadMemberError<int32_t>(text), "json value is not present for IsRapidJsonType<int>") << text;
    }
    // A context without any value reads every key as absent.
    SerializeData nothing;
    std::optional<int32_t> value = 1;
    SerializeByPointer(value, "/v", nothing);
    EXPECT_FALSE(value.has_value());
}

TEST(Serialization, WritingIntoAnExistingObjectAppendsAndReplaces)
{
    rapidjson::Document document;
    document.SetObject();
    document.AddMember("first", 1, document.GetAllocator());
    // Given both a value and an allocator, the context writes into the existing object instead of
    // making its own. The allocator is the document's, as the added members live in that
    // document's memory.
    SerializeData data(&document, &document.GetAllocator());
    int32_t second = 2;
    int32_t replaced = 3;
    SerializeByPointer(second, "/second", data);
    SerializeByPointer(replaced, "/first", data);
    rapidjson::StringBuffer buffer;
    WriteJsonValue(document, buffer);
    // The replaced member keeps its place in front, and the new one goes to the end although it
    // was written first.
    EXPECT_STREQ(buffer.GetString(), R"({"first":3,"second":2})");
}

// An optional at the root has no key to leave out, so nothing at all is written, not even null.
TEST(Serialization, WriterWithoutValueProducesNoText) { EXPECT_EQ(ToJsonText(std::optional<int32_t>{}), ""); }

TEST(SerializeData, ContextFieldsAndMoves)
{
    rapidjson::Document document;
    JsonAllocator& allocator = document.GetAllocator();

    // The cast selects the constructor for a plain value. A context made from a value without an
    // allocator reads, and the value stays the property of the document.
    SerializeData reader(static_cast<rapidjson::Value*>(&document));
    EXPECT_FALSE(reader.IsSave());
    EXPECT_EQ(reader.Value(), &document);
    EXPECT_FALSE(reader.OwnsValue());

    // With just an allocator the context saves but has no value yet; Emplace creates one, null at
    // first, which the context then owns.
    SerializeData writer(&allocator);
    EXPECT_TRUE(writer.IsSave());
    EXPECT_EQ(writer.Value(), nullptr);
    rapidjson::Value& made = writer.Emplace();
    EXPECT_TRUE(made.IsNull());
    EXPECT_TRUE(writer.OwnsValue());

    // Moving hands over the same value rather than a new one: the address of made is unchanged, so
    // a reference taken from Emplace stays usable as long as the new owner lives.
    SerializeData moved(std::move(writer));
    EXPECT_EQ(moved.Value(), &made);
    EXPECT_EQ(moved.Allocator(), &allocator);
    EXPECT_TRUE(moved.OwnsValue());
    EXPECT_EQ(writer.Value(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(writer.Allocator(), nullptr);
    EXPECT_FALSE(writer.OwnsValue());

    SerializeData assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Value(), &made);
    EXPECT_TRUE(assigned.OwnsValue());
    // With its allocator gone, a moved-from context no longer counts as saving.
    EXPECT_FALSE(moved.IsSave());
    EXPECT_EQ(moved.Value(), nullptr);
}

TEST(SerializeData, KindNames)
{
    const std::pair<rapidjson::Type, const char*> cases[] = {
        {rapidjson::kNullType, "Null"},     {rapidjson::kFalseType, "False"}, {rapidjson::kTrueType, "True"},
        {rapidjson::kObjectType, "Object"}, {rapidjson::kArrayType, "Array"}, {rapidjson::kStringType, "String"},
        {rapidjson::kNumberType, "Number"},
    };
    for (const auto& [kind, name] : cases)
        EXPECT_EQ(ToString(kind), name);
    // RapidJSON numbers its seven kinds 0 to 6, so 7 and -1 are the nearest values outside on
    // either side.
    EXPECT_THROW((void)ToString(7), std::out_of_range);
    EXPECT_THROW((void)ToString(-1), std::out_of_range);
}

TEST(JsonText, ParsingSkipsSignatureAndReportsMalformedText)
{
    Point p;
    // The three leading bytes are the UTF-8 signature, which is skipped and not taken as part of
    // the document.
    ReadJsonText(p, "\xEF\xBB\xBF{\"x\":2,\"label\":\"s\"}");
    EXPECT_EQ(p, (Point{2, "s"}));

    // Nothing at all, two documents in a row, an object cut off after a comma, and a signature
    // with no document behind it.
    for (const char* text : {"", "{} {}", R"({"x":1,)", "\xEF\xBB\xBF"})
    {
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with the prefix; the wording after it is left open here.
        EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(text); }).rfind("json parse error: ", 0), 0u) << text;
        EXPECT_EQ(ErrorText([&] { ReadJsonText(p, text); }).rfind("json parse error: ", 0), 0u) << text;
    }
    EXPECT_EQ(ErrorText([&] { ReadJsonText(p, R"({"x":1 "label":"a"})"); }),
              "json parse error: Missing a comma or '}' after an object member. (at offset 7)");
}

// One whole signature may stand before the document, and nothing else of one: the reader would
// skip each of its bytes on its own, so "\xBB" followed by 4 read as 4.
TEST(JsonText, OnlyOneWholeSignatureMayComeBeforeTheDocument)
{
    const std::string kStray = " before the document: only a whole UTF-8 signature (EF BB BF) may stand there. (at "
                               "offset 0)";
    // Some literals are split in two because a hex escape takes all the hex digits that follow:
    // "\xBB4" would be a single escape, not the byte BB and the digit 4. An incomplete signature
    // such as EF BB is reported by its first byte. After a whole signature the check runs once
    // more, so a stray byte behind it is refused too.
    const std::pair<std::string, std::string> cases[] = {
        {"\xBB"
         "4",
         "json parse error: Byte 0xBB" + kStray},
        {"\xEF{\"x\":1}", "json parse error: Byte 0xEF" + kStray},
        {"\xBF{\"x\":1}", "json parse error: Byte 0xBF" + kStray},
        {"\xEF\xBB{\"x\":1}", "json parse error: Byte 0xEF" + kStray},
        {"\xBB\xBF[1]", "json parse error: Byte 0xBB" + kStray},
        {"\xEF\xBB\xBF\xBB"
         "4",
         "json parse error: Byte 0xBB" + kStray},
        {"\xEF\xBB\xBF\xEF{}", "json parse error: Byte 0xEF" + kStray},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"x\":1}",
         "json parse error: The UTF-8 signature (EF BB BF) is given twice. (at offset 0)"},
        // Elsewhere such a byte is the reader's to refuse, as any byte that begins no value.
        {" \xEF{}", "json parse error: Invalid value. (at offset 1)"},
    };
    for (const auto& [text, error] : cases)
    {
        const std::string& document = text;  // clang 15 captures no structured binding
        EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(document); }), error) << text;
    }
    // The one signature is taken, and offsets count from after it.
    EXPECT_EQ(ParseJsonText("\xEF\xBB\xBF 4").GetInt(), 4);
    // Offset 3 is the 2 in [1 2]; counted with the signature it would be 6.
    EXPECT_EQ(ErrorText([&] { (void)ParseJsonText("\xEF\xBB\xBF[1 2]"); }),
              "json parse error: Missing a comma or ']' after an array element. (at offset 3)");
}

// Where members must be unique, a member given twice is refused wherever it stands, naming the
// member and where it is; the same names in different objects, or as values, are no duplicates.
TEST(JsonText, MemberGivenTwiceIsRefusedAtEveryLevel)
{
    struct Case
    {
        std::string text;
        std::string error;
    };
    // A name this long is shortened in the message: its first 117 bytes and three dots make 120,
    // followed by the full length in bytes.
    const std::string longName(100'000, 'n');
    // The place named is the object that holds the two members, not the member itself, and array
    // positions are part of the path: /a/b/1/d is the second element of b. Names in it are escaped
    // as in a JSON pointer, so a/b~ shows as a~1b~0. An empty name is a name like any other and
    // can be given twice.
    const Case cases[] = {
        {R"({"x":1,"x":2})", R"(json parse error: member "x" is given twice (in the root object))"},
        {R"({"x":1,"label":"a","x":1})", R"(json parse error: member "x" is given twice (in the root object))"},
        {R"({"a":{"b":[{"c":0}, {"d":{"t":1,"t":1}}]}})",
         R"(json parse error: member "t" is given twice (in /a/b/1/d))"},
        {R"({"a/b~":{"":1,"":2}})", R"(json parse error: member "" is given twice (in /a~1b~0))"},
        {R"([[], [{"type":"A","type":"B"}]])", R"(json parse error: member "type" is given twice (in /1/0))"},
        {"{\"" + longName + "\":1,\"" + longName + "\":2}",
         "json parse error: member \"" + std::string(117, 'n') +
             "... (100000 bytes)\" is given twice (in the root object)"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(c.text, JsonMembers::Unique); }), c.error)
            << c.text.substr(0, 60);
        // The same text is accepted by default; uniqueness holds where the caller asks for it.
        EXPECT_NO_THROW((void)ParseJsonText(c.text)) << c.text.substr(0, 60);
    }
    Point p;
    EXPECT_EQ(ErrorText([&] { ReadJsonText(p, R"({"x":1,"label":"a","x":-5})", JsonMembers::Unique); }),
              R"(json parse error: member "x" is given twice (in the root object))");

    // The last text has two names that agree up to an embedded NUL and differ after it, so names
    // must be compared over their full length and not as C strings.
    for (const char* text :
         {R"({"x":{"x":1},"y":{"x":"x"}})", R"([{"x":1},{"x":1}])", R"({"x\u0000a":1,"x\u0000b":2})"})
        EXPECT_NO_THROW((void)ParseJsonText(text, JsonMembers::Unique)) << text;
    // As deep as the text may nest.
    std::string deep;
    // One level fewer than the limit, since the object added below is the innermost level and
    // brings the depth to exactly kMaxJsonDepth.
    for (std::size_t i = 1; i < kMaxJsonDepth; ++i)
        deep += R"({"k":)";
    deep += R"({"z":1,"z":2})" + std::string(kMaxJsonDepth - 1, '}');
    // The path goes on with one /k for each level, so just the first 50 characters are compared;
    // these end with the first /k.
    EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(deep, JsonMembers::Unique); }).substr(0, 50),
              R"(json parse error: member "z" is given twice (in /k)");
}

// The line the error is stays one line whatever the names hold: a control character of the
// member's name, or of a name on its way, is written as the error line of a failed read writes
// it (\u escapes).
TEST(JsonText, MemberGivenTwiceIsOneLineWhateverItsName)
{
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\\nb\":1,\"a\\nb\":2}", R"(json parse error: member "a\u000ab" is given twice (in the root object))"},
        {"{\"x\\r\\ny\":{\"t\\u001f\":1,\"t\\u001f\":2}}",
         R"(json parse error: member "t\u001f" is given twice (in /x\u000d\u000ay))"},
        {"{\"\x7f\":[{\"\x7f\":0,\"\x7f\":0}]}", R"(json parse error: member "\u007f" is given twice (in /\u007f/0))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(c.first, JsonMembers::Unique); }), c.second) << c.first;
}

// The text of {"v": <depth - 1 nested arrays>}: `depth` levels in all.
std::string NestedInV(std::size_t depth)
{
    // The depth must be at least 1, as depth - 1 is unsigned and would wrap around at 0. A depth
    // of 3 gives {"v":[[]]}.
    return R"({"v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Arrays and objects nest up to kMaxJsonDepth levels; the bracket of one level more is refused,
// naming the limit and where it stands, and whatever lies beyond it is not looked at.
TEST(JsonText, NestingDeeperThanTheLimitIsRefusedAtItsBracket)
{
    const std::string tooDeep = "json parse error: Arrays and objects nested deeper than 512 levels. (at offset ";
    // The texts and offsets below are worked out for 512, so another limit stops the test here
    // instead of failing case by case.
    ASSERT_EQ(kMaxJsonDepth, 512u);
    EXPECT_TRUE(ParseJsonText(std::string(512, '[') + std::string(512, ']')).IsArray());
    EXPECT_NO_THROW((void)ParseJsonText(NestedInV(512), JsonMembers::Unique));
    std::string objects;
    // 511 wrappers and the {} in the middle make 512 levels. Each wrapper is 5 characters long,
    // which the offset of the object case below builds on.
    for (std::size_t i = 1; i < 512; ++i)
        objects += R"({"k":)";
    objects += "{}" + std::string(511, '}');
    EXPECT_NO_THROW((void)ParseJsonText(objects, JsonMembers::Unique));
    // Levels that close give their depth back.
    std::string wide = "[";
    // The outer bracket and 511 inner ones reach the limit three times over. A count that was not
    // lowered at each closing bracket would pass 512 at the second round.
    for (int i = 0; i < 3; ++i)
        wide += std::string(511, '[') + std::string(511, ']') + ",";
    // The brackets here stand in a string, and the escaped quote among them must not be taken for
    // its end; otherwise the ones behind it would count.
    wide += R"(["[[[[{{\"[[[[]"]])";
    EXPECT_NO_THROW((void)ParseJsonText(wide));

    struct Case
    {
        std::string text;
        std::string error;
    };
    // Offsets start at 0 and point to the bracket that opens level 513. In NestedInV(513) the
    // object is level 1 and its arrays start at offset 5, so the 512th array is at 5 + 511 = 516.
    // For nested objects the opening one adds 5 characters to 511 * 5, giving 2560. The text
    // before the million brackets holds two levels in 20 characters, hence 20 + 510 = 530.
    const Case cases[] = {
        {std::string(513, '[') + std::string(513, ']'), tooDeep + "512)"},
        {NestedInV(513), tooDeep + "516)"},
        {"{\"k\":" + objects.substr(0, objects.size() - 511) + std::string(512, '}'), tooDeep + "2560)"},
        // A million levels that close, or that never do.
        {R"({"enabledChannels":[)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "]}",
         tooDeep + "530)"},
        {std::string(1'000'000, '['), tooDeep + "512)"},
        // Brackets in a string do not nest; a fault after the bracket is not looked at.
        {R"(["[[[[[[",)" + std::string(512, '[') + "1e999 ]", tooDeep + "521)"},
        {std::string(512, '[') + "{\"x\":1 2}", tooDeep + "512)"},
        // A fault of the text before the bracket comes first, the reader's and the scan's alike.
        {"[1 2," + std::string(1000, '['),
         "json parse error: Missing a comma or ']' after an array element. (at offset 3)"},
        {"[1e999," + std::string(1000, '['), "json parse error: Number too big to be stored in double. (at offset 1)"},
        {"[\"\\uDC00\"," + std::string(1000, '['),
         "json parse error: The surrogate pair in string is invalid. (at offset 2)"},
        {"[] " + std::string(1000, '['),
         "json parse error: The document root must not be followed by other values. (at offset 3)"},
        // A fault at the bracket itself is the reader's.
        {std::string(512, '[') + "1[",
         "json parse error: Missing a comma or ']' after an array element. (at offset 513)"},
        {std::string(511, '[') + "{[", "json parse error: Missing a name for object member. (at offset 512)"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ErrorText([&] { (void)ParseJsonText(c.text); }), c.error) << c.text.substr(0, 80);
        // The same error must come through a member read, since the text is refused before any
        // member is visited.
        EXPECT_EQ(ErrorText([&] { (void)ReadMember<int32_t>(c.text); }), c.error) << c.text.substr(0, 80);
    }
}

// The parse does not recurse, and a document, however deep, is freed without walking its values:
// they live in a memory pool that is freed whole. RapidJSON's reader builds one of a million levels
// here, past the limit of ParseJsonText.
TEST(JsonText, ADocumentOfAMillionLevelsIsBuiltAndFreedWithoutRecursion)
{
    // With an allocator that needs no freeing, RapidJSON's value destructor does nothing, and so
    // does not descend through the levels.
    static_assert(!JsonAllocator::kNeedFree, "a document's values are not freed one by one");
    constexpr std::size_t kDepth = 1'000'000;
    const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
    auto document = std::make_unique<rapidjson::Document>();
    // The iterative flag keeps the reader's state on a heap stack; the default reader calls itself
    // for each level and could exhaust the thread's stack at this depth.
    document->Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    ASSERT_FALSE(document->HasParseError());
    // Destroys the document inside the test, so that a failure while freeing happens here.
    document.reset();
}

// A value is written for an error only as far as the message keeps it: on a stack of its own,
// whatever its depth, and no further than its start however long it is.
TEST(JsonText, TheValueFoundIsWrittenOnlyAsFarAsTheMessageKeepsIt)
{
    // A value of the text as deep as it may be.
    EXPECT_EQ(ReadMemberFailure<std::string>(NestedInV(512)),
              "/v: json value is not an IsRapidJsonType<std::string>. It's a Array: expected a string (found " +
                  std::string(57, '[') + "...; accepted: a string)");

    // Values built in code, which no parse limits: a million levels, a long string, many elements.
    rapidjson::Document deep;
    rapidjson::Value* innermost = &deep.SetArray();
    for (int i = 0; i < 1'000'000; ++i)
    {
        // Room for one element is all a level needs. Without the call, PushBack would allocate
        // RapidJSON's default capacity for each of the million arrays.
        innermost->Reserve(1, deep.GetAllocator());  // 16 bytes a level
        innermost->PushBack(rapidjson::Value(rapidjson::kArrayType), deep.GetAllocator());
        // The pointer stays good because the array it points into is not extended again; the next
        // round adds to the element, not to its parent.
        innermost = &(*innermost)[0];
    }
    innermost->PushBack(rapidjson::Value(rapidjson::kObjectType), deep.GetAllocator());
    innermost = &(*innermost)[0];
    innermost->AddMember("k", 1, deep.GetAllocator());
    // The message keeps 57 characters and adds three dots, 60 in all.
    EXPECT_EQ(Detail::FoundText(&deep), std::string(57, '[') + "...");

    const std::string letters(10'000'000, 'a');
    // The value refers to the characters without copying them, so letters has to outlive it.
    const rapidjson::Value longString(rapidjson::StringRef(letters.data(), letters.size()));
    // The opening quote counts as one of the 57, which leaves 56 letters.
    EXPECT_EQ(Detail::FoundText(&longString), "\"" + std::string(56, 'a') + "...");
    rapidjson::Document many;
    many.SetObject();
    rapidjson::Value elements(rapidjson::kArrayType);
    for (int i = 0; i < 1'000'000; ++i)
        elements.PushBack(i, many.GetAllocator());
    // RapidJSON moves the array into the object here, leaving elements null, so the million
    // numbers are not copied.
    many.AddMember("many", elements, many.GetAllocator());
    // The 57 characters are 9 for {"many":[ and 20 for the digits 0 to 9 with their commas, then
    // 27 for 10 to 18, and the first digit of 19.
    EXPECT_EQ(Detail::FoundText(&many), R"({"many":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,1...)");

    // The casts give the list one common pointer type; a list of Document and Value pointers would
    // not be deduced.
    for (const rapidjson::Value* value :
         {static_cast<const rapidjson::Value*>(&deep), &longString, static_cast<const rapidjson::Value*>(&many)})
    {
        std::string start;
        WriteJsonStart(*value, start, 60);
        // More than 60 characters tell the caller that the value was cut. The upper bound shows
        // that writing stops soon after the limit instead of going through ten million letters or
        // a million levels.
        EXPECT_GT(start.size(), 60u);
        EXPECT_LE(start.size(), 360u);
    }
}

// What WriteJsonStart writes is what WriteJsonValue writes, whole when it fits and else its start.
TEST(JsonText, TheStartOfAValueIsTheStartOfItsText)
{
    const std::string texts[] = {
        std::string(kEverythingText),
        R"([null,true,false,0,-1,4294967296,-9223372036854775808,1.5,-0.0,1e300,5e-324,"",{},[],[{}],{"":[]}])",
        R"({"control\u0001\"\\":"\u001f\u007f\u00e9\ud83d\ude00","a/b":{"c":[1,{"d":"e"}]}})",
        "\"" + std::string(200, 'x') + "\"",
        "1.25",
    };
    for (const std::string& text : texts)
    {
        // Parsed first, so that both writers work on the same value and the comparison does not
        // depend on how the text above spells it.
        const rapidjson::Document document = ParseJsonText(text);
        rapidjson::StringBuffer buffer;
        WriteJsonValue(document, buffer);
        const std::string whole(buffer.GetString(), buffer.GetSize());
        // Runs from no room at all to one character more than needed, so that cuts fall at every
        // position, among them inside an escape, a number and a nested value.
        for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit)
        {
            // The writer appends to the string and its limit counts what is already there, hence
            // the 5 added for "kept " and the removal of those 5 characters afterwards.
            std::string start = "kept ";
            WriteJsonStart(document, start, limit + 5);
            start.erase(0, 5);
            if (whole.size() <= limit)
            {
                EXPECT_EQ(start, whole) << limit;
                continue;
            }
            // A cut start must be longer than the limit, since its length is the only sign that
            // something is missing; it must also be a true prefix of the whole text.
            EXPECT_GT(start.size(), limit) << whole << " " << limit;
            EXPECT_EQ(whole.substr(0, start.size()), start) << limit;
        }
    }
    // A number that is not finite, as no reader gives it.
    std::string start;
    // The start writer names such a number instead of refusing it, so an error message can still
    // show the value; WriteJsonText refuses it.
    WriteJsonStart(rapidjson::Value(std::numeric_limits<double>::infinity()), start, 60);
    EXPECT_EQ(start, "Infinity");
}

// The bits of a double, so that a zero's sign and the last place count.
uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

TEST(JsonText, NumbersReadAsTheNearestDouble)
{
    const std::string zeros(380, '0');
    // A zero stays zero under any exponent and keeps its sign. The smallest positive double is
    // about 4.94e-324, so 2.5e-324 lies above half of it and rounds up while 2e-324 rounds to
    // zero. 9007199254740993 is 2^53 + 1, midway between two doubles: the tie goes to the even
    // 9007199254740992, but a single 1 after 380 zeros tips it to ...994. The last cases have
    // digits far beyond the range that the exponent brings back, as in 4e300 * 1e-6 = 4e294.
    const struct
    {
        std::string text;
        double expected;
    } cases[] = {
        {"0E80", 0.0},
        {"0e-30", 0.0},
        {"0e308", 0.0},
        {"0e-23", 0.0},
        {"0e309", 0.0},
        {"-0.0e99999999999999999999", -0.0},
        {"-0.0", -0.0},
        {"1e308", 1e308},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"2.5e-324", std::numeric_limits<double>::denorm_min()},
        {"2e-324", 0.0},
        {"-1e-400", -0.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"0.1", 0.1},
        {"1.25e2", 125.0},
        // Halfway between two doubles: ties to even, unless a digit far behind tips it.
        {"9007199254740993.0", 9007199254740992.0},
        {"9007199254740993." + zeros + "1", 9007199254740994.0},
        // 400 digits before the point, brought back by the exponent.
        {"1" + std::string(399, '0') + "e-399", 1.0},
        {"4" + std::string(300, '0') + ".1e-06", 4e294},
        {"0." + std::string(400, '0') + "1e400", 0.1},
    };
    for (const auto& c : cases)
    {
        const std::string text = R"({"v":)" + c.text + "}";
        // Compared by bits because == takes 0.0 and -0.0 for equal.
        EXPECT_EQ(Bits(ReadMember<double>(text)), Bits(c.expected)) << c.text.substr(0, 40);
    }
}

TEST(JsonText, IntegersStayIntegersOfTheirWidth)
{
    EXPECT_EQ(ReadMember<uint32_t>(R"({"v":4294967295})"), 4294967295u);
    EXPECT_EQ(ReadMember<uint64_t>(R"({"v":18446744073709551615})"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ReadMember<int32_t>(R"({"v":-2147483648})"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ReadMember<int64_t>(R"({"v":-9223372036854775808})"), std::numeric_limits<int64_t>::min());
    // -0 is the integer 0; -0.0 is a negative zero.
    EXPECT_EQ(ReadMember<uint32_t>(R"({"v":-0})"), 0u);
    // The text -0 becomes an integer, which has no signed zero, so the sign is lost before the
    // value is turned into a double.
    EXPECT_EQ(Bits(ReadMember<double>(R"({"v":-0})")), Bits(0.0));
    // Beyond 64 bits a whole number is a double.
    EXPECT_EQ(ReadMember<double>(R"({"v":18446744073709551616})"), 18446744073709551616.0);
    // The number is held as a double by then, yet the text blames its range and not its notation,
    // as it does for 1e0 below.
    EXPECT_EQ(ReadMemberTexts<uint64_t>(R"({"v":18446744073709551616})"),
              "json value is not an IsRapidJsonType<uint64_t>. It's a Number | expected an unsigned integer, not a "
              "number out of its range");
    EXPECT_EQ(ReadMemberTexts<int64_t>(R"({"v":-9223372036854775809})"),
              "json value is not an IsRapidJsonType<int64_t>. It's a Number | expected an integer, not a number out "
              "of its range");
    EXPECT_EQ(ReadMemberTexts<uint32_t>(R"({"v":1e0})"),
              "json value is not an IsRapidJsonType<unsigned int>. It's a Number | expected an unsigned integer, not "
              "a number with a fraction or an exponent");
}

// A double is written with the fewest digits that read back as it, in RapidJSON's layout.
TEST(JsonText, NumbersAreWrittenWithTheFewestDigitsThatReadBack)
{
    // The layout depends on the size of the number: 0.000001 is written out while 1e-7 takes an
    // exponent, and 1.0 keeps its ".0". The sum 0.1 + 0.2 is not the double nearest to 0.3, so
    // shortening it to 0.3 would read back as another value.
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        // RapidJSON's own digits for these are not the fewest (0.000039279999999999999).
        {0.00003928, "0.00003928"},
        {-0.00006529, "-0.00006529"},
        {0.00013058, "0.00013058"},
        // Where 17 digits are needed, 17 stay.
        {0.1 + 0.2, "0.30000000000000004"},
        {0.05, "0.05"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {1.5e300, "1.5e300"},
        {1e22, "1e22"},
        {123456789012.5, "123456789012.5"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(WriteMember(c.value), std::string(R"({"v":)") + c.text + "}") << c.text;
        std::string start;
        // Both writers must agree on the digits, as the start of a value is to be the start of its
        // text.
        WriteJsonStart(rapidjson::Value(c.value), start, 60);
        EXPECT_EQ(start, c.text);
        // Closes the circle: the short text has to give back the same bits, including the sign of
        // a negative zero.
        EXPECT_EQ(Bits(ReadMember<double>(std::string(R"({"v":)") + c.text + "}")), Bits(c.value)) << c.text;
    }
}

// RapidJSON's reader takes a NUL byte outside a string for the end of the text: after the
// document it is refused as anything else would be, and before its end the reader says what is
// missing there, as it does of a string that a NUL byte ends.
TEST(JsonText, ANulByteOutsideAStringIsRefused)
{
    using namespace std::string_literals;
    // The s suffix makes strings of the literal's full length; converted from a plain pointer they
    // would end at the first NUL and the cases would lose their point. {"v":1.5} is 9 characters
    // long, so a NUL directly behind it stands at offset 9, and one after a space and a line feed
    // at 11.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"v\":1.5}\0{\"v\":"s, "The document root must not be followed by other values (a NUL byte). (at offset 9)"},
        {"{\"v\":1.5} \n\0"s, "The document root must not be followed by other values (a NUL byte). (at offset 11)"},
        {"{\"v\":1.5}\0 3"s, "The document root must not be followed by other values (a NUL byte). (at offset 9)"},
        {"{\"v\":1.5\0}"s, "Missing a comma or '}' after an object member. (at offset 8)"},
        {"\0{\"v\":1.5}"s, "The document is empty. (at offset 0)"},
        {"{\"v\":\"a\0\"}"s, "Missing a closing quotation mark in string. (at offset 7)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadMemberError<double>(c.text), "json parse error: " + c.error) << c.error;
    // White space after the document is no fault.
    EXPECT_EQ(ReadMember<double>("{\"v\":1.5} \t\r\n"), 1.5);
}

TEST(JsonText, NumbersBeyondTheLargestDoubleAreRefused)
{
    // Offset 5 is the first character of the number, behind {"v":, however far into the digits the
    // overflow shows.
    const std::string tooBig = "json parse error: Number too big to be stored in double. (at offset 5)";
    // The value counts, not the exponent as written: 10e308 is 1e309, and 4 with 400 zeros is
    // still 4e394 after the exponent of -6. 1.8e308 lies just above the largest double, about
    // 1.7977e308.
    for (const std::string& number : std::vector<std::string>{
             "1e309", "-1e309", "10e308", "1.8e308", "1" + std::string(80, '0') + "e308", "1" + std::string(399, '0'),
             "4" + std::string(400, '0') + ".1e-06", "0.1e99999999999999999999"})
        EXPECT_EQ(ReadMemberError<double>(R"({"v":)" + number + "}"), tooBig) << number.substr(0, 40);

    // The first fault in the text is the one reported.
    EXPECT_EQ(ReadMemberError<double>(R"({"v":1e999,})"), tooBig);
    // The comma at offset 8 stands where the last letter of "true" is due; the number that is too
    // big comes later and is not mentioned.
    EXPECT_EQ(ReadMemberError<double>(R"({"v":tru, "w":1e999})"), "json parse error: Invalid value. (at offset 8)");
    EXPECT_EQ(ReadMemberError<double>(R"({1e999:1})"),
              "json parse error: Missing a name for object member. (at offset 1)");
}

TEST(JsonText, MalformedNumbersAreSyntaxErrors)
{
    // The offset is where the reader could not go on. In 01 the number ends after the 0, so the 1
    // at offset 6 is taken for a missing comma; the second point after 400 zeros is the same case
    // at 5 + 2 + 400 = 407. 1e309e is already too big before its stray e is seen, so the size is
    // what gets reported.
    const struct
    {
        std::string text;
        const char* error;
    } cases[] = {
        {"0." + std::string(400, '0') + ".1e-06", "Missing a comma or '}' after an object member. (at offset 407)"},
        {"1.e5", "Miss fraction part in number. (at offset 7)"},
        {"1.5e+", "Miss exponent in number. (at offset 10)"},
        {"01", "Missing a comma or '}' after an object member. (at offset 6)"},
        {"-", "Invalid value. (at offset 6)"},
        {"+1", "Invalid value. (at offset 5)"},
        {"1e309e", "Number too big to be stored in double. (at offset 5)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadMemberError<double>(R"({"v":)" + c.text + "}"), std::string("json parse error: ") + c.error)
            << c.text.substr(0, 40);
}

TEST(JsonText, TextThatIsNotUtf8IsRefused)
{
    // The offset is that of the first byte of the bad sequence, or of the backslash of the bad
    // escape, and names are checked as well as values. A low surrogate without a high one before
    // it, and a high one without a low one after it, are refused alike.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"{\"v\":\"o\xFF\xFE\"}", "Invalid encoding in string. (at offset 7)"},
        {"{\"\xFF\":\"o\"}", "Invalid encoding in string. (at offset 2)"},
        {"{\"v\":\"\xC0\x80\"}", "Invalid encoding in string. (at offset 6)"},          // overlong
        {"{\"v\":\"\xED\xA0\x80\"}", "Invalid encoding in string. (at offset 6)"},      // a surrogate
        {"{\"v\":\"\xF4\x90\x80\x80\"}", "Invalid encoding in string. (at offset 6)"},  // beyond U+10FFFF
        {"{\"v\":\"\xE2\x82\"}", "Invalid encoding in string. (at offset 6)"},          // cut short
        {R"({"v":"a\udc00"})", "The surrogate pair in string is invalid. (at offset 7)"},
        {R"({"v":"\ud800x"})", "The surrogate pair in string is invalid. (at offset 6)"},
        {R"({"v":"\udc00\ud800"})", "The surrogate pair in string is invalid. (at offset 6)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadMemberError<std::string>(c.text), std::string("json parse error: ") + c.error) << c.text;

    // F4 8F BF BF is U+10FFFF, the highest code point there is, just below the sequence refused
    // above.
    EXPECT_EQ(ReadMember<std::string>("{\"v\":\"caf\xC3\xA9 \xF4\x8F\xBF\xBF\"}"), "caf\xC3\xA9 \xF4\x8F\xBF\xBF");
    // A valid pair of escapes becomes one four-byte character. The double backslash is an escaped
    // backslash followed by ordinary letters, so it is not a surrogate.
    EXPECT_EQ(ReadMember<std::string>(R"({"v":"\ud83d\ude00 \\udc00"})"), "\xF0\x9F\x98\x80 \\udc00");
}

TEST(JsonText, NonFiniteFloatIsAnErrorAndLeavesTheBufferAsItWas)
{
    rapidjson::StringBuffer buffer;
    WriteJsonText(Holder<int32_t>{1}, buffer);
    // A float that is not finite raises an error the caller can catch, whereas the death test
    // below shows a double ending the process. The buffer still holds the earlier text, with no
    // half-written value behind it.
    EXPECT_EQ(ErrorText([&] { WriteJsonText(Holder<float>{std::numeric_limits<float>::quiet_NaN()}, buffer); }),
              "json value cannot be written as text: a number is not finite");
    EXPECT_STREQ(buffer.GetString(), R"({"v":1})");
}

TEST(SerializationDeathTest, WritingANonFiniteDoubleIsFatal)
{
    // The pattern is a regular expression matched against the child's stderr, so the parentheses
    // of the assertion's text are escaped.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            (void)WriteMember(std::numeric_limits<double>::infinity());
        },
        "Assert: isfinite\\( target \\)");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            (void)WriteMember(std::nan(""));
        },
        "Assert: isfinite\\( target \\)");
}

TEST(SerializationDeathTest, KeyThatIsNoJsonPointerIsFatal)
{
    // A JSON pointer that is not empty starts with a slash, so "channel" is a mistake in the
    // program and not in the data; that is why it ends the process instead of raising a
    // SerializeError.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            int32_t value = 1;
            rapidjson::Document document;
            SerializeData data(&document.GetAllocator());
            SerializeByPointer(value, "channel", data);
        },
        "JSON member keys are JSON pointers");
}

}  // namespace
}  // namespace Zelkor::Testing
