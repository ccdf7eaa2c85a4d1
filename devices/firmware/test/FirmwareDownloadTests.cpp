/*
 * Drives firmware downloads against emulated boot loaders and checks the exact control transfers
 * that reach them. A test builds or loads an image, plugs a loader that knows which image to
 * expect, opens its boot device and calls DownloadFirmware; it then compares the loader's recorded
 * requests and its state. The bus belongs to the fixture and is shared by the loader and the
 * opened device, so plugging has to come before opening. Loops that plug one loader per case
 * unplug it again at the end of the pass: the running device after a success, the boot device
 * after a failure. The injector tests choose the image through a DeviceTester instead of passing
 * it in.
 */
#include "firmware/ControllerPrograms.h"
#include "firmware/DeviceTester.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "firmware/testing/DownloadTestSupport.h"
#include "firmware/testing/ImageBuilders.h"

#include "usb_device/UsbErrors.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

namespace Zelkor::Testing {

using testing::ElementsAre;
using testing::HasSubstr;
using Piece = std::pair<uint32_t, uint32_t>;

namespace {

// Placeholders go only to emulated devices: the tests run as the program does on the
// emulated bus.
class EmulatedDownloadFixture : public testing::Test
{
protected:
    // Members are built in the order they are declared, so both environment variables are in place
    // before the bus is created and before a test body runs.
    ScopedEnvironment mBackend{"ZELKOR_USB_BACKEND", "emulated"};
    ScopedEnvironment mFirmwareDir{kFirmwareDirVariable, std::nullopt};
    // Plug and OpenDevice must be given this same bus, or the device to open would not be found on
    // the one being used.
    std::shared_ptr<EmulatedUsbBus> mBus = std::make_shared<EmulatedUsbBus>();

    // The expected image is what the loader measures the download against; on a mismatch the tests
    // print its Rejection(). The config is taken by value and moved on, so a caller's own copy
    // stays usable.
    std::shared_ptr<EmulatedImageBootLoader> PlugImageLoader(const FirmwareImageDescriptor& expected,
                                                             EmulatedBootLoaderConfig config = LoaderConfig())
    {
        return EmulatedImageBootLoader::Plug(mBus, std::move(config), expected);
    }
    std::shared_ptr<EmulatedHexBootLoader> PlugHexLoader(const IHexFirmwareImageDescriptor& expected,
                                                         EmulatedBootLoaderConfig config = LoaderConfig())
    {
        return EmulatedHexBootLoader::Plug(mBus, std::move(config), expected);
    }
};

// Rounds up to whole pieces: 4096 gives 8191 / 4096 = 1, 4097 gives 8192 / 4096 = 2, and 0 gives
// 0. The closing entry request is not counted, so callers add one for it.
std::size_t PiecesOf(uint64_t size) { return static_cast<std::size_t>((size + 4095) / 4096); }

// Pins the wire format of a boot-image download field by field, with an image built by hand so
// that a section can have a size that is not a multiple of four.
TEST_F(EmulatedDownloadFixture, SectionOf4097BytesGoesOutInTwoPiecesThenTheEntry)
{
    // Three bytes longer than the 4097-byte section. They lie behind its end and must not show up
    // in the second piece.
    std::vector<uint8_t> bytes(4100);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13);
    FirmwareImageDescriptor image;
    // Sections hold a pointer into bytes and not a copy, so bytes has to outlive the download.
    image.sections.push_back({0x40003000, 4097, bytes.data()});
    image.sections.push_back({0x40010000, 0, bytes.data()});  // sends nothing
    image.entryAddress = 0x40003100;
    // Computed from the finished descriptor, so it comes after the sections and the entry address
    // are set. DownloadFirmware refuses an image whose checksum does not match.
    image.checksum = ComputeBootImageChecksum(image);

    auto loader = PlugImageLoader(image);
    auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::PeltoQor16);
    DownloadFirmware(*device, image);

