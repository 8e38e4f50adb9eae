#!/bin/bash
# vpn-peer.sh - a real OpenVPN server on 127.0.0.1 for end-to-end tests, with a throwaway PKI.
#
# How it keeps the machine untouched: vpnpeer-bridge (built beside this script) binds
# 127.0.0.1:PORT here, then moves into a private network namespace that lives exactly as long as
# the bridge and copies traffic to 127.0.0.1:1194 in there. The server runs inside that namespace
# with its own tun device, from a COPY of the openvpn binary named vpnpeer-server, so killing every
# process whose name begins with "openvpn" never hits it. The server can be killed and revived
# while the bridge, and so the client's remote address, stays.
#
#   vpn-peer.sh make DIR                 PKI, credential files, server binary copy
#   vpn-peer.sh server DIR [options]     start bridge and server, write DIR/client.ovpn; waits until ready
#       --tcp            TCP (default UDP)
#       --port N         loopback port in this namespace (default 11940)
#       --bad-cert       server cert from another CA             -> client "VERIFY ERROR: ... unable to get local issuer certificate"
#       --crit-ext       server cert with an unknown critical ext -> client "VERIFY ERROR: ... unhandled critical extension"
#       --owner PID      the bridge (and with it the server) ends once PID is gone
#   vpn-peer.sh kill-server DIR [TERM|KILL]   end the server only; the bridge stays
#   vpn-peer.sh revive DIR               start the server again behind the same bridge
#   vpn-peer.sh stop DIR                 stop server and bridge, by recorded pid
#   vpn-peer.sh status DIR
#
# Files in DIR: ca.crt, client.ovpn, good.cred and bad.cred (user, line feed, password),
# run/server.log, run/bridge.log, run/*.pid. Needs root and the Debian packages openvpn, openssl,
# util-linux (nsenter), iproute2. Every wait is bounded; processes are stopped by recorded pid and
# only while their name is still the one started.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BRIDGE=${VPNPEER_BRIDGE:-$HERE/vpnpeer-bridge}
SERVER_NAME=vpnpeer-server   # also the server certificate's CN and SAN
BRIDGE_NAME=vpnpeer-bridge
PEER_USER=peer-user
PEER_PASS=peer-pass-ok
BAD_PASS=peer-pass-wrong
INNER_PORT=1194
TUNNEL_NET=10.198.7          # the server's tunnel subnet, private to its namespace

fail() { echo "vpn-peer: $*" >&2; exit 1; }

