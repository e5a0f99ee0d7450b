// Helpers of the NTFS $MFT rebuild tests: a volume whose $MFT ntfs-3g grew into one-cluster holes, and resizes to 512-byte clusters.
#pragma once

#include "ntfs_resize_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ntfs_fragment_test {

// A 4 KiB-cluster volume of `bytes` whose $MFT is fragmented by ntfs-3g
// itself: the volume is filled with one-cluster files (ntfs-3g then spends
// its MFT zone on data too), every other one is deleted, and `small` small
// files are created; each $MFT extension then takes the one-cluster holes.
// With enough small files ntfs-3g gives $MFT an attribute list of its own.
struct FragmentedMft {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  ntfs_resize_test::Manifest manifest;
  ntfs_test::Listing listing;
  bool ok = false;

  FragmentedMft(uint64_t bytes, uint32_t small) {
    ntfs_test::MakeNtfs(image, bytes, 512, 4096, "Fragmented");
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    {
      orvik_test::Mount m(image, mnt, "ntfs-3g", "");
      if (!m.ok()) return;
      std::filesystem::create_directories(mnt + "/fill");
      std::filesystem::create_directories(mnt + "/small");
      uint32_t filled = 0;
      for (;; ++filled) {
        const std::string path = mnt + "/fill/" + std::to_string(filled);
        std::string block(4096, static_cast<char>('a' + filled % 26));
        std::memcpy(block.data(), &filled, sizeof filled);
        std::ofstream out(path, std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        if (!out.good()) {
          std::filesystem::remove(path);
          break;
        }
      }
      for (uint32_t i = 0; i < filled; i += 2) std::filesystem::remove(mnt + "/fill/" + std::to_string(i));
      for (uint32_t i = 0; i < small; ++i) {
        std::ofstream out(mnt + "/small/" + std::to_string(i), std::ios::binary);
        out << "small file " << i << '\n';
        out.close();
        if (!out.good()) return;
      }
      manifest = ntfs_resize_test::TakeManifest(mnt);
      ok = filled > 1000 && manifest.size() == small + filled / 2;
    }
    listing = ntfs_test::CountListing(image);
  }
};

// Extents of $MFT's unnamed $DATA and the records that hold them, from ntfsinfo.
struct MftExtents {
  uint32_t extents = 0;
  bool in_record_15 = false;
  bool has_list = false;
};
inline MftExtents ReadMftExtents(const std::string& image) {
  MftExtents e;
  const orvik_test::ToolResult r = orvik_test::RunTool({"ntfsinfo", "-v", "-f", "-i", "0", image});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string key = "Dumping attribute $DATA (0x80) from mft record ";
  for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
    ++e.extents;
    if (r.out.compare(at + key.size(), 3, "15 ") == 0) e.in_record_15 = true;
  }
  e.has_list = r.out.find("Dumping attribute $ATTRIBUTE_LIST") != std::string::npos;
  return e;
}

// Resizes `source` into `target` (the same image when `in_place`) of
// `sectors` with 512-byte clusters (the minimal size when `smallest`); the
// code raised. The size the destination took lands in `sectors`.
inline int ResizeTo512(const std::string& source, const std::string& target, bool in_place, bool smallest,
                       uint64_t& sectors) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> source_disk(resizer::FileDisk::Open(source, in_place, 512, error));
  std::unique_ptr<resizer::FileDisk> other_disk;
  if (!in_place) other_disk.reset(resizer::FileDisk::Open(target, true, 512, error));
  resizer::FileDisk* target_disk = in_place ? source_disk.get() : other_disk.get();
  if (source_disk == nullptr || target_disk == nullptr) return -1;
  resizer::NTFSProcessor src, dst;
  src.SetPlacement(source_disk.get(), 0, 0, source_disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  dst.SetPlacement(target_disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  if (const int code = ntfs_test::CodeOf([&] { src.ReadSuperblock(); }); code != 0) return code;
  resizer::VolumeParameters p;
  p.sectors_per_block = 1;
  p.smallest = smallest;
  if (const int code = ntfs_test::CodeOf([&] { dst.CalculateParameters(&p, &src); }); code != 0) return code;
  int code = 0;
  try {
    dst.Resize(src);
  } catch (const Common::Error& e) {
    code = e.GetCode();
    ADD_FAILURE() << "resize raised " << std::hex << code << " at site " << e.SiteId();
  }
  sectors = dst.partition_size();
  return code;
}

}  // namespace ntfs_fragment_test
