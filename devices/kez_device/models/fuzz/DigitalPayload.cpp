// Digital packet payloads as the instrument and its smart cables send them, each spread over
// up to three bulk buffers, decoded as the logic-analyzer instrument decodes them: the
// packet word and start part, the cable channel by orientation, the run-length bytes copied
// into a digital sequence, whose samples are walked and which is appended to the channel's
// collection. The bytes are the device's: a payload is refused with a KezSerializationError,
// bad runs with the sequence's or collection's exception, and nothing may end the process.
//
// Input: a list of payloads, each a 4-byte head and then its bytes. Head: bytes 0-1 the
// payload length (little-endian, below 2048), bytes 2 and 3 the cuts into buffers; bit 7
// of byte 3 picks the cable orientation.
#include "zelkor_base/testing/FuzzInput.h"

#include "digital_data/DigitalDataCollection2.h"
#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/models/ProbeConfigurationMapping.h"
#include "zelkor_base/Exceptions.h"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Zelkor::Fuzz {
namespace {

using namespace Graph;

// Every run of a message, forwards and a few edges backwards; the counts agree.
void Walk(const DigitalData& message)
{
    const Digital::DigitalSequence& sequence = message.GetSequence();
    std::uint64_t count = 0;
    try
    {
        count = sequence.GetSampleCount();
    }
    catch (const SerializationError&)
    {
        return;  // refused runs; every later use refuses them the same way
    }
    if (count == 0)
        return;
    auto reference = sequence.GetSampleReference(0);
    while (reference.NextRun())
    {
    }
    if (reference.RunFirstSample() != static_cast<std::int64_t>(count))
        __builtin_trap();
    auto back = sequence.GetSampleReference(static_cast<std::int64_t>(count - 1));
    for (int step = 0; step < 16 && back.PreviousEdge(Digital::SampleReference::kAny); ++step)
    {
    }
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    using namespace Zelkor::Fuzz;
    Fuzz::Input input(data, size);
    auto manager = std::make_shared<Slab::Manager>(4096);
    std::array<std::optional<DigitalDataCollection2>, 4> collections;
    while (!input.Empty())
    {
        const auto length = static_cast<std::size_t>(input.Take<std::uint16_t>() % 2048);
        const auto cutA = input.Take<std::uint8_t>();
        const auto cutB = input.Take<std::uint8_t>();
        const SharedSpanList payload = Fuzz::Split(input.Bytes(length), cutA, cutB & 0x7F);
        KezDigitalPacketHeader packet;
        try
        {
            packet = ParseKezDigitalMessage(payload);
        }
        catch (const KezSerializationError&)
        {
            continue;
        }
        if (uint64_t{packet.mDataOffset} + packet.mRleByteCount > payload.Size())
            __builtin_trap();
        const auto orientation = (cutB & 0x80) ? CableOrientation::CC2 : CableOrientation::CC1;
        const auto channel = MapProbeChannel(orientation, packet.mChannel);
        if (!channel)
            continue;
        if (*channel >= collections.size())
            __builtin_trap();
        std::vector<std::uint8_t> runs(packet.mRleByteCount);
        if (!runs.empty())
            payload.Copy(runs.data(), packet.mDataOffset, runs.size());
        Digital::DigitalSequence sequence(Digital::CopyToByteArray(runs.data(), runs.size()),
                                          packet.mInitialBitState ? Digital::BitState::High : Digital::BitState::Low,
                                          Digital::Ratio());
        const DigitalData message(std::move(sequence));
        Walk(message);
        auto& collection = collections[*channel];
        if (!collection || packet.mStart)
        {
            collection.emplace(DigitalDataCollection2::Configuration(manager), 64);
            collection->SetSamplingConfiguration(SamplingConfiguration{1e6, GraphTime()});
        }
        try
        {
            auto writer = collection->GetWriter();
            writer.PushBack(message);
        }
        catch (const std::invalid_argument&)
        {
        }
        catch (const std::runtime_error&)
        {
        }
        const SampleInterval interval = collection->GetReader().GetSampleInterval();
        if (interval.mEnd < interval.mBegin)
            __builtin_trap();
    }
    return 0;
}
