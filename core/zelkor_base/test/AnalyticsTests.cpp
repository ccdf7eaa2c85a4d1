/*
 * Checks how analytics events travel from an emitter to its subscribers, and how they are written
 * to and read from JSON. A Receiver registers a callback with the emitter's registry and stores
 * the events it is handed; the tests emit, then compare what arrived with the count the emitter
 * keeps per name. A cap given with a call limits delivery by that count. The JSON tests need no
 * emitter: they turn an event into text and back, and show that numbers lose their original type
 * on the way.
 */
#include "zelkor_base/Analytics.h"

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace Zelkor::Analytics;

namespace {
// Collects the events a registry delivers.
struct Receiver
{
    // The callback captures this, so a Receiver must stay where it was built. Registration comes
    // last in construction too: by the time an event can arrive, the mutex and the vector it uses
    // already exist.
    explicit Receiver(AnalyticsEmitter& emitter)
        : mHandle(emitter.GetRegistry()->RegisterCallback([this](AnalyticsEvent event) {
              std::lock_guard lock(mMutex);
              mEvents.push_back(std::move(event));
          }))
    {
    }
    // Takes the same lock as the callback, so counting does not race with a delivery from another
    // thread.
    size_t CountOf(const std::string& name)
    {
        std::lock_guard lock(mMutex);
        size_t count = 0;
        for (const auto& event : mEvents)
            count += event.mName == name ? 1 : 0;
        return count;
    }
    std::mutex mMutex;
    std::vector<AnalyticsEvent> mEvents;
    Graph::RegistrationHandle mHandle;  // last: released before the events go
};
}  // namespace

TEST(AnalyticsEmit, DeliversNameArgumentsAndFlagToEverySubscriber)
{
    AnalyticsEmitter emitter;
    Receiver first(emitter);
    Receiver second(emitter);
    emitter.Emit("deviceStateError",
                 {{"deviceType", std::string("Kez")}, {"deviceId", uint64_t{77}}, {"errorMessage", std::string("x")}},
                 EmitOptions{true});
    // Read without the lock: Emit runs the callbacks before it returns, and no other thread emits
    // here.
    ASSERT_EQ(first.mEvents.size(), 1u);
    ASSERT_EQ(second.mEvents.size(), 1u);
    const AnalyticsEvent& event = first.mEvents[0];
    EXPECT_EQ(event.mName, "deviceStateError");
    EXPECT_TRUE(event.mShouldUploadLogs);
    EXPECT_EQ(std::get<std::string>(event.mArgs.at("deviceType")), "Kez");
    EXPECT_EQ(std::get<uint64_t>(event.mArgs.at("deviceId")), 77u);
    EXPECT_EQ(event.GetTypeName(), "Zelkor::Analytics::AnalyticsEvent");
    // Each subscriber received its own copy.
    EXPECT_NE(&first.mEvents[0].mArgs, &second.mEvents[0].mArgs);
    EXPECT_EQ(second.mEvents[0].mArgs.size(), 3u);
}

TEST(AnalyticsEmit, DefaultEvent)
{
    AnalyticsEvent event;
    EXPECT_TRUE(event.mName.empty());
    EXPECT_TRUE(event.mArgs.empty());
    EXPECT_FALSE(event.mShouldUploadLogs);
    AnalyticsEvent copy = event;
    EXPECT_EQ(copy.Internals(), event.Internals());
}

TEST(AnalyticsEmit, CapPerNameCountsEveryEmission)
{
    AnalyticsEmitter emitter;
    Receiver receiver(emitter);
    // Of 15 emissions capped at 10, the first ten are delivered and counted. The five refused ones
    // do not raise the count, which is why GetCount also stays at 10.
    for (int i = 0; i < 15; ++i)
        emitter.Emit("updateUsbDevicesFailure", {}, EmitOptions{true, 10});
    // The cap is compared with this name's own count, so the ten events above do not use it up.
    emitter.Emit("other", {}, EmitOptions{false, 10});
    EXPECT_EQ(receiver.CountOf("updateUsbDevicesFailure"), 10u);
    EXPECT_EQ(emitter.GetCount("updateUsbDevicesFailure"), 10u);
    EXPECT_EQ(receiver.CountOf("other"), 1u);

    // Uncapped events count too: a cap given later sees them.
    for (int i = 0; i < 5; ++i)
        emitter.Emit("kezBadData", {}, {});
    // Five are already counted, more than the 3 allowed by this call, so nothing is delivered and
    // the count stays at 5.
    emitter.Emit("kezBadData", {}, EmitOptions{false, 3});
    EXPECT_EQ(receiver.CountOf("kezBadData"), 5u);
    emitter.Emit("kezBadData", {}, {});
    EXPECT_EQ(receiver.CountOf("kezBadData"), 6u) << "the cap holds only for the call that gives it";
}

TEST(AnalyticsEmit, WithoutSubscribersStillCounts)
{
    AnalyticsEmitter emitter;
    // The count belongs to the emitter and does not depend on anybody listening. Asking for a name
    // that was not emitted gives 0 rather than an error.
    emitter.Emit("kezFwAssert", {}, {});
    emitter.Emit("kezFwAssert", {}, {});
    EXPECT_EQ(emitter.GetCount("kezFwAssert"), 2u);
    EXPECT_EQ(emitter.GetCount("never"), 0u);
}

