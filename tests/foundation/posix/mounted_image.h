// Test file systems: a fresh ext4 image on a loop device, or a tmpfs, mounted in a scratch folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace posix_test {

// An ext4 (or tmpfs) file system mounted for one test and taken down after it.
class MountedFs {
 public:
  // ext4 of `megabytes` made with mke2fs and the extra options given.
  static std::unique_ptr<MountedFs> Ext4(unsigned megabytes, const std::vector<std::string>& mke2fs_options = {});
  static std::unique_ptr<MountedFs> Tmpfs();
  ~MountedFs();

  bool ok() const { return ok_; }
  // The mount point.
  const std::string& path() const { return root_; }
  std::string Join(const std::string& name) const { return root_ + "/" + name; }
  // The loop device ("" for tmpfs).
  std::string device() const { return loop_ ? loop_->path() : std::string(); }
  const std::string& image() const { return image_; }

 private:
  MountedFs() = default;

  orvik_test::ScratchDir scratch_;
  std::string image_;
  std::string root_;
  std::unique_ptr<orvik_test::LoopDevice> loop_;
  std::unique_ptr<orvik_test::Mount> mount_;
  bool ok_ = false;
};

}  // namespace posix_test
