#!/usr/bin/env bash
# Runs a Windows build of veskUpdater under wine (dev/wine, whose server the
# caller has started; a 32-bit build inside dev/win32) and checks the Windows
# paths: an update into a folder with a blank in its name, the relaunch command
# line as recorded by a stand-in rundll32.exe, and a "..\" entry refused by the
# Windows rules.
#   veskUpdater/wine_check.sh BUILD_DIR      (BUILD_DIR: an i686 or x86_64 mingw build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
exe="$build/veskUpdater/veskUpdater.exe"
recorder="$build/veskUpdater/veskupdater_record_args.exe"
prefix="${ZARVO_WINEPREFIX:-$root/build/wineprefix}"
system32="$prefix/drive_c/windows/system32"
# A 32-bit program on 64-bit Windows finds C:\windows\System32 redirected there.
if objdump -f "$exe" 2>/dev/null | grep -q 'file format pei-i386'; then system32="$prefix/drive_c/windows/syswow64"; fi
scratch="$prefix/drive_c/vesk-check"   # C:\vesk-check inside wine

fail() { echo "veskUpdater wine check: $*" >&2; exit 1; }
[[ -f "$exe" && -f "$recorder" && -d "$system32" ]] || fail "missing $exe, $recorder or the wine prefix"

# Little-endian fields and a stored-only zip writer (CRC-32 from gzip's trailer).
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
crc32() { gzip -c <"$1" | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' \n'; }
make_zip() {  # out name file [name file ...]
  local out=$1 dir count=0
  shift
  dir=$(mktemp)
  : >"$out"
  while (($#)); do
    local name=$1 file=$2 size crc off
    shift 2
    size=$(stat -c %s "$file"); crc=$(crc32 "$file"); off=$(stat -c %s "$out")
    { printf 'PK\003\004'; le16 20; le16 0; le16 0; le32 0; le32 "$crc"; le32 "$size"; le32 "$size"
      le16 ${#name}; le16 0; printf %s "$name"; cat "$file"; } >>"$out"
    { printf 'PK\001\002'; le16 20; le16 20; le16 0; le16 0; le32 0; le32 "$crc"; le32 "$size"; le32 "$size"
      le16 ${#name}; le16 0; le16 0; le16 0; le16 0; le32 0; le32 "$off"; printf %s "$name"; } >>"$dir"
    count=$((count + 1))
  done
  local dir_off dir_size
  dir_off=$(stat -c %s "$out"); dir_size=$(stat -c %s "$dir")
  cat "$dir" >>"$out"
  { printf 'PK\005\006'; le16 0; le16 0; le16 $count; le16 $count; le32 "$dir_size"; le32 "$dir_off"; le16 0; } >>"$out"
  rm -f "$dir"
}

# Put the recorder in place of rundll32.exe for as long as the check runs.
backup=$(mktemp)
cp "$system32/rundll32.exe" "$backup"
restore() { cp "$backup" "$system32/rundll32.exe"; rm -f "$backup" "$system32/record.txt"; rm -rf "$scratch"; }
trap restore EXIT
cp "$recorder" "$system32/rundll32.exe"
rm -f "$system32/record.txt"
rm -rf "$scratch"
mkdir -p "$scratch/src"
cd "$scratch"
export WINEDLLOVERRIDES="mscoree,mshtml=;rundll32.exe=n"   # run the recorder, not wine's own

printf 'new build\n' >src/app
printf 'read me\n' >src/readme
make_zip good.zip "my_app.exe" src/app "docs/readme.txt" src/readme
make_zip evil.zip "ok.txt" src/readme "..\\evil.txt" src/app

status=0
"$root/dev/wine" run "$exe" -bundle good.zip -inst-dir 'C:\vesk-check\My App' >out.txt 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "update run ended with $status: $(cat out.txt)"
[[ -f updater.log && ! -s updater.log ]] || fail "updater.log is missing or not empty"
cmp -s "My App/my_app.exe" src/app || fail "my_app.exe was not unpacked"
cmp -s "My App/docs/readme.txt" src/readme || fail "docs/readme.txt was not unpacked"
# The stand-in rundll32.exe writes its record from a process of its own, which
# may still be starting when the updater has ended: under wine (emulated, for a
# 32-bit build) on a machine CI keeps busy that can take a while, so the poll
# allows 120 s and ends as soon as the record is there.
deadline=$((SECONDS + 120))
while [[ ! -f "$system32/record.txt" ]] && ((SECONDS < deadline)); do sleep 0.1; done
[[ -f "$system32/record.txt" ]] || fail "the relaunch was not recorded"
expected=$(printf '%s\n' \
  'C:\windows\System32\rundll32.exe url.dll,FileProtocolHandler "C:\vesk-check\My App\my_app.exe"' \
  'C:\windows\System32\rundll32.exe' 'url.dll,FileProtocolHandler' 'C:\vesk-check\My App\my_app.exe')
recorded=$(tr -d '\r' <"$system32/record.txt")
[[ "$recorded" == "$expected" ]] || fail "relaunch recorded as:
$recorded
expected:
$expected"
rm -f "$system32/record.txt"

status=0
"$root/dev/wine" run "$exe" -bundle evil.zip -inst-dir 'C:\vesk-check\My App' >out.txt 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "a ..\\ entry ended with $status instead of 1"
[[ ! -e evil.txt ]] || fail "the ..\\ entry was written outside the install folder"
grep -qF '"..\\evil.txt"' updater.log || fail "updater.log does not name the refused entry: $(cat updater.log)"
sleep 1
[[ ! -f "$system32/record.txt" ]] || fail "a failed update relaunched the application"
echo "veskUpdater wine check: passed" >&2
