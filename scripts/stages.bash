# Stage times for the CI scripts (.ci/run, scripts/test, scripts/release,
# scripts/check-release, scripts/check-units, scripts/setup), sourced by
# each after its `cd` to the top of the tree:
#
#   stage_begin NAME   ends the stage that runs, if any, and starts NAME:
#                      prints "== NAME", and when it ends "== NAME: N s"
#                      (or "== NAME: N s, failed with status S")
#   stage_end          ends the stage that runs, without starting another
#
# Sourcing sets an EXIT trap that ends the stage that runs with the
# script's status, so a stage that fails shows its time too; the status the
# script exits with stays its own. HUP, INT and TERM end the script with
# status 128 + the signal's number, after the command that runs has ended.
# A script that needs an EXIT trap of its own calls stage_exit first in it:
#   trap 'stage_exit; rm -rf "$work"' EXIT
#
# Every stage that ends adds a line to the file PWPROTECT_STAGE_LOG names.
# The outermost script makes that file and passes it on to the scripts it
# runs, whose stages count as parts of the stage that ran them; at its exit,
# whatever the status, it prints all of them as one table, parts indented
# under their stage, in the order they started.

_stage_name=
_stage_start=0
_stage_depth=${PWPROTECT_STAGE_DEPTH:-0}
_stage_owner=
_stage_run_start=${EPOCHREALTIME/[.,]/}
if [ -z "${PWPROTECT_STAGE_LOG:-}" ] || [ ! -f "$PWPROTECT_STAGE_LOG" ]; then
  PWPROTECT_STAGE_LOG=$(mktemp /tmp/pwprotect-stages.XXXXXX)
  export PWPROTECT_STAGE_LOG
  _stage_owner=1
  _stage_depth=0
  export PWPROTECT_STAGE_DEPTH=0
fi

# Whole seconds from a start in microseconds (EPOCHREALTIME without its
# decimal point) to now, rounded.
_stage_seconds() {
  local now=${EPOCHREALTIME/[.,]/}
  echo $(((now - $1 + 500000) / 1000000))
}

stage_end() {
  local status=${1:-0} seconds
  [ -n "$_stage_name" ] || return 0
  seconds=$(_stage_seconds "$_stage_start")
  if [ "$status" -eq 0 ]; then
    echo "== $_stage_name: $seconds s"
  else
    echo "== $_stage_name: $seconds s, failed with status $status"
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$_stage_start" "$_stage_depth" "$seconds" "$status" \
    "$_stage_name" >>"$PWPROTECT_STAGE_LOG" || true
  _stage_name=
  export PWPROTECT_STAGE_DEPTH=$_stage_depth
}

stage_begin() {
  stage_end
  _stage_name=$1
  _stage_start=${EPOCHREALTIME/[.,]/}
  # The scripts this stage runs put their stages one level below it.
  export PWPROTECT_STAGE_DEPTH=$((_stage_depth + 1))
  echo "== $1"
}

# The table of every stage that ended, in the order they started.
stage_table() {
  local depth seconds status name result
  [ -s "$PWPROTECT_STAGE_LOG" ] || return 0
  echo "== stage times (whole run: $(_stage_seconds "$_stage_run_start") s)"
  sort -t $'\t' -k1,1n "$PWPROTECT_STAGE_LOG" |
    while IFS=$'\t' read -r _ depth seconds status name; do
      result=ok
      [ "$status" -eq 0 ] || result="failed ($status)"
      printf '%7s s  %-13s %*s%s\n' "$seconds" "$result" $((2 * depth)) '' "$name"
    done
}

# For the EXIT trap: its first command, so that $? is the script's status.
# Nothing here may end the script early or change that status.
stage_exit() {
  local status=$?
  {
    stage_end "$status"
    if [ -n "$_stage_owner" ]; then
      stage_table
      rm -f "$PWPROTECT_STAGE_LOG"
    fi
  } || true
  # Not $status: under `set -e` a failing return would end the trap here,
  # before the script's own clean-up. The script exits with its status
  # whatever the trap returns.
  return 0
}

trap stage_exit EXIT
# A run stopped from outside (Ctrl+C, a CI job's time limit) shows its table
# too, with the status of the signal: bash runs the EXIT trap on such a
# signal but with the status of the last command that ended, which would
# show the stage it stopped as passed.
for _stage_signal in HUP INT TERM; do
  # shellcheck disable=SC2064 # the number is meant to be fixed here
  trap "exit $((128 + $(kill -l "$_stage_signal")))" "$_stage_signal"
done
unset _stage_signal
