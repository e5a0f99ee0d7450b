// orvik command: label, the new label of an existing volume.
#include "arguments.h"
#include "command.h"
#include "common_options.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <string>
#include <vector>

namespace orvik_cli {

namespace {

const char* kLabelUsage = "label IMAGE|DEVICE NEW-LABEL [--start SECTOR] [--size SECTORS]";

int Label(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("label", args, {{"--start", "SECTOR"}, {"--size", "SECTORS"}}, 2, 2, a))
    return Usage(kLabelUsage);
  where.path = a.words[0];
  where.file_sector_size = SectorSizeOption();
  if (!OptionNumber("label", a, "--start", where.start) || !OptionNumber("label", a, "--size", where.size))
    return Usage(kLabelUsage);
  const Common::Error e = orvik::SetVolumeLabel(where, a.words[1]);
  return e.GetCode() != 0 ? Fail("label " + where.path, e) : 0;
}

CommandRegistration label_command({"label", std::string(kLabelUsage) + "  change the volume's label", Label});

}  // namespace

}  // namespace orvik_cli
