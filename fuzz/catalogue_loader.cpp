// Fuzz target: the message catalogue loader over arbitrary resource bytes.
#include "foundation/common/catalogue.h"
#include "foundation/files/catalogue_loader.h"
#include "foundation/files/buf_ifile.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

const uint8_t* g_data = nullptr;
uint32_t g_size = 0;

std::unique_ptr<si_file> OpenFuzzInput(const char*) {
  return std::make_unique<buf_ifile<unsigned char>>(g_data, g_size, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 22)) return 0;
  g_data = data;
  g_size = static_cast<uint32_t>(size);
  Common::ResourceOpener saved = Common::g_catalogue_opener;
  Common::g_catalogue_opener = &OpenFuzzInput;
  const void* table[Common::kCatalogueEntryCount] = {};
  Common::CataloguePool pool;
  if (Common::LoadMessageCatalogue("orvik.msg", table, Common::kCatalogueEntryCount, pool)) {
    // Every entry of an accepted catalogue ends inside the pool: walking
    // them stays inside the pool's block (AddressSanitizer watches).
    volatile size_t total = 0;
    for (unsigned i = 0; i < Common::kCatalogueEntryCount; ++i) {
      if (Common::IsCatalogueAnsiEntry(i)) {
        for (const char* p = static_cast<const char*>(table[i]); *p != 0; ++p) ++total;
      } else {
        for (const unsigned short* p = static_cast<const unsigned short*>(table[i]); *p != 0; ++p) ++total;
      }
    }
  }
  Common::g_catalogue_opener = saved;
  return 0;
}
