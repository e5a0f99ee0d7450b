// Helpers of the JFS processor tests: fixtures made by mkfs.jfs, fields read back with jfs_debugfs, processors opened on image files (generic helpers: tests/support/).
#pragma once

#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "fs/jfs/jfs_processor.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/placed_volume.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jfs_test {

// A fixed volume id, so that fixtures differ only where a test makes them differ.
inline const char* kVolumeId = "6f1d2c3b-4a59-4e68-8d7c-0b1a2f3e4d5c";

// mkfs.jfs -q on a fresh sparse image of `bytes` (4 KiB blocks, inline log),
// with the label given and the fixed volume id.
inline void MakeJfs(const std::string& image, uint64_t bytes, const std::string& label = "") {
  orvik_test::MakeImage(image, bytes);
  std::vector<std::string> argv = {"mkfs.jfs", "-q"};
  if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  argv.push_back(image);
  orvik_test::RunToolOk(argv);
  orvik_test::RunToolOk({"jfs_tune", "-U", kVolumeId, image});
}

// The "[n] name: value" fields that jfs_debugfs prints for `command` (su,
// dmap ...), by name; the display is left with "x".
inline std::map<std::string, std::string> DebugfsFields(const std::string& image, const std::string& command) {
  const std::string out = orvik_test::RunTool({"jfs_debugfs", image}, command + "\nx\nquit\n").out;
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while ((pos = out.find(']', pos)) != std::string::npos) {
    size_t name = pos + 1;
    while (name < out.size() && (out[name] == ' ' || out[name] == '\t')) ++name;
    const size_t colon = out.find(':', name);
    if (colon == std::string::npos) break;
    size_t value = colon + 1;
    while (value < out.size() && (out[value] == ' ' || out[value] == '\t')) ++value;
    size_t end = value;
    while (end < out.size() && out[end] != ' ' && out[end] != '\t' && out[end] != '\n') ++end;
    fields[out.substr(name, colon - name)] = out.substr(value, end - value);
    pos = end;
  }
  return fields;
}

// A number as jfs_debugfs prints it (decimal, or hexadecimal with 0x).
inline uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// The label that jfs_tune -l shows, without its quotes.
inline std::string TuneLabel(const std::string& image) {
  const std::string out = orvik_test::RunToolOk({"jfs_tune", "-l", image});
  const size_t at = out.find("Volume label:");
  if (at == std::string::npos) return "";
  const size_t open = out.find('\'', at), close = out.find('\'', open + 1);
  return open == std::string::npos || close == std::string::npos ? "" : out.substr(open + 1, close - open - 1);
}

// Little-endian field writers on an image file.
inline void Put32(const std::string& image, uint64_t offset, uint32_t v) {
  orvik_test::WriteBytes(image, offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
inline void Put64(const std::string& image, uint64_t offset, uint64_t v) {
  Put32(image, offset, uint32_t(v));
  Put32(image, offset + 4, uint32_t(v >> 32));
}
inline uint32_t Get32(const std::string& image, uint64_t offset) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, offset, 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

// A JFS processor placed on the image (`sectors` 0: to its end).
using Opened = orvik_test::PlacedVolume<resizer::FSProcessor>;
inline Opened Place(const std::string& image, bool writable = false, uint32_t sector_size = 512,
                    uint64_t sectors = 0) {
  return orvik_test::PlaceOnImage(image, sector_size, writable, resizer::CreateProcessor(resizer::kFSJFS), 0, sectors);
}

// A JFS processor placed on the image after its full check.
struct Checked {
  explicit Checked(const std::string& image) : opened(Place(image)) {
    opened.processor->ReadSuperblock();
    opened.processor->ReadControlStructures(0, nullptr);
    jfs = dynamic_cast<resizer::JFSProcessor*>(opened.processor.get());
    EXPECT_NE(jfs, nullptr);
  }
  Opened opened;
  resizer::JFSProcessor* jfs = nullptr;
};

// One damage of a table: what it does to a copy of the fixture, and the code
// that ReadControlStructures (the full check) then throws (0: none).
struct DamageCase {
  const char* name;
  std::function<void(const std::string&)> damage;
  int code;
};

// Runs every case on a fresh sparse copy of `image` (named `copy`).
inline void ExpectDamageCodes(const std::string& image, const std::string& copy, const std::vector<DamageCase>& cases) {
  for (const DamageCase& c : cases) {
    orvik_test::RunToolOk({"cp", "--sparse=always", image, copy});
    c.damage(copy);
    Opened o = Place(copy);
    o.processor->ReadSuperblock();
    EXPECT_EQ(orvik_test::CodeOf([&] { o.processor->ReadControlStructures(0, nullptr); }), c.code) << c.name;
  }
}

// The orvik program lies beside the test programs.
inline std::string Orvik() { return orvik_test::BuildPath("orvik"); }

}  // namespace jfs_test
