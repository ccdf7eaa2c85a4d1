/*
 * Builds the full `fx3` command group, from flash erase to the wall supply check. During parsing
 * CLI11 writes the options into each command's argument struct, and for vsys a validator also
 * stores a derived bool there; the handler then works on the filled struct. The handlers defined
 * here reach the instrument through Interface(), except usb-speed, which asks the USB device
 * itself. They report on the `cli` logger and return a result type or void; wallpdo signals
 * failure by throwing with exit code 1.
 */
#include "kez/cli/CliCommandContext.h"
#include "kez/cli/CommandRegistration.h"
#include "kez/maintenance/Fx3Commands.h"
#include "kez/maintenance/MaintenanceModel.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/component/KezSpiFlash.h"
#include "kez_device/protocol/FirmwareMessages.h"
#include "kez_device/protocol/KezTemperatures.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace Zelkor::Cli {
namespace CliCommandUtils {
namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale:
// "Enable" becomes "enable".
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A validator that accepts exactly one of two words and stores which one it was.
class BoolValidator : public CLI::Validator
{
public:
    // The words are kept by reference: pass literals.
    BoolValidator(std::string_view trueWord, std::string_view falseWord, bool& target, bool ignoreCase);
};

}  // namespace

// The constructor puts everything into the base class's description, name and function.
// BoolValidator adds no members of its own, so it still works after being copied as a plain
// CLI::Validator. The target is captured by reference and must outlive parsing.
BoolValidator::BoolValidator(std::string_view trueWord, std::string_view falseWord, bool& target, bool ignoreCase)
    : CLI::Validator(fmt::format("Valid options are: '{}' or '{}'", trueWord, falseWord))
{
    name("BOOL");
    // CLI11 takes an empty string as success and any other text as the error message. The target
    // is written only on a match, so a rejected word leaves it as it was.
    func_ = [trueWord, falseWord, &target, ignoreCase](std::string& value) -> std::string {
        std::string yes(trueWord);
        std::string no(falseWord);
        if (ignoreCase)
        {
            // This rewrites the parameter itself, so with ignoreCase the error message below shows
            // the lowercase form of what was typed.
            value = Lower(value);
            yes = Lower(yes);
            no = Lower(no);
        }
        if (value == yes)
        {
            target = true;
            return {};
        }
        if (value == no)
        {
            target = false;
            return {};
        }
        return fmt::format("Invalid boolean option: '{}'. Valid options are: '{}' or '{}'", value, trueWord, falseWord);
    };
}

}  // namespace CliCommandUtils

namespace {

// Asks the context on every call instead of keeping a reference, because the reset command makes
// the context forget its instrument.
KezDeviceInterface& Interface() { return CliCommandContext::Get().GetKezDeviceInterface(); }

// Reads a fixed-size text field that may fill its array without a terminating zero. With capacity
// 4, "AB" followed by zeros gives length 2 and "ABCD" gives 4, never reading past the array. The
// view points into the field, so the field must outlive it.
std::string_view FieldText(const char* field, std::size_t capacity) { return {field, strnlen(field, capacity)}; }

// Without --verify this reads once and succeeds whatever the supply offers, even when no PDO comes
// back. With --verify it polls until a PDO meets the requirement or the deadline passes, and then
// fails. A timeout of 500 allows repeated reads for about 500 ms; the default 0 gives a single
// read, since the 1 ms sleep already passes the deadline.
void WallPdo(const Fx3WallPdoArgs& args)
{
    KezDeviceInterface& kez = Interface();
    if (args.timeout != 0 && !args.verify)
    {
        ZLOG_ERROR(Loggers::cli, "Timeout only applies when --verify is also given.");
        throw CLI::RuntimeError(1);
    }
    // The deadline is a duration: measured on the steady clock, untouched by clock changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.timeout);
    // Holds the latest read only: a failed read replaces an earlier PDO that was too weak, so the
    // report below describes the last attempt.
    std::optional<PdoData> pdo;
    bool verified = false;
    for (;;)
    {
        pdo = kez.GetWallPowerPdo();
        if (pdo && pdo->MeetsPowerRequirement())
        {
            verified = true;
            break;
        }
        if (!args.verify)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Checked after a read and a sleep, so at least one read happens whatever the timeout, and
        // a slow read can run past the deadline.
        if (std::chrono::steady_clock::now() > deadline)
            break;
    }
    if (pdo)
    {
        ZLOG_INFO(Loggers::cli, "Wall PDO = {:#2x}", pdo->raw);
        ZLOG_INFO(Loggers::cli, "Fixed Supply PDO:");
        ZLOG_INFO(Loggers::cli, "   Voltage     : {:2f}", pdo->voltage);
        ZLOG_INFO(Loggers::cli, "   Max Current : {:2f}", pdo->maxCurrent);
    }
    else
        ZLOG_ERROR(Loggers::cli, "Failed to read wall PDO, or PDO was not fixed supply");
    // Comes after the report, so the user sees the insufficient values before the command ends
    // with exit code 1.
    if (args.verify && !verified)
    {
        ZLOG_ERROR(Loggers::cli, "Wall power is insufficient");
        throw CLI::RuntimeError(1);
    }
}

}  // namespace

