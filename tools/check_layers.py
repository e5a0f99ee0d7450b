#!/usr/bin/env python3
"""Fails when a source or header of the library includes a header of a layer it may not use.

The layers, lowest first (each may include its own folder and any lower one):
  foundation/common < foundation/files < foundation/posix
  < devices/driver < devices/volid < devices/probe < devices/maps
  < netdisk/common < netdisk/iscsi < netdisk/ndas (the network disks use only
    foundation/ and devices/)
  < engine
  < each file-system family fs/<family>, which includes only engine/ and
    foundation/ (never devices/, never another family).
Public headers (include/orvik/) belong to the layer that implements them
(PUBLIC_HEADER_LAYERS); a public header missing from that table is a fault.

Includes are followed through the headers of the tree: a family that reaches
a devices/ header through an engine header breaks its layer as much as one
that includes it itself (the engine may use devices/, a family may not).

Usage: check_layers.py SOURCE_DIR [STAMP]. Prints every wrong-way include as
"path:line: ..." and exits 1; on success touches STAMP (when given).
"""
import os
import re
import sys

FOLDER_RANKS = {
    "foundation/common": 0,
    "foundation/files": 1,
    "foundation/posix": 2,
    "devices/driver": 10,
    "devices/volid": 11,
    "devices/probe": 12,
    "devices/maps": 13,
    "netdisk/common": 14,
    "netdisk/iscsi": 15,
    "netdisk/ndas": 16,
    "engine": 20,
}
FAMILY_RANK = 30

