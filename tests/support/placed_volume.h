// The one placed-volume opener of the family tests: a processor placed on an image file, and the file disk it reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/file_disk.h"

namespace orvik_test {

// A processor and the disk it was placed on; the disk outlives the processor
// (members are destroyed in reverse order).
template <class P>
struct PlacedVolume {
  std::unique_ptr<resizer::FileDisk> disk;
  std::unique_ptr<P> processor;
};

// Opens `image` as a disk of `sector_size`-byte sectors, read-write only when
// `writable`, and places `processor` on [start, start + sectors) of it
// (`sectors` 0: to the end of the image). An image that cannot be opened
// fails the test and leaves the processor unplaced (null).
template <class P>
PlacedVolume<P> PlaceOnImage(const std::string& image, uint32_t sector_size, bool writable,
                             std::unique_ptr<P> processor, uint64_t start = 0, uint64_t sectors = 0) {
  PlacedVolume<P> v;
  Common::Error error;
  v.disk.reset(resizer::FileDisk::Open(image, writable, sector_size, error));
  EXPECT_NE(v.disk, nullptr) << image << ": error " << std::hex << error.GetCode();
  if (v.disk == nullptr) return v;
  if (sectors == 0) sectors = v.disk->GetSectorCount() - start;
  v.processor = std::move(processor);
  v.processor->SetPlacement(v.disk.get(), sector_size, start, sectors, nullptr, nullptr, nullptr, nullptr);
  return v;
}

}  // namespace orvik_test
