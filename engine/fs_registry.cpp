// The file-system type registry: the factory table, its load-time filling in a fixed order, lookup and type names.
#include "engine/fs_registry.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

#include <mutex>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000003;

const char* const kTypeNames[kFSTypeCount] = {
    nullptr,    "reiser4", "reiserfs", "jfs",  "ext4", "ext3",    "ext2", "hfsplus", "hfsx",
    "xfs",      "ntfs",    "hpfs",     "vfat", "vfat", nullptr,   nullptr, "gfs2",
};

std::once_flag registry_once;

// Fills the table at load time (default priority), before any engine operation can run.
struct RegistryInitialiser {
  RegistryInitialiser() { InitFSTypeRegistry(); }
} registry_initialiser;

}  // namespace

FSTypeRegistry& FSTypeRegistry::Instance() {
  static FSTypeRegistry registry;
  return registry;
}

void FSTypeRegistry::Register(uint32_t type_id, ProcessorFactory factory) {
  if (type_id < kFSTypeCount) slots_[type_id] = factory;
}

ProcessorFactory FSTypeRegistry::Factory(uint32_t type_id) const {
  if (type_id >= kFSTypeCount) return nullptr;
  return override_ != nullptr ? override_[type_id] : slots_[type_id];
}

void FSTypeRegistry::OverrideForTesting(const ProcessorFactory* table) { override_ = table; }

void InitFSTypeRegistry() {
  std::call_once(registry_once, [] {
    RegisterReiser4Processor();
    RegisterReiserFSProcessor();
    RegisterJFSProcessor();
    RegisterExt4fsProcessor();
    RegisterExt3fsProcessor();
    RegisterExt2fsProcessor();
    RegisterHFSPlusProcessor();
    RegisterXFSProcessor();
    RegisterNTFSProcessor();
    RegisterHPFSProcessor();
    RegisterFAT16Processor();
    RegisterFAT32Processor();
    RegisterHFSXProcessor();
    RegisterLinuxSwapProcessor();
    RegisterGFS2Processor();
    RegisterNoFSProcessor();
  });
}

std::unique_ptr<FSProcessor> CreateProcessor(uint32_t type_id) {
  InitFSTypeRegistry();
  ProcessorFactory factory = FSTypeRegistry::Instance().Factory(type_id);
  if (factory == nullptr) throw InvalidFileSystem(1, kSiteFile);
  return std::unique_ptr<FSProcessor>(factory());
}

const char* GetFSTypeName(uint32_t type_id) { return type_id < kFSTypeCount ? kTypeNames[type_id] : nullptr; }

}  // namespace resizer
