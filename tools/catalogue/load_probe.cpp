// Test program: loads a library file with dlopen, asks it for a catalogue text, and reports whether it loaded.
//
//   catalogue_load_probe LIBRARY [--no-text | --chdir DIR | --replace-with FILE]
//     exit 0 "loaded", or 3 with the loader's message
//
// With --no-text the library is only loaded and unloaded, no text asked for;
// with --chdir the working folder changes to DIR between the load and the
// text, with --replace-with FILE is renamed over LIBRARY then.
// The library reads its message catalogue at the first text asked for; one
// that cannot load it ends this process (SIGABRT) from inside that call.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// orvik::GetMessageText(unsigned), by its symbol name.
constexpr char kMessageText[] = "_ZN5orvik14GetMessageTextEj";
using MessageText = const unsigned short* (*)(unsigned);

}  // namespace

int main(int argc, char** argv) {
  const bool no_text = argc == 3 && std::strcmp(argv[2], "--no-text") == 0;
  const bool change_folder = argc == 4 && std::strcmp(argv[2], "--chdir") == 0;
  const bool replace = argc == 4 && std::strcmp(argv[2], "--replace-with") == 0;
  if (argc != 2 && !no_text && !change_folder && !replace) {
    std::fprintf(stderr, "usage: catalogue_load_probe LIBRARY [--no-text | --chdir DIR | --replace-with FILE]\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  if ((change_folder && chdir(argv[3]) != 0) || (replace && std::rename(argv[3], argv[1]) != 0)) {
    std::perror(argv[3]);
    return 3;
  }
  auto text = reinterpret_cast<MessageText>(dlsym(handle, kMessageText));
  if (!no_text && (text == nullptr || text(0) == nullptr)) {
    std::fprintf(stderr, "%s: no catalogue text 0\n", argv[1]);
    return 3;
  }
  std::printf("loaded\n");
  dlclose(handle);
  return 0;
}
