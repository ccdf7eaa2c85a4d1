#pragma once
// The FPGA behind a legacy controller, reached through the controller program on the command
// and reply endpoints: register writes (up to 31 pairs per packet) and reads (up to 62), an
// FPGA reset and the configuration data, and the download of a whole bitstream with progress.
// QorFpgaDeviceFeatures is the FX3 models' variant, whose program confirms register writes.
//
// FX3 devices (PeltoQor8, PeltoQor16) answer resets and configuration packets with a status
// byte (0 = success) and take longer configuration packets; every other type is served as an
// FX2 device. Non-zero statuses raise RecoverableException; sizes, counts, bits and values
// outside the commands are caller errors (fatal assertions).

#include "usb_device/UsbDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Zelkor {

class FpgaDeviceFeatures
{
public:
    using Progress = std::function<void(bool done, double fraction)>;

    FpgaDeviceFeatures(std::shared_ptr<UsbDevice> device, UsbEndpoint commandOut, UsbEndpoint replyIn);
    virtual ~FpgaDeviceFeatures();
    FpgaDeviceFeatures(const FpgaDeviceFeatures&) = delete;
    FpgaDeviceFeatures& operator=(const FpgaDeviceFeatures&) = delete;

    virtual void WriteRegister(uint8_t reg, uint8_t value);
    // No pairs: nothing is sent. More than 31: assertion here, nothing sent by the FX3 variant.
    virtual void WriteRegisters(const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                                const char* description = nullptr);
    virtual uint8_t ReadRegister(uint8_t reg, const char* description = nullptr);
    // 1..62 registers; the values in request order.
    virtual std::vector<uint8_t> ReadRegisters(const std::vector<uint8_t>& registers,
                                               const char* description = nullptr);
    // Reset, then the bitstream in packet-sized sections; progress (may be empty) gets
    // (false, base + done fraction x (1 - base)) after each full section and (true, 1.0) at the end.
    virtual void DownloadBitstream(std::span<const uint8_t> bitstream, Progress progress, double progressBase);
    virtual void ResetFpga();

    // At most 62 bytes on FX2, 509 (1021 at super speed) on FX3.
    void WriteConfigurationData(const uint8_t* data, uint32_t length);
    // Read-modify-write of one bit (0..7) to value 0 or 1.
    void WriteRegisterBit(uint8_t reg, uint8_t value, uint8_t bit, const char* description = nullptr);

protected:
    bool IsFx3() const;
    uint32_t ConfigurationLimit() const;

    std::shared_ptr<UsbDevice> mDevice;
    UsbEndpoint mCommandOut;
    UsbEndpoint mReplyIn;
};

class QorFpgaDeviceFeatures : public FpgaDeviceFeatures
{
public:
    using FpgaDeviceFeatures::FpgaDeviceFeatures;
    ~QorFpgaDeviceFeatures() override;

    void WriteRegister(uint8_t reg, uint8_t value) override;
    void WriteRegisters(const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                        const char* description = nullptr) override;
};

}  // namespace Zelkor
