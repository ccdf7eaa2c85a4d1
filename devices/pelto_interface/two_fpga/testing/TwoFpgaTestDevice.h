/*
 * Supplies the pieces the two-FPGA base leaves to a model, so the base can be tested without one.
 * Built on a USB device, it binds the endpoints, creates the controller and FPGA features for the
 * board's family and reads the device id; built on an id alone, it stays simulated and has no
 * features. BringUp or SetRevision then provides the board revision. StartSampling runs the
 * simulated stream in both cases, and Stop or the destructor ends its thread.
 */
#pragma once
// A minimal concrete two-FPGA device for the base's tests (link pelto2fpga_device_testing): the
// features of its type over an emulated device, or simulated; a capture starts the simulated
// stream with the model's bus.

#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

namespace Zelkor::Testing {

class TwoFpgaTestDevice : public Pelto2FpgaDevice
{
public:
    // The board with the Fx3 controller (the Qorvan editions), as the model table says.
    static bool Qorvan(DeviceType type) { return ControllerOf(type) == ControllerFamily::Fx3; }
    // Everything but PeltoQor16 counts as eight channels, without a check of the type.
    static uint32_t Channels(DeviceType type) { return type == DeviceType::PeltoQor16 ? 16 : 8; }

    // The USB device must not be null: its type is read for the base's arguments before the body
    // runs.
    TwoFpgaTestDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb)
        : Pelto2FpgaDevice(injector, usb, usb->GetDeviceType(), Qorvan(usb->GetDeviceType()) ? 500000000 : 200000000,
                           Qorvan(usb->GetDeviceType()) ? 50000000 : 20000000, Channels(usb->GetDeviceType()))
    {
        // Has to come first, as the features below are given the command and reply endpoints.
        BindEndpoints();
        if (Qorvan(mUsbDevice->GetDeviceType()))
        {
            mControllerFeatures = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
            mFpgaFeatures = std::make_unique<QorFpgaDeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
        }
        else
        {
            mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
            mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
        }
        // The id is read through the controller features, so they must exist by now.
        mDeviceId = {mControllerFeatures->ReadDeviceId(), mUsbDevice->GetDeviceType()};
    }
    TwoFpgaTestDevice(DependencyInjector injector, DeviceId id)
        : Pelto2FpgaDevice(injector, id, id.type, Qorvan(id.type) ? 500000000 : 200000000,
                           Qorvan(id.type) ? 50000000 : 20000000, Channels(id.type))
    {
        if (Qorvan(id.type))
            mSimulatedUsbSpeed = UsbSpeed::USB_SUPER_SPEED;
    }
    // Stops the thread while this class's overrides still exist; by the time the base destructor
    // runs they are gone.
    ~TwoFpgaTestDevice() override { StopSimulatedDataThread(); }

    // Revision and bring-up, as the models' Initialize does.
    void BringUp()
    {
        // The revision is stored before the common initialisation starts.
        mBoardRevision = ParseBoardRevision();
        CommonDeviceInit();
    }
    void SetRevision(RevisionDetail detail) { mBoardRevision = std::move(detail); }

    uint32_t GetGeneration() override { return 2; }
    DeviceSettings GetDeviceSettings() override
    {
        DeviceSettings settings(mDeviceId.type, mDeviceId, mSimulated);
        const bool qorvan = Qorvan(mDeviceId.type);
        for (uint32_t i = 0; i < mChannelCount; ++i)
            settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelMode::Selectable, ChannelMode::Selectable, -10.0f,
                                10.0f);
        settings.SetUsbSpeed(GetUsbSpeed());
        if (qorvan)
        {
            for (const std::string& v : LegacyRateTables::kQorvanVoltageNames)
                settings.AddVoltageOption(v);
            // The last voltage name is the default choice.
            settings.SetVoltageOption(LegacyRateTables::kQorvanVoltageNames.back());
            settings.SetAnalogAdvancedOptions(LegacyRateTables::kQorvanAnalogRates,
                                              LegacyRateTables::kQorvanDigitalRates, 12);
        }
        else
        {
            settings.SetAnalogAdvancedOptions(LegacyRateTables::kRulanAnalogRates, LegacyRateTables::kRulanDigitalRates,
                                              12);
        }
        return settings;
    }
    void StartSampling(DeviceSettings& settings) override
    {
        // A refused capture returns before any stream is started.
        if (RefuseCaptureWithoutChannels(settings))
            return;
        // The bus width comes from the model data and the transfer size from the bit rate the
        // settings need.
        StartSimulatedCapture(settings, mModel.gpifBitWidth, ComputeTransferSize(settings.GetRequiredBitRate()));
    }
    // Also a device on the bus captures simulated data.
    void Stop() override { StopSimulatedDataThread(); }
    bool SendStartRecordingCommand() override { return true; }
    void StopCallback(ReadStreamError) override {}

    using Pelto2FpgaDevice::ReadFpgaStatus;
    using Pelto2FpgaDevice::SleepUntilOrInterrupted;
};

}  // namespace Zelkor::Testing
