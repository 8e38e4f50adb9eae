#!/usr/bin/env bash
# Checks the Debian package from the outside: unpacked into a temporary folder, its files, units
# and permissions; the units against what the packaged executables' own "-service install" writes;
# both packaged services started from the unpacked tree until they answer GET / on their real
# ports; and the maintainer scripts against a recording systemctl, with systemd running and
# without (the /run of a private mount namespace tells them which).
#   debian_package_test.sh <quelvar-connect_<version>_amd64.deb> <version>
# Needs root (mount namespaces; the services' caller check lets root call).
set -uo pipefail
deb=$1
version=$2
if [ ! -f "$deb" ]; then
  echo "FAIL: $deb is missing: run 'cpack -G DEB' in the linux-production build (./test does)" >&2
  exit 1
fi
work=$(mktemp -d)
root=$work/root
control=$work/control
failures=0
pids=()
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

app=/opt/quelvar-connect
units=/etc/systemd/system
drives=/var/lib/quelvar-connect/drives
resources="$drives/C/Program Files/Quelvar Connect/resources"
services=(quelvar-connect-service quelvar-helper-service)

dpkg-deb -x "$deb" "$root" && dpkg-deb -e "$deb" "$control" || { fail "dpkg-deb cannot unpack $deb"; exit 1; }

echo "== name and control fields"
[ "$(basename "$deb")" = "quelvar-connect_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"
fields=$(cat "$control/control")
for field in "Package: quelvar-connect" "Version: $version" "Architecture: amd64"; do
  grep -qxF "$field" <<<"$fields" || fail "control lacks '$field'"
done
depends=$(sed -n 's/^Depends: //p' <<<"$fields")
for package in openvpn libcurl4 libyaml-cpp0.7 libssl3; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done

echo "== files"
# <kind>|<path>|<link target>
while IFS='|' read -r kind path target; do
  case $kind in
    exe) [ -f "$root$path" ] && [ -x "$root$path" ] && [ ! -L "$root$path" ] || fail "no executable $path" ;;
    file) [ -f "$root$path" ] && [ ! -L "$root$path" ] || fail "no file $path" ;;
    dir) [ -d "$root$path" ] && [ ! -L "$root$path" ] || fail "no folder $path" ;;
    link) [ "$(readlink "$root$path")" = "$target" ] || fail "$path links to '$(readlink "$root$path")', not $target" ;;
  esac
done <<EOF
exe|$app/quelvar-connect-service
exe|$app/quelvar-helper-service
exe|$app/linux/powershell.exe
link|$app/lib/win/openvpn/openvpn.exe|/usr/sbin/openvpn
dir|$app/lib/win/openvpn/tuntap_win
file|$units/quelvar-connect-service.service
file|$units/quelvar-helper-service.service
link|$resources/service/quelvar-connect-service.exe|$app/quelvar-connect-service
link|$resources/services/quelvar-helper-service.exe|$app/quelvar-helper-service
dir|$drives/C/ProgramData
dir|$drives/C/Users
EOF
# The users' data lies under these folders; holding nothing there, a removal cannot take it.
[ -z "$(find "$root$drives/C/ProgramData" "$root$drives/C/Users" -mindepth 1)" ] ||
  fail "the package has files among the user data: $(find "$root$drives/C/ProgramData" "$root$drives/C/Users" -mindepth 1)"
readelf -S "$root$app/quelvar-connect-service" | grep -q "\.debug_" && fail "the executables keep their debug sections"

echo "== owners and permissions"
# Every entry of the archive is root's, and no file or folder is writable by group or others.
while read -r mode owner _ _ _ name; do
  [ "$owner" = "root/root" ] || fail "$name belongs to $owner"
  [ "${mode:0:1}" = "l" ] && continue  # a link's own mode means nothing
  [ "${mode:5:1}" = "w" ] || [ "${mode:8:1}" = "w" ] && fail "$name is writable by group or others ($mode)"
done < <(dpkg-deb -c "$deb" | awk '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print $1, $2, $3, $4, $5, name }')
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$script mode $(stat -c %a "$control/$script")"
done

# The recording systemctl: one line of arguments per call; "restart" fails when asked to.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_RECORD"
[ "$1" = restart ] && [ -n "${SYSTEMCTL_FAIL_RESTART:-}" ] && exit 1
exit 0
EOF
chmod 755 "$work/bin/systemctl"

echo "== units"
for service in "${services[@]}"; do
  unit=$(cat "$root$units/$service.service")
  for line in "Type=notify" "Restart=always" "RestartSec=0" "ExecStart=$app/$service" \
              "Environment=PATH=$app/linux:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
              'Environment="ProgramData=C:\\ProgramData"' "WantedBy=multi-user.target"; do
    grep -qxF "$line" <<<"$unit" || fail "$service.service lacks '$line'"
  done
