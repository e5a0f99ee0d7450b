// The message catalogue's entry table and the texts read from it.
#include "foundation/common/catalogue.h"

#include "foundation/common/utf8.h"

#include <orvik/messages.h>

#include <string>

namespace Common {

namespace {

constexpr unsigned short kEmptyText[1] = {0};

}  // namespace

// Constant initialised to null, so a text asked for before the load, or after
// the release at exit, is empty.
const void* g_catalogue_entries[kCatalogueEntryCount];

const unsigned short* CatalogueText(unsigned index) {
  if (index >= kCatalogueEntryCount || IsCatalogueAnsiEntry(index) || g_catalogue_entries[index] == nullptr) {
    return kEmptyText;
  }
  return static_cast<const unsigned short*>(g_catalogue_entries[index]);
}

const char* CatalogueAnsiText(unsigned index) {
  if (index >= kCatalogueEntryCount || !IsCatalogueAnsiEntry(index) || g_catalogue_entries[index] == nullptr) {
    return "";
  }
  return static_cast<const char*>(g_catalogue_entries[index]);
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
