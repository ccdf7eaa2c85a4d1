#pragma once
// Results of the test UART decoder: one frame per byte (mData1 the byte, flag 0x01 on a
// framing error), a marker per sampled bit.

#include <Analyzer/AnalyzerResults.h>

class UartAnalyzerSettings;

class UartAnalyzerResults : public AnalyzerResults
{
public:
    static constexpr std::uint8_t FramingError = 0x01;

    explicit UartAnalyzerResults(UartAnalyzerSettings& settings);
    ~UartAnalyzerResults() override;

    void GenerateBubbleText(std::uint64_t frameIndex, Channel& channel, DisplayBase displayBase) override;
    void GenerateExportFile(const char* file, DisplayBase displayBase, std::uint32_t exportTypeUserId) override;
    void GenerateFrameTabularText(std::uint64_t frameIndex, DisplayBase displayBase) override;
    void GeneratePacketTabularText(std::uint64_t packetId, DisplayBase displayBase) override;
    void GenerateTransactionTabularText(std::uint64_t transactionId, DisplayBase displayBase) override;

private:
    UartAnalyzerSettings& mSettings;
};
