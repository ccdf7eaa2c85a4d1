// The command channel and the interface's construction and transports, against a scripted
// device that records every exchange.
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/testing/RecordingUsbDevice.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>

namespace Zelkor::Testing {
namespace {

std::vector<uint8_t> VersionReply()
{
    // The first three bytes are the version 1.0.54 that the construction test expects. The rest is
    // zero padding up to 195 bytes.
    std::vector<uint8_t> data{1, 0, 54};
    data.resize(3 + 128 + 64, 0);
    return RecordingUsbDevice::Reply(data);
}

// Answers 222 with a version, 217 with `i2cBytes` read bytes, everything else per `custom`.
struct ScriptedDevice
{
    // Consulted first on every request, so a test may set or replace it after construction.
    // Returning nullopt falls through to the default replies.
    std::function<std::optional<std::vector<uint8_t>>(uint8_t, const std::vector<uint8_t>&)> custom;
    std::shared_ptr<RecordingUsbDevice> usb;

    // The cmd2 flag matters only when no endpoint list is given, because an explicit list replaces
    // the default one.
    explicit ScriptedDevice(bool cmd2 = true, std::vector<UsbEndpoint> endpoints = {})
    {
        if (endpoints.empty())
            endpoints = RecordingUsbDevice::KezEndpoints(cmd2);
        // The handler captures this, so a ScriptedDevice must stay where it was built for as long
        // as its usb object is in use. A copy would still call back into the original.
        usb = std::make_shared<RecordingUsbDevice>(
            endpoints, [this](uint8_t request, const std::vector<uint8_t>& payload) {
                if (custom)
                    if (auto reply = custom(request, payload))
                        return *reply;
                if (request == 222)
                    return VersionReply();
                if (request == 217)
                {
                    // Bytes 5 and 6 of the I2C request hold the read length, low byte first. The
                    // answer has exactly that many zeros, so chip reads succeed with every
                    // register at 0.
                    const uint16_t readLength = static_cast<uint16_t>(payload[5] | (payload[6] << 8));
                    return RecordingUsbDevice::Reply(std::vector<uint8_t>(readLength, 0));
                }
                return RecordingUsbDevice::Reply({});
            });
    }
};

TEST(KezCommandChannel, EmptyPayloadSendsNoDataStageAndFetchesTheReply)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    const auto reply = kez.SendRequest(236, {});
    EXPECT_EQ(reply.length, 0);
    EXPECT_EQ(reply.isError, 0);
    ASSERT_EQ(device.usb->Requests().size(), 2u);  // 222 at construction, then 236
    EXPECT_EQ(device.usb->Requests()[1].request, 236);
    EXPECT_EQ(device.usb->Lengths()[1], 0u);
}

TEST(KezCommandChannel, MalformedRepliesFailWithTheReaderText)
{
    struct Case
    {
        std::vector<uint8_t> reply;
        bool ok;
    };
    // The length field is 0x03FD, low byte first, and the reply really carries 1021 bytes after
    // its four-byte header. It is therefore refused for its size and not for missing data.
    std::vector<uint8_t> declares1021{0, 0, 0xFD, 0x03};
    declares1021.resize(4 + 1021, 0);
    // Declares 10 bytes but carries only 2, so believing the length field would read past the end
    // of the reply.
    std::vector<uint8_t> beyond{0, 0, 10, 0, 1, 2};
    // An empty body with a full four-byte header is valid, while three bytes cannot even hold the
    // header.
    const std::vector<Case> cases = {{{0, 0, 0, 0}, true}, {{0, 0, 0}, false}, {declares1021, false}, {beyond, false}};
    for (const Case& c : cases)
    {
        ScriptedDevice device;
        device.custom = [&](uint8_t request, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
            if (request == 5)
                return c.reply;
            return std::nullopt;
        };
        KezDeviceInterface kez(device.usb.get());
        if (c.ok)
            EXPECT_NO_THROW(kez.SendRequest(5, {}));
        else
        {
            try
            {
                kez.SendRequest(5, {});
                // A non-fatal failure, so the remaining cases still run.
                ADD_FAILURE() << "no error for a reply of " << c.reply.size() << " bytes";
            }
            catch (const KezSerializationError& error)
            {
                EXPECT_STREQ(error.message(), "SerializeCmdResponse( &bb, &response )");
            }
        }
    }
}

TEST(KezCommandChannel, CodeFourteenIsReturnedOtherCodesThrowFirmwareError)
{
    ScriptedDevice device;
    // The handler holds this by reference, so assigning 15 further down changes the next reply
    // without a new device.
    uint8_t code = 14;
    device.custom = [&](uint8_t request, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
        if (request == 213)
            return RecordingUsbDevice::ErrorReply(code, "no answer");
        return std::nullopt;
    };
    KezDeviceInterface kez(device.usb.get());
    const auto reply = kez.SendRequest(213, {});
    // Code 14 comes back as an ordinary return value. The caller has to look at isError and find
    // the code in the first data byte, since nothing is thrown.
    EXPECT_EQ(reply.isError, 1);
    EXPECT_EQ(reply.data[0], 14);

    code = 15;
    try
    {
        kez.SendRequest(213, {});
        FAIL() << "code 15 must throw";
    }
    catch (const FirmwareError& error)
    {
        EXPECT_EQ(error.Code(), 15);
        // The text sent by the device has to survive into the exception message.
        EXPECT_NE(std::string(error.message()).find("no answer"), std::string::npos);
    }
}

TEST(KezCommandChannel, ForcedFailureFailsTheNthRequestOnceWithoutTraffic)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    // Counts the failing request itself: with 3, two requests pass and the third throws.
    kez.SetForcedFailureCounter(3);
    EXPECT_NO_THROW(kez.SendRequest(236, {}));
    EXPECT_NO_THROW(kez.SendRequest(236, {}));
    try
    {
        kez.SendRequest(236, {});
        FAIL() << "the third request must fail";
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Forced failure");
    }
    // Still two, so the failing request never reached the device.
    EXPECT_EQ(device.usb->Requests().size(), 2u);
    // The counter is spent after one failure, which is what lets a cleanup after it talk to the
    // device.
    EXPECT_NO_THROW(kez.SendRequest(236, {}));
    EXPECT_EQ(device.usb->Requests().size(), 3u);
}

