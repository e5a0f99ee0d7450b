// The cancel tests' progress sink: cancel at the first report after a write.
#include "tests/support/cancel_sink.h"

namespace orvik_test {

void CancelAfterFirstWrite::Report(uint32_t step, uint32_t, uint64_t bytes_done, uint64_t) {
  if (bytes_done != 0) cancel_ = true;
  last_ = step;
}

}  // namespace orvik_test
