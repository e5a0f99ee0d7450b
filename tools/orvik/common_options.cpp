// Options every orvik command takes: --help prints its usage, --sector-size sets the sector size of image files.
#include "common_options.h"

#include "arguments.h"

#include <cstdio>

namespace orvik_cli {

namespace {

uint32_t g_sector_size = 0;

}  // namespace

int TakeCommonOptions(const Command& command, std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool sector_size_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: orvik %s\n", command.usage.c_str());
      return 0;
    }
    if (arg != "--sector-size") {
      // Sizes of 0 mean nothing any usage names: refused, not read as "all".
      for (const char* size_option : {"--size", "--to-size", "--cluster-size", "--bytes-per-inode", "--block-size"})
        if (arg == size_option && i + 1 < args.size() && args[i + 1] == "0") {
          std::fprintf(stderr, "orvik: %s: %s 0 is no size; leave the option out for the default\n",
                       command.name.c_str(), size_option);
          return kExitUsage;
        }
      rest.push_back(arg);
      continue;
    }
    if (sector_size_given) {
      std::fprintf(stderr, "orvik: %s: option --sector-size given twice\n", command.name.c_str());
      return kExitUsage;
    }
    uint64_t value = 0;
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "orvik: %s: option --sector-size needs a value (BYTES)\n", command.name.c_str());
      return kExitUsage;
    }
    if (!ParseDecimal(command.name, "--sector-size", args[i + 1], value)) return kExitUsage;
    if (value < 512 || value > 65536 || (value & (value - 1)) != 0) {
      std::fprintf(stderr, "orvik: %s: --sector-size must be a power of two from 512 to 65536, not %s\n",
                   command.name.c_str(), args[i + 1].c_str());
      return kExitUsage;
    }
    g_sector_size = static_cast<uint32_t>(value);
    sector_size_given = true;
    ++i;
  }
  args.swap(rest);
  return -1;
}

uint32_t SectorSizeOption() { return g_sector_size; }

}  // namespace orvik_cli
