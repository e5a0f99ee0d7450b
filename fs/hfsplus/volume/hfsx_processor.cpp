// The HFSX processor: the catalog order read from the catalog header's key compare type.
#include "fs/hfsplus/volume/hfsx_processor.h"

#include "engine/engine_errors.h"

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x70100062;
}  // namespace

bool HFSXProcessor::IsCaseSensitive() {
  switch (reader().tree(hfsplus::kCatalogFileId).key_compare_type) {
    case hfsplus::kBinaryCompare: return true;
    case hfsplus::kCaseFoldingCompare: return false;
    default: ThrowInternalError(1, kSiteFile, "Internal error: Catalog file is corrupted");
  }
}

}  // namespace resizer
