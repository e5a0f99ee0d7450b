// The message catalogue's loader and the process's load at the first text asked for.
#include "foundation/files/catalogue_loader.h"

#include "foundation/common/catalogue.h"
#include "foundation/common/shared_library.h"
#include "foundation/common/utf8.h"
#include "foundation/files/read_exact.h"
#include "foundation/files/resource_stream.h"

#include <orvik/error.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace Common {

ResourceOpener g_catalogue_opener = &OpenResourceStream;

namespace {

constexpr char kCatalogueName[] = "orvik.msg";

// The catalogue holds a few hundred short texts; a pool beyond this size is
// not one and is refused before anything is allocated for it.
constexpr uint32_t kMaxPoolSize = 1u << 20;

uint32_t DecodeLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool HasByteTerminator(const unsigned char* pool, uint32_t size, uint32_t offset) {
  return std::memchr(pool + offset, 0, size - offset) != nullptr;
}

// UTF-16 texts are read as 16-bit units, so they start at even offsets (the
// pool itself is allocated suitably aligned) and end with a 0 unit that lies
// wholly inside the pool.
bool HasUnitTerminator(const unsigned char* pool, uint32_t size, uint32_t offset) {
  if (offset % 2 != 0) return false;
  for (uint64_t at = offset; at + 1 < size; at += 2) {
    if (pool[at] == 0 && pool[at + 1] == 0) return true;
  }
  return false;
}

// Reads the catalogue resource from `stream` (null: none) into `table`; see
// LoadMessageCatalogue. Sets `no_memory` when the pool could not be allocated.
bool LoadCatalogueFrom(std::unique_ptr<si_file> stream, const void** table, unsigned expected_count,
                       CataloguePool& pool, bool& no_memory);

// The process's catalogue, read at the first text asked for rather than while
// the library loads: most runs of a program ask for none. The object is built
// while the library loads, before the static constructors of default priority,
// and only installs the load; it owns the pool, which it frees at exit after
// every static object built later (so error values in them may reference
// catalogue texts to the end).
struct CatalogueLoader {
  CataloguePool pool;
  // Guards the load; recursive so that an error text asked for by the load
  // itself (on the loading thread) finds `loading` set and returns.
  std::recursive_mutex mutex;
  bool loading = false;  // guarded by mutex
  // The library's own file as it was loaded, held open until the catalogue
  // is read (guarded by mutex after construction): a file put in its place
  // meanwhile (an upgrade of the installed library) is not the one whose
  // catalogue this code was built with.
  int own_file = -1;
  struct stat own_file_status {};

  CatalogueLoader() {
    // The library's own file, which holds the catalogue and names the folder
    // of the resource library, is named and opened now, while the process is
    // as it started: a later change of working folder, or /proc taken away,
    // must not change where the catalogue and that code are read from.
    try {
      const char* path = GetModulePath();
      if (path[0] == '/') own_file = open(path, O_RDONLY | O_CLOEXEC);
      if (own_file >= 0 && fstat(own_file, &own_file_status) != 0) {
        close(own_file);
        own_file = -1;
      }
    } catch (...) {
      // No memory for the name: the load then finds no catalogue and says so.
    }
    g_catalogue_load = &Load;
  }

  // Whether the descriptor held is still the library's file: a program may
  // close every descriptor it did not open itself, and the number then names
  // another file, or none.
  bool HoldsOwnFile() const {
    struct stat held {};
    return own_file >= 0 && fstat(own_file, &held) == 0 && SameFile(held, own_file_status);
  }

  // Closes the descriptor held, if it is still the library's file.
  void CloseOwnFile() {
    if (HoldsOwnFile()) close(own_file);
    own_file = -1;
  }

  // The catalogue resource of the library's own file: by its path while that
  // path still names the file loaded, else through the descriptor held.
  std::unique_ptr<si_file> OpenOwnCatalogue() {
    struct stat now {};
    const bool replaced = own_file >= 0 && (stat(GetModulePath(), &now) != 0 || !SameFile(now, own_file_status));
    if (!replaced || !HoldsOwnFile()) return OpenResourceStream(kCatalogueName);
    const std::string path = "/proc/self/fd/" + std::to_string(own_file);
    Utf16String container;
    Utf8ToWide(container, path.c_str(), ~0u);
    return OpenResourceStreamIn(container.c_str(), kCatalogueName, false);
  }

  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  CatalogueLoader(const CatalogueLoader&) = delete;
  CatalogueLoader& operator=(const CatalogueLoader&) = delete;