# Every devices/ folder may include the exported device interfaces.
PUBLIC_HEADER_LAYERS = {
    "error.h": "foundation/common",
    "export.h": "foundation/common",
    "messages.h": "foundation/common",
    "mutex.h": "foundation/common",
    "version.h": "foundation/common",
    "buf_ifile.h": "foundation/files",
    "directory.h": "foundation/files",
    "entry_info.h": "foundation/files",
    "file_errors.h": "foundation/files",
    "file_identifier.h": "foundation/files",
    "file_object.h": "foundation/files",
    "backup_records.h": "foundation/posix",
    "control_records.h": "foundation/posix",
    "posix_dir.h": "foundation/posix",
    "posix_file.h": "foundation/posix",
    "posix_restore.h": "foundation/posix",
    "restore_entry.h": "foundation/posix",
    # The sector-device interface: implemented beside the error value, so the
    # engine, every family and the devices layer may all use it.
    "simple_disk.h": "foundation/common",
    "config_node.h": "devices/driver",
    "device_resources.h": "devices/driver",
    "hotplug.h": "devices/driver",
    "maps.h": "devices/driver",
    "mount.h": "devices/driver",
    "probe.h": "devices/driver",
    "quensa.h": "devices/driver",
    "raid_config.h": "devices/driver",
    "startup.h": "devices/driver",
    "unix_vol_id.h": "devices/driver",
    "engine.h": "engine",
    "file_listing.h": "engine",
    "progress_sink.h": "engine",
    "netdisk.h": "netdisk/common",
    "iscsi.h": "netdisk/iscsi",
    "ndas.h": "netdisk/ndas",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of_path(path):
    """The layer of a repository-relative path, or None outside the layers."""
    parts = path.split("/")
    if parts[0] == "include" and len(parts) == 3 and parts[1] == "orvik":
        return PUBLIC_HEADER_LAYERS.get(parts[2])
    if parts[0] == "fs" and len(parts) >= 3:
        return "fs/" + parts[1]
    if parts[0] == "engine" and len(parts) >= 2:
        return "engine"
    if len(parts) >= 3 and "/".join(parts[:2]) in FOLDER_RANKS:
        return "/".join(parts[:2])
    return None


def layer_of_include(kind, name):
    if name.startswith("orvik/"):
        return PUBLIC_HEADER_LAYERS.get(name[len("orvik/"):])
    if kind == '"':
        return layer_of_path(name)
    return None


def rank(layer):
    return FAMILY_RANK if layer.startswith("fs/") else FOLDER_RANKS[layer]


def allowed(source, target):
    if source == target:
        return True
    if source.startswith("fs/"):
        return target == "engine" or target.startswith("foundation/")
    return rank(target) < rank(source)


def allowed_list(source):
    if source.startswith("fs/"):
        return source + ", engine, foundation"
    lower = [l for l in FOLDER_RANKS if rank(l) < rank(source)]
    return ", ".join([source] + lower)


def shown(kind, name):
    return "<%s>" % name if kind == "<" else '"%s"' % name


class Tree:
    """The include lines of the tree's files, read once, and the headers they name."""

    def __init__(self, root):
        self.root = root
        self.lines = {}
        self.reach = {}

    def header_path(self, kind, name, including):
        """The repository path of an included header inside the tree, or None."""
        if name.startswith("orvik/"):
            candidates = ["include/" + name]
        elif kind == '"':
            candidates = [name, os.path.normpath(os.path.join(os.path.dirname(including), name))]
        else:
            return None
        for candidate in candidates:
            if os.path.isfile(os.path.join(self.root, candidate)):
                return candidate
        return None

    def includes(self, path):
        """(line number, kind, name, header path or None) of each include of `path`."""
        if path not in self.lines:
            found = []
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((number, m.group(1), m.group(2),
                                      self.header_path(m.group(1), m.group(2), path)))
            self.lines[path] = found
        return self.lines[path]

    def reached(self, header):
        """Every header `header` reaches through its includes, each with the
        "path:line" of the include that first leads to it (breadth first)."""
        if header not in self.reach:
            via = {}
            queue = [header]
            while queue:
                current = queue.pop(0)
                for number, _, _, target in self.includes(current):
                    if target is None or target == header or target in via:
                        continue
                    via[target] = "%s:%d" % (current, number)
                    queue.append(target)
            self.reach[header] = via
        return self.reach[header]


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print("usage: check_layers.py SOURCE_DIR [STAMP]", file=sys.stderr)
        return 2
    root = sys.argv[1]
    stamp = sys.argv[2] if len(sys.argv) > 2 else None
    faults = []
    tree = Tree(root)
    public = os.path.join(root, "include/orvik")
    if os.path.isdir(public):
        for file_name in sorted(os.listdir(public)):
            if file_name.endswith(".h") and file_name not in PUBLIC_HEADER_LAYERS:
                faults.append("include/orvik/%s:1: public header missing from PUBLIC_HEADER_LAYERS in "
                              "tools/check_layers.py; give it the layer that implements it" % file_name)
    for top in ("foundation", "devices", "netdisk", "engine", "fs", "include/orvik"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file_name in sorted(files):
                if not file_name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, file_name), root)
                source = layer_of_path(path)
                if source is None:
                    continue
                for number, kind, name, header in tree.includes(path):
                    target = layer_of_include(kind, name)
                    if target is not None and not allowed(source, target):
                        faults.append("%s:%d: includes %s (layer %s), but layer %s may include only %s"
                                      % (path, number, shown(kind, name), target, source, allowed_list(source)))
                        continue
                    if header is None:
                        continue
                    # The first header reached through this one that the
                    # source's layer may not use, named with its way in.
                    for reached, via in tree.reached(header).items():
                        layer = layer_of_path(reached)
                        if layer is None or allowed(source, layer):
                            continue
                        faults.append("%s:%d: includes %s, which reaches %s (layer %s) through %s, but layer %s "
                                      "may include only %s" % (path, number, shown(kind, name), reached, layer, via,
                                                               source, allowed_list(source)))
                        break
    if faults:
        sys.stderr.write("Wrong-way includes between the library's layers:\n")
        for fault in sorted(faults):
            sys.stderr.write(fault + "\n")
        return 1
    if stamp:
        with open(stamp, "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
