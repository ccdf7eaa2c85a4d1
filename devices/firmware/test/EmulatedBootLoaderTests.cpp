/*
 * Drives the emulated boot loaders through an opened USB device, the way a real download reaches
 * them. Most tests replay scripted firmware-load requests on a fresh bus and then look at the
 * loader's state, its reason for refusing and the device left on the bus. The last one runs the
 * real DownloadFirmware with pairs of device types, to show that a loader accepts its own type's
 * program and refuses another of the same family.
 */
#include "firmware/ControllerFamily.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareImage.h"
#include "firmware/emulated/EmulatedControllerBootLoader.h"

#include "firmware/testing/DownloadTestSupport.h"
#include "firmware/testing/ImageBuilders.h"

#include "usb_device/UsbErrors.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Zelkor::Testing {

using testing::HasSubstr;

namespace {

// One firmware-load request as a step of a scripted session.
struct Load
{
    // Split by Send into value (low 16 bits) and index (high 16 bits), so one script form serves
    // both loaders.
    uint32_t address;
    // Empty means a request without a data stage, which the image loader takes as the jump.
    std::vector<uint8_t> data;
};

void Send(UsbDevice& device, const Load& load)
{
    UsbControlSetupPacket setup;
    // 0x40 is a vendor request from host to device, addressed to the device itself.
    setup.requestType = 0x40;
    setup.request = 0xA0;
    setup.value = static_cast<uint16_t>(load.address & 0xFFFF);
    setup.index = static_cast<uint16_t>(load.address >> 16);
    std::vector<uint8_t> data = load.data;
    device.SendControlTransfer(setup, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), 200);
}

// Counts up from first and wraps after 255. Neighbouring bytes differ, so a piece stored at the
// wrong offset shows up as a changed byte.
std::vector<uint8_t> Bytes(std::size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// One table row: the requests to send in order, and what the loader must report afterwards.
struct Session
{
    const char* name;
    std::vector<Load> loads;
    EmulatedBootLoaderState state;
    std::string rejection;  // part of the reason when Rejected
};

}  // namespace

TEST(EmulatedImageBootLoader, AcceptsOnlyTheExpectedProgramAndEntry)
{
    // Expected: 8 bytes at 0x100 and 4 bytes at 0x40003000, entry 0x40003000.
    std::vector<uint8_t> storage = Bytes(12, 1);
    // The descriptor points into storage: the first section gets the values 1 to 8, the second 9
    // to 12. The scripts below repeat these as Bytes(8, 1) and Bytes(4, 9).
    FirmwareImageDescriptor expected;
    expected.sections = {{0x100, 8, storage.data()}, {0x40003000, 4, storage.data() + 8}};
    expected.entryAddress = 0x40003000;

    // Each refused session departs from the whole program in one respect, so the reason can be
    // pinned down. Bytes(8, 2), for example, is off by one from its first byte and must be
    // reported at 0x100, while sending only four bytes there leaves 0x104 as the first gap.
    const std::vector<Session> sessions = {
        {"whole program",
         {{0x100, Bytes(8, 1)}, {0x40003000, Bytes(4, 9)}, {0x40003000, {}}},
         EmulatedBootLoaderState::Running,
         ""},
        {"sections in any order and pieces",
         {{0x40003000, Bytes(4, 9)}, {0x104, Bytes(4, 5)}, {0x100, Bytes(4, 1)}, {0x40003000, {}}},
         EmulatedBootLoaderState::Running,
         ""},
        {"wrong entry",
         {{0x100, Bytes(8, 1)}, {0x40003000, Bytes(4, 9)}, {0x40003004, {}}},
         EmulatedBootLoaderState::Rejected,
         "entry address"},
        {"missing bytes",
         {{0x100, Bytes(4, 1)}, {0x40003000, Bytes(4, 9)}, {0x40003000, {}}},
         EmulatedBootLoaderState::Rejected,
         "missing the byte at 0x00000104"},
        {"changed byte",
         {{0x100, Bytes(8, 2)}, {0x40003000, Bytes(4, 9)}, {0x40003000, {}}},
         EmulatedBootLoaderState::Rejected,
         "differs at 0x00000100"},
        {"outside the sections",
         {{0x100, Bytes(8, 1)}, {0x40003000, Bytes(8, 9)}, {0x40003000, {}}},
         EmulatedBootLoaderState::Rejected,
         "outside the program's sections"},
        {"never started",
         {{0x100, Bytes(8, 1)}, {0x40003000, Bytes(4, 9)}},
         EmulatedBootLoaderState::WaitingForProgram,
         ""},
    };
    for (const Session& s : sessions)
    {
        SCOPED_TRACE(s.name);
        // A loader judges one program only, so each session gets its own bus and loader.
        auto bus = std::make_shared<EmulatedUsbBus>();
        auto loader = EmulatedImageBootLoader::Plug(bus, LoaderConfig(), expected);
        auto device = OpenDevice(bus, loader->BootDevice(), DeviceType::Kez);
        // These sends are unguarded: even the jump that gets a program refused must complete
        // without an exception. Stalling begins with the request after it.
        for (const Load& l : s.loads)
            Send(*device, l);
        EXPECT_EQ(loader->State(), s.state);
        EXPECT_THAT(loader->Rejection(), HasSubstr(s.rejection));
        // The boot device and the running device replace each other: once the program runs the
        // first must be unplugged, and until then the second must not exist.
        EXPECT_EQ(loader->RunningDevice() != nullptr, s.state == EmulatedBootLoaderState::Running);
        EXPECT_EQ(loader->BootDevice()->IsPlugged(), s.state != EmulatedBootLoaderState::Running);
        if (s.state == EmulatedBootLoaderState::Rejected)
        {
            // The request is one a waiting loader would take, so the stall can only come from the
            // refusal.
            EXPECT_THROW(Send(*device, {0x100, Bytes(8, 1)}), UsbUnknownError) << "a refused loader stalls";
        }
    }
}

