#pragma once
// The judgement of record-data settings before anything starts. Reading the user's JSON
// (RecordDataOptions.h) checks only forms; the values are judged here against the
// instrument and the FPGA, so that settings the hardware cannot take end in clear errors
// in the result instead of an assertion, a division by zero or a silently cut number:
//
//   auto errors = ValidateRecordDataOptions(options);        // before waiting for an instrument
//   ...
//   errors = ValidateRecordDataOptions(options, device.GetDeviceConstants().value());
//   if (!errors.empty()) ... one result error per text, nothing configured ...
//
// Without the instrument's constants the checks marked [instrument] below are left out; the
// others give the same texts in the same order either way.
//
// Each text names the setting as the user wrote it ("enabledChannels[2]",
// "captureSettings.preTriggerSamples") and the allowed range. The texts, in this order:
//   per channel, in document order:
//     "enabledChannels[i]: logic analyzer port P is out of range (0 to 4)"
//     "enabledChannels[i]: logic analyzer channel C is out of range (0 to 3)"
//     "enabledChannels[i]: analog channel C is out of range (0 to N-1)"   [instrument]
//         (also for derived-digital and raw analog channels: N = the pod's analog channels)
//     "enabledChannels[i]: afeConfigNumber A is out of range (0 to 65)"
//     "enabledChannels[i]: minimumPulseWidthSamples W must not be negative"
//     "enabledChannels[i]: thresholdLow L and thresholdHigh H must be finite numbers of volts"
//     "enabledChannels[i]: thresholdLow L must not be above thresholdHigh H"
//     "enabledChannels[i]: voltageRange V must be a positive number of volts"
//     "enabledChannels[i]: centerVoltage C is beyond the input's range (-X to X volts with this probe)"
//         (X = the input's 30 V times the probe's attenuation)
//   "enabledChannels is empty: a recording needs at least one channel"
//   "analogSettings is missing, which enabledChannels[i] needs: without its downsampleRatio the oscilloscope keeps
//   its trigger off and records no waveform"   (i = the first analog or raw analog channel)
//   "analogSettings.downsampleRatio must be at least 1, not R"
//   "analogSettings.downsampleRatio R is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 up to 1300000)"
//   triggered capture:
//     "A triggered capture needs at least one analog channel"
//     "captureSettings.minWaveforms must be at least 1, not M"
//     "captureSettings.timeoutSec must be a finite number of seconds, at least 0, not T"
//     "captureSettings.triggerAnalogChannel C is out of range (0 to N-1)"   [instrument]
//     "captureSettings.triggerType: pulse width W is out of range (0 to 4294967294)"
//     with analogSettings (the only case in which they reach the FPGA):
//     "captureSettings.preTriggerSamples + postTriggerSamples (S) must be at least 8"
//     "captureSettings.postTriggerSamples (P) must be greater than -preTriggerSamples (-Q)"
//     "captureSettings.preTriggerSamples + postTriggerSamples (S) is beyond the 1073725440 samples the FPGA takes"
//     "captureSettings.preTriggerSamples (Q) is beyond the 1073725440 samples the FPGA keeps before a trigger"
//     with usable pre- and post-trigger samples:
//     "captureSettings.minWaveforms (M) x S samples a waveform is beyond the 1073725440 samples a recording holds
//     per channel"
//   timed capture:
//     "captureSettings.durationSec must be a finite number of seconds, at least 0, not D"
//     less than one sample of a kind of channel (smart-cable or derived-digital; the first such
//     kind):   [instrument]
//     "captureSettings.durationSec D gives S samples of the smart-cable channels at F samples per second; a
//     recording needs at least 1"
//     with analogSettings and an oscilloscope channel, the samples the oscilloscope is asked
//     for (ADC rate / downsample ratio x duration):   [instrument]
//     "captureSettings.durationSec D gives S samples at downsample ratio R; the oscilloscope needs at least 8"
//     "captureSettings.durationSec D gives S samples at downsample ratio R, beyond the 1073725440 samples the FPGA
//     takes" otherwise (nothing but the duration ends the recording): "captureSettings.durationSec D is beyond the 3600
//     seconds a recording without an oscilloscope waveform may last"
//   the folder for the files (before anything is recorded; the folders the export would make
//   are made for the look and removed again, so that nothing is left behind: the outermost, and
//   in it one of each name below, however deep):
//     "outputPath holds a NUL character (at byte B), which no path may hold"
//     "outputPath is L bytes long, beyond the 4080 bytes that leave room for the file names within the system's
//     4095 bytes of a path"
//     "outputPath holds a name of L bytes (at byte B), beyond the 255 bytes the system allows a name"
//         (the first such folder name; B counts from 0)
//     "outputPath 'P' exists and is not a folder", "outputPath 'P' is a link that names nothing"
//     "outputPath 'P' cannot be made: 'F' exists and is not a folder" (or "is a link that names nothing";
//         F = the first folder above it in the way)
//     "outputPath 'P' cannot be looked at: R", "outputPath 'P' cannot be made: 'F' cannot be looked at: R"
//         (R = the system's reason, as "Too many levels of symbolic links" for a loop of links)
//     "outputPath 'P' cannot be made: R", "outputPath 'P' cannot be made: making 'F' fails: R"
//         (the system will not make P, or the folder F above it that is missing: "/proc/self/out",
//         "/sys/x/y"; R = the system's reason)
//     "outputPath 'P' cannot be made: its N missing folders are more than the 1000 made for one
//     path (File name too long)"   (the export makes its folder with create_directories, which
//         makes at most 1000: "a/a/.../a" 1,001 deep fails however short)
//   the files, once the folder is there or can be made, each judged as the result file is
//   (kez/cli/WritableFile.h: an existing file is opened for writing without being truncated,
//   a named pipe or a device is never opened, a missing file is created and removed again):
//     "outputPath 'P' cannot be written: 'F' cannot be replaced: R"   (F = the first such file,
//         e.g. a folder or an immutable file of its name; "it is a link to 'T', which cannot be
//         created: R" for a link that names nothing where nothing can be made; "it is a named
//         pipe, which cannot go back to what was written (Illegal seek)" for a binary export,
//         whose counts are written at the file's start last. A CSV export into a named pipe is
//         written to its reader, whenever that comes.)
//     "outputPath 'P' cannot be written: creating a file in it fails: R"   (no right to write the
//         folder, an immutable folder, a read-only mount, "/proc/self", "/sys/kernel")

#include "kez/recorder/RecordDataOptions.h"
#include "kez_device/models/KezDeviceConstants.h"

#include <string>
#include <vector>

namespace Zelkor {

// The reasons that hold whatever the instrument (the checks not marked [instrument]).
std::vector<std::string> ValidateRecordDataOptions(const RecordDataOptions& options);
// Every reason the settings cannot be recorded on an instrument with these constants
// (analog channel count, sample rates); empty when they can.
std::vector<std::string> ValidateRecordDataOptions(const RecordDataOptions& options,
                                                   const KezDeviceConstants& constants);

}  // namespace Zelkor
