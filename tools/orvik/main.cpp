// orvik: a small command-line driver over the library's exported API.
#include <orvik/version.h>

#include <cstdio>
#include <cstring>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: orvik COMMAND [ARGS]\n"
               "commands:\n"
               "  version            print the library version\n");
  return 2;
}

int CmdVersion() {
  std::printf("liborvik %s\n", orvik::GetLibraryVersion());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "version") == 0) return CmdVersion();
  return Usage();
}
