// The swap-file excluder: finds the regular files in /private/var/vm and below while the catalog check walks, and gathers their extents.
#pragma once

#include "fs/hfsplus/structures/hfsplus_extents.h"
#include "fs/hfsplus/volume/hfsplus_check.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace resizer {

// Watches the catalog walk (a CatalogVisitor of the full check): it resolves
// private, var and vm under the root folder one component at a time in key
// order (names compared with case folding, on HFSX too), then collects the
// folders below vm and the regular files in them, and the extents of those
// files' forks. The processor leaves those extents out of the bitmap it
// hands to a backup. Not safe for concurrent use.
class SwapFileExcluder : public hfsplus::CatalogVisitor {
 public:
  // A name in UTF-16 units, stored big-endian as in a catalog key.
  class HFSUnicodeString {
   public:
    HFSUnicodeString() = default;
    // Host-order units; trailing zero units are dropped. 256 units or more:
    // "Buffer has no free space"; units missing: "Pointer has NULL value".
    HFSUnicodeString(const uint16_t* units, uint16_t length);
    // An ASCII path component (bytes and units coincide).
    explicit HFSUnicodeString(const std::string& ascii);
    uint16_t GetLength() const { return static_cast<uint16_t>(units_.size() / 2); }
    bool IsEmpty() const { return units_.empty(); }
    // The units as stored (big-endian); "Pointer has NULL value" when empty.
    const uint8_t* GetBuffer() const;

   private:
    std::string units_;
  };

  // One path component: its name, the folder holding it and its own id (0 until found).
  struct Key {
    HFSUnicodeString name;
    uint32_t parent_id = 0;
    uint32_t id = 0;
    bool IsEmpty() const { return name.IsEmpty() && parent_id == 0 && id == 0; }
    bool IsResolved() const { return parent_id != 0 && id != 0; }
  };

  // A path, first component first.
  class SwapFilePlace {
   public:
    void AddKey(Key key) { keys_.push_back(std::move(key)); }
    // The first unresolved key, its parent id set to the id of the key
    // before it; "Cannot exclude swap file" when there is none or the first
    // key is unresolved.
    Key* GetNextKey();
    bool IsFound() const { return !keys_.empty() && keys_.back().IsResolved(); }

   private:
    std::vector<Key> keys_;
  };

  // `volume_name`: host-order units of the volume name area (`length` units).
  SwapFileExcluder(const uint16_t* volume_name, uint16_t length);

  void ProcessFolderRecord(const uint8_t* key, const uint8_t* record) override;
  void ProcessFileRecord(const uint8_t* key, const uint8_t* record) override;
  bool IsSwapFile(uint32_t file_id) const override { return file_ids_.count(file_id) != 0; }
  // A file id not collected: "Invalid file ID"; an extent with a 0 start or count is ignored.
  void AddExtent(uint32_t file_id, hfsplus::ExtentDescriptor extent) override;
  const hfsplus::ExtentsDescriptorArray& GetExtents() const { return extents_; }
  const std::set<uint32_t>& folder_ids() const { return folder_ids_; }
  const std::set<uint32_t>& file_ids() const { return file_ids_; }
  uint32_t expected_files() const { return expected_files_; }
  bool done() const { return done_; }

 private:
  std::vector<SwapFilePlace> places_;
  std::set<uint32_t> folder_ids_;
  std::set<uint32_t> file_ids_;
  hfsplus::ExtentsDescriptorArray extents_;
  uint32_t expected_files_ = 0;
  bool done_ = false;
};

}  // namespace resizer