TEST(KezCommandChannel, ForcedFailureCountdownIsLoggedEveryHundred)
{
    LogCapture log;
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    // The first request leaves 200, which is logged, and a hundred more leave 100, also logged.
    // Another 99 leave 1, so 200 requests have passed and the 201st throws.
    kez.SetForcedFailureCounter(201);
    kez.SendRequest(236, {});
    EXPECT_TRUE(log.WaitFor("KEZ will fail after 200 more requests"));
    for (int i = 0; i < 100; ++i)
        kez.SendRequest(236, {});
    EXPECT_TRUE(log.WaitFor("KEZ will fail after 100 more requests"));
    for (int i = 0; i < 99; ++i)
        kez.SendRequest(236, {});
    EXPECT_THROW(kez.SendRequest(236, {}), DeviceError);
}

TEST(KezCommandChannel, HardResetSendsE0WithoutData)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    kez.HardReset();
    ASSERT_EQ(device.usb->Requests().size(), 1u);
    EXPECT_EQ(device.usb->Requests()[0].request, 0xE0);
    EXPECT_TRUE(device.usb->Requests()[0].payload.empty());
}

TEST(KezDeviceInterfaceConstruction, EndpointsAndVersion)
{
    // The smallest set that construction accepts: one bulk endpoint out (0x01) and one in (0x82).
    // The others are optional and are merely reported as absent.
    ScriptedDevice minimal(false, {{0x01, 1024, UsbEndpointType::Bulk}, {0x82, 1024, UsbEndpointType::Bulk}});
    KezDeviceInterface kez(minimal.usb.get());
    EXPECT_FALSE(kez.HasCmd2());
    EXPECT_FALSE(kez.HasAsyncEndpoint());
    EXPECT_EQ(kez.GetFirmwareVersion().version, (KezFirmwareVersion{1, 0, 54}));

    // Without 0x82 there is no way to fetch replies, so the constructor itself must throw and name
    // the endpoint.
    ScriptedDevice no82(false, {{0x01, 1024, UsbEndpointType::Bulk}});
    try
    {
        KezDeviceInterface broken(no82.usb.get());
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Expected endpoint not found: 0x82");
    }

    // A null device selects simulation: construction succeeds and a version is reported with no
    // USB device behind it.
    KezDeviceInterface simulated(nullptr);
    EXPECT_EQ(simulated.GetFirmwareVersion().version, (KezFirmwareVersion{1, 0, 54}));
    EXPECT_THROW(simulated.GetVga(4), std::out_of_range);
}

TEST(KezDeviceInterfaceTransports, I2cAddressingAndShortReads)
{
    ScriptedDevice device;
    bool shortReply = false;
    device.custom = [&](uint8_t request, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
        if (request == 217 && shortReply)
            return RecordingUsbDevice::Reply({1, 2});
        return std::nullopt;
    };
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    std::array<uint8_t, 4> read{};
    const std::array<uint8_t, 2> write{0x00, 0x04};
    // The address word carries the 7-bit chip address in its high byte and the bus in its low
    // byte. So 0x5501 is chip 0x55 on bus 1, and the first payload byte is 0x55 shifted left by
    // one, 0xAA.
    kez.TransferI2c(0x5501, write, read, 0);
    ASSERT_EQ(device.usb->Requests().size(), 1u);
    EXPECT_EQ(device.usb->Requests()[0].payload[0], 0xAA);
    EXPECT_EQ(device.usb->Requests()[0].payload[1], 1);

    // The device now reports success but returns 2 bytes where the caller's span asks for 4. The
    // transfer must throw and not leave the span partly filled unnoticed.
    shortReply = true;
    try
    {
        kez.TransferI2c(0x5501, write, read, 0);
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "TransferI2c returned unexpected number of bytes: expected=4, actual=2");
    }
}

