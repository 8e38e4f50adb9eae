#!/usr/bin/env bash
# Runs the Windows setup program under Wine, silently, in a prefix of its own, and checks from
# Linux: the files in the install folder, both services registered with Wine's service manager
# and running, both answering GET / on their ports; then the silent uninstaller: services and
# files gone, the users' data kept. Once in the default folder, then with "/D=" as the product's
# update path hands it (a quoted argument, and one NSIS reads to the end of the line), each
# followed by "--updated".
# Wine's TCP table names no process behind a connection, so the services' caller check cannot
# tell who calls and every answer is its refusal (403): an answer shows that the service serves.
# What Wine does not show: file ACLs of the install folder, the SCM's recovery after a crash,
# the services running as LocalSystem.
#   windows_installer_test.sh <setup.exe> <version>
set -uo pipefail
setup=$1
version=$2
if [ ! -f "$setup" ]; then
  echo "FAIL: $setup is missing: run 'cpack -G NSIS' in the windows build (./test does)" >&2
  exit 1
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
failures=0
console=""
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_contains() {  # <what> <text> <needle>
  [[ "$2" == *"$3"* ]] || fail "$1: expected to contain '$3', got: $2"
}
cleanup() {
  [ -n "$console" ] && exec 8>&-  # the idle console ends
  "$wineserver" -k 2>/dev/null  # every process of this private prefix, ours alone
  [ -n "$console" ] && wait "$console" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

run() { timeout 180 "$wine" "$@"; }
# A program's output by way of a file: Wine's service processes inherit it and would hold a pipe.
capture() {
  run "$@" >"$work/capture" 2>&1
  tr -d '\r' <"$work/capture"
}
# Wine's tools now and then end without a word while the prefix is busy: asked again, 3 times.
ask() {
  local text=""
  for _ in 1 2 3; do
    text=$(capture "$@")
    [ -n "$text" ] && break
    sleep 1
  done
  printf '%s' "$text"
}
reg_query() { ask reg.exe query "$1"; }
registration() { reg_query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$1"; }
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quelvar Connect"
unix_path() {  # C:\a\b -> the prefix's drive_c/a/b
  local rest=${1#[Cc]:\\}
  printf '%s/drive_c/%s' "$WINEPREFIX" "${rest//\\//}"
}
answer_of() { curl -s -i --max-time 5 "http://127.0.0.1:$1/" | tr -d '\r'; }
wait_until() {  # <seconds> <command...>: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}
answers() { [ -n "$(answer_of "$1")" ]; }
silent() { [ -z "$(answer_of "$1")" ]; }
gone() { [ ! -e "$1" ]; }

mkdir -p "$WINEPREFIX"
run wineboot --init >/dev/null 2>&1
"$wineserver" -w
# Wine ends its service manager with the last program of the prefix, and the services with it:
# an idle console, fed by a pipe the test holds open, keeps one running.
mkfifo "$work/console"
"$wine" cmd.exe <"$work/console" >/dev/null 2>&1 &
console=$!
exec 8>"$work/console"

for port in 49203 49205; do
  answers "$port" && fail "port $port answers before the test started anything"
done

# Installs, checks, uninstalls. <install folder as Windows sees it> <setup arguments...>
install_round() {
  local folder=$1
  shift
  local dir
  dir=$(unix_path "$folder")
  echo "== setup $* (into $folder)"
  run "$setup" "$@" >"$work/setup.out" 2>&1
  local code=$?
  [ $code -eq 0 ] || fail "setup $*: exit code $code: $(cat "$work/setup.out")"

  local connect="$folder\\resources\\service\\quelvar-connect-service.exe"
  local helper="$folder\\resources\\services\\quelvar-helper-service.exe"
  for file in "$connect" "$helper" "$folder\\uninstall.exe"; do
    [ -s "$(unix_path "$file")" ] || fail "setup $*: $file is missing"
  done
  for entry in "quelvar-connect-service|$connect|49203" "quelvar-helper-service|$helper|49205"; do
    IFS='|' read -r service exe port <<<"$entry"
    local registered
    registered=$(registration "$service")
    for value in "ImagePath    REG_SZ    \"$exe\"" "Start    REG_DWORD    0x2" "ObjectName    REG_SZ    LocalSystem"; do
      expect_contains "$service registration" "$registered" "$value"
    done
    expect_contains "$service state" "$(ask sc.exe query "$service")" "RUNNING"
    if wait_until 60 answers "$port"; then
      local answer
      answer=$(answer_of "$port")
      expect_contains "GET / on $port" "$answer" "HTTP/1.1 403 Forbidden"
      expect_contains "GET / on $port" "$answer" "403 forbidden"
    else
      fail "$service does not answer on $port within 60 s"
    fi
  done
  expect_contains "uninstall entry" "$(reg_query "$uninstall_key")" "\"$folder\\uninstall.exe\" /S"
  expect_contains "uninstall entry" "$(reg_query "$uninstall_key")" "DisplayVersion    REG_SZ    $version"

  echo "== uninstall.exe /S (from $folder)"
  # The uninstaller copies itself away and returns at once; the copy does the work.
  run "$folder\\uninstall.exe" /S >"$work/uninstall.out" 2>&1 || fail "uninstall: $(cat "$work/uninstall.out")"
  wait_until 60 gone "$dir" || fail "$folder still holds: $(find "$dir" 2>&1)"
  for service in quelvar-connect-service quelvar-helper-service; do
    expect_contains "$service after uninstall" "$(registration "$service")" "Unable to find"
  done
  for port in 49203 49205; do
    wait_until 30 silent "$port" || fail "port $port still answers after the uninstall"
  done
  expect_contains "uninstall entry after uninstall" "$(reg_query "$uninstall_key")" "Unable to find"
}

# The users' data, as the services and the desktop UI leave it: the uninstaller must keep it.
user=$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n 1)
kept=("$WINEPREFIX/drive_c/ProgramData/Quelvar Connect/config.json"
      "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Quelvar Connect/service.log")
for file in "${kept[@]}"; do
  mkdir -p "$(dirname "$file")"
  echo "user data" >"$file"
done

install_round "C:\\Program Files\\Quelvar Connect" /S
install_round "C:\\Quelvar Test\\Connect" /S "/D=C:\\Quelvar Test\\Connect" --updated
# Wine joins these words with single spaces: /D= then runs to the end of the line.
install_round "C:\\Quelvar Test\\Connect" /S "/D=C:\\Quelvar" "Test\\Connect" --updated

for file in "${kept[@]}"; do
  [ "$(cat "$file" 2>/dev/null)" = "user data" ] || fail "the uninstaller removed $file"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
