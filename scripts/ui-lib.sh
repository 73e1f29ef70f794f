# Shell helpers of the scripts that drive the real program on a virtual
# display (scripts/screenshots, scripts/soak, and ui_end_pid alone for
# scripts/verify-flow); sourced, not run. A caller of the other helpers sets
# `build` (the build directory), `work` (its scratch directory) and `me` (its
# name, for messages), runs inside scripts/test-session, and calls ui_cleanup
# from its EXIT trap. Where the page's controls are drawn is in
# scripts/ui-map.sh.

server_pid=""
program_pid=""
program_status=""
window=""

ui_say() { printf '%s: %s\n' "$me" "$*" >&2; }

# ui_end_pid PID NAME [SIGNAL]
# Ends a process of ours by its PID with SIGNAL (TERM unless told) if it
# still runs and is still the program NAME (a PID may have been handed on;
# an empty NAME takes any program), and waits for it when it is a child of
# this shell.
ui_end_pid() {
  local pid=$1 name=$2 signal=${3:-TERM}
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null && { [ -z "$name" ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; }; then
    kill -"$signal" "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

ui_cleanup() {
  [ -n "$program_status" ] || ui_end_pid "$program_pid" zuv
  ui_end_pid "$server_pid" zuv-server
}

# zuv-server on a free loopback port with its data in $work/server; sets
# `server` to its address.
ui_start_server() {
  mkdir -p "$work/server"
  "$build/zuv/server/zuv-server" --data "$work/server" --port 0 >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local port=""
  for _ in $(seq 300); do
    port=$(head -n 1 "$work/server.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ "$port" =~ ^[0-9]+$ ]] || { ui_say "zuv-server did not start"; cat "$work/server.err" >&2; exit 1; }
  server="http://127.0.0.1:$port"
}

# The program in a clean environment (no test switch) with its data
# directory under DEVICE, its output in $work/program.out and .err; waits
# for its window and sets `window` to it.
ui_start_program() {
  env -u ZUV_SELFTEST -u ZUV_FLOWTEST APPDATA="$1" "$build/zuv/desktop/zuv" \
    >"$work/program.out" 2>"$work/program.err" &
  program_pid=$!
  # Windows come and go while the program starts (a search may trip over
  # one that just went): ask again until it is there.
  for _ in $(seq 600); do
    window=$(xdotool search --name '^ZUV 密库$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    ui_program_alive || break
    sleep 0.1
  done
  ui_program_alive || ui_program_died "while starting"
  if [ -z "$window" ]; then
    ui_say "the program's window did not appear"
    cat "$work/program.err" >&2
    exit 1
  fi
}

# Whether the program still runs; once it has ended, `program_status`
# holds its exit status (128 + N for signal N).
ui_program_alive() {
  [ -n "$program_status" ] && return 1
  kill -0 "$program_pid" 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' "/proc/$program_pid/status" && return 0
  program_status=0
  wait "$program_pid" 2>/dev/null || program_status=$?
  return 1
}

# How the program ended, in words: "exited with status N" or "was killed by
# signal N (SIGNAME)".
ui_program_end() {
  if [ "$program_status" -gt 128 ]; then
    local n=$((program_status - 128))
    echo "was killed by signal $n (SIG$(kill -l "$n" 2>/dev/null || echo '?'))"
  else
    echo "exited with status $program_status"
  fi
}

# Reports that the program has ended (WHEN says during what), shows the end
# of its standard error and ends the script with status 1.
ui_program_died() {
  ui_say "the program $(ui_program_end) $1"
  ui_say "the end of its standard error:"
  tail -n 40 "$work/program.err" | sed 's/^/    | /' >&2
  exit 1
}

# Ends the script at once when the program is gone (WHEN as above).
ui_check_program() { ui_program_alive || ui_program_died "$1"; }