TEST(EmulatedImageBootLoader, DataStageAbove4096BytesStalls)
{
    // Twice the limit, so the first piece of 4096 bytes lies well inside the section.
    std::vector<uint8_t> storage = Bytes(8192, 0);
    FirmwareImageDescriptor expected;
    expected.sections = {{0x40003000, 8192, storage.data()}};
    auto bus = std::make_shared<EmulatedUsbBus>();
    auto loader = EmulatedImageBootLoader::Plug(bus, LoaderConfig(), expected);
    auto device = OpenDevice(bus, loader->BootDevice(), DeviceType::Kez);
    EXPECT_NO_THROW(Send(*device, {0x40003000, Bytes(4096, 0)}));
    // One byte over the limit. The piece also runs past the end of the section, but that is
    // checked only at the jump, so the stall here comes from the length.
    EXPECT_THROW(Send(*device, {0x40004000, Bytes(4097, 0)}), UsbUnknownError);
    const auto requests = loader->Requests();
    // The stalled request is recorded too, and the long one arrives whole, not split into smaller
    // pieces.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].stalled);
    EXPECT_TRUE(requests[1].stalled);
}

TEST(EmulatedImageBootLoader, CallsBackWithTheRunningDevice)
{
    std::vector<uint8_t> storage = Bytes(4, 0);
    FirmwareImageDescriptor expected;
    expected.sections = {{0x100, 4, storage.data()}};
    expected.entryAddress = 0x100;
    EmulatedBootLoaderConfig config = LoaderConfig();
    // Declared before the loader because the callback holds a reference to it.
    std::shared_ptr<EmulatedUsbDevice> seen;
    config.onRunning = [&](const std::shared_ptr<EmulatedUsbDevice>& d) { seen = d; };
    auto bus = std::make_shared<EmulatedUsbBus>();
    auto loader = EmulatedImageBootLoader::Plug(bus, config, expected);
    auto device = OpenDevice(bus, loader->BootDevice(), DeviceType::Kez);
    Send(*device, {0x100, Bytes(4, 0)});
    Send(*device, {0x100, {}});
    // The callback runs inside the Send that carries the jump, so seen can be read without
    // waiting.
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen, loader->RunningDevice());
    EXPECT_EQ(seen->Config().serial, "RUN1");
    // LoaderConfig sets the port chain for the boot device only; finding it here shows that the
    // place was carried over.
    EXPECT_EQ(seen->Config().portChain, (std::vector<uint8_t>{2, 1}));
}

TEST(EmulatedHexBootLoader, AcceptsTheProgramOnlyWhileTheCpuIsHeld)
{
    // The program is 1, 2, 3 at addresses 0 to 2 and 4 at 0x10, closed by the standard HEX end
    // record. The gap between them is not part of the program, so a fourth byte at address 3
    // counts as extra.
    const auto expected =
        ParseIHexFirmwareImage(HexRecord(0x0000, 0, {1, 2, 3}) + "\n" + HexRecord(0x0010, 0, {4}) + "\n:00000001FF");
    // The register writes around a download. The one to 0xE680 appears in accepted sessions as
    // well, so it must not count as a byte outside the program.
    const Load hold{0xE600, {1}}, release{0xE600, {0}}, usb{0xE680, {0}};
    // In the last session the program is written and released without a hold. That release starts
    // nothing, so no verdict is reached and the loader goes on waiting, although the early write
    // was noted.
    const std::vector<Session> sessions = {
        {"bracketed", {hold, {0x0000, {1, 2, 3}}, {0x0010, {4}}, usb, release}, EmulatedBootLoaderState::Running, ""},
        {"written before the hold",
         {{0x0000, {1, 2, 3}}, hold, {0x0010, {4}}, usb, release},
         EmulatedBootLoaderState::Rejected,
         "while the CPU runs"},
        {"a byte missing",
         {hold, {0x0000, {1, 2, 3}}, usb, release},
         EmulatedBootLoaderState::Rejected,
         "0x0010 never arrived"},
        {"a wrong byte",
         {hold, {0x0000, {1, 2, 9}}, {0x0010, {4}}, usb, release},
         EmulatedBootLoaderState::Rejected,
         "0x0002 is 0x09, expected 0x03"},
        {"an extra byte",
         {hold, {0x0000, {1, 2, 3, 7}}, {0x0010, {4}}, usb, release},
         EmulatedBootLoaderState::Rejected,
         "outside the program"},
        {"released without a hold", {{0x0000, {1, 2, 3}}, release}, EmulatedBootLoaderState::WaitingForProgram, ""},
    };
    for (const Session& s : sessions)
    {
        SCOPED_TRACE(s.name);
        auto bus = std::make_shared<EmulatedUsbBus>();
        auto loader = EmulatedHexBootLoader::Plug(bus, LoaderConfig(), expected);
        auto device = OpenDevice(bus, loader->BootDevice(), DeviceType::Pelto);
        for (const Load& l : s.loads)
            Send(*device, l);
        EXPECT_EQ(loader->State(), s.state);
        EXPECT_THAT(loader->Rejection(), HasSubstr(s.rejection));
        // Checks what a host would see: the running product id replaces the boot id only after a
        // match.
        EXPECT_EQ(bus->ListDevices().at(0).productId, s.state == EmulatedBootLoaderState::Running ? 0x0C00 : 0x0B00);
    }
}

