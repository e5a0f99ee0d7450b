// Test file systems: a fresh ext4 image on a loop device, or a tmpfs, mounted in a scratch folder.
#include "mounted_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace posix_test {

// Builds a test file system in stages inside a scratch folder: ext4 needs an image file, a loop
// device over it and then a mount, while tmpfs needs only the mount. A failed stage returns the
// object early with ok_ still false, so callers check ok() first. The destructor undoes the stages
// in reverse.
std::unique_ptr<MountedFs> MountedFs::Ext4(unsigned megabytes, const std::vector<std::string>& mke2fs_options) {
  std::unique_ptr<MountedFs> fs(new MountedFs);
  fs->image_ = fs->scratch_.Join("fs.img");
  fs->root_ = fs->scratch_.Join("mnt");
  mkdir(fs->root_.c_str(), 0755);
  // Widening before the shift keeps sizes from 4096 up from overflowing 32 bits; 64 becomes
  // 67108864 bytes.
  orvik_test::MakeImage(fs->image_, static_cast<uint64_t>(megabytes) << 20);
  std::vector<std::string> argv = {"mke2fs", "-F", "-q", "-t", "ext4"};
  argv.insert(argv.end(), mke2fs_options.begin(), mke2fs_options.end());
  argv.push_back(fs->image_);
  if (orvik_test::RunTool(argv).status != 0) {
    ADD_FAILURE() << "mke2fs failed";
    return fs;
  }
  fs->loop_.reset(new orvik_test::LoopDevice(fs->image_));
  if (!fs->loop_->ok()) return fs;
  fs->mount_.reset(new orvik_test::Mount(fs->loop_->path(), fs->root_, "ext4"));
  fs->ok_ = fs->mount_->ok();
  return fs;
}

std::unique_ptr<MountedFs> MountedFs::Tmpfs() {
  std::unique_ptr<MountedFs> fs(new MountedFs);
  fs->root_ = fs->scratch_.Join("mnt");
  mkdir(fs->root_.c_str(), 0755);
  fs->mount_.reset(new orvik_test::Mount("none", fs->root_, "tmpfs", "size=64m"));
  fs->ok_ = fs->mount_->ok();
  return fs;
}

MountedFs::~MountedFs() {
  // Unmount first: a loop device stays busy while its file system is mounted.
  mount_.reset();
  loop_.reset();
}

}  // namespace posix_test
