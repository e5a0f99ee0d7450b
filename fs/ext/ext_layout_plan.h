// The Ext layout plan: what a destination's layout decides beyond its geometry, read by the format and the resize phases.
#pragma once

#include <cstdint>

namespace resizer {
namespace ext {

// What a layout (ExtLayoutPlanner::Plan) plans for a new or copied volume
// besides the geometry the volume holds (ExtGeometry): the inodes it must
// hold, how the inode tables were sized, whether the journal is new, what a
// copy rewrites in the directories and inodes it carries, the mapping blocks
// it plans for a copy, and where the format's allocations ended. A stored
// partition record sets the reserved inodes and the cursor, a check the
// extra index blocks of a volume read as a source; everything else is the
// layout's.
struct ExtLayoutPlan {
  // Inodes below the first usable one (the source's first inode, 10 for a fresh volume).
  uint32_t reserved_inodes = 0;
  // Inodes the destination must hold: the source's in use, or the fresh
  // volume's reserved ones and lost+found.
  uint32_t used_inodes = 0;
  uint32_t min_table_blocks = 0;  // inode-table blocks the used inodes need
  // The inode ratio the tables are sized by: the caller's (given), else the source's.
  bool bytes_per_inode_given = false;
  uint32_t bytes_per_inode = 0;
  bool journal_is_new = false;  // a journal the format creates, not one the copy carries
  // The first block after those a format gave the journal and the first
  // directories (the partition record's first free sector).
  uint32_t alloc_cursor = 0;
  // A copy whose caller toggled the file-type feature / the directory index
  // against the source: directory entries' types are rewritten, the index
  // flag cleared.
  bool rewrite_file_types = false;
  bool rewrite_dir_index = false;
  // Mapping blocks a copy may add beyond the data blocks in use (extent
  // trees whose extents split): on a volume read as a source, the check's
  // sum since the inode tables were last read; on a destination, the
  // source's figure its layout was planned with. The resize gives back as
  // free what the source's own figure says at the time of the resize.
  uint32_t extra_index_blocks = 0;
};

}  // namespace ext
}  // namespace resizer
