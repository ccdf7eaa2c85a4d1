/*
 * Sends a program into a USB controller's memory through control transfers. The outer
 * DownloadFirmware picks the image for the device's type and passes it to the inner one, which
 * matches its form to the controller family, has CheckFirmwareImage accept it and only then starts
 * the transfers. Both download routines send everything through SendLoadRequest, which throws on a
 * short transfer and so stops the sequence before the program is started. IsFirmwareDownloaded is
 * the separate question to ask beforehand.
 */
#include "firmware/FirmwareDownload.h"

#include "firmware/ControllerFamily.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/DeviceTester.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "usb_device/UsbErrors.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace Zelkor {

namespace {

using namespace BootLoaderProtocol;

// One firmware-load request; a data stage that moves fewer bytes than it carries is an
// error, so a controller is never started on a program cut short.
void SendLoadRequest(UsbDevice& device, uint32_t address, uint8_t* data, uint32_t length)
{
    // The 32-bit address is split over two 16-bit fields: 0x40012345 goes out as value 0x2345 and
    // index 0x4001.
    UsbControlSetupPacket setup;
    setup.recipient = 0x00;
    setup.requestType = 0x40;
    setup.direction = 0x00;
    setup.request = kFirmwareLoadRequest;
    setup.value = static_cast<uint16_t>(address & 0xFFFF);
    setup.index = static_cast<uint16_t>(address >> 16);
    const uint32_t sent = device.SendControlTransfer(setup, data, length, kTimeoutMs);
    if (sent != length)
        throw UsbTransferLengthError(length, sent);
}

void WriteRegister(UsbDevice& device, uint16_t address, uint8_t value)
{
    // The transfer takes a pointer to writable bytes, so the value needs a variable of its own.
    // Registers are written by the same request as program bytes, just at their own addresses.
    uint8_t byte = value;
    SendLoadRequest(device, address, &byte, 1);
}

void DownloadBootImage(UsbDevice& device, const FirmwareImageDescriptor& image)
{
    // The image is read-only and the transfer wants a writable buffer, so each piece is copied
    // here first. One buffer serves all pieces, as they go out one after another.
    std::array<uint8_t, kMaxPieceBytes> piece{};
    for (const FirmwareImageSection& section : image.sections)
    {
        // A section of 10000 bytes goes out as 4096, 4096 and 1808 bytes, at offsets 0, 4096 and
        // 8192 from its address. An empty section sends nothing.
        for (uint64_t offset = 0; offset < section.size; offset += kMaxPieceBytes)
        {
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(kMaxPieceBytes, section.size - offset));
            std::copy_n(section.data + offset, length, piece.begin());
            SendLoadRequest(device, static_cast<uint32_t>(section.address + offset), piece.data(), length);
        }
    }
    // A request without data at the entry address starts the program.
    SendLoadRequest(device, image.entryAddress, nullptr, 0);
}

void DownloadHexImage(UsbDevice& device, const IHexFirmwareImageDescriptor& image)
{
    // This must come before the first record, or the CPU could run code while it is being
    // overwritten.
    WriteRegister(device, kCpuControlRegister, 0x01);  // hold the CPU in reset
    std::vector<uint8_t> data;
    for (const IHexRecord& record : image.records)
    {
        // The end-of-file record is not sent, and records after it are ignored, just as
        // VerifyIHexImage leaves them unchecked.
        if (record.recordType == 1)
            break;
        data = record.data;
        // A data record without bytes still makes a request, with no data stage.
        SendLoadRequest(device, record.address, data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
    }
    // The CPU is released last, when all records are in place and this register is set; from then
    // on the new program may run.
    WriteRegister(device, kUsbControlRegister, 0x00);
    WriteRegister(device, kCpuControlRegister, 0x00);  // release the CPU
}

}  // namespace