  ~CatalogueLoader() {
    g_catalogue_load = nullptr;
    CloseOwnFile();
    if (pool.bytes == nullptr) return;
    PublishCataloguePool(nullptr, nullptr);
    for (const void*& entry : g_catalogue_entries) entry = nullptr;
  }

  static void Load();
};

CatalogueLoader g_catalogue_loader __attribute__((init_priority(32767)));

void CatalogueLoader::Load() {
  CatalogueLoader& self = g_catalogue_loader;
  std::lock_guard<std::recursive_mutex> hold(self.mutex);
  if (self.loading || g_catalogue_loaded.load(std::memory_order_acquire)) return;
  self.loading = true;
  bool loaded = false;
  bool no_memory = false;
  try {
    // Always the library's own resource file: tests point g_catalogue_opener
    // elsewhere only to feed LoadMessageCatalogue their own bytes.
    loaded = LoadCatalogueFrom(self.OpenOwnCatalogue(), g_catalogue_entries, kCatalogueEntryCount, self.pool,
                               no_memory);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (...) {
    // No resource library: the same end as a missing catalogue.
  }
  if (!loaded && no_memory) {
    // The first text may be asked for when memory has run out (the text of
    // that very error): its text is then empty, the code unchanged, and the
    // next text asked for tries again.
    self.loading = false;
    return;
  }
  if (!loaded) {
    std::fprintf(stderr, "liborvik: the message catalogue %s cannot be loaded\n", kCatalogueName);
    std::abort();
  }
  PublishCataloguePool(self.pool.bytes.get(), self.pool.bytes.get() + self.pool.size);
  self.CloseOwnFile();
  self.loading = false;
  g_catalogue_loaded.store(true, std::memory_order_release);
}

}  // namespace

bool LoadMessageCatalogue(const char* name, const void** table, unsigned expected_count,
                          CataloguePool& pool) {
  bool no_memory = false;
  return LoadCatalogueFrom(g_catalogue_opener(name), table, expected_count, pool, no_memory);
}

namespace {

bool LoadCatalogueFrom(std::unique_ptr<si_file> stream, const void** table, unsigned expected_count,
                       CataloguePool& pool, bool& no_memory) {
  if (stream == nullptr) return false;

  // Header: count, pool size.
  unsigned char header[8];
  ReadExact(*stream, header, sizeof header);
  if (stream->failed()) return false;
  uint32_t count = DecodeLe32(header);
  uint32_t pool_size = DecodeLe32(header + 4);
  if (count != expected_count || count == 0) return false;
  if (pool_size == 0 || pool_size > kMaxPoolSize) return false;

  // The resource ends with the pool; a stream that knows its size must agree.
  uint64_t expected_size = sizeof header + uint64_t{count} * 4 + pool_size;
  uint64_t size = stream->get_size();
  if (stream->failed() || (size != 0 && size != expected_size)) return false;

  // Offsets, each counted from the start of the pool; the first is 0.
  std::vector<unsigned char> raw_offsets(size_t{count} * 4);
  ReadExact(*stream, raw_offsets.data(), static_cast<uint32_t>(raw_offsets.size()));
  if (stream->failed()) return false;
  std::vector<uint32_t> offsets(count);
  for (uint32_t i = 0; i < count; ++i) offsets[i] = DecodeLe32(&raw_offsets[size_t{i} * 4]);
  if (offsets[0] != 0) return false;

  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[pool_size]);
  if (bytes == nullptr) {
    no_memory = true;
    return false;
  }
  ReadExact(*stream, bytes.get(), pool_size);
  if (stream->failed()) return false;

  for (uint32_t i = 0; i < count; ++i) {
    if (offsets[i] >= pool_size) return false;
    bool terminated = IsCatalogueAnsiEntry(i) ? HasByteTerminator(bytes.get(), pool_size, offsets[i])
                                              : HasUnitTerminator(bytes.get(), pool_size, offsets[i]);
    if (!terminated) return false;
  }

  for (uint32_t i = 0; i < count; ++i) table[i] = bytes.get() + offsets[i];
  pool.bytes = std::move(bytes);
  pool.size = pool_size;
  return true;
}

}  // namespace

}  // namespace Common
