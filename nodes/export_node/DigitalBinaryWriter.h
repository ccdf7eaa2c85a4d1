#pragma once
// "digital_{}.bin": one digital channel's level changes as seconds from the zero time.
//
// GapSupport (1): header, int64 chunk count, then per stretch of data without a gap a
// chunk {int32 initial level, double rate, double begin, double end, int64 n, n doubles}.
// Legacy (0): header, then at most one chunk without the rate; the chunk ends at the
// first gap (logged), since the layout cannot say more. A channel without data in the
// interval gives no chunk. A chunk begins at the later of its first run and the interval's
// begin and ends where its last run ends, cut to the samples the reader holds.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

namespace Zelkor::Graph {

class DigitalBinaryWriter : public ExportWriter
{
public:
    DigitalBinaryWriter(const DigitalChannelInfo& channel, ZelkorDigitalBinaryVersion version)
        : mChannel(channel), mVersion(version)
    {
    }
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    const DigitalChannelInfo& mChannel;
    ZelkorDigitalBinaryVersion mVersion;
};

}  // namespace Zelkor::Graph
