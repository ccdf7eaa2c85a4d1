#pragma once
// The board maintenance commands under "fx3" that kez_data_recorder offers:
//
//     fx3 read-main-board-meta [--json [--out f]]   main-board record from the SPI flash
//     fx3 read-afe-board-meta  [--json [--out f]]   front-end record from its EEPROM
//     fx3 reset [--json [--out f]]                  hard-resets the controller; "{}" in JSON
//
// They open the instrument's bare command channel through the command context (no
// bring-up) and log on `cli`; without --json they run and print only their log lines.
// After reset the context forgets the instrument: it has left the bus and re-enumerates.

// Only references to the command-line library's types: its header is heavy to compile.
namespace CLI {
class App;
}  // namespace CLI

namespace Zelkor::Cli {

void SetupReadMainBoardMetaSubcommand(CLI::App& fx3);
void SetupReadAfeBoardMetaSubcommand(CLI::App& fx3);
void SetupFx3ResetSubcommand(CLI::App& fx3);
// Adds "fx3" under `cli` with the three above: the group kez_data_recorder offers.
void SetupFx3BoardCommands(CLI::App& cli);

// The whole maintenance group under `parent`: "fx3" with clear-flash, lpm, temperatures,
// firmwareversion, the three above, vsys, wallpdo and usb-speed. kez_data_recorder does not
// offer it; it is for tools that do.
//
//     fx3 clear-flash [--full]            first sector only, or the whole flash (metadata too)
//     fx3 lpm --enable true|false
//     fx3 vsys enable|disable
//     fx3 wallpdo [--verify [--timeout ms]]  fails when the wall supply is not 20 V / 1.5 A
//     fx3 temperatures | firmwareversion | usb-speed
void SetupFx3Commands(CLI::App& parent);

}  // namespace Zelkor::Cli
