/*
 * Registers the three board commands that both `fx3` groups share, and the smaller group made of
 * just those. Each setup function hands AddSubcommand a name, a help text, no option setup
 * (nullptr) and a handler. When it runs, the handler asks the process-wide command context for the
 * instrument's interface, logs the outcome and returns a record, or nothing for reset.
 */
#include "kez/maintenance/Fx3Commands.h"

#include "kez/cli/CliCommandContext.h"
#include "kez/cli/CommandRegistration.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/component/KezSpiFlash.h"
#include "kez_device/protocol/KezMetadata.h"
#include "kez_device/protocol/KezMetadataForms.h"

namespace Zelkor::Cli {

void SetupReadMainBoardMetaSubcommand(CLI::App& fx3)
{
    AddSubcommand<NoArgs, KezDeviceMetadataNullable>(
        &fx3, {"read-main-board-meta", "Read main board metadata", nullptr, [](const NoArgs&) {
                   KezDeviceInterface& kez = CliCommandContext::Get().GetKezDeviceInterface();
                   KezDeviceMetadataNullable metadata = kez.GetSpiFlash().ReadMetadata();
                   ZLOG_INFO(Loggers::cli, "{}", metadata);
                   return metadata;
               }});
}

void SetupReadAfeBoardMetaSubcommand(CLI::App& fx3)
{
    AddSubcommand<NoArgs, KezAfeMetadata>(
        &fx3, {"read-afe-board-meta", "Read AFE board metadata", nullptr, [](const NoArgs&) {
                   // Fetched when the command runs, not at registration: the group is built before
                   // parsing, when no instrument is needed yet.
                   KezDeviceInterface& kez = CliCommandContext::Get().GetKezDeviceInterface();
                   KezAfeMetadata metadata = kez.ReadAfeMetadata();
                   ZLOG_INFO(Loggers::cli, "{}", metadata);
                   return metadata;
               }});
}

void SetupFx3ResetSubcommand(CLI::App& fx3)
{
    AddSubcommand<NoArgs, void>(&fx3, {"reset", "Reset the FX3 device", nullptr, [](const NoArgs&) {
                                           CliCommandContext& context = CliCommandContext::Get();
                                           // If HardReset throws, the two steps after it are
                                           // skipped: the context keeps its instrument and no
                                           // success line is logged.
                                           context.GetKezDeviceInterface().HardReset();
                                           // The instrument leaves the bus: what the context
                                           // holds of it would point at a vanished device.
                                           context.ForgetKezDevice();
                                           ZLOG_INFO(Loggers::cli, "FX3 reset.");
                                       }});
}

void SetupFx3BoardCommands(CLI::App& cli)
{
    CLI::App* fx3 = cli.add_subcommand("fx3", "FX3 Target");
    // One number sets both the minimum and the maximum in CLI11, so a bare `fx3` is a parse error.
    fx3->require_subcommand(1);
    SetupReadMainBoardMetaSubcommand(*fx3);
    SetupReadAfeBoardMetaSubcommand(*fx3);
    SetupFx3ResetSubcommand(*fx3);
}

}  // namespace Zelkor::Cli
