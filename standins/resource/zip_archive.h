// Extracts one member of a zip archive held in memory (stored or deflated).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resource_standin {

// The largest member this library unpacks.
constexpr uint64_t kMaxMemberSize = 64u << 20;

// Unpacks the member `name` of the zip archive `archive` into `out`, checking
// its size and CRC-32. Only single-disk archives without zip64 records or
// encryption, and the stored (0) and deflate (8) methods, are read. False with
// a reason in `why` otherwise, or for any record that reaches outside the
// archive.
bool ExtractZipMember(const std::vector<unsigned char>& archive, const char* name,
                      std::vector<unsigned char>& out, std::string& why);

}  // namespace resource_standin
