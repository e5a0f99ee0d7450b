// orvik command: label, the new label of an existing volume.
#include "command.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvik_cli {

namespace {

int Label(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: orvik label IMAGE|DEVICE NEW-LABEL\n");
    return 2;
  }
  orvik::VolumeLocation where;
  where.path = args[0];
  Common::Error e = orvik::SetVolumeLabel(where, args[1]);
  if (e.GetCode() != 0) {
    std::fprintf(stderr, "orvik: error 0x%x\n", static_cast<unsigned>(e.GetCode()));
    return 1;
  }
  return 0;
}

CommandRegistration label_command({"label", "label IMAGE NEW-LABEL  change the volume's label", Label});

}  // namespace

}  // namespace orvik_cli