    const auto requests = loader->Requests();
    // Two pieces for the first section, none for the empty one, and the entry request. This is an
    // ASSERT because the lines below index the requests.
    ASSERT_EQ(requests.size(), 3u);
    // The 32-bit target address is split over two 16-bit setup fields: 0x40003000 has its low half
    // 0x3000 in value and its high half 0x4000 in index.
    EXPECT_EQ(requests[0].setup.value, 0x3000);
    EXPECT_EQ(requests[0].setup.index, 0x4000);
    EXPECT_EQ(requests[0].setup.length, 4096);
    // In USB terms 0x40 is a vendor request to the device with the data going from host to device.
    EXPECT_EQ(requests[0].setup.requestType, 0x40);
    EXPECT_EQ(requests[0].setup.request, 0xA0);
    // The second piece starts 4096 bytes on, at 0x40003000 + 0x1000 = 0x40004000, and carries the
    // one byte that is left.
    EXPECT_EQ(requests[1].setup.value, 0x4000);
    EXPECT_EQ(requests[1].setup.index, 0x4000);
    EXPECT_EQ(requests[1].data, std::vector<uint8_t>{bytes[4096]});
    // A request without data names the entry address, here 0x40003100, and ends the download.
    EXPECT_EQ(requests[2].setup.value, 0x3100);
    EXPECT_EQ(requests[2].setup.index, 0x4000);
    EXPECT_EQ(requests[2].setup.length, 0);
    EXPECT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
}

struct BootImageProgram
{
    DeviceType type;
    // Data pieces only; the entry request comes on top, which is why the test compares with
    // dataTransfers + 1.
    std::size_t dataTransfers;
};

// Runs the complete programs and follows the controller through its change from boot loader to
// running device.
TEST_F(EmulatedDownloadFixture, BootImageProgramsGoOutInPiecesAndTheControllerComesBackRunning)
{
    for (const BootImageProgram p : {BootImageProgram{DeviceType::Kez, 97}, BootImageProgram{DeviceType::PeltoQor8, 31},
                                     BootImageProgram{DeviceType::PeltoQor16, 31}})
    {
        SCOPED_TRACE(EnumToName(p.type));
        const ControllerProgram program = LoadControllerProgram(p.type);
        // The parsed sections point into the program's bytes, so program must stay in scope until
        // the last use of image.
        const FirmwareImageDescriptor image = ParseFirmwareImage(*program.bytes);
        auto loader = PlugImageLoader(image);
        // Noted before the download, because the boot device is no longer listed afterwards and
        // its location and session are needed for comparison.
        const UsbBusDevice boot = loader->BootDevice()->BusDevice();
        {
            // The inner scope closes the boot device before the bus is examined for the running
            // controller.
            auto device = OpenDevice(mBus, loader->BootDevice(), p.type);
            EXPECT_TRUE(device->GetEndpoints().empty());
            DownloadFirmware(*device, image);
        }

        // Every piece at most 4096 bytes, in section order, each section complete.
        std::vector<Piece> expected;
        // Rebuilds the piece list independently of the code under test. A section of 5000 bytes at
        // 0x100, for instance, would give {0x100, 4096} and {0x1100, 904}. Pieces do not span two
        // sections, even when the addresses adjoin.
        for (const auto& s : image.sections)
            for (uint64_t k = 0; k < s.size; k += 4096)
                expected.emplace_back(static_cast<uint32_t>(s.address + k),
                                      static_cast<uint32_t>(std::min<uint64_t>(4096, s.size - k)));
        expected.emplace_back(image.entryAddress, 0);
        EXPECT_EQ(Pieces(*loader), expected);
        // Ties the computed list to the fixed count in the table, so a program of another size is
        // noticed even if it downloads correctly.
        EXPECT_EQ(expected.size(), p.dataTransfers + 1);

        ASSERT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
        EXPECT_EQ(loader->EntryAddress(), image.entryAddress);

        // The boot loader is gone from the bus; the running controller is at the same place.
        const auto listed = mBus->ListDevices();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].Location(), boot.Location());
        // The same place with a new session shows that the device left and came back, and that
        // this is not the old entry still being listed.
        EXPECT_NE(listed[0].session, boot.session);
        EXPECT_EQ(listed[0].productId, 0x0C00);
        auto running = OpenDevice(mBus, loader->RunningDevice(), p.type);
        EXPECT_EQ(running->GetEndpoints().size(), 3u);
        // The next pass expects exactly one listed device, so this one has to go first.
        mBus->Unplug(loader->RunningDevice());
    }
}

