/*
 * Checks how std::variant values travel to JSON text and back, and which error texts come out when
 * a read fails. The first group uses small structs that carry a tag, so an alternative becomes an
 * object whose "type" names it, and a read picks the alternative by that text. The second group
 * uses plain strings, booleans and numbers, which are written bare and chosen on reading by the
 * kind of JSON value found. Most cases go through helpers that put the value under the key "v", so
 * error paths begin with /v. Expected texts are compared whole, so any change of wording, order or
 * punctuation in the serializer's messages shows up here.
 */
#include "zelkor_base/JsonText.h"
#include "zelkor_base/Serialization.h"

#include "zelkor_base/testing/SerializationTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace Zelkor::Testing {
namespace {

// Does not handle its tag itself: the "type" seen around a Circle in the expected JSON comes from
// the variant step, not from Serialize.
struct Circle
{
    static constexpr VariantTag kVariantTag{"Circle"};
    int32_t mRadius = 0;
    bool operator==(const Circle&) const = default;
    static void Serialize(Circle& self, SerializeData& data) { SerializeByPointer(self.mRadius, "/radius", data); }
};

// Writes its own tag as well, as an alternative may when it is also used on its own.
struct Square
{
    static constexpr VariantTag kVariantTag{"Square"};
    int32_t mSide = 0;
    // The default differs from every colour in the JSON read below, so a read that left it in
    // place would not compare equal.
    std::string mColour = "red";
    bool operator==(const Square&) const = default;
    static void Serialize(Square& self, SerializeData& data)
    {
        // Must stay ahead of the members: it puts "type" first when a Square is written on its
        // own, and on reading it throws on a wrong or absent tag before side or colour is touched.
        SerializeVariantId(self, data);
        SerializeByPointer(self.mSide, "/side", data);
        SerializeByPointer(self.mColour, "/colour", data);
    }
};

// A tag that is a prefix of another: matching is on the whole text.
struct Sq
{
    static constexpr VariantTag kVariantTag{"Sq"};
    bool operator==(const Sq&) const = default;
    static void Serialize(Sq&, SerializeData&) {}
};

using Shape = std::variant<Circle, Square, Sq>;

TEST(TaggedVariant, WritesTagFirstThenMembers)
{
    // Both the variant step and Square::Serialize deal with the tag here, yet "type" must appear
    // only once.
    EXPECT_EQ(WriteMember<Shape>(Square{3, "blue"}), R"({"v":{"type":"Square","side":3,"colour":"blue"}})");
    EXPECT_EQ(WriteMember<Shape>(Circle{2}), R"({"v":{"type":"Circle","radius":2}})");
    // An alternative without members is still an object with its tag.
    EXPECT_EQ(WriteMember<Shape>(Sq{}), R"({"v":{"type":"Sq"}})");
}

TEST(TaggedVariant, RoundTripsEveryAlternative)
{
    // Comparing variants compares the index as well as the content, so a value that came back as
    // the wrong alternative would fail.
    for (const Shape& shape : {Shape{Circle{5}}, Shape{Square{4, "green"}}, Shape{Sq{}}})
        EXPECT_EQ(ReadMember<Shape>(WriteMember(shape)), shape);
}

TEST(TaggedVariant, ReadsByTagWhereverItStands)
{
    // The tag stands after the members it governs, so it has to be looked up by key before they
    // are read. The unknown key "extra" is ignored.
    EXPECT_EQ(ReadMember<Shape>(R"({"v":{"side":7,"colour":"x","type":"Square","extra":1}})"), (Shape{Square{7, "x"}}));
    // A variant read replaces the alternative held before.
    Holder<Shape> holder{Square{1, "y"}};
    ReadJsonText(holder, R"({"v":{"type":"Circle","radius":9}})");
    EXPECT_EQ(holder.v, (Shape{Circle{9}}));
}

TEST(TaggedVariant, ReadErrorTexts)
{
    struct Case
    {
        const char* text;
        std::string expected;
    };
    // A string tag that matches no alternative ends in the first text; a value that is absent or
    // not an object ends in the second. An absent or non-string tag gives neither, but the error
    // of reading a std::string.
    const std::string kNoType = "all variant options failed to parse | no such type";
    const std::string kNoOption = "all variant options failed to parse | expected an object";
    // Tags must match exactly: "square" differs in case, "Square " has a trailing space, and
    // "Squar" lies between the tags Sq and Square, so a prefix match in either direction would
    // wrongly accept it.
    const Case cases[] = {
        {R"({"v":{"type":"Triangle"}})", kNoType},
        {R"({"v":{"type":"square","side":1,"colour":""}})", kNoType},
        {R"({"v":{"type":"Squar"}})", kNoType},
        {R"({"v":{"type":"Square "}})", kNoType},
        {R"({"v":5})", kNoOption + ", not a number"},
        {R"({"v":[{"type":"Circle"}]})", kNoOption + ", not an array"},
        {R"({"v":null})", kNoOption + ", not null"},
        {R"({})", kNoOption},
        {R"({"v":{"radius":1}})", "json value is not present for IsRapidJsonType<std::string> | expected a string"},
        {R"({"v":{"type":5}})", "json value is not an IsRapidJsonType<std::string>. It's a Number | expected a string"},
        // The matching alternative's own failure ends the read; later ones are not tried.
        {R"({"v":{"type":"Square","colour":"c"}})",
         "json value is not present for IsRapidJsonType<int> | expected an integer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadMemberTexts<Shape>(c.text), c.expected) << c.text;
}

TEST(TaggedVariant, ReadErrorsSayWhereWhatWasFoundAndTheTags)
{
    // The accepted tags are listed in the order of the alternatives in Shape.
    const std::string kTags = R"("Circle", "Square", "Sq")";
    const std::string kNoOption = ": all variant options failed to parse: ";
    // The path points at the part to blame: /v/type for the tag, /v when the value itself is
    // absent or no object, and /v/side once the tag has matched and a member fails.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"v":{"type":"Triangle"}})",
         "/v/type" + kNoOption + R"(no such type (found "Triangle"; accepted: )" + kTags + ")"},
        {R"({"v":5})", "/v" + kNoOption +
                           R"(expected an object, not a number (found 5; accepted: an object whose "type" is one of )" +
                           kTags + ")"},
        {R"({})", "/v" + kNoOption + R"(expected an object (missing; accepted: an object whose "type" is one of )" +
                      kTags + ")"},
        {R"({"v":{"radius":1}})",
         "/v/type: json value is not present for IsRapidJsonType<std::string>: expected a string (missing; accepted: " +
             kTags + ")"},
        {R"({"v":{"type":5}})",
         "/v/type: json value is not an IsRapidJsonType<std::string>. It's a Number: expected a string (found 5; "
         "accepted: " +
             kTags + ")"},
        {R"({"v":{"type":"Square","colour":"c"}})",
         "/v/side: json value is not present for IsRapidJsonType<int>: expected an integer (missing; accepted: a whole "
         "number from -2147483648 to 2147483647)"},
    };
    for (const auto& [text, line] : cases)
        EXPECT_EQ(ReadMemberFailure<Shape>(text), line) << text;
    // The variant id step on its own names "/type" too.
    EXPECT_EQ(ReadMemberFailure<Square>(R"({"v":{"type":"Circle","side":1,"colour":""}})"),
              R"(/v/type: serialization: incorrect variant id. expected: Square, actual: Circle (found "Circle"; )"
              R"(accepted: "Square"))");
}

TEST(TaggedVariant, FailedReadKeepsTheHeldAlternative)
{
    Holder<Shape> holder{Circle{4}};
    // The tag matches Square and the failure comes only at its side, so the new alternative must
    // not replace the held one until its whole read has succeeded.
    EXPECT_ANY_THROW(ReadJsonText(holder, R"({"v":{"type":"Square","side":"wide"}})"));
    EXPECT_EQ(holder.v, (Shape{Circle{4}}));
}

TEST(TaggedVariant, VariantIdStepOnItsOwn)
{
    EXPECT_EQ(ToJsonText(Square{1, "r"}), R"({"type":"Square","side":1,"colour":"r"})");
    Square square;
    EXPECT_EQ(ErrorText([&] { ReadJsonText(square, R"({"type":"Circle","side":1,"colour":"r"})"); }),
              "serialization: incorrect variant id. expected: Square, actual: Circle");
    EXPECT_EQ(ErrorText([&] { ReadJsonText(square, R"({"side":1,"colour":"r"})"); }),
              "json value is not present for IsRapidJsonType<std::string>");
}

// Copying always throws, which is how the test below gets a variant into the valueless state.
// Declaring the copy constructor removes the implicit default one, so that is declared again for
// creating the source object.
struct Fragile
{
    static constexpr VariantTag kVariantTag{"Fragile"};
    Fragile() = default;
    Fragile(const Fragile&) { throw std::logic_error("copy refused"); }
    Fragile& operator=(const Fragile&) = default;
    static void Serialize(Fragile&, SerializeData&) {}
};

TEST(TaggedVariant, WritingAValuelessVariantThrowsBadVariantAccess)
{
    std::variant<Circle, Fragile> broken;
    const Fragile source;
    // The Circle is destroyed before the Fragile is built in its place, so the throwing copy
    // leaves the variant holding nothing.
    EXPECT_THROW(broken.emplace<Fragile>(source), std::logic_error);
    // An ASSERT, because the write below proves nothing unless the variant really is valueless.
    ASSERT_TRUE(broken.valueless_by_exception());
    EXPECT_THROW((void)ToJsonText(broken), std::bad_variant_access);
}

TEST(UntaggedVariant, WritesTheHeldScalar)
{
    using Value = std::variant<std::string, int32_t, bool, double>;
    EXPECT_EQ(WriteMember<Value>(std::string("x")), R"({"v":"x"})");
    EXPECT_EQ(WriteMember<Value>(5), R"({"v":5})");
    EXPECT_EQ(WriteMember<Value>(true), R"({"v":true})");
    EXPECT_EQ(WriteMember<Value>(0.25), R"({"v":0.25})");
}

TEST(UntaggedVariant, FirstAlternativeOfTheValuesKindIsTaken)
{
    using Value = std::variant<std::string, bool, int32_t, double>;
    EXPECT_EQ(ReadMember<Value>(R"({"v":"x"})"), Value(std::string("x")));
    EXPECT_EQ(ReadMember<Value>(R"({"v":false})"), Value(false));
    // The bool alternative comes earlier but does not take a number, so 7 goes to int32_t, which
    // stands before double.
    EXPECT_EQ(ReadMember<Value>(R"({"v":7})"), Value(7));

    // The first arithmetic alternative takes every number, whatever its width.
    using FloatFirst = std::variant<float, int64_t, uint64_t>;
    EXPECT_EQ(ReadMember<FloatFirst>(R"({"v":7})"), FloatFirst(7.0f));
    using NarrowFirst = std::variant<int8_t, std::string>;
    // 300 does not fit int8_t and is wrapped without an error: 300 - 256 = 44.
    EXPECT_EQ(ReadMember<NarrowFirst>(R"({"v":300})"), NarrowFirst(static_cast<int8_t>(44)));
}

// A string or any of the arithmetic types: each writes as its own JSON scalar.
TEST(UntaggedVariant, EveryScalarAlternativeWrites)
{
    using Value = std::variant<std::string, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                               uint64_t, float, double>;
    // The casts select the alternative, since a bare -8 would be an int. The unsigned values are
    // the maxima of their types, so writing one through a signed type of the same width would
    // print -1. The 8-bit types must come out as numbers, not characters.
    const std::pair<Value, const char*> cases[] = {
        {std::string("s"), R"("s")"},
        {true, "true"},
        {static_cast<int8_t>(-8), "-8"},
        {static_cast<uint8_t>(255), "255"},
        {static_cast<int16_t>(-16), "-16"},
        {static_cast<uint16_t>(65535), "65535"},
        {static_cast<int32_t>(-32), "-32"},
        {static_cast<uint32_t>(4294967295u), "4294967295"},
        {static_cast<int64_t>(-64), "-64"},
        {static_cast<uint64_t>(18446744073709551615u), "18446744073709551615"},
        {0.5f, "0.5"},
        {0.25, "0.25"},
    };
    for (const auto& [value, json] : cases)
        EXPECT_EQ(WriteMember(value), std::string(R"({"v":)") + json + "}") << json;
}

TEST(UntaggedVariant, ReadErrorTexts)
{
    using Value = std::variant<std::string, bool, int32_t, double>;
    struct Case
    {
        const char* text;
        std::string expected;
    };
    // Each kind is named once, in order of first appearance, so int32_t and double together give a
    // single "a number".
    const std::string kNoOption = "all variant options failed to parse | expected a string or a boolean or a number";
    const Case cases[] = {
        {R"({})", kNoOption},
        {R"({"v":null})", kNoOption + ", not null"},
        {R"({"v":[1]})", kNoOption + ", not an array"},
        {R"({"v":{"type":"x"}})", kNoOption + ", not an object"},
        // The int alternative comes first among the numbers and refuses a fraction.
        {R"({"v":1.5})", "json value is not an IsRapidJsonType<int>. It's a Number | expected an integer, not a "
                         "number with a fraction or an exponent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadMemberTexts<Value>(c.text), c.expected) << c.text;
    // Without a string alternative a quoted "5" is refused; it is not converted to a number.
    EXPECT_EQ((ReadMemberTexts<std::variant<int32_t, double>>(R"({"v":"5"})")),
              "all variant options failed to parse | expected a number, not a string");
}

TEST(UntaggedVariant, ReadErrorsSayWhatWasFoundAndTheKindsTaken)
{
    // The accepted part spells a boolean out as its two literals, and the found part quotes the
    // offending JSON; for an absent value "missing" takes its place.
    EXPECT_EQ((ReadMemberFailure<std::variant<std::string, bool, int32_t, double>>(R"({"v":[1]})")),
              "/v: all variant options failed to parse: expected a string or a boolean or a number, not an array "
              "(found [1]; accepted: a string or true or false or a number)");
    EXPECT_EQ((ReadMemberFailure<std::variant<int32_t, double>>(R"({})")),
              "/v: all variant options failed to parse: expected a number (missing; accepted: a number)");
}

}  // namespace
}  // namespace Zelkor::Testing