# alive PID: exists and is not a zombie (orphans are reaped by init only after a while)
alive() {
    local stat
    [ -n "${1:-}" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}
comm_of() { cat "/proc/$1/comm" 2>/dev/null; }
pid_in() { cat "$1" 2>/dev/null; }
# running PIDFILE NAME: the recorded process is alive and still the one we started
running() {
    local pid; pid=$(pid_in "$1")
    alive "$pid" && [ "$(comm_of "$pid")" = "$2" ]
}

# wait_gone PID TENTHS
wait_gone() {
    local i
    for ((i = 0; i < $2; i++)); do alive "$1" || return 0; sleep 0.1; done
    ! alive "$1"
}

# stop_pid PID NAME: TERM, up to 5 s, then KILL, up to 2 s; a pid that is no longer NAME is left alone
stop_pid() {
    local pid=${1:-} name=$2
    alive "$pid" || return 0
    [ "$(comm_of "$pid")" = "$name" ] || { echo "pid $pid is no longer $name; left alone" >&2; return 0; }
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 50 && return 0
    [ "$(comm_of "$pid")" = "$name" ] || return 0
    kill -KILL "$pid" 2>/dev/null
    wait_gone "$pid" 20 || { echo "pid $pid ($name) did not end" >&2; return 1; }
}

# wait_for_text FILE TEXT PID TENTHS: true once FILE holds TEXT; false when PID ends or time is up
wait_for_text() {
    local i
    for ((i = 0; i < $4; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        alive "$3" || break
        sleep 0.1
    done
    grep -qF -- "$2" "$1" 2>/dev/null
}

peer_dir() { # DIR -> absolute path of an existing folder
    [ -n "${1:-}" ] || fail "missing DIR"
    case $1 in *[[:space:]]*) fail "DIR must not contain white space (it goes into OpenVPN's config)" ;; esac
    mkdir -p "$1" && (cd "$1" && pwd) || fail "cannot use folder $1"
}

find_openvpn() {
    local p
    for p in "${VPNPEER_OPENVPN:-}" "$(command -v openvpn 2>/dev/null)" /usr/sbin/openvpn /sbin/openvpn; do
        [ -n "$p" ] && [ -x "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}

# ---------------------------------------------------------------- PKI (EC P-256, openssl CLI)

new_key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null || fail "key $1"
    chmod 600 "$1"
}

# new_ca NAME CN
new_ca() {
    new_key "$1.key"
    openssl req -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.crt" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null || fail "CA $1"
}

# new_leaf NAME CN EKU SAN ISSUER [EXTRA_EXTENSION_LINE]
new_leaf() {
    new_key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null || fail "request $1"
    {
        echo "basicConstraints=critical,CA:FALSE"
        echo "keyUsage=critical,digitalSignature,keyAgreement"
        echo "extendedKeyUsage=$3"
        echo "subjectKeyIdentifier=hash"
        echo "authorityKeyIdentifier=keyid"
        [ -n "$4" ] && echo "subjectAltName=$4"
        [ -n "${6:-}" ] && echo "$6"
    } > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$5.crt" -CAkey "$5.key" -CAcreateserial -days 825 \
        -extfile "$1.ext" -out "$1.crt" 2>/dev/null || fail "sign $1"
    rm -f "$1.csr" "$1.ext"
}

write_credentials() {
    local d=$1
    (umask 077
     printf '%s\n%s' "$PEER_USER" "$PEER_PASS" > "$d/good.cred"
     printf '%s\n%s' "$PEER_USER" "$BAD_PASS" > "$d/bad.cred")
}

# The server's password check: via-file hands over a file with the user and the password.
write_auth_check() {
    cat > "$1/bin/check-credentials" <<EOF
#!/bin/sh
[ "\$(sed -n 1p "\$1")" = "$PEER_USER" ] && [ "\$(sed -n 2p "\$1")" = "$PEER_PASS" ]
EOF
    chmod 755 "$1/bin/check-credentials"
}

cmd_make() {
    local d; d=$(peer_dir "${1:-}") || exit 1
    command -v openssl > /dev/null || fail "openssl not found (Debian package openssl)"
    local openvpn; openvpn=$(find_openvpn) || fail "openvpn not found (Debian package openvpn)"
    running "$d/run/bridge.pid" "$BRIDGE_NAME" && fail "a peer is running in $d (vpn-peer.sh stop $d)"
    rm -rf "${d:?}/pki" "${d:?}/bin" "${d:?}/client.ovpn"
    mkdir -p "$d/pki" "$d/bin" "$d/run" || fail "cannot write in $d"
    (
        cd "$d/pki" || exit 1
        new_ca ca "vpnpeer test CA"
        new_ca other-ca "vpnpeer other CA"
        new_leaf server "$SERVER_NAME" serverAuth "DNS:$SERVER_NAME" ca
        new_leaf client vpnpeer-client clientAuth "" ca
        new_leaf server-bad-cert "$SERVER_NAME" serverAuth "DNS:$SERVER_NAME" other-ca
        # An extension nobody knows, marked critical: verification must refuse the certificate.
        new_leaf server-crit-ext "$SERVER_NAME" serverAuth "DNS:$SERVER_NAME" ca \
            "1.3.6.1.4.1.99999.1.7=critical,ASN1:UTF8String:vpnpeer"
    ) || exit 1
    cp "$d/pki/ca.crt" "$d/ca.crt"
    write_credentials "$d"
    write_auth_check "$d"
    # A copy, not a link: the process name, executable and argv[0] all read vpnpeer-server.
    cp "$openvpn" "$d/bin/$SERVER_NAME" || fail "cannot copy $openvpn"
    chmod 755 "$d/bin/$SERVER_NAME"
    echo "peer made in $d"
}

# ---------------------------------------------------------------- server

# write_profile DIR PROTO PORT: the client side that matches the running server
write_profile() {
    local d=$1 proto=udp4
    [ "$2" = tcp ] && proto=tcp4-client
    (umask 077
     {
        echo "# vpnpeer client: $2 127.0.0.1:$3"
        echo "client"
        echo "dev null"
        echo "proto $proto"
        echo "remote 127.0.0.1 $3"
        echo "nobind"
        echo "connect-retry 1 2"
        echo "remote-cert-tls server"
        echo "verify-x509-name $SERVER_NAME name"
        echo "auth-nocache"
        echo "ifconfig-noexec"
        echo "route-noexec"
        echo 'pull-filter ignore "redirect-gateway"'
        echo 'pull-filter ignore "route"'
        echo 'pull-filter ignore "dhcp-option"'
        echo 'pull-filter ignore "block-outside-dns"'
        echo "<ca>"; cat "$d/pki/ca.crt"; echo "</ca>"
        echo "<cert>"; cat "$d/pki/client.crt"; echo "</cert>"
        echo "<key>"; cat "$d/pki/client.key"; echo "</key>"
     } > "$d/client.ovpn.new") && mv "$d/client.ovpn.new" "$d/client.ovpn"
}

# write_server_conf DIR PROTO CERT
write_server_conf() {
    local d=$1 proto=udp4
    [ "$2" = tcp ] && proto=tcp4-server
    cat > "$d/run/server.conf" <<EOF
mode server
tls-server
dev tun
topology subnet
proto $proto
local 127.0.0.1
port $INNER_PORT
ca $d/pki/ca.crt
cert $d/pki/$3.crt
key $d/pki/$3.key
dh none
ifconfig $TUNNEL_NET.1 255.255.255.0
ifconfig-pool $TUNNEL_NET.10 $TUNNEL_NET.100
push "topology subnet"
duplicate-cn
keepalive 2 6
script-security 2
tmp-dir $d/run
auth-user-pass-verify $d/bin/check-credentials via-file
verb 3
EOF
}

# start_server DIR: the server inside the bridge's namespace (nsenter execs, so the pid is kept)
start_server() {
    local d=$1 bridge; bridge=$(pid_in "$d/run/bridge.pid")
    running "$d/run/bridge.pid" "$BRIDGE_NAME" || { echo "bridge not running" >&2; return 1; }
    [ -f "$d/run/server.log" ] && mv -f "$d/run/server.log" "$d/run/server.log.prev"
    nsenter --net="/proc/$bridge/ns/net" -- "$d/bin/$SERVER_NAME" --config "$d/run/server.conf" \
        > "$d/run/server.log" 2>&1 < /dev/null &
    local pid=$!
    echo "$pid" > "$d/run/server.pid"
    if wait_for_text "$d/run/server.log" "Initialization Sequence Completed" "$pid" 100 \
        && [ "$(comm_of "$pid")" = "$SERVER_NAME" ]; then
        return 0
    fi
    tail -n 20 "$d/run/server.log" >&2
    stop_pid "$pid" "$SERVER_NAME"
    return 1
}

cmd_server() {
    local d; d=$(peer_dir "${1:-}") || exit 1; shift
    [ -x "$d/bin/$SERVER_NAME" ] && [ -f "$d/pki/server.crt" ] || fail "run 'vpn-peer.sh make $d' first"
    [ -x "$BRIDGE" ] || fail "bridge program $BRIDGE not built"
    local proto=udp port=11940 cert=server owner=0
    while [ $# -gt 0 ]; do
        case $1 in
            --tcp) proto=tcp ;;
            --port) port=${2:-}; shift ;;
            --bad-cert) cert=server-bad-cert ;;
            --crit-ext) cert=server-crit-ext ;;
            --owner) owner=${2:-}; shift ;;
            *) fail "unknown option $1" ;;
        esac
        shift
    done
    running "$d/run/bridge.pid" "$BRIDGE_NAME" && fail "a peer is already running in $d (vpn-peer.sh stop $d)"
    mkdir -p "$d/run"
    rm -f "$d/run/server.pid" "$d/run/bridge.pid" "$d/client.ovpn"
    write_server_conf "$d" "$proto" "$cert"
    "$BRIDGE" --proto "$proto" --listen-port "$port" --inner-port "$INNER_PORT" --owner "$owner" \
        --server-pidfile "$d/run/server.pid" > "$d/run/bridge.log" 2>&1 < /dev/null &
    local bridge=$!
    echo "$bridge" > "$d/run/bridge.pid"
    if ! wait_for_text "$d/run/bridge.log" "vpnpeer-bridge ready" "$bridge" 50; then
        cat "$d/run/bridge.log" >&2
        stop_pid "$bridge" "$BRIDGE_NAME"
        fail "bridge did not start"
    fi
    start_server "$d" || { cmd_stop "$d" > /dev/null; fail "server did not start (see $d/run/server.log)"; }
    write_profile "$d" "$proto" "$port" || { cmd_stop "$d" > /dev/null; fail "cannot write $d/client.ovpn"; }
    echo "server pid $(pid_in "$d/run/server.pid"), bridge pid $bridge: $proto 127.0.0.1:$port, cert $cert"
}

