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

#include <CLI/CLI.hpp>

namespace Zelkor::Cli {

void SetupReadMainBoardMetaSubcommand(CLI::App& fx3);
void SetupReadAfeBoardMetaSubcommand(CLI::App& fx3);
void SetupFx3ResetSubcommand(CLI::App& fx3);

}  // namespace Zelkor::Cli
