// The reason of a refusal: a cause in words appended at the end of an error's chain, and the reasons the engine can give itself.
#pragma once

#include <orvik/error.h>

#include <string>

namespace resizer {

// `error` with `reason` (an English text under `code`) as the innermost
// cause: the records already in the chain stay in their order.
Common::Error AppendReason(const Common::Error& error, unsigned site_low, unsigned site_high, int code,
                           const std::string& reason);

}  // namespace resizer