TEST(EmulatedHexBootLoader, KeepsWhatWasWrittenAndRefusesOtherRequests)
{
    auto bus = std::make_shared<EmulatedUsbBus>();
    // An image with only the end record expects no bytes. That does no harm here, as the CPU is
    // never released and nothing is verified.
    auto loader = EmulatedHexBootLoader::Plug(bus, LoaderConfig(), ParseIHexFirmwareImage(":00000001FF"));
    auto device = OpenDevice(bus, loader->BootDevice(), DeviceType::Pelto);
    Send(*device, {0xE600, {1}});
    EXPECT_TRUE(loader->CpuHeldInReset());
    Send(*device, {0x1000, {0xAB, 0xCD}});
    // Reads one byte to either side of the write, to show that the neighbours stay 0.
    EXPECT_EQ(loader->Memory(0x0FFF, 4), (std::vector<uint8_t>{0, 0xAB, 0xCD, 0}));

    // Another vendor request, and an address beyond the memory, stall.
    EXPECT_THROW(device->SendVendorRequestOut({1}, 0xA1, 0, 0), RecoverableException);
    // 0x1FFFF travels as index 1 and value 0xFFFF. The loader must refuse the index; looking at
    // the value alone, it would write the last byte of its memory.
    EXPECT_THROW(Send(*device, {0x1FFFF, {1}}), UsbUnknownError);
    // Two accepted requests and two stalled ones: refusals are recorded as well.
    EXPECT_EQ(loader->Requests().size(), 4u);
}

TEST(PlugEmulatedBootLoader, EveryTypeTakesItsOwnProgramAndNoOther)
{
    ScopedEnvironment backend("ZELKOR_USB_BACKEND", "emulated");
    // With no firmware folder named, the placeholder programs are used, so the result does not
    // depend on files on the machine.
    ScopedEnvironment dir(kFirmwareDirVariable, std::nullopt);
    std::vector<DeviceType> types;
    for (const DeviceModel& model : DeviceModels())
        types.push_back(model.type);
    for (DeviceType type : types)
    {
        for (DeviceType sent : types)
        {
            // The families differ in image format and in how a program is started, so only pairs
            // within a family can be compared.
            if (ControllerOf(sent) != ControllerOf(type))
                continue;
            SCOPED_TRACE(fmt::format("{} loader, {} program", type, sent));
            auto bus = std::make_shared<EmulatedUsbBus>();
            auto loader = PlugEmulatedBootLoader(bus, type, LoaderConfig());
            // Must stay alive until the download is done, since a parsed boot image points into
            // these bytes.
            const ControllerProgram program = LoadControllerProgram(sent);
            const std::vector<uint8_t>& bytes = *program.bytes;
            const FirmwareImageVariant image =
                ControllerOf(sent) == ControllerFamily::Fx3
                    ? FirmwareImageVariant(ParseFirmwareImage(bytes))
                    : FirmwareImageVariant(ParseIHexFirmwareImage(std::string(bytes.begin(), bytes.end())));
            auto device = OpenDevice(bus, loader->BootDevice(), type);
            // Must return normally for a foreign program too; the refusal is read from the
            // loader's state.
            DownloadFirmware(*device, image);
            // Expecting Rejected for every other type also requires that no two programs of a
            // family are alike.
            EXPECT_EQ(loader->State(),
                      sent == type ? EmulatedBootLoaderState::Running : EmulatedBootLoaderState::Rejected)
                << loader->Rejection();
        }
    }
}

}  // namespace Zelkor::Testing
