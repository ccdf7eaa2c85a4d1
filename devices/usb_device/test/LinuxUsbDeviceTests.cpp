/*
 * Checks how LinuxUsbDevice opens a device, transfers data and words its errors, against an
 * emulated device instead of hardware. A test builds an EmulatedFixture, scripts the emulated side
 * with a fault, a handler or a device configuration, and then compares what the device object
 * returns, throws or logs. Configurations and faults meant for Init must be in place before it
 * runs, while the transfer tests call Init first and install their handlers afterwards. Many tests
 * are tables of cases, with a fresh fixture per case where the outcome would otherwise carry over.
 */
#include "usb_device/UsbErrors.h"

#include "usb_device/testing/EmulatedFixture.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/FinishesWithin.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// The top bit of a USB endpoint address gives the direction: 0x01 carries data to the device, 0x81
// carries data from it. The two constants are separate endpoints that share the number 1.
const UsbEndpoint kOut{0x01, 1024, UsbEndpointType::Bulk};
const UsbEndpoint kBulkIn{0x81, 1024, UsbEndpointType::Bulk};

// Turns the outcome of a call into text, so that one string comparison checks both the exception
// type and its message. A type derived from Exception also matches, because the handler catches by
// reference. Another standard exception comes back with a prefix that makes the comparison fail
// and shows what was thrown.
template <class Exception>
std::string MessageOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const Exception& e)
    {
        // The branch not taken is discarded at compile time, so this also builds for types such as
        // std::runtime_error that have no message().
        if constexpr (std::is_base_of_v<ZelkorException, Exception>)
            return e.message();
        else
            return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("wrong exception: ") + e.what();
    }
    // Differs from the messages the tests expect, so a call that unexpectedly succeeds fails the
    // comparison.
    return "nothing thrown";
}

}  // namespace

// Makes one step of Init fail per case and checks which exception type comes out, its message and
// the logged text. The two flags pick the expected type: both false means UsbUnknownError.
TEST(LinuxUsbDeviceInit, EachFailingStepThrowsItsErrorAndLogsItsText)
{
    struct Case
    {
        EmulatedOperation operation;
        std::string log;     // logged at error level, empty for none
        std::string thrown;  // message of the exception
        bool permissions;    // UsbPermissionsError rather than UsbUnknownError/RecoverableException
        bool recoverable;
    };
    // The same injected status is reported in different places. For most steps the exception names
    // only the failed call and the log adds the status; for SetPipePolicy the status is in the
    // exception itself.
    const Case cases[] = {
        {EmulatedOperation::Open,
         "CreateFile failed with error: LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)",
         "USB Permissions", true, false},
        {EmulatedOperation::ClaimInterface,
         "WinUsb_Initialize failed: LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)",
         "WinUsb_Initialize failed", false, false},
        {EmulatedOperation::GetInterfaceEndpoints, "WinUsb_QueryInterfaceSettings failed: LIBUSB_ERROR_ACCESS",
         "WinUsb_QueryInterfaceSettings failed", false, false},
        {EmulatedOperation::GetMaximumTransferSize,
         "WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed: LIBUSB_ERROR_ACCESS",
         "WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed", false, false},
        {EmulatedOperation::SetPipePolicy, "",
         "WinUsb_SetPipePolicy failed; LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}", c.operation));
        LogCapture log;
        EmulatedFixture f;
        // Has to come before Init, which is the call that runs into the fault.
        f.emulated->InjectFault(c.operation, UsbStatus::Access);
        // Stays empty if Init throws nothing; since no case expects an empty message, the
        // comparison after the handlers then fails.
        std::string message;
        try
        {
            // The handler that runs identifies the type thrown, and each one checks that the flags
            // of the case agree with it.
            f.device->Init();
        }
        catch (const UsbPermissionsError& e)
        {
            EXPECT_TRUE(c.permissions);
            message = e.message();
        }
        catch (const RecoverableException& e)
        {
            EXPECT_TRUE(c.recoverable);
            message = e.message();
        }
        catch (const UsbUnknownError& e)
        {
            EXPECT_FALSE(c.permissions || c.recoverable);
            message = e.message();
        }
        EXPECT_EQ(message, c.thrown);
        if (!c.log.empty())
        {
            EXPECT_TRUE(log.WaitFor(c.log));
        }
        // Endpoints cannot be known if the device never opened, so the list must still be empty.
        // The later steps make no such promise here.
        if (c.operation == EmulatedOperation::Open)
        {
            EXPECT_TRUE(f.device->GetEndpoints().empty());
        }
    }
}

