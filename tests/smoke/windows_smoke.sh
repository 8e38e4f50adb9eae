#!/usr/bin/env bash
# Runs the Windows executable of one of the two services under Wine and checks it from Linux: the
# command line, an answer with its headers, the port guard of a second copy, and the service verbs
# under Wine's service manager with the registration they leave in the registry. Wine's TCP table
# names no process behind a connection, so the caller check cannot tell who calls and every answer
# is its refusal: the welcome route's own answer is for the unit tests and Linux to show.
#   windows_smoke.sh <quelvar-connect-service.exe | quelvar-helper-service.exe> <wine prefix to make afresh>
set -uo pipefail
exe=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
service=$(basename "$exe" .exe)
case $service in
  quelvar-connect-service)
    port=49203
    description="Quelvar Connect Interactive Service"
    option_text="Control the system modules." ;;
  quelvar-helper-service)
    port=49205
    description="Quelvar Connect Helper Service"
    option_text="Control the helper service." ;;
  *) echo "unknown service executable: $exe" >&2; exit 2 ;;
esac
work=$(mktemp -d)
failures=0
refusal="403 forbidden"

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_contains() {  # <what> <text> <needle>
  if [[ "$2" != *"$3"* ]]; then fail "$1: expected to contain '$3', got: $2"; fi
}
cleanup() {
  "$wineserver" -k 2>/dev/null  # every process of this private prefix, ours alone
  pkill -P $$ sleep 2>/dev/null  # the keepers' idle inputs
  rm -rf "$work"
}
trap cleanup EXIT

run() { timeout 120 "$wine" "$@"; }
# A program's output, by way of a file: a Wine process that the program happens to start (the
# service manager, a device host) inherits its output and would hold a pipe open for ever.
capture() {
  run "$@" >"$work/capture" 2>&1
  tr -d '\r' <"$work/capture"
}

