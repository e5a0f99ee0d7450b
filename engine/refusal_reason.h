// The reason of a refusal: a cause in words appended at the end of an error's chain, and the reasons the engine can give itself.
#pragma once

#include <orvik/error.h>

#include <string>

namespace resizer {

// `error` with `reason` (an English text under `code`, UTF-8: a path or name
// it quotes reads as given) as the innermost cause: the records already in
// the chain stay in their order.
Common::Error AppendReason(const Common::Error& error, unsigned site_low, unsigned site_high, int code,
                           const std::string& reason);

// Throws the layout refusal of a format (FormatImpossible) or of a resize or
// copy (`resize`: ResizeImpossible) under the caller's site, with `why` (the
// rule and the figures that break it) as its inner cause.
[[noreturn]] void RefuseLayout(bool resize, unsigned site_low, unsigned site_high, const std::string& why);

}  // namespace resizer
