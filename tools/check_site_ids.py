#!/usr/bin/env python3
"""Fails when two files of the library raise errors under the same site id.

Every file that raises errors names its site with `constexpr unsigned
kSiteFile = 0x...;` (the high half of the site pair in error reports), so a
report leads to one file. This check lists each value that more than one
file uses.

Usage: check_site_ids.py SOURCE_DIR [STAMP]. Prints "value: file, file" for
each shared value and exits 1; on success touches STAMP (when given).
"""
import os
import re
import sys

SITE = re.compile(r"\bkSiteFile\s*=\s*(0[xX][0-9A-Fa-f]+|\d+)\s*;")
FOLDERS = ("foundation", "devices", "engine", "fs", "netdisk")


def site_ids(root):
    found = {}
    for folder in FOLDERS:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for match in SITE.finditer(f.read()):
                        value = int(match.group(1), 0)
                        found.setdefault(value, []).append(os.path.relpath(path, root))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    shared = {v: files for v, files in site_ids(argv[1]).items() if len(files) > 1}
    for value in sorted(shared):
        print("site id 0x%08X is used by: %s" % (value, ", ".join(shared[value])))
    if shared:
        return 1
    if len(argv) > 2:
        with open(argv[2], "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
