/*
 * Checks that a message carries the type name its class hands to the Data constructor, that copies
 * share one internal record while a move takes the name along, and that the memory size is zero
 * unless a class overrides it.
 */
#include "packed_data_collection/Data.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

class SampleMessage : public Data
{
public:
    static const std::string* TypeName()
    {
        static const std::string name = "Zelkor::Graph::SampleMessage";
        return &name;
    }
    SampleMessage() : Data(TypeName()) {}
};

// Borrows SampleMessage's type name, so the memory size is what sets the two classes apart.
class SizedMessage : public Data
{
public:
    SizedMessage() : Data(SampleMessage::TypeName()) {}
    std::uint64_t GetMemorySize() const override { return 42; }
};

}  // namespace

TEST(Data, CarriesTheTypeNameAndSharesItWithCopies)
{
    SampleMessage message;
    EXPECT_EQ(message.GetTypeName(), "Zelkor::Graph::SampleMessage");
    SampleMessage copy = message;
    EXPECT_EQ(copy.Internals(), message.Internals()) << "copies share one record";
    SampleMessage moved = std::move(copy);
    // Reading the moved-from message is intended: it must still answer, with an empty name.
    EXPECT_EQ(copy.GetTypeName(), "");
    EXPECT_EQ(moved.GetTypeName(), "Zelkor::Graph::SampleMessage");
}

TEST(Data, MemorySizeIsZeroUnlessTheMessageSaysOtherwise)
{
    std::unique_ptr<Data> plain = std::make_unique<SampleMessage>();
    std::unique_ptr<Data> sized = std::make_unique<SizedMessage>();
    EXPECT_EQ(plain->GetMemorySize(), 0u);
    EXPECT_EQ(sized->GetMemorySize(), 42u);
}

}  // namespace Zelkor::Testing
