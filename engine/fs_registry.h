// The file-system type registry: one processor factory and one capability record per type id, filled at load time, and the lookups by id, name and family.
#pragma once

#include "engine/fs_capabilities.h"
#include "engine/partition_information.h"

#include <cstdint>
#include <memory>
#include <string>

namespace resizer {

class FSProcessor;

// A factory returns a newly allocated processor owned by the caller.
using ProcessorFactory = FSProcessor* (*)();

// The table of kFSTypeCount slots (type ids 0 to 16). It is written only by
// the registration functions during static initialisation (InitFSTypeRegistry
// runs them in a fixed order) and only read afterwards, without locking.
class FSTypeRegistry {
 public:
  static FSTypeRegistry& Instance();
  // Stores `factory` and the type's capability record in slot `type_id`
  // (called by the registration functions).
  void Register(uint32_t type_id, ProcessorFactory factory, const FSCapabilities& capabilities = FSCapabilities());
  // The factory of a slot, or null for an empty slot or an id above 16.
  ProcessorFactory Factory(uint32_t type_id) const;
  // The capability record of a slot; the default record (no capability) for
  // an empty slot or an id above 16. Not affected by OverrideForTesting.
  const FSCapabilities& Capabilities(uint32_t type_id) const;
  // True when the slot's capability record rules the area out (rules_out);
  // always false while a test table is swapped in, whose factories are then
  // tried on every area.
  bool RulesOut(uint32_t type_id, const PartitionInformation& area) const;

  // Tests swap in a table of their own: the registry answers from `table`
  // (kFSTypeCount entries) until it is restored with null. Not for concurrent use.
  void OverrideForTesting(const ProcessorFactory* table);

 private:
  ProcessorFactory slots_[kFSTypeCount] = {};
  FSCapabilities capabilities_[kFSTypeCount] = {};
  const ProcessorFactory* override_ = nullptr;
};

// The registration functions, in the order InitFSTypeRegistry calls them.
void RegisterReiser4Processor();
void RegisterReiserFSProcessor();
void RegisterJFSProcessor();
void RegisterExt4fsProcessor();
void RegisterExt3fsProcessor();
void RegisterExt2fsProcessor();
void RegisterHFSPlusProcessor();
void RegisterXFSProcessor();
void RegisterNTFSProcessor();
void RegisterHPFSProcessor();
void RegisterFAT16Processor();
void RegisterFAT32Processor();
void RegisterHFSXProcessor();
void RegisterLinuxSwapProcessor();
void RegisterGFS2Processor();
void RegisterNoFSProcessor();

// Calls the sixteen registration functions (once; later calls do nothing).
void InitFSTypeRegistry();

// A new processor of `type_id`; InvalidFileSystem for an id above 16 or an empty slot.
std::unique_ptr<FSProcessor> CreateProcessor(uint32_t type_id);

// The static name of a type ("ext4", "vfat", "gfs2" ...), or null for ids 0,
// 14, 15 and every id above 16.
const char* GetFSTypeName(uint32_t type_id);

// The capability record of `type_id` (the registry filled first).
const FSCapabilities& CapabilitiesOf(uint32_t type_id);

// The printed name of a type ("ext4", "fat32", "vfat", "none"), or null for a
// type registered without names.
const char* PrintedTypeName(uint32_t type_id);

// The type id a user's name stands for ("ext4", "fat12", "swap"), or
// kFSTypeCount when no registered type answers to it.
uint32_t TypeIdOfName(const char* name);

// True when both ids are variants of one family (an id is a variant of itself
// when it has a family).
bool SameFamily(uint32_t a, uint32_t b);

// The titles of the families whose record has `flag` set (and, with `unless`,
// has it clear), in id order, joined for a sentence: "NTFS and FAT".
std::string FamilyTitles(bool FSCapabilities::*flag, bool FSCapabilities::*unless = nullptr);

}  // namespace resizer