TEST_F(EmulatedDownloadFixture, SectionSizesAroundThePieceSize)
{
    // With the entry request these give 2, 2, 2, 3, 3, 4 and 17 transfers. The last size also runs
    // from 0x40003000 past 0x40010000, so the high half of the address changes in the middle of a
    // section.
    for (uint32_t size : {4u, 4092u, 4096u, 4100u, 8192u, 8196u, 65536u})
    {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> bytes = BootImage({{0x40003000, size}}, 0x40003000);
        const FirmwareImageDescriptor image = ParseFirmwareImage(bytes);
        auto loader = PlugImageLoader(image);
        auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::Kez);
        DownloadFirmware(*device, image);
        const auto pieces = Pieces(*loader);
        EXPECT_EQ(pieces.size(), PiecesOf(size) + 1);
        EXPECT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
        mBus->Unplug(loader->RunningDevice());
    }
}

// An Intel-HEX download differs from a boot image: one request per data record, framed by writes
// to 0xE600 and 0xE680, with no entry request.
TEST_F(EmulatedDownloadFixture, HexProgramIsBracketedByTheCpuReset)
{
    for (DeviceType type : {DeviceType::Pelto, DeviceType::Pelto16, DeviceType::Pelto4, DeviceType::Pelto8})
    {
        SCOPED_TRACE(EnumToName(type));
        const auto image = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(type));
        auto loader = PlugHexLoader(image);
        DownloadFirmware(*OpenDevice(mBus, loader->BootDevice(), type), image);

        const auto requests = loader->Requests();
        // The end record is not sent, hence minus one; the three register writes are one before
        // the records and two after them.
        ASSERT_EQ(requests.size(), image.records.size() - 1 + 3);
        // The order matters: the CPU is put into reset before its memory is written and released
        // by the very last request, so it does not run a half-written program.
        EXPECT_EQ(requests.front().setup.value, 0xE600);
        EXPECT_EQ(requests.front().data, std::vector<uint8_t>{0x01});
        EXPECT_EQ(requests[requests.size() - 2].setup.value, 0xE680);
        EXPECT_EQ(requests[requests.size() - 2].data, std::vector<uint8_t>{0x00});
        EXPECT_EQ(requests.back().setup.value, 0xE600);
        EXPECT_EQ(requests.back().data, std::vector<uint8_t>{0x00});
        // Skips the first request and the last two. With 10 records there are 12 requests, and i
        // runs from 1 to 9 against records 0 to 8.
        for (std::size_t i = 1; i + 2 < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].setup.value, image.records[i - 1].address);
            EXPECT_EQ(requests[i].setup.index, 0);
            EXPECT_EQ(requests[i].data, image.records[i - 1].data);
        }
        EXPECT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
        EXPECT_FALSE(loader->CpuHeldInReset());
        mBus->Unplug(loader->RunningDevice());
    }
}

