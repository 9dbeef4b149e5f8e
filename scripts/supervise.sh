#!/usr/bin/env bash
# Runs one suite within a limit of time, for qel_budget (lib.sh):
#
#   bash scripts/supervise.sh SECONDS WHY COMMAND...
#
# Like timeout(1) --kill-after=30, with two differences that matter when a
# suite hangs. Before it stops anything it prints what every process it
# started is doing: the process list, and the stacks of each thread (gdb, or
# the kernel's stacks where gdb is missing), so that a hang names the place it
# is stuck in. And as the first process of a PID namespace (lib.sh,
# qel_isolated) it reaps the processes orphaned there, which timeout(1) leaves
# as zombies.
#
# WHY is the line printed when the time is up. The exit status is COMMAND's,
# or 124 when the time ran out, as timeout(1) gives.
set -uo pipefail

seconds=$1 why=$2
shift 2

# The processes to show and stop: every other process of the namespace when
# this is its first process, else this process's descendants (the command's
# process group may not hold all of them).
others() {
  local me=$$ pid ppid
  if [ "$me" -eq 1 ]; then
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [ "$pid" -eq 1 ] || echo "$pid"
    done
    return
  fi
  local -A children=()
  while read -r pid ppid; do
    children[$ppid]+="$pid "
  done < <(ps -e -o pid=,ppid=)
  local queue=("$me") next
  while [ ${#queue[@]} -gt 0 ]; do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    for pid in ${children[$next]:-}; do
      echo "$pid"
      queue+=("$pid")
    done
  done
}

# At most this many processes get their stacks printed (a wine suite runs
# scores of processes); the list names all of them.
readonly MOST_STACKS=16

show_stacks() {
  local pids pid shown=0
  mapfile -t pids < <(others)
  echo "--- processes still running"
  [ ${#pids[@]} -eq 0 ] || ps -o pid,ppid,stat,etime,wchan:24,args -p "$(IFS=,; echo "${pids[*]}")" 2>/dev/null
  for pid in "${pids[@]}"; do
    if [ ! -d "/proc/$pid" ] || [ "$pid" = "$sleeper" ]; then continue; fi
    # Processes that only wait for a child say nothing a stack would add.
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      bash|sh|dash|timeout|unshare|tee|ctest|make|cmake|ps|gdb) continue ;;
    esac
    [ "$shown" -lt "$MOST_STACKS" ] || { echo "--- (stacks of the other processes left out)"; break; }
    shown=$(( shown + 1 ))
    echo "--- stacks of process $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
    if command -v gdb >/dev/null; then
      # Frames only: no scripts loaded from the programs, no source lines.
      timeout 30 gdb -p "$pid" -batch -nx -q -iex 'set auto-load off' -ex 'set pagination off' \
        -ex 'set print frame-info location-and-address' -ex 'thread apply all bt 30' 2>&1 \
        | grep -v -e '^\[New LWP' -e '^\[Thread debugging' -e '^Using host libthread_db' -e '^\[Inferior' -e 'No such file or directory'
    else
      local task
      for task in /proc/"$pid"/task/*; do
        echo "thread ${task##*/} ($(cat "$task/comm" 2>/dev/null)), in the kernel at $(cat "$task/wchan" 2>/dev/null):"
        cat "$task/stack" 2>/dev/null
      done
    fi
  done
}

stop_everything() {  # SIGNAL
  if [ "$$" -eq 1 ]; then
    kill -"$1" -1 2>/dev/null
  else
    kill -"$1" -- "-$command_pid" 2>/dev/null
    local pid
    for pid in $(others); do kill -"$1" "$pid" 2>/dev/null; done
  fi
}

# A job of its own process group, as timeout(1) makes it, so that a terminal's
# signals and ours reach all of it. Its signals start at their defaults, as
# timeout(1) leaves them: this script is started in the background, where the
# shell ignores SIGINT and SIGQUIT, and an ignored signal would stay ignored
# in every process of the suite (no KeyboardInterrupt in its tests).
set -m
env --default-signal=INT,QUIT,HUP,TERM,ALRM "$@" &
command_pid=$!
set +m

# Signals to this process are passed on, as timeout(1) does.
trap 'stop_everything TERM' TERM INT HUP

# Waits for the command, reaping whatever else ends meanwhile; `wait -n` also
# returns for orphans, which is how they are reaped.
deadline=$(( SECONDS + seconds ))
sleep "$seconds" &
sleeper=$!
status=
while [ -z "$status" ]; do
  ended=
  wait -n -p ended "$command_pid" "$sleeper"
  result=$?
  if [ "${ended:-}" = "$command_pid" ]; then
    status=$result
  elif [ "${ended:-}" = "$sleeper" ] || [ "$SECONDS" -ge "$deadline" ]; then
    echo "$why" >&2
    show_stacks >&2
    stop_everything TERM
    # Up to 30 s for the suite's own clean-up, then everything is killed.
    for _ in $(seq 30); do
      kill -0 "$command_pid" 2>/dev/null || break
      sleep 1
    done
    stop_everything KILL
    wait "$command_pid" 2>/dev/null
    status=124
  elif ! kill -0 "$command_pid" 2>/dev/null; then
    wait "$command_pid"
    status=$?
  fi
done
kill "$sleeper" 2>/dev/null
exit "$status"
