#!/usr/bin/env bash
# Loads the Windows build of plemo-ftdi.node under wine in a stand-in
# JavaScript host (plemo_ftdi_napi_host.exe, which exports Node-API) copied
# under several names, node.exe among them: the add-on must bind Node-API to
# whichever program loaded it, register its module and define its class there.
# Stand-ins for the driver's FTD2XX.dll and FTChipID.dll sit beside the host.
#   plemo-ftdi/wine_check.sh BUILD_DIR [RUN...]
# BUILD_DIR: a mingw build with tests (x86_64 for wine64, i686 for a 32-bit
# wine). RUN: the command that runs a Windows program; "dev/wine run" (whose
# wine server dev/test has started) when none is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift
if (($#)); then run=("$@"); else run=("$root/dev/wine" run); fi
dir="$build/plemo-ftdi"
scratch="$dir/wine-check"

fail() { echo "plemo-ftdi wine check: $*" >&2; exit 1; }
for f in plemo-ftdi.node plemo_ftdi_napi_host.exe FTD2XX.dll FTChipID.dll; do
  [[ -f "$dir/$f" ]] || fail "missing $dir/$f"
done

rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cp "$dir/plemo-ftdi.node" "$dir/FTD2XX.dll" "$dir/FTChipID.dll" "$scratch/"
for host in node.exe app.exe "My App.exe"; do
  cp "$dir/plemo_ftdi_napi_host.exe" "$scratch/$host"
  status=0
  out=$(cd "$scratch" && "${run[@]}" "$scratch/$host" plemo-ftdi.node 2>&1) || status=$?
  [[ $status -eq 0 ]] || fail "in a host named $host, status $status: $out"
  echo "$out" >&2
  rm "$scratch/$host"
done
echo "plemo-ftdi wine check: passed" >&2