# One GET / on its own connection; the whole answer on stdout, nothing when refused.
http_get() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
    timeout 5 cat <&3
  ) 2>/dev/null | tr -d '\r'
}
wait_for_answer() {  # up to 60 s
  for _ in $(seq 1 120); do
    answer=$(http_get)
    [ -n "$answer" ] && return 0
    sleep 0.5
  done
  return 1
}
wait_for_refusal() {  # up to 30 s
  for _ in $(seq 1 60); do
    [ -z "$(http_get)" ] && return 0
    sleep 0.5
  done
  return 1
}
# Wine's own tools now and then end without a word while the prefix is busy: a query that says
# nothing at all is asked again (three times at most), since an answer always has some text.
ask() {
  local text=""
  for _ in 1 2 3; do
    text=$(capture "$@")
    [ -n "$text" ] && break
    sleep 1
  done
  printf '%s' "$text"
}
reg_query() { ask reg.exe query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$1"; }

# A new prefix starts its service manager twice while it sets itself up; settled and restarted,
# it has one. Wine ends that service manager when the last program of the prefix ends and starts
# the automatic services again with the next one: an idle console keeps a program running.
start_prefix() {
  "$wineserver" -p
  sleep 900 | "$wine" cmd.exe >/dev/null 2>&1 &
}
[ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null  # a server left by an earlier run
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
run wineboot --init >/dev/null 2>&1
"$wineserver" -w
start_prefix

echo "== executable"
# A console program for x64 that imports nothing but the system's own libraries.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
expect_contains "executable" "$headers" "file format pei-x86-64"
expect_contains "executable" "$headers" "Subsystem		00000003	(Windows CUI)"
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll ole32.dll shell32.dll
  user32.dll userenv.dll winhttp.dll ws2_32.dll wtsapi32.dll "
while read -r dll; do
  [[ "$system_dlls" == *" ${dll,,} "* ]] || fail "imports $dll, which is not part of Windows"
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")

echo "== command line"
run "$exe" -h >"$work/help" 2>&1
[ $? -eq 0 ] || fail "-h: exit code not 0"
expect_contains "-h" "$(cat "$work/help")" "$option_text"
run "$exe" -no-such-option >"$work/unknown" 2>&1
code=$?
[ $code -eq 2 ] || fail "unknown option: exit code $code, expected 2"

echo "== serving in a terminal"
"$wine" "$exe" >"$work/first.log" 2>&1 &
first=$!
if wait_for_answer; then
  body=${answer##*$'\n'}
  [ "$body" = "$refusal" ] || fail "GET / body: $body"
  for header in "HTTP/1.1 403 Forbidden" "Access-Control-Allow-Origin: *" "Access-Control-Allow-Methods: POST, OPTIONS, GET, PUT, DELETE" \
                "X-Frame-Options: SAMEORIGIN" "X-Content-Type-Options: nosniff" "Content-Security-Policy: default-src 'self';" \
                "Referrer-Policy: no-referrer" "Content-Type: text/plain; charset=utf-8" "Connection: close"; do
    expect_contains "GET / headers" "$answer" "$header"
  done
  expect_contains "GET / refusal" "$(cat "$work/first.log")" "Refused GET / from an unidentified caller: "
else
  fail "GET / got no answer within 60 s; log: $(cat "$work/first.log")"
fi

echo "== a second copy"
run "$exe" >"$work/second.log" 2>&1
code=$?
[ $code -eq 1 ] || fail "second copy: exit code $code, expected 1"
expect_contains "second copy" "$(cat "$work/second.log")" "Port $port is already in use"
# The Windows process is not the loader's child: end every process of the prefix, then start over.
"$wineserver" -k
wait "$first" 2>/dev/null
wait_for_refusal || fail "the first copy still answers after its prefix was shut down"
start_prefix

echo "== service verbs"
verb() { capture "$exe" -service "$1"; }
out=$(verb install)
[[ "$out" != *"Failed to "* ]] || fail "install: $out"
windows_exe=$(run winepath.exe -w "$exe" 2>/dev/null >"$work/winepath"; tr -d '\r' <"$work/winepath")
[[ "$windows_exe" == *" "* ]] && windows_exe="\"$windows_exe\""
registration=$(reg_query "$service")
for value in "Type    REG_DWORD    0x10" "Start    REG_DWORD    0x2" "ErrorControl    REG_DWORD    0x0" \
             "ObjectName    REG_SZ    LocalSystem" "DisplayName    REG_SZ    $service" \
             "Description    REG_SZ    $description" "ImagePath    REG_SZ    $windows_exe"; do
  expect_contains "registration" "$registration" "$value"
done
source=$(reg_query "EventLog\\Application\\$service")
for value in "CustomSource    REG_DWORD    0x1" "TypesSupported    REG_DWORD    0x7" \
             "EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe"; do
  expect_contains "event-log source" "$source" "$value"
done
expect_contains "install again" "$(verb install)" \
  "Failed to install $service: service $service already exists"

out=$(verb start)
[[ "$out" != *"Failed to "* ]] || fail "start: $out"
wait_for_answer || fail "the service started by the service manager does not answer"
expect_contains "running service" "$(ask sc.exe query "$service")" "RUNNING"
expect_contains "running service" "$answer" "$refusal"

out=$(verb stop)
[[ "$out" != *"Failed to "* ]] || fail "stop: $out"
expect_contains "stopped service" "$(ask sc.exe query "$service")" "STOPPED"
[ -z "$(http_get)" ] || fail "the stopped service still answers"

out=$(verb uninstall)
[[ "$out" != *"Failed to "* ]] || fail "uninstall: $out"
expect_contains "registration after uninstall" "$(reg_query "$service")" "Unable to find"
expect_contains "event-log source after uninstall" "$(reg_query "EventLog\\Application\\$service")" "Unable to find"
expect_contains "uninstall again" "$(verb uninstall)" \
  "Failed to uninstall $service: service $service is not installed"
expect_contains "unknown verb" "$(verb bounce)" "Failed to bounce $service: Unknown action bounce"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