done
# The packaged executables write their own units where the test says, under the environment the
# units give them; only the unpacked tree's place and the test's drive root may differ.
mkdir -p "$work/units" "$work/drives"
service_env=(env -i "PATH=$root$app/linux:/usr/bin:/bin" "QUELVAR_DRIVE_ROOT=$work/drives" 'ProgramData=C:\ProgramData'
             "QUELVAR_SYSTEMD_UNIT_DIR=$work/units" "QUELVAR_SYSTEMCTL=$work/bin/systemctl"
             "SYSTEMCTL_RECORD=$work/verbs.record")
for service in "${services[@]}"; do
  timeout 30 "${service_env[@]}" "$root$app/$service" -service install >"$work/$service.install.out" 2>&1 ||
    fail "$service -service install: $(cat "$work/$service.install.out")"
  written=$(grep -vxF "Environment=QUELVAR_DRIVE_ROOT=$work/drives" "$work/units/$service.service" 2>/dev/null |
            sed "s|$root$app|$app|g")
  [ "$written" = "$(cat "$root$units/$service.service")" ] ||
    fail "$service: the packaged unit differs from what -service install writes:
$(diff <(echo "$written") "$root$units/$service.service")"
done
grep -qxF "enable quelvar-helper-service" "$work/verbs.record" || fail "-service install did not enable the unit"

echo "== the unpacked services answer GET /"
# In a terminal (no NOTIFY_SOCKET), each in the unpacked tree; the helper's unit is known, so the
# connection service leaves it alone.
get() { curl -s --max-time 5 "http://127.0.0.1:$1/"; }
for port in 49203 49205; do
  get "$port" >/dev/null && fail "port $port answers before the test started anything"
done
for service in "${services[@]}"; do
  "${service_env[@]}" "$root$app/$service" >"$work/$service.run.out" 2>&1 &
  pids+=($!)
done
for entry in "49203 Welcome to Connect Service($version)" "49205 Welcome to Helper Service($version)"; do
  port=${entry%% *}
  welcome=${entry#* }
  answer=""
  for _ in $(seq 1 100); do  # up to 20 s
    answer=$(get "$port") && [ -n "$answer" ] && break
    sleep 0.2
  done
  [[ "$answer" == *"\"description\":\"$welcome\""* ]] || fail "GET / on $port: '$answer'"
done
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
for pid in "${pids[@]}"; do
  timeout 30 tail --pid="$pid" -f /dev/null || fail "a service did not stop within 30 s of SIGTERM"
done
pids=()

echo "== maintainer scripts"
# <systemd running: yes|no> <script> <argument> <calls expected, ';' between>
run_script() {  # <systemd running> <script> <argument>; its exit status
  rm -f "$work/record"
  touch "$work/record"
  unshare --mount --propagation private env "PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    SYSTEMCTL_RECORD="$work/record" SYSTEMCTL_FAIL_RESTART="${fail_restart:-}" running="$1" \
    sh -c 'mount -t tmpfs tmpfs /run && { [ "$running" = no ] || mkdir -p /run/systemd/system; } && exec sh "$0" "$1"' \
    "$control/$2" "$3" >"$work/script.out" 2>&1
}
fail_restart=""
while IFS='|' read -r running script argument expected; do
  run_script "$running" "$script" "$argument" || fail "$script $argument (systemd $running) failed: $(cat "$work/script.out")"
  calls=$(paste -sd ';' "$work/record")
  [ "$calls" = "$expected" ] || fail "$script $argument (systemd $running): calls '$calls', expected '$expected'"
done <<'EOF'
yes|postinst|configure|daemon-reload;enable quelvar-helper-service.service;enable quelvar-connect-service.service;restart quelvar-helper-service.service;restart quelvar-connect-service.service
yes|prerm|remove|stop quelvar-connect-service.service;disable quelvar-connect-service.service;stop quelvar-helper-service.service;disable quelvar-helper-service.service
yes|prerm|upgrade|
yes|postrm|remove|daemon-reload;reset-failed quelvar-connect-service.service quelvar-helper-service.service
yes|postrm|purge|daemon-reload;reset-failed quelvar-connect-service.service quelvar-helper-service.service
no|postinst|configure|
no|prerm|remove|
no|postrm|purge|
EOF
# A service that does not start does not fail the installation; it is named.
fail_restart=1
run_script yes postinst configure || fail "postinst failed when a start failed: $(cat "$work/script.out")"
grep -q "quelvar-connect-service did not start" "$work/script.out" || fail "postinst did not name the failed start: $(cat "$work/script.out")"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
