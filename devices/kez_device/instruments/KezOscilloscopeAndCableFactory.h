#pragma once
// The device's instrument factory with the real oscilloscope. Install it in the
// DependencyInjector the program gives its devices, before any KezDevice is built:
//
//     injector.Add(std::make_shared<KezOscilloscopeAndCableFactory>(makeLogicAnalyzer));
//
// The logic analyzers of the smart-cable ports come from the function given (the
// smart-cable instrument's own maker); without one, a plugged cable is refused with an error.

#include "kez_device/KezInstrument.h"

#include <functional>
#include <memory>

namespace Zelkor {

// The oscilloscope half: a KezOscilloscopeInstrument for the device.
std::shared_ptr<KezInstrument> CreateKezOscilloscope(const DependencyInjector& injector, KezDevice* device,
                                                     const KezCalibrationProfile& calibration);

class KezOscilloscopeAndCableFactory : public KezInstrumentFactory
{
public:
    using LogicAnalyzerMaker =
        std::function<std::shared_ptr<KezInstrument>(const DependencyInjector&, KezDevice*, const SmartCableMetadata&)>;

    explicit KezOscilloscopeAndCableFactory(LogicAnalyzerMaker makeLogicAnalyzer = {});
    ~KezOscilloscopeAndCableFactory() override;

    std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector& injector, KezDevice* device,
                                                      const KezCalibrationProfile& calibration) override;
    // Throws std::runtime_error when no logic-analyzer maker was given.
    std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector& injector, KezDevice* device,
                                                       const SmartCableMetadata& cable) override;

private:
    LogicAnalyzerMaker mMakeLogicAnalyzer;
};

}  // namespace Zelkor