TEST(LinuxUsbDeviceInit, ScansBulkAndInterruptEndpointsInOrder)
{
    EmulatedDeviceConfig config = InstrumentConfig();
    // One endpoint of each transfer type plus a second bulk one, deliberately not sorted by
    // address. The isochronous 0x83 and control 0x00 must be dropped, and the rest must keep this
    // order: 0x81, 0x02, 0x06.
    config.endpoints = {{0x81, UsbTransferType::Bulk, 512},
                        {0x83, UsbTransferType::Isochronous, 1024},
                        {0x02, UsbTransferType::Interrupt, 64},
                        {0x00, UsbTransferType::Control, 64},
                        {0x06, UsbTransferType::Bulk, 512}};
    EmulatedFixture f(config);
    f.device->Init();
    const std::vector<UsbEndpoint> expected = {
        {0x81, 512, UsbEndpointType::Bulk}, {0x02, 64, UsbEndpointType::Interrupt}, {0x06, 512, UsbEndpointType::Bulk}};
    EXPECT_EQ(f.device->GetEndpoints(), expected);
    EXPECT_TRUE(expected[0].In());
    EXPECT_TRUE(expected[2].Out());
}

// A second Init opens the device again: the running streams stop first (they read through
// the old handle), and the endpoint list is the device's, not twice the device's.
TEST(LinuxUsbDeviceInit, SecondInitReopensTheDevice)
{
    StreamRecorder recorder;  // outlives the device
    EmulatedFixture f;
    f.device->Init();
    // A source that never runs dry keeps the stream active until the second Init has to stop it.
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(512, ScriptedBulkSource::kForever));
    f.device->StartReadStream(kBulkIn, recorder.Options(512));
    // Without this wait the second Init might come before the stream had read anything, and the
    // test would prove little.
    ASSERT_TRUE(recorder.WaitForData(3));
    const std::vector<UsbEndpoint> endpoints = f.device->GetEndpoints();
    // The time limit is there for an Init that waits for a stream which never ends.
    FinishesWithin("A second Init", std::chrono::seconds(20), [&] { f.device->Init(); });
    EXPECT_EQ(f.device->GetEndpoints(), endpoints);
    EXPECT_EQ(f.emulated->OpenCount(), 2u);
    {
        // The stream's callbacks may fill the recorder from another thread, so its list is read
        // under the lock. Exactly one entry, None, means the old stream ended once and without an
        // error.
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
    }
    StreamRecorder next;
    const uint64_t id = f.device->StartReadStream(kBulkIn, next.Options(512));
    EXPECT_TRUE(next.WaitForData(3));
    // The recorder is declared after the fixture and so destroyed before it; the stream must be
    // stopped here, or it could still write to a recorder that is gone.
    f.device->StopBulkReadStream(id, true);
}

// Shows that the device type decides which pipe policies Init sets and whether the transfer limit
// is known. For Unknown nothing is set and the limit reads as 0.
TEST(LinuxUsbDeviceInit, PipePoliciesAndTransferLimitByDeviceType)
{
    struct Case
    {
        DeviceType type;
        bool policies;               // touched at all
        std::vector<uint8_t> rawIo;  // endpoints with raw I/O set
    };
    const Case cases[] = {
        {DeviceType::Kez, true, {}},
        {DeviceType::PeltoQor16, true, {0x06, 0x82}},
        {DeviceType::Pelto, true, {0x06, 0x82}},
        {DeviceType::Unknown, false, {}},
    };
    EmulatedDeviceConfig config = InstrumentConfig();
    config.endpoints = {{0x01, UsbTransferType::Bulk, 512},
                        {0x81, UsbTransferType::Bulk, 512},
                        {0x82, UsbTransferType::Bulk, 512},
                        {0x06, UsbTransferType::Bulk, 512}};
    config.maximumTransferSize = 2 * 1024 * 1024;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}", c.type));
        EmulatedFixture f(config, c.type);
        f.device->Init();
        EXPECT_EQ(f.device->GetMaximumTransferSize(), c.policies ? config.maximumTransferSize : 0u);
        for (const auto& e : config.endpoints)
        {
            // An empty optional means the policy was never set on this endpoint, which is
            // different from being set to 0. For the known types the value must be an explicit 0.
            const auto ignore = f.emulated->GetPipePolicy(e.address, UsbPipePolicy::IgnoreShortPackets);
            EXPECT_EQ(ignore, c.policies ? std::optional<uint32_t>(0) : std::nullopt) << int(e.address);
            // Raw I/O is set to 1 on the listed endpoints and left untouched elsewhere: for Pelto,
            // 0x06 and 0x82 give 1, while 0x01 and 0x81 give an empty optional.
            const bool raw = std::find(c.rawIo.begin(), c.rawIo.end(), e.address) != c.rawIo.end();
            EXPECT_EQ(f.emulated->GetPipePolicy(e.address, UsbPipePolicy::RawIo),
                      raw ? std::optional<uint32_t>(1) : std::nullopt)
                << int(e.address);
        }
    }
}

