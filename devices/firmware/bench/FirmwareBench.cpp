// Cost of preparing a controller program for a download: parsing the instrument's boot image
// and the largest Intel-HEX text, checking the boot image's checksum, and a whole download
// of the instrument's program to the emulated boot loader (98 control transfers).
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareImage.h"
#include "firmware/PlaceholderFirmware.h"
#include "firmware/emulated/EmulatedImageBootLoader.h"

#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/Utilities.h"

#include <benchmark/benchmark.h>

#include <string>

namespace Zelkor::Testing {
namespace {

void BM_ParseInstrumentBootImage(benchmark::State& state)
{
    // The image is built before the loop so that generating it is not timed.
    const std::vector<uint8_t> bytes = MakePlaceholderProgram(DeviceType::Kez);
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseFirmwareImage(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseInstrumentBootImage);

void BM_VerifyInstrumentBootImageChecksum(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = MakePlaceholderProgram(DeviceType::Kez);
    // The sections point into the byte vector, which must therefore outlive the descriptor.
    const FirmwareImageDescriptor image = ParseFirmwareImage(bytes);
    // A mismatch would throw and end the benchmark; the generated image carries a matching
    // checksum, so each pass sums all sections.
    for (auto _ : state)
        VerifyBootImageChecksum(image);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VerifyInstrumentBootImageChecksum);

void BM_ParseLargestHexText(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = MakePlaceholderProgram(DeviceType::Pelto8);
    // The parser takes characters, so the copy from bytes is made outside the timed loop.
    const std::string text(bytes.begin(), bytes.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseIHexFirmwareImage(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargestHexText);

void BM_DownloadInstrumentProgramToEmulatedLoader(benchmark::State& state)
{
    Utilities::SetEnvironmentVar("ZELKOR_USB_BACKEND", "emulated");
    const std::vector<uint8_t> bytes = MakePlaceholderProgram(DeviceType::Kez);
    const FirmwareImageDescriptor image = ParseFirmwareImage(bytes);
    auto bus = std::make_shared<EmulatedUsbBus>();
    EmulatedBootLoaderConfig config;
    config.runningDevice.endpoints = {{0x81, UsbTransferType::Bulk, 1024}};
    for (auto _ : state)
    {
        // Each pass needs a fresh loader, since EmulatedBootLoader stalls further loads once it
        // has taken a program. Plugging it in and initialising the device are kept out of the
        // measured time.
        state.PauseTiming();
        auto loader = EmulatedImageBootLoader::Plug(bus, config, image);
        LinuxUsbDevice device("bench", DeviceType::Kez, bus, loader->BootDevice()->BusDevice());
        device.Init();
        state.ResumeTiming();
        DownloadFirmware(device, image);
        // The device that came back after the download is unplugged, so that devices do not pile
        // up on the shared bus. Timing must be resumed afterwards, because the loop expects a
        // running timer when it ends.
        state.PauseTiming();
        bus->Unplug(loader->RunningDevice());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DownloadInstrumentProgramToEmulatedLoader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Zelkor::Testing