cmd_kill_server() {
    local d; d=$(peer_dir "${1:-}") || exit 1
    local sig=${2:-TERM} pid; pid=$(pid_in "$d/run/server.pid")
    case $sig in TERM|KILL) ;; *) fail "signal is TERM or KILL" ;; esac
    alive "$pid" || { echo "server not running"; return 0; }
    [ "$(comm_of "$pid")" = "$SERVER_NAME" ] || fail "pid $pid is not $SERVER_NAME"
    kill "-$sig" "$pid"
    wait_gone "$pid" 50 || fail "server $pid still alive after SIG$sig"
    echo "server $pid ended by SIG$sig; bridge left running"
}

cmd_revive() {
    local d; d=$(peer_dir "${1:-}") || exit 1
    [ -f "$d/run/server.conf" ] || fail "no server was started in $d"
    running "$d/run/server.pid" "$SERVER_NAME" && fail "server is still running"
    start_server "$d" || fail "server did not start again (see $d/run/server.log)"
    echo "server pid $(pid_in "$d/run/server.pid") started behind bridge $(pid_in "$d/run/bridge.pid")"
}

cmd_stop() {
    local d; d=$(peer_dir "${1:-}") || exit 1
    local ok=0
    stop_pid "$(pid_in "$d/run/server.pid")" "$SERVER_NAME" || ok=1
    stop_pid "$(pid_in "$d/run/bridge.pid")" "$BRIDGE_NAME" || ok=1
    [ $ok = 0 ] && rm -f "$d/run/server.pid" "$d/run/bridge.pid"
    echo "stopped"
    return $ok
}

cmd_status() {
    local d; d=$(peer_dir "${1:-}") || exit 1
    local name pid
    for name in server bridge; do
        pid=$(pid_in "$d/run/$name.pid")
        if alive "$pid"; then echo "$name: pid $pid, $(comm_of "$pid"), $(readlink "/proc/$pid/ns/net")"
        else echo "$name: not running"; fi
    done
    echo "profile: $d/client.ovpn"
}

case ${1:-} in
    make) shift; cmd_make "$@" ;;
    server) shift; cmd_server "$@" ;;
    kill-server) shift; cmd_kill_server "$@" ;;
    revive) shift; cmd_revive "$@" ;;
    stop) shift; cmd_stop "$@" ;;
    status) shift; cmd_status "$@" ;;
    *) sed -n '2,/^set -u/p' "$0" | sed '$d' >&2; exit 2 ;;
esac