// The parser keeps records that follow the end record, so it is the download that has to stop at
// the first one.
TEST_F(EmulatedDownloadFixture, HexRecordsAfterTheEndRecordAreNotSent)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<Piece> pieces;
    };
    // Three bytes at 0x0000 and one at 0x0003. They adjoin, yet the last case expects them as two
    // separate transfers, so records are not merged.
    const std::string a = HexRecord(0x0000, 0, {1, 2, 3}) + "\n";
    const std::string b = HexRecord(0x0003, 0, {4}) + "\n";
    // Each list is in sending order as {address, length}. With the end record first only the three
    // register writes remain, and the controller still starts.
    const std::vector<Case> cases = {
        {"records, end, records", a + ":00000001FF\n" + b, {{0xE600, 1}, {0x0000, 3}, {0xE680, 1}, {0xE600, 1}}},
        {"end record first", ":00000001FF\n" + a + b, {{0xE600, 1}, {0xE680, 1}, {0xE600, 1}}},
        {"two data records", a + b + ":00000001FF", {{0xE600, 1}, {0x0000, 3}, {0x0003, 1}, {0xE680, 1}, {0xE600, 1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto image = ParseIHexFirmwareImage(c.text);
        auto loader = PlugHexLoader(image);
        DownloadFirmware(*OpenDevice(mBus, loader->BootDevice(), DeviceType::Pelto), image);
        EXPECT_EQ(Pieces(*loader), c.pieces);
        EXPECT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
        mBus->Unplug(loader->RunningDevice());
    }
}

// A transfer that moves fewer bytes than asked must stop the download at once, since going on
// would start a program with a gap in it.
TEST_F(EmulatedDownloadFixture, ShortDataStageThrowsAndNothingIsStarted)
{
    struct Case
    {
        DeviceType type;
        // Counted from zero over all requests, register writes included. That is why request 0 of
        // the Pelto8 case is the one-byte reset write and expects 1 byte.
        std::size_t shortRequest;
        uint32_t shortBytes;
        // The full length of the request that is cut short; together with shortBytes it must
        // appear in the error text.
        uint32_t expected;
    };
    for (const Case c : {Case{DeviceType::Kez, 5, 1000, 4096}, Case{DeviceType::Kez, 0, 0, 4096},
                         Case{DeviceType::Pelto4, 7, 3, 14}, Case{DeviceType::Pelto8, 0, 0, 1}})
    {
        SCOPED_TRACE(EnumToName(c.type));
        EmulatedBootLoaderConfig config = LoaderConfig();
        config.shortRequest = c.shortRequest;
        config.shortBytes = c.shortBytes;
        const FirmwareImageVariant image =
            c.type == DeviceType::Kez ? FirmwareImageVariant(ParseFirmwareImage(*LoadControllerProgram(c.type).bytes))
                                      : GetFirmwareForDeviceType(c.type);
        // Held through the base class, so the checks below serve both kinds of loader.
        std::shared_ptr<EmulatedBootLoader> loader;
        if (c.type == DeviceType::Kez)
            loader = PlugImageLoader(std::get<FirmwareImageDescriptor>(image), config);
        else
            loader = PlugHexLoader(std::get<IHexFirmwareImageDescriptor>(image), config);
        auto device = OpenDevice(mBus, loader->BootDevice(), c.type);
        // Caught by hand and not with EXPECT_THROW, because the message with both sizes is checked
        // too.
        try
        {
            DownloadFirmware(*device, image);
            ADD_FAILURE() << "a short data stage went unnoticed";
        }
        catch (const UsbTransferLengthError& e)
        {
            EXPECT_EQ(std::string(e.message()),
                      fmt::format("USB Transfer Error, expected transfer size={}, actual transfer size={}", c.expected,
                                  c.shortBytes));
        }
        // The short request itself is recorded. With shortRequest = 5 the loader has seen requests
        // 0 to 5, which makes 6.
        EXPECT_EQ(loader->Requests().size(), c.shortRequest + 1) << "requests went on after the short one";
        // No restart took place, so it is still the boot device that must be unplugged.
        EXPECT_EQ(loader->State(), EmulatedBootLoaderState::WaitingForProgram);
        mBus->Unplug(loader->BootDevice());
    }
}

TEST_F(EmulatedDownloadFixture, AFailingTransferEndsTheDownloadWithItsError)
{
    const auto image = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(DeviceType::Pelto));
    auto loader = PlugHexLoader(image);
    auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::Pelto);
    // Injected after opening, so the fault meets the download's own first control transfer. Unlike
    // a short transfer, the failed one leaves no recorded request.
    loader->BootDevice()->InjectFault(EmulatedOperation::ControlTransfer, UsbStatus::Timeout);
    EXPECT_THROW(DownloadFirmware(*device, image), UsbUnknownError);
    EXPECT_TRUE(loader->Requests().empty());
    EXPECT_EQ(loader->State(), EmulatedBootLoaderState::WaitingForProgram);
}

