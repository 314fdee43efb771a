# Timed stages for dev/test (sourced, not run). Each stage runs in a subshell
# of its own; when it ends, one line gives its wall time and the CPU time
# (user+sys) of the processes it ran, and stage_table prints all of them.
#
#   stage NAME COMMAND [ARGS...]        runs a stage now, its output as it comes
#   stage_start NAME COMMAND [ARGS...]  starts a stage beside the ones that follow;
#                                       its output is kept and printed when it ends
#   stage_wait [NAME...]                waits for the started stages (those named)
#   stage_table                         the table of every stage and the total
# A stage that fails ends the run (after the started stages end) with status 1;
# one ended by a signal (an interrupt, a kill, the out-of-memory killer) has
# failed too, and its line and its row in the table name the signal.
#
# The CPU time counts a stage's processes once they have ended and been waited
# for, which every build and test tool does; a daemon a stage leaves running
# (the wine server) is counted where it is stopped (see stage_extra_cpu).

stage_dir=$(mktemp -d)
stage_t0=$EPOCHREALTIME
stage_order=()
stage_started=()
declare -A stage_begin=() stage_beside=()  # by stage name: its start, and "|" when it ran beside others

# _stage_cpu VAR: sets VAR to the user+sys seconds of this shell and of its
# ended children. Not in $(...) nor a pipe: a forked `times` counts nothing.
_stage_cpu() {
  local file="$stage_dir/times.$BASHPID"
  times >"$file"
  printf -v "$1" '%s' "$(awk '{ for (i = 1; i <= NF; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } }
    END { printf "%.1f", s }' "$file")"
}

_stage_seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

_stage_body() {  # NAME COMMAND...: the body of a stage's subshell
  _stage_name=$1
  _stage_begin=$EPOCHREALTIME
  shift
  trap '_stage_end $?' EXIT
  "$@"
}

# Records the stage's wall and CPU time and its status; the shell that waits
# for the stage reports them (_stage_report), since only it learns whether a
# signal ended the stage.
_stage_end() {
  local status=$1 wall cpu
  wall=$(_stage_seconds "$_stage_begin" "$EPOCHREALTIME")
  _stage_cpu cpu
  printf '%s\t%s\t%s\t%s\t%s\n' "$_stage_name" "$wall" "$cpu" "$status" "${_stage_beside:-}" \
    >"$stage_dir/$_stage_name.result"
}

# _stage_report NAME WAITED: prints the stage's line, WAITED being the status
# that waiting for its subshell gave. A subshell ended by a signal runs its
# EXIT trap (except under KILL) with the status of its last command, 0 as
# often as not, and waiting for it gives 128 + the signal's number: a status
# that differs from the recorded one (or a missing record) is the signal's,
# and the record is mended to name it.
_stage_report() {
  local name=$1 waited=$2 wall cpu=- status=missing beside=${stage_beside[$1]:-} signal
  wall=$(_stage_seconds "${stage_begin[$name]}" "$EPOCHREALTIME")
  if [[ -f $stage_dir/$name.result ]]; then
    IFS=$'\t' read -r name wall cpu status beside <"$stage_dir/$name.result"
  fi
  if [[ $status != "$waited" ]] && ((waited > 128)) && signal=$(kill -l "$((waited - 128))" 2>/dev/null); then
    status="signal $signal"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$wall" "$cpu" "$status" "$beside" >"$stage_dir/$name.result"
  fi
  if [[ $status == 0 && $waited == 0 ]]; then
    echo "== $name: passed in ${wall} s wall, ${cpu} s CPU" >&2
  elif [[ $status == signal* ]]; then
    echo "== $name: FAILED ($status) after ${wall} s wall, ${cpu} s CPU" >&2
  else
    echo "== $name: FAILED (status $waited) after ${wall} s wall, ${cpu} s CPU" >&2
  fi
}

stage() {
  local name=$1 pid status=0
  shift
  stage_order+=("$name")
  stage_begin[$name]=$EPOCHREALTIME
  echo "== $name: $*" >&2
  # In the background and waited for: `set -e` holds inside it (it would not
  # inside a subshell whose status is tested).
  (_stage_body "$name" "$@") &
  pid=$!
  wait "$pid" || status=$?
  _stage_report "$name" "$status"
  ((status == 0)) || _stage_fail "$name"
}

stage_start() {
  local name=$1
  shift
  stage_order+=("$name")
  stage_begin[$name]=$EPOCHREALTIME
  stage_beside[$name]='|'
  echo "== $name: started beside the next stages: $*" >&2
  (_stage_beside='|' && _stage_body "$name" "$@") >"$stage_dir/$name.log" 2>&1 &
  stage_started+=("$name:$!")
}

stage_wait() {
  local entry name failed=() status left=()
  for entry in "${stage_started[@]}"; do
    name=${entry%:*}
    if (($#)) && [[ " $* " != *" $name "* ]]; then
      left+=("$entry")
      continue
    fi
    status=0
    wait "${entry##*:}" || status=$?
    echo "== $name (ran beside the others), its output:" >&2
    cat "$stage_dir/$name.log" >&2
    _stage_report "$name" "$status"
    ((status == 0)) || failed+=("$name")
  done
  stage_started=("${left[@]}")
  ((${#failed[@]} == 0)) || _stage_fail "${failed[*]}"
}

_stage_fail() {
  echo "== FAILED: $1" >&2
  if ((${#stage_started[@]})); then
    echo "== waiting for the stages still running" >&2
    stage_wait || true
  fi
  stage_table
  exit 1
}

# stage_extra_cpu NAME SECONDS: CPU time used by processes no stage waited for
# (daemons), shown as a row of its own and added to the total. May be called
# inside a stage.
stage_extra_cpu() {
  mkdir -p "$stage_dir/extra"
  printf '%s\n' "$2" >"$stage_dir/extra/$1"
}

stage_table() {
  local name wall cpu status beside total_cpu extra=0 file
  {
    echo "== stage times (s; CPU = user+sys of the stage's processes; stages marked | ran side by side)"
    printf '  %-28s %9s %9s  %s\n' stage wall CPU result
    for name in "${stage_order[@]}"; do
      if [[ -f $stage_dir/$name.result ]]; then
        IFS=$'\t' read -r name wall cpu status beside <"$stage_dir/$name.result"
        case $status in
          0) status=ok ;;
          signal*) status="FAILED ($status)" ;;
          *) status=FAILED ;;
        esac
        printf '  %-28s %9s %9s  %s\n' "${beside:+| }$name" "$wall" "$cpu" "$status"
      else
        printf '  %-28s %9s %9s  %s\n' "$name" - - "not run"
      fi
    done
    for file in "$stage_dir"/extra/*; do
      [[ -f $file ]] || continue
      cpu=$(<"$file")
      extra=$(awk -v a="$extra" -v b="$cpu" 'BEGIN { print a + b }')
      printf '  %-28s %9s %9s\n' "${file##*/}" - "$cpu"
    done
    _stage_cpu total_cpu
    total_cpu=$(awk -v a="$total_cpu" -v b="$extra" 'BEGIN { printf "%.1f", a + b }')
    printf '  %-28s %9s %9s\n' total "$(_stage_seconds "$stage_t0" "$EPOCHREALTIME")" "$total_cpu"
  } >&2
}