TEST(KezDeviceInterfaceTransports, ExpanderBIsBracketedByPin13OfExpanderA)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    kez.GetSmartCableIoExpanderB().SetValue(0, true);
    std::vector<std::pair<uint8_t, uint8_t>> chips;
    for (const auto& r : device.usb->Requests())
        if (r.request == 217)
            chips.emplace_back(r.I2cAddress(), r.I2cBus());
    ASSERT_GE(chips.size(), 3u);
    // Both expanders answer at 0x27 and differ only by bus: A is on bus 1 and B on bus 2. The
    // first and last transfers must go to A, with the access to B between them.
    EXPECT_EQ(chips.front(), (std::pair<uint8_t, uint8_t>{0x27, 1}));
    EXPECT_EQ(chips.back(), (std::pair<uint8_t, uint8_t>{0x27, 1}));
    EXPECT_NE(std::find(chips.begin(), chips.end(), std::pair<uint8_t, uint8_t>{0x27, 2}), chips.end());
}

TEST(KezDeviceInterfaceServices, PdoParsingAndPowerRequirement)
{
    // Bits 10 to 19 hold 400 steps of 50 mV, which is 20 V, and the low ten bits hold 300 steps of
    // 10 mA, which is 3 A.
    const auto fixed = ParsePdoData(0x0006412C);
    ASSERT_TRUE(fixed);
    EXPECT_DOUBLE_EQ(fixed->voltage, 20.0);
    EXPECT_DOUBLE_EQ(fixed->maxCurrent, 3.0);
    EXPECT_TRUE(fixed->MeetsPowerRequirement());
    // The top two bits are 01 here, which is not a fixed supply, so there is no result although
    // the lower bits are the same.
    EXPECT_FALSE(ParsePdoData(0x4006412C));
    // The current limit is inclusive: 1.5 A passes and 1.49 A does not. A voltage one 50 mV step
    // under 20 V fails however much current is on offer.
    EXPECT_TRUE((PdoData{0, 20.0, 1.5}.MeetsPowerRequirement()));
    EXPECT_FALSE((PdoData{0, 20.0, 1.49}.MeetsPowerRequirement()));
    EXPECT_FALSE((PdoData{0, 19.95, 3.0}.MeetsPowerRequirement()));
}

TEST(KezDeviceInterfaceServices, PortMasksDebugWordsAndScState)
{
    ScriptedDevice device;
    device.custom = [&](uint8_t request, const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
        if (request == 2)
        {
            // Five blocks of 17 bytes, one per port. Each starts with a distinct value, 10 to 14,
            // so the order in which they are read back can be seen.
            std::vector<uint8_t> data(85, 0);
            for (uint8_t port = 0; port < 5; ++port)
                data[port * 17] = static_cast<uint8_t>(10 + port);
            return RecordingUsbDevice::Reply(data);
        }
        return std::nullopt;
    };
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    kez.SetEnabledSmartCablePorts({true, false, false, true, false});
    EXPECT_EQ(device.usb->Requests()[0].request, 3);
    // Ports 0 and 3 give the mask 0x0009, sent low byte first and followed by its complement
    // 0xFFF6.
    EXPECT_EQ(device.usb->Requests()[0].payload, (std::vector<uint8_t>{0x09, 0x00, 0xF6, 0xFF}));

    EXPECT_NO_THROW(kez.SetDebugWord(std::string(23, 'a'), 1));
    // A word of 23 characters is the longest accepted. One more must be refused before anything is
    // sent, hence the comparison of request counts.
    const auto before = device.usb->Requests().size();
    EXPECT_THROW(kez.SetDebugWord(std::string(24, 'a'), 1), std::runtime_error);
    EXPECT_EQ(device.usb->Requests().size(), before);

    const auto state = kez.GetScState();
    // The blocks are not taken in order: port 0 comes from block 3, port 1 from block 2 and port 4
    // from block 4. A change to this mapping would attach a cable's state to the wrong port.
    EXPECT_EQ(state.ports[0].instrumentWord, 13u);
    EXPECT_EQ(state.ports[1].instrumentWord, 12u);
    EXPECT_EQ(state.ports[4].instrumentWord, 14u);
}

