// The run-time loader of shared libraries and the own-file path.
#include "foundation/common/shared_library.h"

#include "foundation/common/catalogue.h"

#include <orvik/error.h>
#include <orvik/messages.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace Common {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10300003;
constexpr unsigned kSiteLoadFailed = 1;
constexpr unsigned kSiteMissingFunction = 2;
constexpr unsigned kSiteMissingFunctionName = 3;
constexpr unsigned kSiteLoaderMessage = 4;

// The error code of a library that cannot be loaded.
constexpr int kCannotLoadLibraryCode = 1;

class SharedLibraryUnix : public SharedLibrary {
 public:
  SharedLibraryUnix(void* handle, Utf16String path) : handle_(handle), path_(std::move(path)) {}
  ~SharedLibraryUnix() override { dlclose(handle_); }
  SharedLibraryUnix(const SharedLibraryUnix&) = delete;
  SharedLibraryUnix& operator=(const SharedLibraryUnix&) = delete;

  void* GetSymbol(const char* name) override { return dlsym(handle_, name); }
  Utf16String GetPath() const override { return path_; }

 private:
  void* handle_;
  Utf16String path_;
};

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

std::string ReadSelfExe() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

// The file holding this function. For the main program the loader only knows
// the name the program was started by (argv[0]), which whoever starts the
// process chooses freely; the kernel's /proc/self/exe names the real file. A
// shared library whose file cannot be named for sure gets "", never another
// file's path: the path decides where code is loaded from.
std::string FindModulePath() {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&FindModulePath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return ReadSelfExe();
  }
  const std::string name = map->l_name != nullptr ? map->l_name : "";
  if (name.empty()) return ReadSelfExe();  // the main program
  if (name[0] == '/') return name;
  if (name.find('/') == std::string::npos) return std::string();
  std::string cwd = CurrentDirectory();
  return cwd.empty() ? std::string() : cwd + "/" + name;
}

const std::string& ModulePath() {
  static const std::string path = FindModulePath();
  return path;
}

// Gives the error of a failed load of `narrow` its cause. The loader sets no
// errno (it reads 0, "Success", after a library it cannot find), so the
// system's reason is asked of the file itself when the path names one: an
// empty path, or a file that cannot be opened, gets that errno. Any other
// failure (a soname the search does not find, a file the loader rejects) gets
// the loader's own message, which names the library; none when it gave none.
void AttachLoadFailureCause(Error& error, const std::string& narrow, const std::string& loader_message) {
  if (narrow.empty()) {
    error.SetErrnoCause(ENOENT);
    return;
  }
  if (narrow.find('/') != std::string::npos) {
    const int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      error.SetErrnoCause(errno != 0 ? errno : ENOENT);
      return;
    }
    close(fd);
  }
  if (loader_message.empty()) return;
  const Utf16String text = WideFromUtf8(loader_message);
  error.SetInner(Error(kSiteLoaderMessage, kSiteFile, kCannotLoadLibraryCode, text.c_str()));
}

}  // namespace

SharedLibrary::~SharedLibrary() = default;

std::unique_ptr<SharedLibrary> LoadSharedLibrary(const unsigned short* path) {
  Utf16String wide_path = path == nullptr ? Utf16String() : Utf16String(path);
  // Surrogate pairs joined: a path may hold characters above U+FFFF.
  const std::string narrow = orvik::Utf16ToUtf8(wide_path.data(), wide_path.size());
  void* handle = narrow.empty() ? nullptr : dlopen(narrow.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    // dlerror's text lives only until the thread's next loader call.
    const char* message = narrow.empty() ? nullptr : dlerror();
    const std::string loader_message = message != nullptr ? message : "";
    Error error = MakeTokenError(kSiteLoadFailed, kSiteFile, kCannotLoadLibraryCode,
                                 CatalogueText(msg::kCannotLoadLibrary), wide_path.c_str());
    AttachLoadFailureCause(error, narrow, loader_message);
    throw error;
  }
  return std::make_unique<SharedLibraryUnix>(handle, std::move(wide_path));
}

std::unique_ptr<SharedLibrary> LoadLibraryBySoname(const char* soname) {
  Utf16String name;
  for (const char* c = soname; *c != 0; ++c) name.push_back(static_cast<unsigned char>(*c));
  return LoadSharedLibrary(name.c_str());
}

Error MissingFunctionError(const SharedLibrary& library, const char* name) {
  const Utf16String path = library.GetPath();
  Error error = MakeTokenError(kSiteMissingFunction, kSiteFile, kCannotLoadLibraryCode,
                               CatalogueText(msg::kCannotLoadLibrary), path.c_str());
  const std::string cause = std::string("the library has no function ") + name;
  error.SetInner(Error(kSiteMissingFunctionName, kSiteFile, kCannotLoadLibraryCode, cause.c_str()));
  return error;
}

const char* GetModulePath() { return ModulePath().c_str(); }

const unsigned short* GetModulePathW() {
  static const Utf16String wide = [] {
    const std::string& narrow = ModulePath();
    Utf16String units;
    for (unsigned char byte : narrow) units.push_back(byte);
    return units;
  }();
  return wide.c_str();
}

std::string GetModuleDirectory() {
  const std::string& path = ModulePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace Common
