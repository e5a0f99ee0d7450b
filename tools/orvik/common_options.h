// Options every orvik command takes, read before the command parses its own: --help and --sector-size.
#pragma once

#include "command.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_cli {

// Takes --help (anywhere before "--": prints the command's usage on standard
// output) and --sector-size BYTES (a power of two from 512 to 65536) out of
// `args`. -1 to run the command with the rest, else the exit status.
int TakeCommonOptions(const Command& command, std::vector<std::string>& args);

// The --sector-size given (0: none): the sector size image files count in,
// instead of the one their volume records.
uint32_t SectorSizeOption();

}  // namespace orvik_cli
