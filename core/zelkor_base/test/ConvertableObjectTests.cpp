/*
 * Checks how objects carry their type name and how that name guards JSON reading. An object holds
 * a shared internals record: copying adds an owner, moving hands the record over and leaves the
 * source without one. Reading and Event supply their names through TypeName(), and SerializeTypeId
 * writes the name or compares it with the one in the text.
 */
#include "zelkor_base/ConvertableObject.h"
#include "zelkor_base/JsonText.h"
#include "zelkor_base/Serialization.h"

#include "zelkor_base/testing/SerializationTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace Zelkor::Testing {
namespace {

// Stops the build if the base could be created on its own, without a subclass to give it a name.
static_assert(std::is_abstract_v<ConvertableObject>);

// An intermediate base passes its subclass's name on.
class Message : public ConvertableObject
{
protected:
    explicit Message(const std::string* typeName) : ConvertableObject(typeName) {}
};

class Reading : public Message
{
public:
    static const std::string* TypeName()
    {
        // The constructor receives a pointer to this string, and a static local keeps one address
        // for all instances and outlives the function call.
        static const std::string name = "Zelkor::Testing::Reading";
        return &name;
    }
    Reading() : Message(TypeName()) {}

    int32_t mValue = 0;

    static void Serialize(Reading& self, SerializeData& data)
    {
        // The type id comes first, so text of another type throws before mValue is touched.
        SerializeTypeId(self, data);
        SerializeByPointer(self.mValue, "/value", data);
    }
};

class Event : public ConvertableObject
{
public:
    static const std::string* TypeName()
    {
        static const std::string name = "Zelkor::Testing::Event";
        return &name;
    }
    Event() : ConvertableObject(TypeName()) {}
    static void Serialize(Event& self, SerializeData& data) { SerializeTypeId(self, data); }
};

TEST(ConvertableObject, CopiesShareOneInternalsRecord)
{
    Reading source;
    Reading copy(source);
    EXPECT_EQ(copy.GetTypeName(), "Zelkor::Testing::Reading");
    EXPECT_EQ(copy.Internals().get(), source.Internals().get());
    // A count of 2 also shows that Internals() returns a reference; a returned shared_ptr would be
    // a third owner.
    EXPECT_EQ(source.Internals().use_count(), 2);

    Reading other;
    // A weak pointer watches the record without owning it, so it expires as soon as the assignment
    // drops the last owner.
    std::weak_ptr<const Detail::ConvertableObjectInternals> oldRecord = other.Internals();
    other = source;
    EXPECT_TRUE(oldRecord.expired());
    // The owners are now source, copy and other.
    EXPECT_EQ(source.Internals().use_count(), 3);
}

TEST(ConvertableObject, MovedFromObjectHasNoInternalsAndAnEmptyName)
{
    Reading source;
    const auto* record = source.Internals().get();
    Reading moved(std::move(source));
    EXPECT_EQ(moved.Internals().get(), record);
    EXPECT_EQ(source.Internals(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    // With no record to read the name from, GetTypeName() must still answer, and gives an empty
    // string.
    EXPECT_EQ(source.GetTypeName(), "");

    Reading target;
    std::weak_ptr<const Detail::ConvertableObjectInternals> oldRecord = target.Internals();
    target = std::move(moved);
    EXPECT_TRUE(oldRecord.expired());
    EXPECT_EQ(target.GetTypeName(), "Zelkor::Testing::Reading");
    EXPECT_EQ(moved.GetTypeName(), "");
    // Both moves transferred ownership, so source and moved hold no leftover share.
    EXPECT_EQ(target.Internals().use_count(), 1);
}

TEST(ConvertableObject, CopiesOnManyThreadsKeepTheCountRight)
{
    auto shared = std::make_shared<const Reading>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            // Each pass raises and lowers the count of the one record that all four threads share.
            // If those updates were not atomic, some could be lost, leaving a wrong count or
            // freeing the record too early.
            for (int i = 0; i < 1000; ++i)
            {
                Reading copy(*shared);
                EXPECT_EQ(copy.GetTypeName(), "Zelkor::Testing::Reading");
            }
        });
    // The count is exact only once no thread can still hold a copy.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared->Internals().use_count(), 1);
}

TEST(ConvertableObject, TypeIdRoundTrip)
{
    Reading reading;
    reading.mValue = 12;
    EXPECT_EQ(ToJsonText(reading), R"({"type":"Zelkor::Testing::Reading","value":12})");
    Reading back;
    ReadJsonText(back, ToJsonText(reading));
    EXPECT_EQ(back.mValue, 12);
}

TEST(ConvertableObject, TypeIdReadErrors)
{
    struct Case
    {
        const char* text;
        std::string expected;
    };
    // An empty name is a mismatch like any other, so its message ends right after "actual: ". A
    // missing or non-string type fails earlier, in the string reader, before names are compared.
    const Case cases[] = {
        {R"({"type":"Zelkor::Testing::Event","value":1})",
         "serialization: incorrect type id. expected: Zelkor::Testing::Reading, actual: Zelkor::Testing::Event"},
        {R"({"type":"","value":1})", "serialization: incorrect type id. expected: Zelkor::Testing::Reading, actual: "},
        {R"({"value":1})", "json value is not present for IsRapidJsonType<std::string>"},
        {R"({"type":1,"value":1})", "json value is not an IsRapidJsonType<std::string>. It's a Number"},
    };
    for (const auto& c : cases)
    {
        Reading reading;
        EXPECT_EQ(ErrorText([&] { ReadJsonText(reading, c.text); }), c.expected) << c.text;
    }
    // The name refused for a Reading is accepted for an Event; an exception here would fail the
    // test.
    Event event;
    ReadJsonText(event, R"({"type":"Zelkor::Testing::Event"})");
}

}  // namespace
}  // namespace Zelkor::Testing
