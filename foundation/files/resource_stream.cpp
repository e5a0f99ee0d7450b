// The resource-file access over the entry points of libresource.so.
#include "foundation/files/resource_stream.h"

#include "foundation/common/catalogue.h"
#include "foundation/common/resource_api.h"
#include "foundation/files/file_errors.h"

#include <orvik/error.h>

#include <cerrno>
#include <string>

namespace Common {

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x10300004;
constexpr unsigned kSiteNotFound = 1;
constexpr unsigned kSiteReadFailed = 2;
constexpr unsigned kSiteSizeFailed = 3;
constexpr unsigned kSiteRewindFailed = 4;
constexpr unsigned kSiteNoOwnFolder = 5;

// An entry point of the resource library, null when it is missing.
template <typename Function>
Function Lookup(SharedLibrary* library, const char* name) {
  return library == nullptr ? nullptr : reinterpret_cast<Function>(library->GetSymbol(name));
}

// The resource library's process-wide data handle: obtained on first use,
// released at exit. Filled without a lock: its first use is the catalogue load
// during static initialisation, before any thread of the library exists.
struct ResourceDataApi {
  std::unique_ptr<SharedLibrary> library;
  ResourceApi::InitDataFile init = nullptr;
  ResourceApi::CloseDataFile close = nullptr;
  void* data = nullptr;

  ResourceDataApi() = default;
  ResourceDataApi(const ResourceDataApi&) = delete;
  ResourceDataApi& operator=(const ResourceDataApi&) = delete;
  ~ResourceDataApi() {
    if (data != nullptr && close != nullptr) close(data);
  }
};

ResourceDataApi& DataApi() {
  static ResourceDataApi api;
  return api;
}

// One open resource, read through its own instance of the resource library.
// Used by one thread at a time, like every file object.
class SIFileWrapper : public si_file {
 public:
  SIFileWrapper(std::unique_ptr<SharedLibrary> library, const char* name, bool by_path, void* data,
                const unsigned short* container)
      : library_(std::move(library)) {
    const char* open_name = by_path ? ResourceApi::kOpenByPath : ResourceApi::kOpenInZip;
    ResourceApi::OpenResource open = Lookup<ResourceApi::OpenResource>(library_.get(), open_name);
    close_ = Lookup<ResourceApi::CloseResource>(library_.get(), ResourceApi::kCloseResource);
    rewind_ = Lookup<ResourceApi::RewindResource>(library_.get(), ResourceApi::kRewindResource);
    size_ = Lookup<ResourceApi::SizeResource>(library_.get(), ResourceApi::kSizeResource);
    read_ = Lookup<ResourceApi::ReadResource>(library_.get(), ResourceApi::kReadResource);
    error_ = Lookup<ResourceApi::GetResourceError>(library_.get(), ResourceApi::kGetResourceError);
    if (open != nullptr) open(&handle_, container, name, data);
    if (handle_ == nullptr) set_file_error(kSiteNotFound, kSiteFile, kFileNotFound);
  }

  ~SIFileWrapper() override {
    if (handle_ != nullptr && close_ != nullptr) close_(handle_);
  }

  void read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    if (failed() || read_ == nullptr || length == 0) return;
    uint32_t count = 0;
    bool ok = read_(handle_, buffer, length, &count);
    // The count comes from another component: never believe more than asked.
    *done = count <= length ? count : length;
    if (!ok) SetResourceError(kSiteReadFailed, kFileReadError);
  }

  uint64_t get_size() override {
    uint64_t size = 0;
    if (failed() || size_ == nullptr) return 0;
    if (!size_(handle_, &size)) SetResourceError(kSiteSizeFailed, kFileReadError);
    return size;
  }

  void rewind() override {
    if (failed() || rewind_ == nullptr) return;
    if (!rewind_(handle_)) SetResourceError(kSiteRewindFailed, kFileSeekError);
  }

 private:
  // Records the resource library's own account of the failure when it gives
  // one, else the plain file-layer error.
  void SetResourceError(unsigned site, unsigned code) {
    if (error_ != nullptr) {
      unsigned char details[ResourceApi::kErrorBufferSize] = {};
      if (error_(handle_, details, 0)) {
        Error parsed = ParseErrorChain(details, sizeof details);
        if (parsed.GetCode() != 0) {
          set_error(parsed);
          return;
        }
      }
    }
    set_file_error(site, kSiteFile, code);
  }

  void* handle_ = nullptr;
  std::unique_ptr<SharedLibrary> library_;
  ResourceApi::CloseResource close_ = nullptr;
  ResourceApi::RewindResource rewind_ = nullptr;
  ResourceApi::SizeResource size_ = nullptr;
  ResourceApi::ReadResource read_ = nullptr;
  ResourceApi::GetResourceError error_ = nullptr;
};

}  // namespace

std::unique_ptr<SharedLibrary> LoadResourceLibrary() {
  // Never by bare name: the search path (LD_LIBRARY_PATH, the program's run
  // path) would decide whose code runs inside a process that is usually
  // root's. Only the folder of the library's own file is trusted.
  std::string folder = GetModuleDirectory();
  std::string path = folder + "/" + ResourceApi::kLibraryName;
  Utf16String wide;
  Utf8ToWide(wide, path.c_str(), ~0u);
  if (folder.empty() || folder[0] != '/') {
    Error error = MakeTokenError(kSiteNoOwnFolder, kSiteFile, 1, CatalogueText(msg::kCannotLoadLibrary),
                                 wide.c_str());
    error.SetErrnoCause(ENOENT);
    throw error;
  }
  return LoadSharedLibrary(wide.c_str());
}

void* GetResourceDataHandle() {
  ResourceDataApi& api = DataApi();
  if (api.library == nullptr) api.library = LoadResourceLibrary();
  if (api.init == nullptr || api.close == nullptr) {
    api.init = Lookup<ResourceApi::InitDataFile>(api.library.get(), ResourceApi::kInitDataFile);
    api.close = Lookup<ResourceApi::CloseDataFile>(api.library.get(), ResourceApi::kCloseDataFile);
  }
  if (api.data == nullptr && api.init != nullptr) api.data = api.init();
  return api.data;
}

std::unique_ptr<si_file> MakeResourceStream(std::unique_ptr<SharedLibrary> library,
                                            const unsigned short* container, const char* name,
                                            bool by_path, void* data) {
  return std::make_unique<SIFileWrapper>(std::move(library), name, by_path, data, container);
}

std::unique_ptr<si_file> OpenResourceStreamIn(const unsigned short* container, const char* name,
                                              bool in_zip) {
  void* data = GetResourceDataHandle();
  std::unique_ptr<si_file> stream = MakeResourceStream(LoadResourceLibrary(), container, name, !in_zip, data);
  if (stream->failed()) return nullptr;
  return stream;
}

std::unique_ptr<si_file> OpenResourceStream(const char* name) {
  // The resource library takes container paths as UTF-16 and encodes them as
  // UTF-8 to open them, so the own path is decoded rather than widened byte by
  // byte (which would change any name with bytes above 0x7F).
  Utf16String container;
  if (!Utf8ToWide(container, GetModulePath(), ~0u)) container = GetModulePathW();
  return OpenResourceStreamIn(container.c_str(), name, false);
}

}  // namespace Common
