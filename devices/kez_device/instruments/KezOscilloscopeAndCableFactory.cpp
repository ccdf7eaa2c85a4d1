/*
 * Builds a device's instruments on request: the oscilloscope is made here directly, while a logic
 * analyzer comes from the maker function handed to the constructor, which is kept for the
 * factory's lifetime and called once per request.
 */
#include "kez_device/instruments/KezOscilloscopeAndCableFactory.h"

#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include <stdexcept>

namespace Zelkor {

std::shared_ptr<KezInstrument> CreateKezOscilloscope(const DependencyInjector& injector, KezDevice* device,
                                                     const KezCalibrationProfile& calibration)
{
    return std::make_shared<KezOscilloscopeInstrument>(injector, device, calibration);
}

KezOscilloscopeAndCableFactory::KezOscilloscopeAndCableFactory(LogicAnalyzerMaker makeLogicAnalyzer)
    : mMakeLogicAnalyzer(std::move(makeLogicAnalyzer))
{
}

KezOscilloscopeAndCableFactory::~KezOscilloscopeAndCableFactory() = default;

std::shared_ptr<KezInstrument> KezOscilloscopeAndCableFactory::CreateOscilloscope(
    const DependencyInjector& injector, KezDevice* device, const KezCalibrationProfile& calibration)
{
    return CreateKezOscilloscope(injector, device, calibration);
}

std::shared_ptr<KezInstrument> KezOscilloscopeAndCableFactory::CreateLogicAnalyzer(const DependencyInjector& injector,
                                                                                   KezDevice* device,
                                                                                   const SmartCableMetadata& cable)
{
    // The maker may be empty, because the constructor's argument defaults to {}. Calling an empty
    // std::function would throw std::bad_function_call, so this check replaces that with an error
    // that says what is lacking.
    if (!mMakeLogicAnalyzer)
        throw std::runtime_error("No logic-analyzer instrument is installed");
    return mMakeLogicAnalyzer(injector, device, cable);
}

}  // namespace Zelkor
