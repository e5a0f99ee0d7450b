// The message catalogue's entry table and the texts read from it.
#include "foundation/common/catalogue.h"

#include "foundation/common/utf8.h"

#include <orvik/messages.h>

#include <string>

namespace Common {

namespace {

constexpr unsigned short kEmptyText[1] = {0};

// The entry of `index` after the load, null outside the table or while it loads.
const void* LoadedEntry(unsigned index) {
  if (index >= kCatalogueEntryCount) return nullptr;
  EnsureCatalogueLoaded();
  return g_catalogue_entries[index];
}

}  // namespace

CatalogueLoad g_catalogue_load = nullptr;
std::atomic<bool> g_catalogue_loaded{false};

void EnsureCatalogueLoaded() {
  if (g_catalogue_loaded.load(std::memory_order_acquire)) return;
  if (g_catalogue_load != nullptr) g_catalogue_load();
}

// Constant initialised to null, so a text asked for by the load itself, or
// after the release at exit, is empty.
const void* g_catalogue_entries[kCatalogueEntryCount];

const unsigned short* CatalogueText(unsigned index) {
  const void* entry = IsCatalogueAnsiEntry(index) ? nullptr : LoadedEntry(index);
  return entry == nullptr ? kEmptyText : static_cast<const unsigned short*>(entry);
}

const char* CatalogueAnsiText(unsigned index) {
  const void* entry = IsCatalogueAnsiEntry(index) ? LoadedEntry(index) : nullptr;
  return entry == nullptr ? "" : static_cast<const char*>(entry);
}

}  // namespace Common

namespace orvik {

unsigned GetMessageCount() { return Common::kCatalogueEntryCount; }

const unsigned short* GetMessageText(unsigned index) {
  if (index >= Common::kCatalogueEntryCount || Common::IsCatalogueAnsiEntry(index)) return nullptr;
  return Common::CatalogueText(index);
}

bool GetMessageUtf8(unsigned index, std::string& text) {
  text.clear();
  if (index >= Common::kCatalogueEntryCount) return false;
  if (Common::IsCatalogueAnsiEntry(index)) {
    text = Common::CatalogueAnsiText(index);
  } else {
    Common::WideToUtf8(text, Common::CatalogueText(index), ~0u);
  }
  return true;
}

}  // namespace orvik
