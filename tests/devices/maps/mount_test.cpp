// Detection, mount and forced unmount of a loop volume, mount requests and the mount-point callbacks.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include <gtest/gtest.h>

#include <orvik/engine.h>
#include <orvik/maps.h>
#include <orvik/mount.h>

#include "support/scratch.h"

namespace {

using orvik_test::LoopDevice;
using orvik_test::ScratchDir;

// Returns the type and the options as one string, such as "ext4 ro,...", or an empty string when
// nothing is mounted there. The getline call swallows the last two fields, so the next pass starts
// on a new line. The kernel writes blanks in mount points as octal escapes, so a directory with
// blanks would never match.
std::string MountOptionsOf(const std::string& directory) {
  std::ifstream in("/proc/mounts");
  std::string source, target, type, options, rest;
  while (in >> source >> target >> type >> options && std::getline(in, rest)) {
    if (target == directory) return type + " " + options;
  }
  return "";
}

// The numbers come from the node's st_rdev, so the path must name an existing device.
UnixVolID EntryFor(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  UnixVolID v(major(st.st_rdev), minor(st.st_rdev));
  v.dev_name = path;
  return v;
}

// MS_SILENT is set in every case. A removable volume adds MS_SYNCHRONOUS and a read-only request
// adds MS_RDONLY, while the data string depends on the type alone.
TEST(MountRequest, FlagsAndDataByType) {
  struct Case {
    const char* type;
    bool removable, read_only;
    unsigned long flags;
    const char* data;
  } cases[] = {
      {"ext3", false, false, MS_SILENT, "user_xattr"},
      {"ntfs", false, true, MS_SILENT | MS_RDONLY, "utf8"},
      {"vfat", true, false, MS_SILENT | MS_SYNCHRONOUS, ""},
      {"xfs", false, false, MS_SILENT, ""},
  };
  for (const Case& c : cases) {
    UnixVolID v;
    v.removable = c.removable;
    const orvik::MountRequest r = orvik::MountRequestFor(v, c.type, c.read_only);
    EXPECT_EQ(r.flags, c.flags) << c.type;
    EXPECT_EQ(r.data, c.data) << c.type;
  }
  // Blocks count from 0, so 1000 of them end at 999. With a count of 1 or -1 the lastblock option
  // is left out.
  EXPECT_EQ(orvik::CdMountData(1000), "utf8,session=0,lastblock=999");
  EXPECT_EQ(orvik::CdMountData(1), "utf8,session=0");
  EXPECT_EQ(orvik::CdMountData(-1), "utf8,session=0");
}

TEST(Mount, Ext4LoopVolumeMountsAndUnmounts) {
  ScratchDir dir;
  const std::string image = dir.Join("ext4.img");
  orvik_test::MakeImage(image, 32 << 20);
  orvik_test::RunToolOk({"mke2fs", "-q", "-t", "ext4", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file", image});
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string target = dir.Join("mnt");
  mkdir(target.c_str(), 0755);

  UnixVolID vol = EntryFor(loop.path());
  vol.removable = 1;  // asks for synchronous writes
  // Whether the library can detect ext4 decides the route. Both routes end with the volume mounted
  // read-only, so the checks after them are shared.
  if (orvik::GuessFSFromSuperBlock(loop.path().c_str()) != nullptr) {
    ASSERT_TRUE(orvik::DetectFS(vol));
    EXPECT_EQ(vol.fs_type, "ext4");
    EXPECT_EQ(vol.mount_dev, loop.path());
    ASSERT_TRUE(orvik::Mount(vol, target, true, nullptr));
  } else {
    // Without a detector for ext4 the caller names the type.
    EXPECT_FALSE(orvik::DetectFS(vol));
    EXPECT_FALSE(orvik::Mount(vol, target, true, nullptr));
    // DetectFS fills mount_dev on the other route; here it has to be set by hand before a mount
    // with a named type can succeed.
    vol.mount_dev = loop.path();
    ASSERT_TRUE(orvik::Mount(vol, target, true, "ext4"));
  }
  EXPECT_TRUE(vol.mounted_by_library);
  const std::string options = MountOptionsOf(target);
  EXPECT_EQ(options.compare(0, 8, "ext4 ro,"), 0) << options;
  EXPECT_NE(options.find("sync"), std::string::npos) << options;
  EXPECT_TRUE(orvik::IsVolumeMounted(vol));

  EXPECT_TRUE(orvik::TryToUnmountVolume(vol));
  // The kernel's own table is consulted besides the library's answer, so a wrong answer from
  // IsVolumeMounted cannot hide a mount that stayed.
  EXPECT_EQ(MountOptionsOf(target), "");
  EXPECT_FALSE(orvik::IsVolumeMounted(vol));
}

TEST(Mount, UnmountPassesTheDevicePathAsOneArgument) {
  ScratchDir dir;
  // A path with blanks and shell characters: never mounted, so "umount"
  // fails on it; a shell would have run the embedded command.
  const std::string marker = dir.Join("ran");
  UnixVolID vol;
  // To a shell, the semicolon would start a second command that creates the marker file, and the #
  // would hide whatever followed the path.
  vol.dev_name = "/nonexistent dev; touch " + marker + " #";
  // The result is true although umount fails: a volume that is not mounted counts as unmounted.
  EXPECT_TRUE(orvik::TryToUnmountVolume(vol));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

// The whole disk shows no file system, so DetectFS has to look through the volumes. The right one,
// sda2, is the only ext3 image, so the type already tells which volume was chosen.
TEST(DetectFS, FirstVolumeByIndexOnTheSameDisk) {
  ScratchDir dir;
  const std::string disk = dir.Join("sda");
  orvik_test::MakeImage(disk, 1 << 20);  // no file system on the whole disk
  auto image = [&](const std::string& name, const char* type) {
    orvik_test::MakeImage(dir.Join(name), 8 << 20);
    orvik_test::RunToolOk({"mke2fs", "-q", "-t", type, dir.Join(name)});
    return dir.Join(name);
  };
  auto volume = [](const std::string& path) {
    UnixVolID v;
    v.dev_name = path;
    return v;
  };
  const orvik::VolIDMap saved = orvik::vols_ids;
  // sdaa1 begins with the disk's path but lies on another disk; sda2 comes
  // before sda1 by index.
  orvik::vols_ids = {{1, volume(image("sdaa1", "ext2"))}, {2, volume(image("sda2", "ext3"))},
                     {3, volume(image("sda1", "ext2"))}};
  UnixVolID entry = volume(disk);
  const bool found = orvik::DetectFS(entry);
  // Restored before the skip and the assertions, because each of them may leave the test early.
  orvik::vols_ids = saved;
  if (orvik::GuessFSFromSuperBlock(dir.Join("sda2").c_str()) == nullptr) GTEST_SKIP() << "no ext3 detector";
  ASSERT_TRUE(found);
  EXPECT_EQ(entry.fs_type, "ext3");
  EXPECT_EQ(entry.mount_dev, dir.Join("sda2"));

  // A type recorded earlier still counts when the device shows none now.
  UnixVolID blank = volume(disk);
  // The scratch volumes are out of the map by now, so only the recorded type is left. It makes
  // detection succeed but names no device, and mount_dev stays empty.
  blank.fs_type = "ext2";
  EXPECT_TRUE(orvik::DetectFS(blank));
  EXPECT_EQ(blank.mount_dev, "");
}

// The callbacks receive nothing but an index, so they report through this global. Second adds 100
// to show who was called: index 3 gives 3 from First and 103 from Second.
std::vector<unsigned> calls;
void First(unsigned index) { calls.push_back(index); }
void Second(unsigned index) { calls.push_back(index + 100); }

TEST(MountPointCallbacks, EachOnceInAddressOrder) {
  calls.clear();
  orvik::AddMPointsCallBack(First);
  orvik::AddMPointsCallBack(First);
  orvik::AddMPointsCallBack(Second);
  orvik::CallMPointsCallBack(3);
  // The linker decides which function has the lower address, so the expected order is worked out
  // at run time.
  std::vector<unsigned> expected = reinterpret_cast<uintptr_t>(&First) < reinterpret_cast<uintptr_t>(&Second)
                                       ? std::vector<unsigned>{3, 103}
                                       : std::vector<unsigned>{103, 3};
  EXPECT_EQ(calls, expected);
  orvik::RemoveMPointsCallBack(First);
  // First was added twice but held once, so this second removal finds nothing and must do no harm.
  orvik::RemoveMPointsCallBack(First);
  orvik::RemoveMPointsCallBack(Second);
  calls.clear();
  orvik::CallMPointsCallBack(4);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
