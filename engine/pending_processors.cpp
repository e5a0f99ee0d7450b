// Registrations of the processors whose modules are not in the library yet: each registers a processor that refuses every volume, with the capability record of its family.
//
// A processor module that lands removes its registration function from this
// file and defines it beside its processor, taking its record along (and
// setting the capabilities it then has).
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x3100000F;

// Stands in a registry slot until the real processor exists: ReadSuperblock
// refuses every volume, so detection moves on to the next type.
template <uint32_t kType>
class RefusingProcessor final : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return kType; }
  void ReadSuperblock() override { throw InvalidFileSystem(1, kSiteFile); }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override { throw InvalidFileSystem(2, kSiteFile); }
  void CalculateParameters(const VolumeParameters*, FSProcessor*) override { throw FormatImpossible(3, kSiteFile); }
  void Resize(FSProcessor&) override { throw ResizeImpossible(4, kSiteFile); }
  void Format() override { throw FormatImpossible(5, kSiteFile); }
  void GetBitmap(Bitmap&) override { throw InvalidFileSystem(6, kSiteFile); }
};

template <uint32_t kType>
FSProcessor* MakeRefusing() {
  return new RefusingProcessor<kType>();
}

// A family that is only recognised has its names, signatures and record
// layout, and no capability until its processor exists.
template <uint32_t kType>
void RegisterRefusing(const FSCapabilities& capabilities) {
  FSTypeRegistry::Instance().Register(kType, &MakeRefusing<kType>, capabilities);
}

const char* const kReiserFSNames[] = {"reiserfs"};
const FSSignature kReiserFSSignatures[] = {{"reiserfs", 0x10034, "ReIsEr", 6}};

}  // namespace

void RegisterReiserFSProcessor() {
  RegisterRefusing<kFSReiserFS>(
      FamilyRecord("reiserfs", "ReiserFS", "reiserfs", kReiserFSNames, kReiserFSSignatures, RecordArea::kReiser));
}

}  // namespace resizer
