// Building the network disks' error values.
#include "netdisk/common/netdisk_errors.h"

#include <orvik/messages.h>

#include "foundation/common/catalogue.h"
#include "foundation/common/utf8.h"

namespace Netdisk {

Common::Error CatalogueError(unsigned site, unsigned site_file, int code, unsigned message) {
  return Common::Error(site, site_file, code, Common::CatalogueText(message));
}

Common::Error TextError(unsigned site, unsigned site_file, int code, const std::string& text) {
  Common::Utf16String wide;
  Common::Utf8ToWide(wide, text.c_str(), static_cast<unsigned>(text.size()));
  return Common::Error(site, site_file, code, wide.c_str());
}

std::string ErrorTextUtf8(const Common::Error& error) {
  Common::Utf16String text;
  error.GetText(text);
  return orvik::Utf16ToUtf8(text.data(), text.size());
}

}  // namespace Netdisk
