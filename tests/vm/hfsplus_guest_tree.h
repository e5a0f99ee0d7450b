// The tree the guest kernel writes onto HFS+ and HFSX volumes in the virtual-machine tier, and the host's readers of it: the guest's manifests, sleuthkit's view and partclone's count.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hfsplus_vm_test {

// Ten rounds still give each fragmented file more than eight extents.
constexpr uint32_t kFragmentRounds = 12, kSmallFragmentRounds = 10;
inline uint32_t FragmentPiece(bool small) { return small ? 4 << 10 : 64 << 10; }
// The three files of the virtual-memory folder.
inline uint32_t SwapFileBytes(bool small, int which) { return (small ? 32u << 10 : 256u << 10) >> which; }

// ---- the guest side: one tree written through the kernel ----

// Files of several sizes, nested and non-ASCII names, a name of 200 units,
// three files appended in turns (more than eight extents each), a symbolic
// link, two hard links, inline extended attributes (on files, a folder, a
// hard-linked file; a value of 1000 bytes), `many` small files (a catalog of
// several levels) and the virtual-memory folder with files in it and below.
// HFSX gets two names that differ only in letter case. A small volume goes
// without the files above 4097 bytes, with fewer and smaller rounds and
// smaller virtual-memory files. Returns "#..." notes for what the guest
// refused (empty when it took everything).
std::string FillTree(const std::string& root, bool case_sensitive, bool small, int many);

// ---- the host side ----

std::vector<uint8_t> ReadWhole(const std::string& path);

// The guest's manifest of each volume: path -> line; "#..." notes apart.
struct GuestManifest {
  std::map<std::string, std::string> lines;
  std::string notes;
};
// The manifests a guest wrote on a disk: "volume N" starts one, "end" ends
// the list, a line is "PATH<tab>LINE".
std::vector<GuestManifest> ParseManifests(const std::string& disk);

// A catalog stores names decomposed and the guest kernel hands them back
// composed: the guest's paths as stored, for the two letters the tree uses.
std::map<std::string, std::string> AsStored(const std::map<std::string, std::string>& lines);

// Where two sets of lines differ, one path a line ("" when they agree).
std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// The kind-and-contents lines as sleuthkit reads the volume starting at
// `start_sector` of the image (see the definition).
std::map<std::string, std::string> SleuthkitLines(const std::string& image, const GuestManifest& guest,
                                                  uint64_t start_sector = 0);

// partclone.hfsp's "Space in use" of the volume on an image or device, in
// blocks (0 when it cannot read it).
uint64_t PartcloneUsedBlocks(const std::string& image);

}  // namespace hfsplus_vm_test
