#!/usr/bin/env python3
"""Interleaved rounds of a connect through the service and of OpenVPN alone; see run.sh."""
import argparse
import base64
import json
import os
import socket
import statistics
import subprocess
import threading
import time
import urllib.request

SERVICE = ("127.0.0.1", 49203)
LIMIT_S = 30  # every wait of a round ends by then


def ws_open():
    """A WebSocket client on the service's event stream, after its handshake."""
    sock = socket.create_connection(SERVICE, timeout=LIMIT_S)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /socket/ws HTTP/1.1\r\nHost: 127.0.0.1:49203\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the service closed the WebSocket handshake")
        head += chunk
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError(head.split(b"\r\n", 1)[0].decode())
    return sock, head.split(b"\r\n\r\n", 1)[1]


def ws_messages(sock, pending):
    """Yields the text of each unmasked frame the server sends."""
    buffer = pending
    while True:
        while len(buffer) < 2 or len(buffer) < frame_length(buffer):
            chunk = sock.recv(65536)
            if not chunk:
                return
            buffer += chunk
        size = frame_length(buffer)
        header = size - payload_length(buffer)
        payload, buffer = buffer[header:size], buffer[size:]
        yield payload.decode("utf-8", "replace")


def payload_length(b):
    n = b[1] & 0x7F
    if n == 126:
        return int.from_bytes(b[2:4], "big") if len(b) >= 4 else 1 << 30
    if n == 127:
        return int.from_bytes(b[2:10], "big") if len(b) >= 10 else 1 << 30
    return n


def frame_length(b):
    n = b[1] & 0x7F
    header = 2 + (2 if n == 126 else 8 if n == 127 else 0)
    return header + payload_length(b)


def state_of(message):
    """The state of a STATE_CHANGED event (a JSON string holding the event's JSON), or None."""
    try:
        event = json.loads(json.loads(message))
        return event["payload"]["state"] if event.get("event") == "STATE_CHANGED" else None
    except (ValueError, TypeError, KeyError):
        return None


def http(method, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:49203{path}", data=body, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=LIMIT_S) as answer:
        return answer.status


def through_service(profile, user, password):
    sock, pending = ws_open()
    try:
        body = json.dumps({"user_name": user, "password": password, "vpn": profile, "token": ""}).encode()
        start = time.monotonic()
        # The answer comes some seconds after the tunnel; the event is what the UI waits for.
        answer = threading.Thread(target=http, args=("POST", "/vpn/connect", body), daemon=True)
        answer.start()
        for message in ws_messages(sock, pending):
            if state_of(message) == "CONNECTED":
                took = time.monotonic() - start
                break
            if time.monotonic() - start > LIMIT_S:
                raise RuntimeError("no CONNECTED in time")
        else:
            raise RuntimeError("the event stream ended before CONNECTED")
        answer.join(LIMIT_S)
        http("GET", "/vpn/disconnect")
        return took
    finally:
        sock.close()


def openvpn_alone(runtime, peer):
    start = time.monotonic()
    process = subprocess.Popen(
        [os.path.join(runtime, "lib/win/openvpn/openvpn.exe"), "--config", os.path.join(peer, "client.ovpn"),
         "--auth-user-pass", os.path.join(peer, "good.cred"), "--verb", "3"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in process.stdout:
            if "Initialization Sequence Completed" in line:
                return time.monotonic() - start
            if time.monotonic() - start > LIMIT_S:
                break
        raise RuntimeError("OpenVPN alone did not connect")
    finally:
        process.kill()
        process.wait(LIMIT_S)


def start_service(runtime, work):
    shim = os.path.join(work, "shim")
    os.makedirs(shim, exist_ok=True)
    # Kills only the service's own OpenVPN (its child), never another program's on this machine.
    with open(os.path.join(shim, "powershell.exe"), "w") as f:
        f.write('#!/bin/sh\ncase "$2" in\n  "taskkill.exe /F /IM openvpn*") pkill -KILL -P "$PPID" "^openvpn"; exit 0 ;;\n'
                f'esac\nexec "{runtime}/linux/powershell.exe" "$@"\n')
    os.chmod(os.path.join(shim, "powershell.exe"), 0o755)
    drives = os.path.join(work, "drives")
    env = dict(os.environ, PATH=f"{shim}:{runtime}/linux:{os.environ['PATH']}", QUELVAR_DRIVE_ROOT=drives,
               ProgramData="C:\\ProgramData")
    # The logged-on user's roaming folder, which the desktop UI makes on a real machine.
    subprocess.run([f"{runtime}/dev/first-run", f"{runtime}/linux/powershell.exe"], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=LIMIT_S)
    log = open(os.path.join(work, "service.log"), "w")
    service = subprocess.Popen(["./quelvar-connect-service"], cwd=runtime, env=env, stdout=log, stderr=log)
    for _ in range(100):
        try:
            socket.create_connection(SERVICE, timeout=1).close()
            return service
        except OSError:
            if service.poll() is not None:
                break
            time.sleep(0.1)
    service.kill()
    raise RuntimeError("the service did not start; see " + log.name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    with open(os.path.join(args.peer, "client.ovpn")) as f:
        profile = f.read()
    with open(os.path.join(args.peer, "good.cred")) as f:
        user, password = f.read().split("\n")[:2]

    service = start_service(args.runtime, args.work)
    results = {"service": [], "openvpn alone": []}
    try:
        for _ in range(args.rounds):
            results["openvpn alone"].append(openvpn_alone(args.runtime, args.peer))
            results["service"].append(through_service(profile, user, password))
    finally:
        service.terminate()
        service.wait(LIMIT_S)
    print(f"time to CONNECTED over {args.rounds} rounds (ms)")
    print(f"{'':16} {'median':>8} {'min':>8} {'max':>8}")
    for name, times in results.items():
        ms = [t * 1000 for t in times]
        print(f"{name:16} {statistics.median(ms):8.0f} {min(ms):8.0f} {max(ms):8.0f}")
    extra = (statistics.median(results["service"]) - statistics.median(results["openvpn alone"])) * 1000
    print(f"service - openvpn alone (medians): {extra:+.0f} ms")


if __name__ == "__main__":
    main()
