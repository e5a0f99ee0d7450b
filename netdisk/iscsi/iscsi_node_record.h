// The open-iscsi node record of a (portal, target): where the CHAP password is written, outside every argument vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netdisk/common/system_paths.h"

namespace IscsiNodes {

// The record file(s) of the target at the portal in the node folder:
// NODES/TARGET/ADDRESS,PORT,TPGT is a file, or a folder holding "default".
// False when the target name cannot be a folder name ("", ".", "..", a "/"
// or NUL in it) or no record exists.
bool FindNodeRecord(const Netdisk::SystemPaths& paths, const std::string& address, unsigned port,
                    const std::string& target, std::string& record_path);

// One key of a node record and its new value; no value removes the key's
// line (the tool then takes its default).
struct NodeValue {
  std::string key;
  std::optional<std::string> value;
};

// Sets each key to its value in the record (replacing the line of that key,
// adding one after the others, or removing it), rewriting the record once
// through a temp file beside it (0600) and a rename. False, the record
// untouched, when it cannot be read or replaced, or a value holds a line
// break.
bool SetNodeValues(const std::string& record_path, const std::vector<NodeValue>& values);

}  // namespace IscsiNodes