TEST(AnalyticsEmit, ProcessWideEmitter)
{
    // The emitter is shared by the whole process, so the check counts what this receiver got while
    // registered, not the emitter's running total.
    Receiver receiver(GetAnalyticsEmitter());
    EmitEvent("kezSmartCableConnected", {{"deviceId", uint64_t{1}}});
    EXPECT_EQ(receiver.CountOf("kezSmartCableConnected"), 1u);
    EXPECT_EQ(&GetAnalyticsEmitter(), &GetAnalyticsEmitter());
}

// 8 threads with 200 tries each make 1600 attempts for 500 places. Testing the cap and raising the
// count must be one step: if two threads could both see 499, 501 events would go out.
TEST(AnalyticsEmitRace, ConcurrentEmittersOfACappedNameDeliverExactlyTheCap)
{
    AnalyticsEmitter emitter;
    Receiver receiver(emitter);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    constexpr uint64_t kCap = 500;
    {
        // The inner block ends by joining the threads, so the counts below are read after the last
        // emission.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                {
                    emitter.Emit("capped", {{"thread", int32_t{t}}}, EmitOptions{false, kCap});
                    emitter.Emit("name" + std::to_string(i % 13), {}, {});  // grows the table concurrently
                }
            });
    }
    EXPECT_EQ(receiver.CountOf("capped"), kCap);
    EXPECT_EQ(emitter.GetCount("capped"), kCap);
    uint64_t others = 0;
    for (int i = 0; i < 13; ++i)
        others += emitter.GetCount("name" + std::to_string(i));
    // The uncapped names share 8 * 200 = 1600 emissions; a smaller sum would mean an increment was
    // lost while the table grew.
    EXPECT_EQ(others, uint64_t{kThreads} * kPerThread);
}

TEST(AnalyticsJson, WritesOwnMembersInOrder)
{
    AnalyticsEvent event;
    event.mName = "kezBadData";
    event.mArgs = {{"error", std::string("short packet")}};
    event.mShouldUploadLogs = true;
    EXPECT_EQ(ToJsonText(event), R"({"name":"kezBadData","args":{"error":"short packet"},"shouldUploadLogs":true})");

    struct Case
    {
        AnalyticsValue value;
        const char* json;
    };
    // One case per alternative. The 8-bit values must come out as numbers, not characters, and the
    // largest uint64_t must keep all 20 digits, which a detour through double would not.
    const Case cases[] = {
        {std::string("text"), R"("text")"},
        {int8_t{-5}, "-5"},
        {int16_t{-300}, "-300"},
        {int32_t{-70000}, "-70000"},
        {int64_t{-5000000000}, "-5000000000"},
        {uint8_t{200}, "200"},
        {uint16_t{60000}, "60000"},
        {uint32_t{4000000000u}, "4000000000"},
        {uint64_t{18446744073709551615u}, "18446744073709551615"},
        {2.5, "2.5"},
        {0.5f, "0.5"},
    };
    for (const auto& c : cases)
    {
        AnalyticsEvent one;
        one.mArgs = {{"v", c.value}};
        // An empty name and a false flag are still written; default values are not left out.
        EXPECT_EQ(ToJsonText(one),
                  std::string(R"({"name":"","args":{"v":)") + c.json + R"(},"shouldUploadLogs":false})")
            << c.json;
    }
}

TEST(AnalyticsJson, ReadsStringsAsStringsAndNumbersAsSinglePrecision)
{
    AnalyticsEvent event;
    // 2^53 + 1 is 9007199254740993. A float has 24 significant bits, so the nearest one it can
    // hold is 2^53.
    event.mArgs = {{"deviceId", uint64_t{(1ull << 53) + 1}}, {"deviceType", std::string("Kez")}};
    const std::string text = ToJsonText(event);

    AnalyticsEvent back;
    ReadJsonText(back, text);
    ASSERT_EQ(back.mArgs.size(), 2u);
    EXPECT_EQ(std::get<std::string>(back.mArgs.at("deviceType")), "Kez");
    // JSON does not record which integer type was written, so the uint64_t comes back as the float
    // alternative. Code that reads events back must not ask for the original type.
    ASSERT_TRUE(std::holds_alternative<float>(back.mArgs.at("deviceId")));
    const float read = std::get<float>(back.mArgs.at("deviceId"));
    EXPECT_EQ(read, 9007199254740992.0f);  // 2^53: the last bit is lost
    EXPECT_NE(static_cast<uint64_t>(read), (1ull << 53) + 1);
}

TEST(AnalyticsJson, ReadErrors)
{
    struct Case
    {
        const char* json;
        const char* error;
    };
    // The first four fail at a single value, since true, null, an array and an object are neither
    // string nor number. The last two fail earlier, because "args" itself is not an object.
    const Case cases[] = {
        {R"({"name":"a","args":{"v":true},"shouldUploadLogs":false})", "all variant options failed to parse"},
        {R"({"name":"a","args":{"v":null},"shouldUploadLogs":false})", "all variant options failed to parse"},
        {R"({"name":"a","args":{"v":[1]},"shouldUploadLogs":false})", "all variant options failed to parse"},
        {R"({"name":"a","args":{"v":{}},"shouldUploadLogs":false})", "all variant options failed to parse"},
        {R"({"name":"a","args":[],"shouldUploadLogs":false})", "json value is not a map"},
        {R"({"name":"a","args":"x","shouldUploadLogs":false})", "json value is not a map"},
    };
    for (const auto& c : cases)
    {
        AnalyticsEvent event;
        try
        {
            ReadJsonText(event, c.json);
            // ADD_FAILURE does not leave the function as FAIL would, so the remaining cases still
            // run.
            ADD_FAILURE() << "no exception for " << c.json;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), c.error) << c.json;
        }
    }
}

}  // namespace Zelkor::Testing