TEST(KezDeviceInterfaceServices, SmartCableRegisterAdvance)
{
    // A register at 0x2003 stays put when advanced, while the window from 0x3000 to 0x31FF steps
    // by one and wraps to its start.
    EXPECT_EQ(AdvanceScRegister(0x2003), 0x2003);
    EXPECT_EQ(AdvanceScRegister(0x3000), 0x3001);
    EXPECT_EQ(AdvanceScRegister(0x31FF), 0x3000);

    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    device.usb->Clear();
    std::vector<uint8_t> data(30, 0x11);
    kez.SmartCableWritePdUvdm(0, 0x3000, data);
    std::vector<std::pair<uint16_t, uint8_t>> messages;  // register word, object count
    for (const auto& r : device.usb->Requests())
        if (r.request == 213)
            messages.emplace_back(static_cast<uint16_t>(r.payload[3] | (r.payload[4] << 8)), r.payload[5]);
    // Thirty bytes are split into six four-byte objects, then one, then a last object for the 2
    // bytes left over. The register moves on by one per object, from 0x3000 to 0x3006 and 0x3007,
    // and each word has bit 0x4000 added for the write.
    EXPECT_EQ(messages, (std::vector<std::pair<uint16_t, uint8_t>>{{0x7000, 6}, {0x7006, 1}, {0x7007, 1}}));
}

TEST(KezDeviceInterfaceServices, Cmd2StopsOnAnEmptyReadAndNeedsItsEndpoints)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    int reads = 0;
    // Plays three reads in turn: a 12-byte header, four bytes of text, then nothing. The empty
    // read has to end the loop, or the call would wait for data that never comes.
    device.usb->mBulkReader = [&](uint8_t, uint8_t* data, uint32_t length) -> uint32_t {
        ++reads;
        if (reads == 1)
        {
            const std::array<uint8_t, 12> header{0, 0, 0, 0, 5, 0, 0, 0, 10, 0, 0, 0};
            std::copy(header.begin(), header.end(), data);
            return 12;
        }
        if (reads == 2)
        {
            std::fill_n(data, std::min<uint32_t>(length, 4), 'x');
            return 4;
        }
        return 0;  // the firmware has nothing more
    };
    EXPECT_EQ(kez.RequestLastAssertFromCmd2(), "xxxx");
    EXPECT_EQ(reads, 3);

    ScriptedDevice noCmd2(false);
    KezDeviceInterface bare(noCmd2.usb.get());
    noCmd2.usb->Clear();
    // With no CMD2 endpoints the answer is an empty string, not an error, and no bulk write may be
    // attempted.
    EXPECT_EQ(bare.RequestLastAssertFromCmd2(), "");
    EXPECT_TRUE(noCmd2.usb->BulkWrites().empty());
}

// Each contract of the power-delivery transfers logs its condition as written.
TEST(KezDeviceInterfaceServicesDeathTest, PowerDeliveryTransferContracts)
{
    ScriptedDevice device;
    KezDeviceInterface kez(device.usb.get());
    std::array<uint8_t, 8> bytes{};
    // Three bytes are less than one object and break the multiple-of-PDO_SIZE rule. The 28 bytes
    // below are seven whole objects, so they pass that rule and reach the limit on the object
    // count.
    const std::array<uint8_t, 3> unaligned{};
    const std::array<uint8_t, 28> sevenObjects{};
    KezFirmware::PdUvdmTransfer answer;
    // The expected texts are regular expressions, so the parentheses of each condition are
    // escaped. The register 0x4000 lies outside the register mask, in the bit that the write path
    // adds itself.
    const struct
    {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { kez.SmartCableReadPdUvdm(0, 0x4000, std::span<uint8_t>(bytes)); },
         "Assert: \\( register_number & ~SC_PD_UVDM_REGISTER_MASK \\) == 0\n"},
        {[&] { kez.SmartCableWritePdUvdm(0, 0x4000, std::span<const uint8_t>(bytes)); },
         "Assert: \\( register_number & ~SC_PD_UVDM_REGISTER_MASK \\) == 0\n"},
        {[&] { kez.TransferPdUvdmSendMessage(0, 0x3000, false, 100, unaligned); },
         "Assert: data.size_bytes\\(\\) % PDO_SIZE == 0\n"},
        {[&] { kez.TransferPdUvdmSendMessage(0, 0x3000, false, 100, sevenObjects); },
         "Assert: transfer_tx.sendMessage.numPDOs <= ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS\n"},
        {[&] { kez.TransferPdUvdmGetResponse(0, 0x3000, 3, answer); }, "Assert: length % PDO_SIZE == 0\n"},
    };
    for (const auto& t : cases)
        ZELKOR_EXPECT_DEATH(t.call(), t.text);
}

}  // namespace
}  // namespace Zelkor::Testing
