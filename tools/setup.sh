#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt that are missing,
# quietly: it says which packages it installs and shows apt's output only
# when apt fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$here/packages.txt"
((${#missing[@]})) || exit 0
echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
run() {
  if ! "$@" >"$log" 2>&1; then
    echo "setup: '$*' failed:" >&2
    cat "$log" >&2
    exit 1
  fi
}
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
