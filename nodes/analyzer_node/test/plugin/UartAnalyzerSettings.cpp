/*
 * Holds the decoder's settings twice, as public members and as the interface objects a host edits,
 * and copies between the two. SetSettingsFromInterfaces carries edits into the members;
 * LoadSettings fills the members from saved text and pushes them back to the interfaces.
 * SaveSettings writes the fields in the order LoadSettings reads them, so the two must change
 * together. Whenever the members are replaced, the channel list is rebuilt from the new channel.
 */
#include "UartAnalyzerSettings.h"

#include <Analyzer/SimpleArchive.h>

#include <exception>
#include <string_view>

UartAnalyzerSettings::UartAnalyzerSettings()
    : mInputChannelInterface(std::make_unique<AnalyzerSettingInterfaceChannel>()),
      mBitRateInterface(std::make_unique<AnalyzerSettingInterfaceInteger>()),
      mBitsPerByteInterface(std::make_unique<AnalyzerSettingInterfaceNumberList>()),
      mInvertedInterface(std::make_unique<AnalyzerSettingInterfaceBool>())
{
    mInputChannelInterface->SetTitleAndTooltip("Input", "The serial line");
    mBitRateInterface->SetTitleAndTooltip("Bit rate", "Bits per second");
    mBitRateInterface->SetMin(1);
    mBitRateInterface->SetMax(6000000);
    mBitsPerByteInterface->SetTitleAndTooltip("Bits", "Data bits per byte");
    for (std::uint32_t bits = 5; bits <= 9; ++bits)
        mBitsPerByteInterface->AddNumber(bits, bits == 8 ? "8 bits (standard)" : "other", "");
    mInvertedInterface->SetTitleAndTooltip("", "");
    mInvertedInterface->SetCheckBoxText("Inverted (idle low)");
    // The base gets raw pointers while the unique_ptr members keep ownership, so these objects
    // must not be replaced later.
    AddInterface(mInputChannelInterface.get());
    AddInterface(mBitRateInterface.get());
    AddInterface(mBitsPerByteInterface.get());
    AddInterface(mInvertedInterface.get());
    AddExportOption(0, "Export as text file");
    AddExportExtension(0, "Text file", "txt");
    // Runs after the limits and the number list are set up, so that the defaults 115200 and 8 meet
    // interfaces that already accept them.
    UpdateInterfacesFromSettings();
    ClearChannels();
    // Listed as not in use until settings are accepted or loaded, which pass true instead.
    AddChannel(mInputChannel, "Serial", false);
}

UartAnalyzerSettings::~UartAnalyzerSettings() = default;

bool UartAnalyzerSettings::SetSettingsFromInterfaces()
{
    // Checked before the first assignment, so a refusal leaves the members and the channel list as
    // they were. It also keeps a negative number out of the unsigned cast below.
    if (mBitRateInterface->GetInteger() <= 0)
    {
        SetErrorText("The bit rate must be positive");
        return false;
    }
    mInputChannel = mInputChannelInterface->GetChannel();
    mBitRate = static_cast<std::uint32_t>(mBitRateInterface->GetInteger());
    mBitsPerByte = static_cast<std::uint32_t>(mBitsPerByteInterface->GetNumber());
    mInverted = mInvertedInterface->GetValue();
    ClearChannels();
    AddChannel(mInputChannel, "Serial", true);
    return true;
}

void UartAnalyzerSettings::LoadSettings(const char* settings)
{
    SimpleArchive archive;
    try
    {
        archive.SetString(settings);
    }
    catch (const std::exception&)
    {
        return;  // not ours: keep the settings as they are
    }
    // Everything is read into locals first, so text that stops halfway cannot leave a mix of old
    // and new settings.
    const char* name = nullptr;
    Channel channel;
    std::uint32_t bitRate = 0;
    std::uint32_t bits = 0;
    bool inverted = false;
    // The name comes first and rejects another analyzer's text before its fields are read. The ||
    // chain stops at the first failed read, and the order must match SaveSettings.
    if (!(archive >> &name) || std::string_view(name) != "UartTestAnalyzer" || !(archive >> channel) ||
        !(archive >> bitRate) || !(archive >> bits) || !(archive >> inverted))
        return;
    mInputChannel = channel;
    mBitRate = bitRate;
    mBitsPerByte = bits;
    mInverted = inverted;
    ClearChannels();
    AddChannel(mInputChannel, "Serial", true);
    // Without this the interfaces would keep the old values, and the next
    // SetSettingsFromInterfaces would bring them back.
    UpdateInterfacesFromSettings();
}

const char* UartAnalyzerSettings::SaveSettings()
{
    SimpleArchive archive;
    archive << "UartTestAnalyzer";
    archive << mInputChannel;
    archive << mBitRate;
    archive << mBitsPerByte;
    archive << mInverted;
    // The archive is destroyed on return, so its text goes through SetReturnString rather than out
    // directly.
    return SetReturnString(archive.GetString());
}

void UartAnalyzerSettings::UpdateInterfacesFromSettings()
{
    mInputChannelInterface->SetChannel(mInputChannel);
    mBitRateInterface->SetInteger(static_cast<std::int32_t>(mBitRate));
    mBitsPerByteInterface->SetNumber(mBitsPerByte);
    mInvertedInterface->SetValue(mInverted);
}