// All checks have to run before the first transfer. Each case parses without error and is refused
// only by DownloadFirmware.
TEST_F(EmulatedDownloadFixture, ImagesThatFailTheirChecksOrArePlaceholdersForRealDevicesSendNothing)
{
    std::vector<uint8_t> badChecksum = BootImage({{0x100, 64}}, 0x100);
    // The checksum is the last word of the image, so this flips one bit of it and leaves the
    // sections intact.
    badChecksum.back() ^= 1;
    const std::string typeFour = HexRecord(0, 4, {0, 1}) + "\n" + HexRecord(0, 0, {1}) + "\n:00000001FF";

    struct Case
    {
        const char* name;
        DeviceType type;
        // A function and not a ready image, so that each one is produced inside the loop under its
        // own trace name.
        std::function<FirmwareImageVariant()> image;
        // The backend in force during the download; nothing means that the variable is not set,
        // which counts as the real bus.
        std::optional<std::string> backend;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"boot image with a wrong checksum", DeviceType::PeltoQor8,
         [&] { return FirmwareImageVariant(ParseFirmwareImage(badChecksum)); }, "emulated", "checksum mismatch"},
        {"Intel-HEX with an extended address record", DeviceType::Pelto,
         [&] { return FirmwareImageVariant(ParseIHexFirmwareImage(typeFour)); }, "emulated", "type 4"},
        {"Intel-HEX cut before its end record", DeviceType::Pelto,
         [&] { return FirmwareImageVariant(ParseIHexFirmwareImage(HexRecord(0, 0, {1}))); }, "emulated",
         "no end-of-file record"},
        {"boot-image placeholder on the real bus", DeviceType::PeltoQor16,
         [] { return GetFirmwareForDeviceType(DeviceType::PeltoQor16); }, std::nullopt,
         "set ZELKOR_FIRMWARE_DIR to a folder that holds the maker's program as PeltoQor16.img"},
        {"Intel-HEX placeholder with the libusb backend", DeviceType::Pelto8,
         [] { return GetFirmwareForDeviceType(DeviceType::Pelto8); }, "libusb",
         "set ZELKOR_FIRMWARE_DIR to a folder that holds the maker's program as Pelto8.hex"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const FirmwareImageVariant image = c.image();
        // One kind of loader with an empty expected image serves even the boot-image cases,
        // because nothing may reach it.
        auto loader = EmulatedHexBootLoader::Plug(mBus, LoaderConfig(), {});
        auto device = OpenDevice(mBus, loader->BootDevice(), c.type);
        // Set only now, so that the image is obtained and the device opened under the fixture's
        // emulated setting and the case's backend affects the download alone.
        ScopedEnvironment backend("ZELKOR_USB_BACKEND", c.backend);
        try
        {
            DownloadFirmware(*device, image);
            ADD_FAILURE() << "sent";
        }
        catch (const DeviceError& e)
        {
            EXPECT_THAT(e.message(), HasSubstr(c.message));
        }
        EXPECT_TRUE(loader->Requests().empty());
        mBus->Unplug(loader->BootDevice());
    }
}

TEST_F(EmulatedDownloadFixture, ElapsedTimeIsLoggedWithSixDecimals)
{
    // Has to exist before the download, so that the line is logged while the capture is active.
    Testing::LogCapture log;
    // An end record alone is a valid image. It leads to three register writes and still produces
    // the timing line.
    const auto image = ParseIHexFirmwareImage(":00000001FF");
    auto loader = PlugHexLoader(image);
    DownloadFirmware(*OpenDevice(mBus, loader->BootDevice(), DeviceType::Pelto16), image);
    // "Firmware download took <digits>.<six digits> seconds."
    EXPECT_TRUE(log.WaitUntil([](const std::string& line) {
        // Matched by hand from here: in "took 0.012345 seconds." the scan passes "0", requires the
        // point, passes six digits and then wants the closing words.
        const std::string head = "Firmware download took ";
        const std::size_t at = line.find(head);
        if (at == std::string::npos)
            return false;
        std::size_t i = at + head.size();
        // Remembered so that a missing whole part, as in ".012345", is refused.
        const std::size_t whole = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == whole || i >= line.size() || line[i] != '.')
            return false;
        const std::size_t fraction = ++i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
            ++i;
        // Five or seven digits fail the first test. The index i is at most line.size() here, so
        // compare cannot throw; at the end of the line it simply finds no match.
        return i - fraction == 6 && line.compare(i, 9, " seconds.") == 0;
    }));
}

