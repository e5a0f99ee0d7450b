// Reads one named section out of an ELF file, every header field bounded by the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resource_standin {

// The largest section this library reads into memory.
constexpr uint64_t kMaxSectionSize = 64u << 20;

// Reads the contents of the section `name` of the little-endian ELF file at
// `path` (32- or 64-bit) into `out`. The section must hold file contents (not
// SHT_NOBITS) and must not be loaded into memory (no SHF_ALLOC). False with a
// reason in `why` for a missing file, a file that is not ELF, a header or
// section that reaches outside the file, or no such section.
bool ReadElfSection(const std::string& path, const char* name, std::vector<unsigned char>& out,
                    std::string& why);

// Reads a whole regular file of at most kMaxSectionSize bytes.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, std::string& why);

}  // namespace resource_standin