void CheckFirmwareImage(DeviceType type, const FirmwareImageVariant& image)
{
    // Integrity is judged before origin, so a damaged image is reported as damaged even if it is
    // also a placeholder.
    if (const auto* boot = std::get_if<FirmwareImageDescriptor>(&image))
        VerifyBootImageChecksum(*boot);
    else if (const auto* hex = std::get_if<IHexFirmwareImageDescriptor>(&image))
        VerifyIHexImage(*hex);

    if (IsPlaceholderImage(image) && !PlaceholderDownloadsAllowed())
        throw DeviceError(fmt::format(
            "The controller program for {} is a generated placeholder and is never sent to a real device; set {} "
            "to a folder that holds the maker's program as {}",
            type, kFirmwareDirVariable, ControllerProgramFileName(type)));
}

// An unset variable compares unequal to the text, so placeholders are refused by default; the
// value must match exactly.
bool PlaceholderDownloadsAllowed() { return Utilities::GetEnvironmentVar("ZELKOR_USB_BACKEND") == "emulated"; }

bool IsFirmwareDownloaded(UsbDevice& device, const ResponsivenessTest& isDeviceResponsive)
{
    ZLOG_INFO(Loggers::usb, "IsFirmwareDownloaded");
    const std::vector<UsbEndpoint> endpoints = device.GetEndpoints();
    ZLOG_INFO(Loggers::usb, "{} endpoints", endpoints.size());
    if (endpoints.empty())
        return false;
    // The test is needed only once endpoints exist; without them the answer is already false.
    ZELKOR_ASSERT(isDeviceResponsive != nullptr, "a responsiveness test is required");
    return isDeviceResponsive(device);
}

void DownloadFirmware(UsbDevice& device, const FirmwareImageVariant& image)
{
    // A steady clock keeps the logged duration right even if the system time is changed during the
    // download.
    const auto start = std::chrono::steady_clock::now();
    const DeviceType type = device.GetDeviceType();
    if (ControllerOf(type) == ControllerFamily::Fx3)
    {
        const auto* boot = std::get_if<FirmwareImageDescriptor>(&image);
        ZELKOR_ASSERT(boot != nullptr, "a boot-image controller takes a boot image");
        CheckFirmwareImage(type, image);
        DownloadBootImage(device, *boot);
    }
    else
    {
        const auto* hex = std::get_if<IHexFirmwareImageDescriptor>(&image);
        ZELKOR_ASSERT(hex != nullptr, "an 8051-based controller takes an Intel-HEX image");
        // The check stands after the form assertion and before the first transfer, so a rejected
        // image leaves the controller untouched, not even held in reset.
        CheckFirmwareImage(type, image);
        DownloadHexImage(device, *hex);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZLOG_INFO(Loggers::usb, "Firmware download took {:f} seconds.", seconds);
}

void DownloadFirmware(DependencyInjector& injector, UsbDevice& device)
{
    const DeviceType type = device.GetDeviceType();
    // The refusal applies to this choice by type only; the overload that takes a ready image has
    // no such assertion.
    ZELKOR_ASSERT(FamilyOf(type) != DeviceFamily::Kez, "Cannot download KEZ firmware");

    std::optional<std::string> customPath;
    if (injector.HasInterface<DeviceTester>())
        customPath = injector.GetInterface<DeviceTester>()->mCustomFirmwareImagePath;

    // For an 8051-based controller a custom path is ignored and the type's own program is used.
    if (customPath && ControllerOf(type) == ControllerFamily::Fx3)
    {
        ZLOG_INFO(Loggers::usb, "Loading custom firmware image to FX3: {}", *customPath);
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        try
        {
            bytes = ReadImageFile(*customPath);
        }
        catch (const FirmwareImageError& e)
        {
            ZLOG_ERROR(Loggers::usb, "{}", e.message());
            // The new exception names only the path, so the reason for the failure is found only
            // in the log line above. Parse errors further down are not translated.
            throw std::invalid_argument(fmt::format("custom firmware image path {} failed to load", *customPath));
        }
        FirmwareImageDescriptor image = ParseFirmwareImage(*bytes);
        image.storage = bytes;  // the sections point into the file's bytes
        // A custom image passes the same checksum and placeholder checks as any other.
        DownloadFirmware(device, image);
        return;
    }
    DownloadFirmware(device, GetFirmwareForDeviceType(type));
}

}  // namespace Zelkor
