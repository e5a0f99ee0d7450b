// orvik message N: prints a text of the library's message catalogue.
#include "arguments.h"
#include "command.h"

#include <orvik/messages.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvik_cli {

namespace {

int PrintMessage(const std::vector<std::string>& args) {
  uint64_t index = 0;
  if (args.size() != 1 || !ParseDecimal("message", "N", args[0], index)) return Usage("message N");
  std::string text;
  if (index >= orvik::GetMessageCount() || !orvik::GetMessageUtf8(static_cast<unsigned>(index), text)) {
    std::fprintf(stderr, "orvik: the catalogue has entries 0 to %u\n", orvik::GetMessageCount() - 1);
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

CommandRegistration message_command({"message", "message N  print entry N of the message catalogue", PrintMessage});

}  // namespace

}  // namespace orvik_cli
