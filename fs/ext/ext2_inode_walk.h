// The inode visitors of the ext family: the inode visitor that validates one inode and walks it, and the free-block visitors (the check's are in ext_check.cpp).
#pragma once

#include "fs/ext/ext_allocation.h"
#include "fs/ext/ext_inode_walker.h"
#include "fs/ext/ext_name_set.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtInodeVisitor: a block visitor bound to one inode of the volume. Process
// validates the inode by index, kind and fields, walks its blocks (the
// volume's walker) and compares the count with i_blocks. `mode`: 1 marked in
// use in the inode bitmap, 2 an orphan to delete that is not marked, 0 neither.
// It sees the volume only through the walker (`walker_`, its `access_`).
// ---------------------------------------------------------------------------
class ExtInodeVisitor : public ext::InodeBlockVisitor {
 public:
  ExtInodeVisitor(ExtInodeWalker& walker, ext::InodeIndex index, uint32_t mode, const uint8_t* inode)
      : walker_(walker), access_(walker.access()), index_(index), mode_(mode), inode_(inode) {}
  void ProcessBlock(uint32_t, bool) override {}
  virtual void StartInode() {}
  virtual void FinishInode() {}
  void Process();

 protected:
  ext::InodeView View() const { return ext::InodeView(inode_); }
  uint32_t FileType() const { return View().mode() & 0xF000u; }
  bool HasAcl() const { return walker_.GetInodeFileAcl(inode_) != 0; }

  ExtInodeWalker& walker_;
  ExtBlockAccess& access_;
  ext::InodeIndex index_;
  uint32_t mode_;
  const uint8_t* inode_;
};

// Data blocks leave block bitmap A; mapping blocks keep their marks.
class FreeLeafsVisitor : public ExtInodeVisitor {
 public:
  FreeLeafsVisitor(ExtInodeWalker& w, ExtAllocation& allocation, ext::InodeIndex i, const uint8_t* inode)
      : ExtInodeVisitor(w, i, 1, inode), allocation_(allocation) {}
  void ProcessBlock(uint32_t block, bool mapping) override;

 private:
  ExtAllocation& allocation_;
};

// Data blocks leave A, mapping blocks leave B.
class FreeBlocksVisitor : public ExtInodeVisitor {
 public:
  FreeBlocksVisitor(ExtInodeWalker& w, ExtAllocation& allocation, ext::InodeIndex i, const uint8_t* inode)
      : ExtInodeVisitor(w, i, 1, inode), allocation_(allocation) {}
  void ProcessBlock(uint32_t block, bool mapping) override;

 private:
  ExtAllocation& allocation_;
};

namespace ext {
// Whether `bytes` hold a target of `length`: that many non-zero bytes, then a zero.
bool IsProperLinkTarget(const uint8_t* bytes, uint32_t length, uint32_t room);
}  // namespace ext

}  // namespace resizer
