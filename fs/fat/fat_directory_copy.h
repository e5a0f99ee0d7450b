// Helpers of the FAT directory copy: the time stamp of entries the copy creates.
#pragma once

#include <cstdint>

namespace resizer {
namespace fat {

// The current local time packed as a DOS date (high 16 bits) and time (low 16
// bits); 1980-01-01 00:00 when the clock lies outside the DOS range.
uint32_t CurrentDosTime();

}  // namespace fat
}  // namespace resizer
