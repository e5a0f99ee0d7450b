// The image of a volume narrowed to the files a traversal callback selects (the engine side of the exported selection calls).
#pragma once

#include <orvik/engine.h>
#include <orvik/file_listing.h>

#include "engine/fs_processor.h"

#include <memory>

namespace orvik {

// ImageVolume, with `selection` (null: every block) deciding each entry of
// the source's file traversal. The output then holds the selected files, the
// directories above them and the volume's own metadata, and its processor's
// finishing step (SetFileFilter, ReplayJournal) removes everything else from
// its metadata. UnsupportedFileSystem for a family without a selection.
Common::Error ImageSelectedVolume(const VolumeLocation& where, const std::string& out_path,
                                  const OperationControl& control, resizer::FileTraversalCallback* selection);

// The traversal callback that answers each entry as DecideSelection decides
// it for `selection` (copied: the callback does not refer to it).
std::unique_ptr<resizer::FileTraversalCallback> NewSelectionCallback(const FileSelection& selection);

}  // namespace orvik
