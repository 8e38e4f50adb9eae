# Sourced by the benchmark scripts: starts and stops the connection service of a build for a
# benchmark, and small helpers around it. Everything started here is ended by its own pid.
#
# The service kills every process whose name begins with openvpn when it starts and stops. A
# benchmark must not end processes it did not start, so a shim first on the search path answers
# that one command itself and hands every other command to the project's powershell.exe stand-in.

BENCH_PORTS_LOCK=/tmp/quelvar-ports.lock
BENCH_SERVICE_PORT=49203
BENCH_SERVICE_PID=

# bench_port_open PORT: true once 127.0.0.1:PORT accepts connections.
bench_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# bench_alive PID: true while the process runs (an unreaped child that ended counts as ended).
bench_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# bench_wait_port PORT PID TENTHS: waits until the port accepts, at most TENTHS tenths of a second,
# and fails early when PID ends.
bench_wait_port() {
  local port=$1 pid=$2 tries=$3
  for ((i = 0; i < tries; i++)); do
    bench_port_open "$port" && return 0
    bench_alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# bench_rss_kib PID: VmRSS of the process in KiB.
bench_rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# bench_service_start BUILD_DIR WORK_DIR: starts the service from BUILD_DIR/runtime with a private
# drive root under WORK_DIR, standard output and error to files there. Sets BENCH_SERVICE_PID.
bench_service_start() {
  local build=$1 work=$2
  local runtime="$build/runtime"
  if [[ ! -x "$runtime/quelvar-connect-service" || ! -x "$runtime/linux/powershell.exe" ]]; then
    echo "no service in $runtime: build the targets quelvar-connect-service and powershell_standin" >&2
    return 1
  fi
  if bench_port_open "$BENCH_SERVICE_PORT"; then
    echo "port $BENCH_SERVICE_PORT is taken by another process" >&2
    return 1
  fi
  mkdir -p "$work/shim" "$work/drives"
  cat >"$work/shim/powershell.exe" <<EOF
#!/bin/sh
# Benchmark shim: the kill of every openvpn process is skipped, the rest goes to the stand-in.
case "\$2" in
  "taskkill.exe /F /IM openvpn*") exit 0 ;;
esac
exec "$runtime/linux/powershell.exe" "\$@"
EOF
  chmod +x "$work/shim/powershell.exe"
  (
    cd "$runtime" || exit 1
    export PATH="$work/shim:$runtime/linux:$PATH"
    export QUELVAR_DRIVE_ROOT="$work/drives"
    export ProgramData='C:\ProgramData'
    exec ./quelvar-connect-service >"$work/service.out" 2>"$work/service.log"
  ) &
  BENCH_SERVICE_PID=$!
  if ! bench_wait_port "$BENCH_SERVICE_PORT" "$BENCH_SERVICE_PID" 100; then
    echo "the service did not start listening; its log:" >&2
    cat "$work/service.log" >&2
    bench_service_stop
    return 1
  fi
}

# bench_stop_pid PID: SIGTERM, up to 5 s, then SIGKILL; waits for it.
bench_stop_pid() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    bench_alive "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_service_stop() {
  bench_stop_pid "$BENCH_SERVICE_PID"
  BENCH_SERVICE_PID=
}
