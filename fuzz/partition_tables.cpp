// Fuzz target: the partition-table capture over a small disk made of the input (MBR chains and GPT headers).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/probe/partition_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the first sectors of a disk; the rest reads as zeros, and
  // the first 8 bytes choose the disk's size.
  if (size < 8) return 0;
  uint64_t sectors = 0;
  memcpy(&sectors, data, 8);
  sectors = sectors % (uint64_t{1} << 40) + 1;
  const uint8_t* image = data + 8;
  const size_t image_size = size - 8;
  const orvik::SectorReader read = [&](uint64_t sector, uint64_t count, unsigned char* out) {
    if (sector >= sectors || count > sectors - sector || count > 65536) return false;
    for (uint64_t i = 0; i < count * 512; ++i) {
      const uint64_t at = sector * 512 + i;
      out[i] = at < image_size ? image[at] : 0;
    }
    return true;
  };
  std::vector<orvik::SectorRun> runs;
  orvik::ReadPartitionTables(sectors, 512, read, runs);
  orvik::GptLayout layout;
  std::vector<unsigned char> header(512, 0);
  memcpy(header.data(), image, image_size < 512 ? image_size : 512);
  orvik::CheckGptHeader(header.data(), 512, sectors, layout);
  return 0;
}
