// Opening the places the exported engine calls work on (storage, areas of it, locks) and the errors that name a path.
#pragma once

#include <orvik/engine.h>

#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/storage_identity.h"
#include "engine/volume_lock.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace orvik {
namespace api {

// A path or text as an error carries it: UTF-8 decoded, a text that is not
// UTF-8 with each byte widened.
Common::Utf16String Wide(const std::string& text);
// An error of `code` (its catalogue text) that names `path` (its token,
// decoded as UTF-8 like every text the caller gives), raised at
// `site` of the file whose site id is `file`.
Common::Error PathError(unsigned file, unsigned site, int code, const std::string& path);
Common::Error PathErrno(unsigned file, unsigned site, int code, const std::string& path, int error_number);
// The cause as an English text in the inner record; `text` is UTF-8 (a label
// or name it quotes reads as the caller gave it).
Common::Error PathText(unsigned file, unsigned site, int code, const std::string& path, const std::string& text);
// A path that is neither a regular file nor a block device.
Common::Error WrongKind(unsigned file, unsigned site, int code, const std::string& path, mode_t mode);
bool Usable(mode_t mode);

// True when the two paths name one file or one block device (a symbolic or
// hard link, or two nodes of the same device number).
bool SameStorage(const std::string& a, const std::string& b);

// An opened place: the disk, the record that describes the area on it, and
// the lock the operation holds on its storage (shared for a reader,
// exclusive for a writer) while the place lives.
struct Place {
  std::unique_ptr<resizer::FileDisk> disk;
  resizer::PartitionInformation record;
  resizer::VolumeLock lock;
};

// Opens `where` (locked for reading or writing); `code` is the error a
// failure to open is reported as (the read error when not given).
Common::Error OpenPlace(const VolumeLocation& where, bool writable, Place& place, int code);
Common::Error OpenPlace(const VolumeLocation& where, bool writable, Place& place);

// A destination image file counts in its source's sector size unless the
// caller says otherwise.
VolumeLocation DestinationCountedLike(const VolumeLocation& to, const resizer::FileDisk& source);

// Two block devices on one whole disk, opened once with both places areas of it.
Common::Error OpenOneWholeDisk(const VolumeLocation& from, const VolumeLocation& to,
                               const resizer::BlockPlacement& from_placement,
                               const resizer::BlockPlacement& to_placement, Place& source, Place& target);
// Both places stretches of one regular file, opened once with both places areas of it.
Common::Error OpenOneFile(const VolumeLocation& from, const VolumeLocation& to, const resizer::StorageExtent& from_extent,
                          const resizer::StorageExtent& to_extent, Place& source, Place& target);
// A single exact stretch of a regular file.
bool OneFileStretch(const std::vector<resizer::StorageExtent>& x);

}  // namespace api
}  // namespace orvik
