// The file-system type registry: the factory and capability tables, their load-time filling in a fixed order, and the lookups by id, name and family.
#include "engine/fs_registry.h"

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000003;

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

void FSTypeRegistry::Register(uint32_t type_id, ProcessorFactory factory, const FSCapabilities& capabilities) {
  if (type_id >= kFSTypeCount) return;
  slots_[type_id] = factory;
  capabilities_[type_id] = capabilities;
}

ProcessorFactory FSTypeRegistry::Factory(uint32_t type_id) const {
  if (type_id >= kFSTypeCount) return nullptr;
  return override_ != nullptr ? override_[type_id] : slots_[type_id];
}

const FSCapabilities& FSTypeRegistry::Capabilities(uint32_t type_id) const {
  static const FSCapabilities kNoCapabilities;
  return type_id < kFSTypeCount ? capabilities_[type_id] : kNoCapabilities;
}

bool FSTypeRegistry::RulesOut(uint32_t type_id, const PartitionInformation& area) const {
  // An empty area, or one without a disk, is always tried: the processor's
  // placement refuses it in its own words.
  if (override_ != nullptr || type_id >= kFSTypeCount || capabilities_[type_id].rules_out == nullptr ||
      area.disk == nullptr || area.partition_size == 0)
    return false;
  return capabilities_[type_id].rules_out(area);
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

const char* GetFSTypeName(uint32_t type_id) { return CapabilitiesOf(type_id).detected_name; }

const FSCapabilities& CapabilitiesOf(uint32_t type_id) {
  InitFSTypeRegistry();
  return FSTypeRegistry::Instance().Capabilities(type_id);
}

const char* PrintedTypeName(uint32_t type_id) {
  const FSCapabilities& c = CapabilitiesOf(type_id);
  return c.name_count != 0 ? c.names[0] : nullptr;
}

uint32_t TypeIdOfName(const char* name) {
  if (name == nullptr) return kFSTypeCount;
  for (uint32_t id = 0; id < kFSTypeCount; ++id) {
    const FSCapabilities& c = CapabilitiesOf(id);
    for (size_t i = 0; i < c.name_count; ++i)
      if (std::strcmp(c.names[i], name) == 0) return id;
  }
  return kFSTypeCount;
}

bool SameFamily(uint32_t a, uint32_t b) {
  const char* x = CapabilitiesOf(a).family;
  const char* y = CapabilitiesOf(b).family;
  return x != nullptr && y != nullptr && std::strcmp(x, y) == 0;
}

std::string FamilyTitles(bool FSCapabilities::*flag, bool FSCapabilities::*unless) {
  std::vector<const char*> titles;
  for (uint32_t id = 0; id < kFSTypeCount; ++id) {
    const FSCapabilities& c = CapabilitiesOf(id);
    if (!(c.*flag) || (unless != nullptr && c.*unless) || c.title == nullptr) continue;
    bool seen = false;
    for (const char* t : titles) seen = seen || std::strcmp(t, c.title) == 0;
    if (!seen) titles.push_back(c.title);
  }
  std::string out;
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i != 0) out += i + 1 == titles.size() ? " and " : ", ";
    out += titles[i];
  }
  return out;
}

}  // namespace resizer
