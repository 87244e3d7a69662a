#!/usr/bin/env bash
# Runs one stage of tools/test.sh or .ci/run: the command that CTest runs
# for each test of tools/stages/CMakeLists.txt. The stage's command runs in
# a process group of its own, its output in LOG alone, so that stages run
# at once never mix their lines; CTest shows what this prints, under the
# stage's name, once the stage has ended: nothing when it passed, the log's
# last lines when it failed.
#
# The command gets KELVARO_JOBS, the processors it may keep busy (JOBS, or
# fewer when the machine has fewer), which the scripts' builds and CTest
# runs take in place of all the machine's. It is ended with TERM, so that
# its traps remove what it made, when it runs longer than SECONDS, and when
# this script is ended with INT, TERM or HUP; whatever of its process group
# still runs after the grace period (tools/lib.sh, stage_grace) is
# killed. (CTest's own TIMEOUT kills with SIGKILL, which no trap sees: it
# stays only as a backstop above SECONDS and the grace period.)
#
# Usage: tools/stage.sh --log LOG --time-limit SECONDS --jobs JOBS -- COMMAND [ARG...]
# Exits with the command's exit code; 124 when it ran too long.
set -euo pipefail
# shellcheck source=tools/lib.sh
source "$(dirname "$0")/lib.sh"
# How many of the log's last lines a failure shows.
readonly tail_lines=60

usage() {
  sed -n '/^# Usage:/p' "$0" | sed 's/^# //' >&2
  exit 2
}
log='' limit='' jobs=''
while [ $# -gt 0 ]; do
  case $1 in
    --log) log=$2 && shift 2 ;;
    --time-limit) limit=$2 && shift 2 ;;
    --jobs) jobs=$2 && shift 2 ;;
    --) shift && break ;;
    *) usage ;;
  esac
done
[ -n "$log" ] && [ -n "$limit" ] && [ -n "$jobs" ] && [ $# -gt 0 ] || usage

available=$(nproc)
KELVARO_JOBS=$((jobs < available ? jobs : available))
export KELVARO_JOBS
mkdir -p "$(dirname "$log")"

# The command, in a process group of its own (job control): a signal for
# the stage reaches every process of it that stayed in the group, and no
# other stage's. It gets no descriptor of CTest's but the standard three.
set -m
(
  close_descriptors
  exec "$@"
) </dev/null >"$log" 2>&1 &
stage=$!
set +m

# Ends the stage's process group with TERM, waits for its command and for
# every process left in the group (a CTest's tests outlive it, removing
# what they made), and kills with KILL what still runs after the grace
# period.
end_stage() {
  kill -TERM -- "-$stage" 2>/dev/null || true
  local ends=$((SECONDS + stage_grace)) grace_timer
  sleep "$stage_grace" &
  grace_timer=$!
  wait -n "$stage" "$grace_timer" 2>/dev/null || true
  kill "$grace_timer" 2>/dev/null || true
  wait "$grace_timer" 2>/dev/null || true
  # The command is reaped, or still runs; what else is in the group has
  # the rest of the grace period.
  kill -0 "$stage" 2>/dev/null || wait "$stage" 2>/dev/null || true
  while kill -0 -- "-$stage" 2>/dev/null && [ "$SECONDS" -lt "$ends" ]; do
    sleep 0.2
  done
  if kill -0 -- "-$stage" 2>/dev/null; then
    echo "The stage still ran $stage_grace s after TERM: killed." >>"$log"
    kill -KILL -- "-$stage" 2>/dev/null || true
  fi
  wait "$stage" 2>/dev/null || true
}

# shellcheck disable=SC2317 # run by the traps
interrupted() {
  trap '' INT TERM HUP
  [ -z "$timer" ] || kill "$timer" 2>/dev/null || true
  end_stage
  echo "Interrupted; the stage was ended. The last lines of $log:"
  tail -n "$tail_lines" "$log"
  exit "$1"
}
timer=
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap 'interrupted 129' HUP

sleep "$limit" &
timer=$!
status=0
wait -n "$stage" "$timer" || status=$?
if kill -0 "$stage" 2>/dev/null; then
  end_stage
  echo "The stage ran longer than its $limit s and was ended with TERM."
  status=124
else
  kill "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
fi
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] || echo "The stage failed with exit code $status."
  echo "The last $tail_lines lines of $log:"
  tail -n "$tail_lines" "$log"
fi
exit "$status"