// Handing a controller family the wrong kind of image ends the process and does not throw, so
// these are death tests.
TEST_F(EmulatedDownloadFixture, WrongImageFormForTheFamilyIsAProgrammingError)
{
    // Both halves use this one loader; the inner scope closes the first device before the same
    // boot device is opened again as another type.
    auto loader = PlugHexLoader({});
    {
        auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::Kez);
        ZELKOR_EXPECT_DEATH(DownloadFirmware(*device, ParseIHexFirmwareImage(":00000001FF")), "takes a boot image");
    }
    auto pelto = OpenDevice(mBus, loader->BootDevice(), DeviceType::Pelto);
    ZELKOR_EXPECT_DEATH(DownloadFirmware(*pelto, SmartMcuImageDescriptor{}), "takes an Intel-HEX image");
}

// Adds an injector, from which DownloadFirmware picks the image itself. It starts empty, so a test
// that adds no tester sees the default choice.
class InjectorDownloadTest : public EmulatedDownloadFixture
{
protected:
    TemporaryFolder mFolder;
    DependencyInjector mInjector;

    // The path is set before the tester is added, so the injector does not hold a half-configured
    // one.
    std::shared_ptr<DeviceTester> AddTester(std::optional<std::string> path)
    {
        auto tester = std::make_shared<DeviceTester>();
        tester->mCustomFirmwareImagePath = std::move(path);
        mInjector.Add(tester);
        return tester;
    }
};

TEST_F(InjectorDownloadTest, WithoutATesterEachTypeGetsItsOwnProgram)
{
    for (DeviceType type : {DeviceType::Pelto4, DeviceType::PeltoQor8})
    {
        SCOPED_TRACE(EnumToName(type));
        const FirmwareImageVariant image = GetFirmwareForDeviceType(type);
        // The two types take different image forms, so the loader is chosen to match the variant's
        // content; std::get would throw on a wrong pairing.
        std::shared_ptr<EmulatedBootLoader> loader;
        if (type == DeviceType::PeltoQor8)
            loader = PlugImageLoader(std::get<FirmwareImageDescriptor>(image));
        else
            loader = PlugHexLoader(std::get<IHexFirmwareImageDescriptor>(image));
        DownloadFirmware(mInjector, *OpenDevice(mBus, loader->BootDevice(), type));
        EXPECT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();
        mBus->Unplug(loader->RunningDevice());
    }
}

TEST_F(InjectorDownloadTest, CustomImageGoesToBootImageControllersOnly)
{
    // 8192 bytes make two full pieces and 12 bytes a short one, so the sequence below can be told
    // apart from that of the built-in program.
    const std::vector<uint8_t> custom = BootImage({{0x100, 8192}, {0x40003000, 12}}, 0x40003000);
    AddTester(mFolder.Write("custom.img", custom).string());

    // A boot-image controller gets the file (and it is no placeholder: the libusb backend
    // would take it too).
    ScopedEnvironment realBus("ZELKOR_USB_BACKEND", "libusb");
    auto qor = PlugImageLoader(ParseFirmwareImage(custom));
    DownloadFirmware(mInjector, *OpenDevice(mBus, qor->BootDevice(), DeviceType::PeltoQor16));
    EXPECT_EQ(qor->State(), EmulatedBootLoaderState::Running) << qor->Rejection();
    // The second piece lies at 0x100 + 0x1000 = 0x1100. The last item is the entry request, with
    // length 0.
    EXPECT_EQ(Pieces(*qor), (std::vector<Piece>{{0x100, 4096}, {0x1100, 4096}, {0x40003000, 12}, {0x40003000, 0}}));

    // An 8051-based controller still gets its own program.
    ScopedEnvironment emulatedBus("ZELKOR_USB_BACKEND", "emulated");
    // The backend is emulated again by now; under libusb this placeholder would be refused. The
    // tester is still registered, so its path is present and has to be passed over.
    const auto own = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(DeviceType::Pelto));
    auto pelto = PlugHexLoader(own);
    DownloadFirmware(mInjector, *OpenDevice(mBus, pelto->BootDevice(), DeviceType::Pelto));
    EXPECT_EQ(pelto->State(), EmulatedBootLoaderState::Running) << pelto->Rejection();
}

