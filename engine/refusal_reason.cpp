// The reason of a refusal: a cause in words appended at the end of an error's chain, and the reasons the engine can give itself.
#include "engine/refusal_reason.h"

#include "engine/engine_errors.h"
#include "foundation/common/utf8.h"

#include <vector>

namespace resizer {

Common::Error AppendReason(const Common::Error& error, unsigned site_low, unsigned site_high, int code,
                           const std::string& reason) {
  std::vector<Common::Error> chain;
  for (Common::Error e = error; e.GetCode() != 0 && chain.size() < 16; e = e.Inner()) chain.push_back(e);
  const Common::Utf16String text = Common::WideFromUtf8(reason);
  Common::Error out(site_low, site_high, code, text.c_str());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Common::Error link = *it;
    link.SetInner(out);
    out = link;
  }
  return out;
}

void RefuseLayout(bool resize, unsigned site_low, unsigned site_high, const std::string& why) {
  const int code = resize ? kResizeImpossibleCode : kFormatImpossibleCode;
  const Common::Error inner(site_low, site_high, code, why.c_str());
  if (resize) {
    ResizeImpossible e(site_low, site_high);
    e.SetInner(inner);
    throw e;
  }
  FormatImpossible e(site_low, site_high);
  e.SetInner(inner);
  throw e;
}

}  // namespace resizer
