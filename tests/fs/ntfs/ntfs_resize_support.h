// Helpers of the NTFS resize-driver tests: a populated mkntfs fixture, copies of it, and the checks after every write (ntfsfix, ntfsresize, ntfsls, a manifest through a read-only ntfs-3g mount).
#pragma once

#include "ntfs_test_support.h"
#include "support/tree_manifest.h"

#include <orvik/file_listing.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ntfs_resize_test {

using Manifest = std::map<std::string, std::string>;

// Every regular file's md5 below a mounted root, by path from the root.
inline Manifest TakeManifest(const std::string& root) {
  return orvik_test::TreeLines(root, orvik_test::kManifestContents, "f");
}

// A volume of `bytes` with `cluster`-byte clusters, filled by Populate
// (small files in two directories, a hard link, a stream, a sparse file,
// fragmented files), its manifest and listing taken.
struct Volume {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  std::string mnt = dir.Join("mnt");
  Manifest manifest;
  ntfs_test::Listing listing;
  bool ok = false;

  Volume(uint64_t bytes, uint32_t cluster, uint32_t files) {
    ntfs_test::MakeNtfs(image, bytes, 512, cluster);
    std::filesystem::create_directories(mnt);
    {
      orvik_test::Mount m(image, mnt, "ntfs-3g");
      if (!m.ok()) return;
      ntfs_test::Populate(mnt, files, cluster, true);
      manifest = TakeManifest(mnt);
    }
    listing = ntfs_test::CountListing(image);
    ok = manifest.size() >= files;
  }

  // A copy of the image, cut or extended to `bytes`.
  std::string Copy(const std::string& name, uint64_t bytes) const {
    const std::string out = dir.Join(name);
    std::filesystem::copy_file(image, out, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(out, bytes);
    return out;
  }
};

// The checks after a write: ntfsfix finds nothing to fix, ntfsresize
// accepts the volume (it refuses one without free clusters: `full` skips
// it), the partition's last sector holds the boot sector, ntfsls lists
// `listing` and the mount shows exactly `manifest`.
inline void CheckVolume(const std::string& image, const Manifest& manifest, const ntfs_test::Listing& listing,
                        const std::string& scratch, bool full = false) {
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out;
  if (!full) {
    const orvik_test::ToolResult info = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-P", image});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
  }
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const uint64_t sectors = static_cast<uint64_t>(st.st_size) / 512;
  EXPECT_EQ(orvik_test::ReadBytes(image, 0, 512), orvik_test::ReadBytes(image, (sectors - 1) * 512, 512));
  const ntfs_test::Listing l = ntfs_test::CountListing(image);
  EXPECT_EQ(l.entries, listing.entries);
  EXPECT_EQ(l.directories, listing.directories);
  std::filesystem::create_directories(scratch);
  orvik_test::Mount m(image, scratch, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  const Manifest now = TakeManifest(scratch);
  EXPECT_EQ(now.size(), manifest.size());
  for (const auto& [path, md5] : manifest) {
    const auto it = now.find(path);
    if (it == now.end() || it->second != md5) ADD_FAILURE() << "differs or missing: " << path;
  }
  for (const auto& [path, md5] : now)
    if (manifest.count(path) == 0) ADD_FAILURE() << "unexpected: " << path;
}

// The selection both filtered-copy suites use on a shared volume: /d1
// without /d1/d2, and /frag2. Fills what the destination must then hold:
// the kept files' manifest and its listing (those files and /d1).
struct D1Frag2Selection {
  orvik::FileSelection selection;
  Manifest expected;
  ntfs_test::Listing listing;

  explicit D1Frag2Selection(const Volume& v) {
    selection.select = {"/d1", "/frag2"};
    selection.exclude = {"/d1/d2"};
    for (const auto& [path, md5] : v.manifest)
      if ((path.rfind("/d1/", 0) == 0 && path.rfind("/d1/d2/", 0) != 0) || path == "/frag2") expected[path] = md5;
    listing.entries = expected.size() + 1;
    listing.directories = 1;
  }
};

// A test suite whose tests share one populated volume, made once for the
// suite: `kSharedVolumeBytes` with 4 KiB clusters and 200 files. `Suite` is
// the deriving class, so every suite has a volume of its own.
constexpr uint64_t kSharedVolumeBytes = 64 << 20;

template <class Suite>
class SharedVolumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (orvik_test::HaveTool("mkntfs") && ntfs_test::HaveFuse()) volume_ = new Volume(kSharedVolumeBytes, 4096, 200);
  }
  static void TearDownTestSuite() {
    delete volume_;
    volume_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_NTFS_TOOLS();
    ASSERT_TRUE(volume_ != nullptr && volume_->ok);
  }
  static inline Volume* volume_ = nullptr;
};

}  // namespace ntfs_resize_test
