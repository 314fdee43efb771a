#!/usr/bin/env bash
# Runs a Windows build's QORVMonitor.exe as a real service under wine, watching a
# small QORVVESKService of ours: the watched service is stopped behind the
# watchdog's back, the watchdog's first check (about 121 s after it started)
# must start it again, and `sc stop` must stop the watchdog. Then its log file
# must hold the expected lines. Needs a running wine server (dev/wine start;
# for a 32-bit build, inside dev/win32).
#   QORVMonitor/wine_check.sh BUILD_DIR     (an i686 or x86_64 mingw build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
wine="$root/dev/wine"
prefix="${ZARVO_WINEPREFIX:-$root/build/wineprefix}"
logs="$prefix/drive_c/ProgramData/VESK/logs"
export LC_ALL=C

winpath() { printf 'Z:%s' "$(tr / '\\' <<<"$1")"; }
state() { "$wine" sc query "$1" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
# Every wait below is a poll that ends as soon as the state is reached. Wine
# and the services share the machine with the rest of CI, and a 32-bit wine
# runs emulated: a service that takes a few seconds to start or stop there is
# not a fault, so each wait allows a margin of 120 s.
margin=120
cleanup() {
  local s deadline=$((SECONDS + margin))
  for s in QORVMonitor QORVVESKService; do
    "$wine" sc stop "$s" >/dev/null 2>&1 || true
  done
  # A service deleted while it still runs stays behind, marked for deletion.
  for s in QORVMonitor QORVVESKService; do
    while [[ $(state "$s") =~ ^(RUNNING|.*_PENDING)$ ]] && ((SECONDS < deadline)); do sleep 1; done
  done
  for s in QORVMonitor QORVVESKService; do
    "$wine" sc delete "$s" >/dev/null 2>&1 || true
  done
}
fail() {
  echo "QORVMonitor wine check: $*" >&2
  for f in "$logs"/QORVMonitor*.log; do [[ -f $f ]] && { echo "--- $f" >&2; cat -A "$f" >&2; }; done
  cleanup
  exit 1
}
# wait_for SERVICE STATE SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    [[ $(state "$1") == "$2" ]] && return 0
    sleep 1
  done
  fail "$1 not $2 after $3 s (state: $(state "$1"))"
}

cleanup
mkdir -p "$logs"
rm -f "$logs"/QORVMonitor*.log
"$wine" sc create QORVVESKService binPath= "$(winpath "$build/QORVMonitor/QORVVESKService.exe")" >/dev/null
"$wine" sc create QORVMonitor binPath= "$(winpath "$build/QORVMonitor/QORVMonitor.exe")" >/dev/null

"$wine" sc start QORVVESKService >/dev/null
wait_for QORVVESKService RUNNING "$margin"
"$wine" sc start QORVMonitor >/dev/null
wait_for QORVMonitor RUNNING "$margin"
started=$SECONDS

"$wine" sc stop QORVVESKService >/dev/null
wait_for QORVVESKService STOPPED "$margin"
echo "QORVMonitor wine check: waiting for the first check (about two minutes)" >&2
wait_for QORVVESKService RUNNING $((121 + margin))
if ((SECONDS - started < 115)); then fail "the watched service was started before the first check was due"; fi

"$wine" sc stop QORVMonitor >/dev/null
wait_for QORVMonitor STOPPED "$margin"

shopt -s nullglob
files=("$logs"/QORVMonitor????-??-??.log)
((${#files[@]} >= 1)) || fail "no log file in $logs"
log=$(cat "${files[@]}")

# Every line: level, '-', local date and time, a tab, the message (the
# messages that end with their own line feed leave an empty line).
if grep -vaE $'^([0-9]-[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t.*)?$' <<<"$log"; then
  fail "log lines of another form"
fi
if grep -qa '^5-' <<<"$log"; then fail "failures logged"; fi

# These lines, in this order (other lines may come between them).
expected=(
  $'2-[^\t]*\tQORVMonitor inicializado$'
  $'0-[^\t]*\tQORVMonitor: ServiceMain: Entry$'
  $'0-[^\t]*\tQORVMonitor: ServiceMain: Inicializando o Service$'
  $'2-[^\t]*\tQORVMonitor: ServiceWorkerThread: Inicio da thread$'
  $'4-[^\t]*\tQORVService n\xe3o iniciou, vamos tentar inici\xe1-lo$'
  $'2-[^\t]*\tOcorreu Evento => $'
  $'0-[^\t]*\tSERVICE_CONTROL_STOP$'
  $'0-[^\t]*\tQORVMonitor: ServiceCtrlHandler: Saiu$'
  $'0-[^\t]*\tQORVMonitor: ServiceWorkerThread: Fim da Thread$'
  $'2-[^\t]*\tQORVMonitor: ServiceMain: Fim da Thread $'
)
last=0
for pattern in "${expected[@]}"; do
  n=$(tail -n +"$((last + 1))" <<<"$log" | grep -naE -m1 "$pattern" | cut -d: -f1 || true)
  [[ -n $n ]] || fail "no line matching '$pattern' after line $last"
  last=$((last + n))
done

cleanup
echo "QORVMonitor wine check: passed" >&2
