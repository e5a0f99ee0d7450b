// Test program: loads a library file with dlopen and reports whether it loaded.
//
//   catalogue_load_probe LIBRARY   exit 0 "loaded", or 3 with the loader's message
//
// A library that cannot load its message catalogue ends this process (SIGABRT)
// from inside dlopen.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: catalogue_load_probe LIBRARY\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  std::printf("loaded\n");
  dlclose(handle);
  return 0;
}