TEST_F(InjectorDownloadTest, CustomImageThatCannotBeUsedSendsNothing)
{
    struct Case
    {
        const char* name;
        std::optional<std::vector<uint8_t>> file;  // nothing: missing file
        // The text "failed to load" also selects the expected exception type,
        // std::invalid_argument; the other texts are complete messages of a FirmwareImageError.
        std::string message;
    };
    // A missing and an empty file are reported alike. The truncated file has its header and one
    // length word but ends before the section address.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "failed to load"},
        {"empty", std::vector<uint8_t>{}, "failed to load"},
        {"boot stub", std::vector<uint8_t>{'C', 'Y', 0x1C, 0xB2, 1, 2, 3, 4}, "Unsupported firmware image type"},
        {"truncated", std::vector<uint8_t>{'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0}, "Cannot read past end of data"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = mFolder.Path() / (std::string(c.name) + ".img");
        if (c.file)
            mFolder.Write(path.filename().string(), *c.file);
        // A new injector for each case, so that testers of earlier cases do not pile up in the
        // fixture's one.
        DependencyInjector injector;
        auto tester = std::make_shared<DeviceTester>();
        tester->mCustomFirmwareImagePath = path.string();
        injector.Add(tester);
        auto loader = PlugImageLoader({});
        auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::PeltoQor8);
        try
        {
            DownloadFirmware(injector, *device);
            ADD_FAILURE() << "sent";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), "custom firmware image path " + path.string() + " failed to load");
            // Fails when a file that should have been loaded and then refused by the parser was
            // reported as not loadable.
            EXPECT_EQ(c.message, "failed to load");
        }
        catch (const FirmwareImageError& e)
        {
            EXPECT_EQ(std::string(e.message()), c.message);
        }
        EXPECT_TRUE(loader->Requests().empty());
        mBus->Unplug(loader->BootDevice());
    }
}

// For Kez the injector overload ends the process even though no tester is registered; the tests
// above pass this type's image explicitly.
TEST_F(InjectorDownloadTest, TheInstrumentNeverGoesThroughTheInjector)
{
    auto loader = PlugImageLoader({});
    auto device = OpenDevice(mBus, loader->BootDevice(), DeviceType::Kez);
    ZELKOR_EXPECT_DEATH(DownloadFirmware(mInjector, *device), "Cannot download KEZ firmware");
}

TEST_F(EmulatedDownloadFixture, FirmwareIsDownloadedOnlyWhenTheDeviceHasEndpointsAndAnswers)
{
    const auto image = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(DeviceType::Pelto16));
    auto loader = PlugHexLoader(image);
    int asked = 0;
    // Counts its calls, so the test can tell "not asked" from "asked and answered".
    const ResponsivenessTest answers = [&](UsbDevice&) {
        ++asked;
        return true;
    };
    auto boot = OpenDevice(mBus, loader->BootDevice(), DeviceType::Pelto16);
    // A controller in its boot loader has no endpoints, and that alone decides: the callback must
    // not be called, even though it would say yes.
    EXPECT_FALSE(IsFirmwareDownloaded(*boot, answers));
    EXPECT_EQ(asked, 0);

    DownloadFirmware(*boot, image);
    auto running = OpenDevice(mBus, loader->RunningDevice(), DeviceType::Pelto16);
    EXPECT_TRUE(IsFirmwareDownloaded(*running, answers));
    EXPECT_EQ(asked, 1);

    // An exception from the callback has to reach the caller and must not be turned into a plain
    // "not downloaded".
    const ResponsivenessTest fails = [](UsbDevice&) -> bool { throw RecoverableException("Device is not responsive"); };
    EXPECT_THROW(IsFirmwareDownloaded(*running, fails), RecoverableException);
}

}  // namespace
}  // namespace Zelkor::Testing
