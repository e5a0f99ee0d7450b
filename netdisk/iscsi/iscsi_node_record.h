// The open-iscsi node record of a (portal, target): where the CHAP password is written, outside every argument vector.
#pragma once

#include <string>

#include "netdisk/common/system_paths.h"

namespace IscsiNodes {

// The record file(s) of the target at the portal in the node folder:
// NODES/TARGET/ADDRESS,PORT,TPGT is a file, or a folder holding "default".
// False when the target name cannot be a folder name ("", ".", "..", a "/"
// or NUL in it) or no record exists.
bool FindNodeRecord(const Netdisk::SystemPaths& paths, const std::string& address, unsigned port,
                    const std::string& target, std::string& record_path);

// Sets `key` to `value` in the record (replacing the line of that key or
// adding one), rewriting it through a temp file beside it (0600) and a rename.
// False, the record untouched, when it cannot be read or replaced, or the
// value holds a line break.
bool SetNodeValue(const std::string& record_path, const std::string& key, const std::string& value);

}  // namespace IscsiNodes
