// The instrument table on its own: ids, lookups, the callbacks, errors and packet routing,
// with recording instruments and no device.
#include "kez_device/KezInstrumentTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {
namespace {

class RecordingInstrument : public KezInstrument
{
public:
    explicit RecordingInstrument(KezInstrumentType type) : mType(type) {}
    KezInstrumentType GetType() const override { return mType; }
    void SimulationStep(Tasks::TaskHandle&) override {}
    void ResetToDefault() override { ++mResets; }
    void HandleData(const KezDataHeader& header, const SharedSpanList&) override
    {
        mIds.push_back(header.mInstrumentId);
    }
    void FlushPendingData() override { ++mFlushes; }

    KezInstrumentType mType;
    std::vector<uint8_t> mIds;
    int mResets = 0, mFlushes = 0;
};

std::shared_ptr<RecordingInstrument> Cable()
{
    return std::make_shared<RecordingInstrument>(KezInstrumentType::DigitalProbe);
}

// Records what the table reports and announces.
struct TableFixture
{
    std::vector<std::pair<uint8_t, KezInstrumentError>> reported;
    std::vector<uint8_t> added, removed, errored;
    KezInstrumentTable table{nullptr,
                             [this](uint8_t id, const KezInstrumentError& e) { reported.emplace_back(id, e); }};
    Graph::RegistrationHandle onAdded = table.RegisterAddedCallback([this](uint8_t id) { added.push_back(id); });
    Graph::RegistrationHandle onRemoved = table.RegisterRemovedCallback([this](uint8_t id) { removed.push_back(id); });
    Graph::RegistrationHandle onError = table.RegisterErrorCallback([this](uint8_t id) { errored.push_back(id); });
    std::vector<std::pair<uint8_t, uint8_t>> attached;  // index, id
    KezInstrumentTable::Attach attach = [this](uint8_t index, uint8_t id, std::unique_lock<std::mutex>&) {
        attached.emplace_back(index, id);
    };
};

TEST(KezInstrumentTable, CableIdsCarryTheSlotAndTheLowFiveBitsOfThePlugCount)
{
    struct Case
    {
        uint8_t index, plugCount, id;
    };
    for (const Case c : {Case{1, 0, 0x20}, Case{2, 3, 0x43}, Case{5, 37, 0xA5}, Case{3, 31, 0x7F}})
    {
        TableFixture f;
        EXPECT_EQ(f.table.Add(c.index, c.plugCount, Cable(), f.attach), c.id);
        EXPECT_EQ(f.attached, (std::vector<std::pair<uint8_t, uint8_t>>{{c.index, c.id}}));
        const auto info = f.table.Snapshot()[c.index];
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->id, c.id);
        EXPECT_EQ(info->plugCount, c.plugCount);
    }
}

TEST(KezInstrumentTable, AddRemoveAndTheirRefusals)
{
    TableFixture f;
    auto scope = std::make_shared<RecordingInstrument>(KezInstrumentType::Oscilloscope);
    f.table.PlaceOscilloscope(scope);
    EXPECT_EQ(f.table.Oscilloscope(), scope);
    EXPECT_EQ(f.table.Get(0), scope);
    EXPECT_TRUE(f.added.empty());  // slot 0 is placed while the device is built

    auto cable = Cable();
    const uint8_t id = f.table.Add(1, 2, cable, f.attach);
    EXPECT_EQ(f.table.Get(id), cable);
    EXPECT_EQ(f.added, std::vector<uint8_t>{id});
    EXPECT_THROW(f.table.Add(1, 3, Cable(), f.attach), std::runtime_error);  // occupied
    EXPECT_THROW(f.table.Add(0, 0, Cable(), f.attach), std::runtime_error);
    EXPECT_THROW(f.table.Add(6, 0, Cable(), f.attach), std::runtime_error);

    std::vector<KezInstrumentTable::Removed> announced;
    f.table.Remove(id, [&](const KezInstrumentTable::Removed& r) { announced.push_back(r); });
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].index, 1);
    EXPECT_EQ(announced[0].plugCount, 2);
    EXPECT_EQ(announced[0].type, KezInstrumentType::DigitalProbe);
    EXPECT_EQ(f.removed, std::vector<uint8_t>{id});
    EXPECT_EQ(f.table.Get(id), nullptr);
    EXPECT_FALSE(f.table.Snapshot()[1].has_value());
    EXPECT_THROW(f.table.Remove(id, nullptr), std::runtime_error);
    EXPECT_THROW(f.table.Remove(0, nullptr), std::runtime_error);  // the oscilloscope stays
}