void SetupFx3Commands(CLI::App& parent)
{
    CLI::App* fx3 = parent.add_subcommand("fx3", "FX3 Target");
    // Exactly one subcommand per call. SetupFx3BoardCommands also names its group `fx3`, so a
    // parent takes one group or the other.
    fx3->require_subcommand(1, 1);

    AddSubcommand<Fx3ClearFlashArgs, void>(
        fx3, {"clear-flash", "Erase flash. By default, it only erases the first sector.",
              [](CLI::App* group, Fx3ClearFlashArgs* args) {
                  group->add_flag("--full", args->entireFlash,
                                  "Erase the entire contents of the KEZ SPI flash, including metadata");
              },
              [](const Fx3ClearFlashArgs& args) {
                  KezSpiFlash& flash = Interface().GetSpiFlash();
                  if (args.entireFlash)
                  {
                      ZLOG_INFO(Loggers::cli, "Erasing entire flash");
                      flash.ChipErase();
                  }
                  else
                  {
                      ZLOG_INFO(Loggers::cli, "Erasing first sector of flash");
                      flash.SectorErase(0);
                  }
              }});

    AddSubcommand<Fx3LpmArgs, void>(
        fx3, {"lpm", "Enable or disable LPM",
              [](CLI::App* group, Fx3LpmArgs* args) {
                  // Required, so leaving it out is a parse error and does not fall back to the
                  // struct's false, which would disable LPM.
                  group->add_option("--enable", args->enable, "Enable or disable LPM")->required();
              },
              [](const Fx3LpmArgs& args) {
                  Interface().EnableLpm(args.enable ? 1 : 0);
                  ZLOG_INFO(Loggers::cli, "LPM <- {}", args.enable ? "enable" : "disable");
              }});

    AddSubcommand<NoArgs, KezTemperatures>(
        fx3, {"temperatures", "Get KEZ component temperatures", nullptr, [](const NoArgs&) {
                  KezTemperatures temperatures = Interface().GetTemperatureState();
                  ZLOG_INFO(Loggers::cli, "{}", temperatures);
                  return temperatures;
              }});

    AddSubcommand<NoArgs, KezFirmwareVersion>(
        fx3, {"firmwareversion", "Get firmware version information", nullptr, [](const NoArgs&) {
                  const KezFirmware::Version version = Interface().GetFirmwareVersion();
                  ZLOG_INFO(Loggers::cli, "Version: {}.{}.{}", version.version.major, version.version.minor,
                            version.version.patch);
                  ZLOG_INFO(Loggers::cli, "Info: {}", FieldText(version.info, sizeof(version.info)));
                  ZLOG_INFO(Loggers::cli, "Build Date: {}", FieldText(version.buildDate, sizeof(version.buildDate)));
                  // Only the version numbers become the command's result; the info text and build
                  // date appear in the log lines alone.
                  return version.version;
              }});

    SetupReadMainBoardMetaSubcommand(*fx3);
    SetupReadAfeBoardMetaSubcommand(*fx3);
    SetupFx3ResetSubcommand(*fx3);

    AddSubcommand<Fx3VsysArgs, void>(
        fx3, {"vsys", "Enable or disable VSYS",
              [](CLI::App* group, Fx3VsysArgs* args) {
                  group->add_option("enable|disable", args->action, "Enable or disable VSYS.")
                      ->required()
                      ->check(CliCommandUtils::BoolValidator("enable", "disable", args->actionIsEnable, false));
              },
              [](const Fx3VsysArgs& args) {
                  // Enabling passes 2, unlike the 1 that EnableLpm gets above.
                  Interface().EnableVSys(args.actionIsEnable ? 2 : 0);
                  // The trailing d completes the word: "enable" is logged as "enabled", "disable"
                  // as "disabled".
                  ZLOG_INFO(Loggers::cli, "VSYS <- {}d", args.action);
              }});

    AddSubcommand<Fx3WallPdoArgs, void>(
        fx3, {"wallpdo", "Read and verify wall PDO",
              [](CLI::App* group, Fx3WallPdoArgs* args) {
                  group->add_flag("--verify", args->verify, "Verify that wall PDO meets the minimum acceptable value.");
                  group->add_option("--timeout", args->timeout,
                                    "Timeout in milliseconds, only applies when --verify is also given. If the "
                                    "wallpdo is not verified before the timeout, a non-zero status code will be "
                                    "returned.");
              },
              WallPdo});

    AddSubcommand<NoArgs, Fx3GetUsbSpeed>(
        fx3, {"usb-speed", "Get USB Speed", nullptr, [](const NoArgs&) {
                  CliCommandContext& context = CliCommandContext::Get();
                  // The speed belongs to the USB connection, so this goes to the USB device and
                  // not the command interface, with the context's own device timeout.
                  const UsbSpeed speed = context.GetKezUsbDevice(context.UsbDeviceTimeoutMs())->GetUsbConnectionSpeed();
                  ZLOG_INFO(Loggers::cli, "USB Speed: {}", speed);
                  return Fx3GetUsbSpeed{speed};
              }});
}

}  // namespace Zelkor::Cli
