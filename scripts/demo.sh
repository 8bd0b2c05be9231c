#!/usr/bin/env bash
# The demo: a login and a sale from the command line through the cash-desk library, the
# proxy and a simulated payment terminal, all on this machine; with --host, through the proxy
# without a terminal ([PROXY] TYPE=NULL): the proxy answers the login itself and passes the
# sale to an authorisation host over HTTP (tests/peers/auth_host.py).
#
#   scripts/demo.sh [--host] [--no-deps] [--no-build] [--build-dir DIR] [--home DIR]
#
# Installs what is missing (unless --no-deps), builds libkiv_vs.so, kiv_dt and kiv_vm into
# DIR (default build/demo; --no-build uses what DIR holds), lays out a home directory (default
# DIR/demo_home, made afresh): <home>/bin/ with the three deliverables, <home>/veltamgl.cfg and
# <home>/eftpos.cfg. It then starts the terminal simulator (or the host) on a loopback port the
# system picks, runs "kiv_dt 1234567 0 100" (a login, then a sale of 1.00) in <home>/work/,
# shows the exchange, and stops the peer by its process id. Exits 0 only when the sale
# completed: kiv_dt ended well and the authorisation result reached the cash desk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

deps=1
build=1
host=0
build_dir=build/demo
home=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host=1 ;;
    --no-deps) deps=0 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$2; shift ;;
    --home) home=$2; shift ;;
    *) echo "usage: $0 [--host] [--no-deps] [--no-build] [--build-dir DIR] [--home DIR]" >&2
       exit 2 ;;
  esac
  shift
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
home=${home:-$build_dir/demo_home}
case "$home" in /*) ;; *) home="$root/$home" ;; esac

if [ "$deps" = 1 ]; then
  . scripts/lib/deps.sh
  kiv_install_deps
fi
if [ "$build" = 1 ]; then
  cmake -S . -B "$build_dir" -DKIV_TESTS=OFF -DKIV_BENCH=OFF >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target kiv_vs kiv_dt
  if ! cmake --build "$build_dir" -j"$(nproc)" --target kiv_vm; then
    echo "demo: kiv_vm cannot be built in this tree" >&2
    exit 1
  fi
fi

lib="$build_dir/bin/libkiv_vs.so"
driver="$build_dir/bin/kiv_dt"
proxy=$(find "$build_dir/src/proxy" -name kiv_vm -type f -perm -u+x 2>/dev/null | head -n 1)
for f in "$lib" "$driver" "$proxy"; do
  if [ -z "$f" ] || [ ! -x "$f" ]; then
    echo "demo: ${f:-kiv_vm} is not built" >&2
    exit 1
  fi
done

# The home directory, as the system is installed: deliverables in bin/, configuration beside.
rm -rf "$home"
mkdir -p "$home/bin" "$home/work"
cp "$lib" "$driver" "$proxy" "$home/bin/"
cat > "$home/terminal.json" <<'EOF'
{
  "scripts": {
    "30": [{"send": "31"}],
    "10": [
      {"send": "50"},
      {"send": "60", "data": "0000000000100643202612140930000000000000001123456789012000A1B2C3\u001b4111111111111111=2612\u001bVISA\u001bAPPROVED\u001b"},
      {"send": "32", "data": "1THANK YOU"}
    ]
  }
}
EOF

peer_pid=""
stop_peer() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=""
  fi
}
trap stop_peer EXIT

if [ "$host" = 1 ]; then
  peer_name="authorisation host"
  python3 tests/peers/auth_host.py --record "$home/host.record" --no-stdin-watch \
    > "$home/peer.port" &
else
  peer_name="terminal simulator"
  python3 tests/peers/terminal_sim.py --scenario "$home/terminal.json" \
    --record "$home/terminal.record" --turnaround-ms 50 > "$home/peer.port" &
fi
peer_pid=$!
for _ in $(seq 1 200); do
  [ -s "$home/peer.port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$home/peer.port")
port=${port#PORT }
if [ -z "$port" ]; then
  echo "demo: the $peer_name did not start" >&2
  exit 1
fi

# The terminal channel, or none: the host then answers in its place.
if [ "$host" = 1 ]; then
  auth_addr=127.0.0.1:$port
  proxy_channel="TYPE=NULL"
else
  auth_addr=127.0.0.1:9
  proxy_channel="TYPE=IP
ADDR=127.0.0.1:$port"
fi
cat > "$home/veltamgl.cfg" <<EOF
[ENV]
LOGFILE=$home/kiv_comm.log
LOGLEVEL=M
[TILL]
CP=866
[AUTH]
TYPE=IP
ADDR=$auth_addr
[FT]
TYPE=IP
ADDR=127.0.0.1:9
[PROXY]
$proxy_channel
EOF
# Short pauses between operations, so the demo does not sit for 8 s after the sale.
cat > "$home/eftpos.cfg" <<'EOF'
[COMMON]
DefaultOkTimeout=1
DefaultNOkTimeout=1
TimeoutAfter-30-Ok=1
EOF

echo "== home: $home ($peer_name on 127.0.0.1:$port, pid $peer_pid)"
echo "== kiv_dt 1234567 0 100"
status=0
(cd "$home/work" && ../bin/kiv_dt 1234567 0 100) || status=$?
stop_peer

echo "== what the cash desk sent and received (work/stdout.txt)"
cat "$home/work/stdout.txt"
if [ "$host" = 1 ]; then
  echo "== what the authorisation host received and answered (work id, terminal id, answers)"
  python3 - "$home/host.record" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("received %s %s -> %s" % (r.get("wid"), r.get("tid"), " ".join(r.get("answers", []))))
EOF
else
  echo "== what the terminal received and sent (work id, terminal id, data length)"
  python3 - "$home/terminal.record" <<'EOF'
import sys
for line in open(sys.argv[1]):
    kind, _, hexdata = line.strip().partition(" ")
    if kind in ("msg", "sent"):
        m = bytes.fromhex(hexdata)
        print("%-8s %s %s %3d bytes" % ("received" if kind == "msg" else "sent", m[:2].decode(),
                                        m[2:12].decode("latin-1"), len(m) - 14))
EOF
fi

if [ "$status" -eq 0 ] && grep -q 'KIV_DT: Recevd (60' "$home/work/stdout.txt"; then
  echo "demo: sale completed"
  exit 0
fi
echo "demo: the sale did not complete (kiv_dt exit status $status)" >&2
exit 1
