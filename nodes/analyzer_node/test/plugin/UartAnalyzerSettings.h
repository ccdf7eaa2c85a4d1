#pragma once
// Settings of the test UART decoder: input channel, bit rate, bits per byte, inverted
// levels. Kept as text with SimpleArchive.

#include <Analyzer/AnalyzerSettingInterface.h>
#include <Analyzer/AnalyzerSettings.h>

#include <cstdint>
#include <memory>

class UartAnalyzerSettings : public AnalyzerSettings
{
public:
    UartAnalyzerSettings();
    ~UartAnalyzerSettings() override;

    bool SetSettingsFromInterfaces() override;
    void LoadSettings(const char* settings) override;
    const char* SaveSettings() override;

    Channel mInputChannel;
    std::uint32_t mBitRate = 115200;
    std::uint32_t mBitsPerByte = 8;
    bool mInverted = false;

private:
    void UpdateInterfacesFromSettings();

    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputChannelInterface;
    std::unique_ptr<AnalyzerSettingInterfaceInteger> mBitRateInterface;
    std::unique_ptr<AnalyzerSettingInterfaceNumberList> mBitsPerByteInterface;
    std::unique_ptr<AnalyzerSettingInterfaceBool> mInvertedInterface;
};