TEST(KezInstrumentTable, InstrumentErrorsAreReportedButNotTheOneTheDeviceImposes)
{
    TableFixture f;
    // An error the instrument already had when it was added is reported at once.
    auto broken = Cable();
    broken->SetError({7, "broken"});
    const uint8_t brokenId = f.table.Add(2, 0, broken, f.attach);
    auto cable = Cable();
    const uint8_t id = f.table.Add(1, 0, cable, f.attach);
    cable->SetError({5, "lost"});
    ASSERT_EQ(f.reported.size(), 2u);
    EXPECT_EQ(f.reported[0], std::make_pair(brokenId, KezInstrumentError{7, "broken"}));
    EXPECT_EQ(f.reported[1], std::make_pair(id, KezInstrumentError{5, "lost"}));

    // Recorded in the slot when the device's mailbox handles the report.
    EXPECT_TRUE(f.table.RecordError(id, {5, "lost"}));
    EXPECT_FALSE(f.table.RecordError(0x99, {5, "nobody"}));
    EXPECT_EQ(f.errored, std::vector<uint8_t>{id});
    EXPECT_EQ(f.table.Snapshot()[1]->error, (KezInstrumentError{5, "lost"}));

    auto healthy = Cable();
    f.table.Add(3, 0, healthy, f.attach);
    const KezInstrumentError imposed{KezInstrumentError::kDeviceFailed, ""};
    f.table.ImposeError(imposed);
    EXPECT_EQ(f.reported.size(), 2u);  // code 2 goes nowhere
    EXPECT_EQ(healthy->GetError(), imposed);
    for (size_t index : {1, 2, 3})
        EXPECT_EQ(f.table.Snapshot()[index]->error, imposed);
}

TEST(KezInstrumentTable, PacketsGoToTheirInstrumentAndFlushAndResetReachEveryOne)
{
    TableFixture f;
    auto scope = std::make_shared<RecordingInstrument>(KezInstrumentType::Oscilloscope);
    f.table.PlaceOscilloscope(scope);
    auto cable = Cable();
    const uint8_t id = f.table.Add(4, 1, cable, f.attach);
    std::vector<KezStreamCutter::CutPacket> packets(4);
    packets[0].header.mInstrumentId = 0;
    packets[1].header.mInstrumentId = id;
    packets[2].header.mInstrumentId = 0x55;  // nobody: dropped
    packets[3].header.mInstrumentId = 0;
    f.table.Deliver(packets);
    EXPECT_EQ(scope->mIds, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(cable->mIds, std::vector<uint8_t>{id});
    f.table.Flush();
    f.table.ResetToDefault();
    EXPECT_EQ(scope->mFlushes + cable->mFlushes, 2);
    EXPECT_EQ(scope->mResets + cable->mResets, 2);
}

// A cable that leaves still takes the packets of its id the data path holds, which it sent
// before it left, and publishes them: until the next cable to leave its slot takes its place.
// The cable plugged into the slot meanwhile gets its own.
TEST(KezInstrumentTable, ACableThatLeftStillTakesThePacketsItSentBefore)
{
    TableFixture f;
    const auto deliver = [&](std::vector<uint8_t> ids) {
        std::vector<KezStreamCutter::CutPacket> packets(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            packets[i].header.mInstrumentId = ids[i];
        f.table.Deliver(packets);
    };
    auto first = Cable();
    const uint8_t firstId = f.table.Add(2, 1, first, f.attach);
    deliver({firstId});
    f.table.Remove(firstId, nullptr);
    EXPECT_EQ(f.table.Get(firstId), nullptr);
    deliver({firstId, firstId});
    f.table.Flush();
    EXPECT_EQ(first->mIds, (std::vector<uint8_t>{firstId, firstId, firstId}));
    EXPECT_EQ(first->mFlushes, 1);

    auto second = Cable();
    const uint8_t secondId = f.table.Add(2, 2, second, f.attach);
    deliver({firstId, secondId});
    EXPECT_EQ(first->mIds.size(), 4u);
    EXPECT_EQ(second->mIds, std::vector<uint8_t>{secondId});
    f.table.Flush();
    EXPECT_EQ(first->mFlushes + second->mFlushes, 3);

    // The second leaves: the first is let go, and its id reaches nobody.
    f.table.Remove(secondId, nullptr);
    EXPECT_EQ(first.use_count(), 1);
    deliver({firstId, secondId});
    EXPECT_EQ(first->mIds.size(), 4u);
    EXPECT_EQ(second->mIds.size(), 2u);
}

TEST(KezInstrumentTable, AttachMayReleaseTheLockAroundWorkThatNeedsTheTable)
{
    TableFixture f;
    std::optional<InstrumentInfo> seen = InstrumentInfo{};
    const uint8_t id = f.table.Add(1, 0, Cable(), [&](uint8_t index, uint8_t, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        seen = f.table.Snapshot()[index];  // the device's error path imposes errors on the table
        lock.lock();
    });
    EXPECT_FALSE(seen.has_value());  // not occupied until the step is done
    EXPECT_TRUE(f.table.Snapshot()[1].has_value());
    EXPECT_EQ(f.added, std::vector<uint8_t>{id});
}

}  // namespace
}  // namespace Zelkor::Testing