TEST(LinuxUsbDeviceInit, SpeedFollowsTheBulkEndpoints)
{
    using E = UsbEndpoint;
    struct Case
    {
        std::vector<UsbEndpoint> endpoints;
        UsbSpeed speed;
    };
    // The largest bulk packet size decides: up to 64 is full speed, 65 to 512 is high speed, and
    // from 513 it is super speed. So 512 together with 1024 gives super speed. Interrupt endpoints
    // do not count, which is why a lone one of 1024 is still full speed, as is an empty list.
    const Case cases[] = {
        {{E(0x81, 512, UsbEndpointType::Bulk), E(0x01, 512, UsbEndpointType::Bulk)}, UsbSpeed::USB_HIGH_SPEED},
        {{E(0x81, 512, UsbEndpointType::Bulk), E(0x01, 1024, UsbEndpointType::Bulk)}, UsbSpeed::USB_SUPER_SPEED},
        {{E(0x82, 1024, UsbEndpointType::Interrupt)}, UsbSpeed::USB_FULL_SPEED},
        {{E(0x81, 64, UsbEndpointType::Bulk), E(0x01, 64, UsbEndpointType::Bulk)}, UsbSpeed::USB_FULL_SPEED},
        {{E(0x81, 65, UsbEndpointType::Bulk)}, UsbSpeed::USB_HIGH_SPEED},
        {{E(0x81, 513, UsbEndpointType::Bulk)}, UsbSpeed::USB_SUPER_SPEED},
        {{}, UsbSpeed::USB_FULL_SPEED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UsbDevice::SpeedFromEndpoints(c.endpoints), c.speed) << c.endpoints.size();

    EmulatedFixture f;
    f.device->Init();
    // A value inherited from the environment of the test run would replace the speed derived from
    // the endpoints.
    ScopedEnvironment unset("ZELKOR_USB_OVERRIDE_SPEED", std::nullopt);
    EXPECT_EQ(f.device->GetUsbConnectionSpeed(), UsbSpeed::USB_SUPER_SPEED);
}

TEST(LinuxUsbDeviceInit, OverrideSpeedIsReadAtEveryCallAndMatchedExactly)
{
    EmulatedFixture f;
    f.device->Init();
    struct Case
    {
        const char* value;
        std::optional<UsbSpeed> speed;  // empty: throws "No such value"
    };
    // Names must match to the letter: lower case or a trailing blank is refused with an exception
    // instead of falling back to the detected speed.
    const Case cases[] = {{"USB_FULL_SPEED", UsbSpeed::USB_FULL_SPEED},
                          {"USB_HIGH_SPEED", UsbSpeed::USB_HIGH_SPEED},
                          {"USB_SUPER_SPEED", UsbSpeed::USB_SUPER_SPEED},
                          {"usb_high_speed", std::nullopt},
                          {"", std::nullopt},
                          {"USB_HIGH_SPEED ", std::nullopt}};
    for (const Case& c : cases)
    {
        // The variable changes between calls on the same initialised device, so a value cached by
        // Init or by an earlier call would fail the next case.
        ScopedEnvironment env("ZELKOR_USB_OVERRIDE_SPEED", c.value);
        if (c.speed)
            EXPECT_EQ(f.device->GetUsbConnectionSpeed(), *c.speed) << c.value;
        else
            EXPECT_EQ(MessageOf<std::runtime_error>([&] { f.device->GetUsbConnectionSpeed(); }), "No such value")
                << c.value;
    }
}

TEST(LinuxUsbDeviceInit, HostControllerFromTheLookupOrUnknown)
{
    {
        // The lookup receives the bus device, so it can identify the controller by where the
        // device is plugged in.
        EmulatedFixture f(InstrumentConfig(), DeviceType::Kez, [](const UsbBusDevice& d) {
            EXPECT_EQ(d.Location(), "2-1.4");
            return std::optional<UsbHostController>({UsbHostControllerVendor::Etron, "Etron USB 3.0 eXtensible Host"});
        });
        // Created before Init, because the host controller message is logged while Init runs.
        LogCapture log;
        f.device->Init();
        EXPECT_EQ(f.device->GetHostControllerVendor(), UsbHostControllerVendor::Etron);
        EXPECT_TRUE(log.WaitFor("Usb Host type in use: Etron. Full name: Etron USB 3.0 eXtensible Host"));
    }
    // With no lookup supplied, Init still succeeds; the controller is reported as unknown and a
    // log line says so.
    EmulatedFixture f;
    LogCapture log;
    f.device->Init();
    EXPECT_EQ(f.device->GetHostControllerName(), "Unknown");
    EXPECT_EQ(f.device->GetHostControllerVendor(), UsbHostControllerVendor::UnknownOther);
    EXPECT_TRUE(log.WaitFor("Unable to identify USB host controller in use."));
}

TEST(LinuxUsbDeviceTransfers, FailureAndShortTransferTexts)
{
    struct Case
    {
        const char* name;
        UsbStatus status;
        uint32_t moved;  // bytes the device moves on success
        std::function<void(LinuxUsbDevice&)> call;
        std::string message;
    };
    uint8_t buffer[8] = {};
    // A transfer can fail in two ways: with an error status, or with Success but fewer bytes than
    // asked for. Short transfers report the requested size before the moved one, so 3 of 8 bytes
    // ends in "8, 3". A null label leaves its place in the text empty.
    const Case cases[] = {
        {"write fails", UsbStatus::Pipe, 0, [&](LinuxUsbDevice& d) { d.Write(kOut, buffer, 8, "cmd"); },
         "WinUsb_WritePipe failed; cmd, LIBUSB_ERROR_PIPE: Pipe error"},
        {"write short", UsbStatus::Success, 3, [&](LinuxUsbDevice& d) { d.Write(kOut, buffer, 8, nullptr); },
         "WinUsb_WritePipe failed; , 8, 3"},
        {"read fails", UsbStatus::Timeout, 0, [&](LinuxUsbDevice& d) { d.Read(kBulkIn, buffer, 8, "reply"); },
         "WinUsb_ReadPipe failed; reply, LIBUSB_ERROR_TIMEOUT: Operation timed out"},
        {"read short", UsbStatus::Success, 5, [&](LinuxUsbDevice& d) { d.Read(kBulkIn, buffer, 8, "reply"); },
         "WinUsb_ReadPipe failed; reply, 8, 5"},
        {"bulk read fails", UsbStatus::NoDevice, 2, [&](LinuxUsbDevice& d) { d.BulkRead(kBulkIn, buffer, 8, 10); },
         "WinUsb_ReadPipe failed; data_length=8, bytes_transferred=2, error: LIBUSB_ERROR_NO_DEVICE: No such device "
         "(it may have been disconnected)"},
        {"bulk write fails", UsbStatus::Io, 0, [&](LinuxUsbDevice& d) { d.BulkWrite(kOut, buffer, 8, 10); },
         "WinUsb_WritePipe failed; LIBUSB_ERROR_IO: Input/Output Error"},
        {"bulk write short", UsbStatus::Success, 1, [&](LinuxUsbDevice& d) { d.BulkWrite(kOut, buffer, 8, 10); },
         "USB Transfer Error, expected transfer size=8, actual transfer size=1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EmulatedFixture f;
        f.device->Init();
        // Installed after Init, it ignores the request and ends the transfer with the status and
        // byte count of the case.
        f.emulated->SetPipeHandler([&](uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t& transferred) {
            transferred = c.moved;
            return c.status;
        });
        EXPECT_EQ(MessageOf<DeviceError>([&] { c.call(*f.device); }), c.message);
    }
}

TEST(LinuxUsbDeviceTransfers, TimeOutsAndShortBulkRead)
{
    EmulatedFixture f;
    f.device->Init();
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    f.emulated->SetPipeHandler([&](uint8_t ep, uint8_t*, uint32_t length, uint32_t timeout, uint32_t& transferred) {
        seen.emplace_back(ep, timeout);
        // IN endpoints, with the top bit set, deliver at most 100 bytes; OUT endpoints accept
        // everything.
        transferred = ep & 0x80 ? std::min<uint32_t>(length, 100) : length;
        return UsbStatus::Success;
    });
    std::vector<uint8_t> buffer(4096);
    // A short bulk read is not an error: 4096 bytes are requested and the 100 that arrived are
    // returned. The time-out is cut to 32 bits, so 0x1'0000'0007 reaches the pipe as 7.
    EXPECT_EQ(f.device->BulkRead(kBulkIn, buffer.data(), 4096, 0x1'0000'0007ULL), 100u);  // low 32 bits
    f.device->Write(kOut, buffer.data(), 10, "w");
    // Unlike BulkRead, Read insists on the full length, so the same 100 bytes make it throw.
    EXPECT_THROW(f.device->Read(kBulkIn, buffer.data(), 4096, "r"), RecoverableException);
    f.device->BulkWrite(kOut, buffer.data(), 4096, 321);
    // Write and Read take no time-out from the caller and use 1000 and 200; the bulk calls pass
    // theirs on. The Read that threw is listed too, since it had reached the pipe.
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {{0x81, 7}, {0x01, 1000}, {0x81, 200}, {0x01, 321}};
    EXPECT_EQ(seen, expected);
}

TEST(LinuxUsbDeviceTransfers, ControlTransferPacketTimeOutAndShortCount)
{
    EmulatedFixture f;
    f.device->Init();
    std::vector<std::pair<UsbSetup, uint32_t>> seen;
    uint32_t reply = 0;
    f.emulated->SetControlHandler([&](const UsbSetup& s, uint8_t*, uint32_t& transferred) {
        seen.emplace_back(s, 0);
        transferred = reply;
        return UsbStatus::Success;
    });
    uint8_t data[16] = {};
    reply = 5;
    // The first three values are combined into the request type: 0x80 | 0x40 | 0x01 = 0xC1.
    // Getting 5 of 16 bytes is no failure here; the count is returned.
    EXPECT_EQ(f.device->SendControlTransfer({0x80, 0x40, 0x01, 0xB2, 0x1234, 0x5678}, data, 16, 250), 5u);
    EXPECT_EQ(seen.back().first, (UsbSetup{0xC1, 0xB2, 0x1234, 0x5678, 16}));

    // Must equal the three payload bytes sent next, because a vendor request that moves fewer
    // bytes throws.
    reply = 3;
    f.device->SendVendorRequestOut({1, 2, 3}, 0xA0, 0x12, 0x34);
    EXPECT_EQ(seen.back().first, (UsbSetup{0x40, 0xA0, 0x12, 0x34, 3}));
    reply = 0;
    // A request for no data is valid: zero bytes moved match the zero asked for, and the result is
    // empty.
    EXPECT_TRUE(f.device->SendVendorRequestIn(0, 0xA1, 1, 2).empty());
    EXPECT_EQ(seen.back().first, (UsbSetup{0xC0, 0xA1, 1, 2, 0}));
}

TEST(LinuxUsbDeviceTransfers, ControlAndVendorFailureTexts)
{
    struct Case
    {
        const char* name;
        UsbStatus status;
        uint32_t moved;
        std::function<void(LinuxUsbDevice&)> call;
        std::string message;
        bool recoverable;
    };
    uint8_t data[4] = {};
    // The same kind of failure has a different type depending on the call: SendControlTransfer
    // throws UsbUnknownError, the vendor requests throw RecoverableException. Short vendor
    // requests give the requested count first, as in "2, 1".
    const Case cases[] = {
        {"control fails", UsbStatus::Pipe, 0,
         [&](LinuxUsbDevice& d) {
             d.SendControlTransfer({0x80, 0x40, 0, 1, 0, 0}, data, 4, 100);
         },
         "WinUsb_ControlTransfer failed; LIBUSB_ERROR_PIPE: Pipe error", false},
        {"vendor out fails", UsbStatus::Timeout, 0,
         [&](LinuxUsbDevice& d) {
             d.SendVendorRequestOut({1, 2}, 1, 0, 0);
         },
         "WinUsb_ControlTransfer failed; LIBUSB_ERROR_TIMEOUT: Operation timed out", true},
        {"vendor out short", UsbStatus::Success, 1,
         [&](LinuxUsbDevice& d) {
             d.SendVendorRequestOut({1, 2}, 1, 0, 0);
         },
         "WinUsb_ControlTransfer failed; 2, 1", true},
        {"vendor in short", UsbStatus::Success, 3, [&](LinuxUsbDevice& d) { d.SendVendorRequestIn(4, 1, 0, 0); },
         "WinUsb_ControlTransfer failed; 4, 3", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EmulatedFixture f;
        f.device->Init();
        f.emulated->SetControlHandler([&](const UsbSetup&, uint8_t*, uint32_t& transferred) {
            transferred = c.moved;
            return c.status;
        });
        // The exception type is a template argument and cannot be picked at run time, hence the
        // two branches.
        if (c.recoverable)
            EXPECT_EQ(MessageOf<RecoverableException>([&] { c.call(*f.device); }), c.message);
        else
            EXPECT_EQ(MessageOf<UsbUnknownError>([&] { c.call(*f.device); }), c.message);
    }
}

TEST(LinuxUsbDeviceTransfers, ResetEndpointConnectionCheckAndIds)
{
    EmulatedFixture f;
    f.device->Init();
    f.device->ResetEndpoint(kBulkIn);
    EXPECT_EQ(f.emulated->ClearHaltCount(0x81), 1u);
    f.emulated->InjectFault(EmulatedOperation::ClearHalt, UsbStatus::Pipe);
    EXPECT_EQ(MessageOf<UsbUnknownError>([&] { f.device->ResetEndpoint(kBulkIn); }),
              "WinUsb_ResetPipe Failed: LIBUSB_ERROR_PIPE: Pipe error");

    std::string error;
    EXPECT_TRUE(f.device->CheckConnection(&error));
    // Starting from 1 shows that the call really writes both values, and further down that a
    // failing call clears them.
    uint16_t vid = 1, pid = 1;
    f.device->GetVendorProductIds(vid, pid);
    EXPECT_EQ(vid, 0x1D50);
    EXPECT_EQ(pid, 0x6001);

    // An empty descriptor makes the read succeed with no bytes. CheckConnection reports that as a
    // lost connection, while GetVendorProductIds throws, having already set vid to 0.
    f.emulated->SetDeviceDescriptor({});
    EXPECT_FALSE(f.device->CheckConnection(&error));
    EXPECT_EQ(error, "bytes transfered was zero.");
    EXPECT_EQ(MessageOf<RecoverableException>([&] { f.device->GetVendorProductIds(vid, pid); }),
              "failed to read device descriptor");
    EXPECT_EQ(vid, 0);

    f.bus->Unplug(f.emulated);
    // The error text is optional: a null pointer is accepted even when there is an error to
    // report.
    EXPECT_FALSE(f.device->CheckConnection(nullptr));
    EXPECT_FALSE(f.device->CheckConnection(&error));
    EXPECT_EQ(error, "LIBUSB_ERROR_NO_DEVICE: No such device (it may have been disconnected)");
}

// Before Init there is no open handle, and these calls report that with an exception rather than
// ending the process.
TEST(LinuxUsbDeviceTransfers, EverythingBeforeInitThrowsBadOptionalAccess)
{
    EmulatedFixture f;
    uint8_t data[4] = {};
    EXPECT_THROW(f.device->Write(kOut, data, 4, "x"), std::bad_optional_access);
    EXPECT_THROW(f.device->BulkRead(kBulkIn, data, 4, 1), std::bad_optional_access);
    EXPECT_THROW(f.device->SendVendorRequestIn(4, 1, 0, 0), std::bad_optional_access);
    EXPECT_THROW(f.device->CheckConnection(nullptr), std::bad_optional_access);
}

TEST(LinuxUsbDeviceDeathTest, WrongDirectionAndResetBeforeInitAreProgrammingErrors)
{
    uint8_t data[4] = {};
    // The statement runs in a child process whose stderr is matched against the pattern, so the
    // log has to be mirrored there. The pattern is a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            EmulatedFixture f;
            f.device->Init();
            f.device->Write(kBulkIn, data, 4, "x");
        },
        "Attempt to write to an IN endpoint. : endpoint.Out\\(\\)");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            EmulatedFixture f;
            f.device->Init();
            f.device->BulkRead(kOut, data, 4, 1);
        },
        "Attempt to read from an OUT endpoint. : endpoint.In\\(\\)");
    // Init is left out on purpose. Where the transfers throw in this state, ResetEndpoint ends the
    // process.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            EmulatedFixture f;
            f.device->ResetEndpoint(kBulkIn);
        },
        "interface handle is required");
}

}  // namespace Zelkor::Testing
