// orvik command: replay, writing a volume's committed journal or wandered log home.
#include "arguments.h"
#include "command.h"
#include "common_options.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <string>
#include <vector>

namespace orvik_cli {

namespace {

const char* kReplayUsage = "replay IMAGE|DEVICE [--start SECTOR] [--size SECTORS]";

int Replay(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("replay", args, {{"--start", "SECTOR"}, {"--size", "SECTORS"}}, 1, 1, a))
    return Usage(kReplayUsage);
  where.path = a.words[0];
  where.file_sector_size = SectorSizeOption();
  if (!OptionNumber("replay", a, "--start", where.start) || !OptionNumber("replay", a, "--size", where.size))
    return Usage(kReplayUsage);
  const Common::Error e = orvik::ReplayVolumeJournal(where, orvik::OperationControl());
  return e.GetCode() != 0 ? Fail("replay " + where.path, e) : 0;
}

CommandRegistration replay_command(
    {"replay", std::string(kReplayUsage) + "  write the committed journal or log home", Replay});

}  // namespace

}  // namespace orvik_cli
