// What the exported engine calls make of a processor's answers: the volume summary, type names, refusals and selections.
#pragma once

#include <orvik/engine.h>

#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/operation.h"

#include <cstdint>

namespace orvik {
namespace api {

void Summarise(const resizer::PartitionInformation& r, uint64_t used_blocks, VolumeSummary& out);

// Runs `run` with every engine error turned into the returned value.
template <class Run>
Common::Error Guarded(Run run) {
  return resizer::RunGuarded(run);
}

// The used blocks of a bitmap (every block when the processor gives none).
uint64_t CountUsed(const Bitmap& used, uint64_t blocks);

// The processor's used blocks, whose block 0 lies `area` sectors into the
// volume, laid on blocks of the same size counted from the volume's first sector.
Bitmap OnVolumeGrid(const Bitmap& used, uint64_t area, uint32_t sectors_per_block, uint64_t fs_size);

// Fills the signature scan's findings into `out` for unformatted space; the
// type id whose refusal is reported (0: no signature).
uint32_t NoteRejection(const resizer::PartitionInformation& record, VolumeSummary& out);

// A refusal to copy or resize names the type it concerns; the processor's
// own error stays inside.
Common::Error NameType(unsigned site, const Common::Error& e, uint32_t type);

// The selection as the operation driver takes it, into `kept`, the file
// filter of `p`'s family.
void SelectFiles(resizer::FSProcessor& p, resizer::FileTraversalCallback* selection, Bitmap& kept);

}  // namespace api
}  // namespace orvik
