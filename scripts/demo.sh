#!/usr/bin/env bash
# The demo: a login and a sale from the command line through the cash-desk library, the
# proxy and a simulated payment terminal, all on this machine; with --host, through the proxy
# without a terminal ([PROXY] TYPE=NULL): the proxy answers the login itself and passes the
# sale to an authorisation host over HTTP (tests/peers/auth_host.py).
#
#   scripts/demo.sh [--host] [--no-deps] [--no-build] [--build-dir DIR] [--home DIR]
#                   [--result DATA]
#
# Installs what is missing (unless --no-deps), builds libkiv_vs.so, kiv_dt and kiv_vm into
# DIR (default build/demo; --no-build uses what DIR holds), lays out a home directory (default
# DIR/demo_home, made afresh): <home>/bin/ with the three deliverables, <home>/veltamgl.cfg and
# <home>/eftpos.cfg. It then starts the terminal simulator (or the host) on a loopback port the
# system picks, runs "kiv_dt 1234567 0 100" (a login, then a sale of 1.00) in <home>/work/,
# shows the exchange, and stops the peer by its process id. It then reads the authorisation
# result "60" that kiv_dt printed, field by field as the message layout has it, and prints
# its response code and reference number. Exits 0 only when the sale completed: kiv_dt ended
# well, and the "60" that reached the cash desk is well formed, is for the amount sold,
# approves the sale (response code "00") and carries the reference number the peer gave
# (123456789012). --result DATA makes the peer answer the sale with a "60" of that data
# instead (ESC as $'\e' in bash), to see the checks at work.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

deps=1
build=1
host=0
build_dir=build/demo
home=""
# The sale's authorisation result: code "0", the amount, currency 643, date and time, merchant
# id (15 digits), reference number (12), response code "00", then authorisation code, card,
# card type and text, each ended by ESC.
esc=$'\e'
reference=123456789012
result="0""000000000100""643""20261214093000""000000000000001""$reference""00"
result+="A1B2C3${esc}4111111111111111=2612${esc}VISA${esc}APPROVED${esc}"
custom_result=0
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host=1 ;;
    --no-deps) deps=0 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$2; shift ;;
    --home) home=$2; shift ;;
    --result) result=$2; custom_result=1; shift ;;
    *) echo "usage: $0 [--host] [--no-deps] [--no-build] [--build-dir DIR] [--home DIR]" \
            "[--result DATA]" >&2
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
# What the terminal answers (and, with --result, the authorisation host).
python3 - "$home" "$result" <<'EOF'
import json, os, sys
home, result = sys.argv[1], sys.argv[2]
sale = [["50", ""], ["60", result], ["32", "1THANK YOU"]]
with open(os.path.join(home, "terminal.json"), "w") as f:
    json.dump({"scripts": {"30": [{"send": "31"}],
                           "10": [{"send": w, "data": d} for w, d in sale]}}, f, indent=2)
with open(os.path.join(home, "host.json"), "w") as f:
    json.dump({"10": sale}, f, indent=2)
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
  host_answers=()
  [ "$custom_result" = 1 ] && host_answers=(--answers "$home/host.json")
  python3 tests/peers/auth_host.py --record "$home/host.record" --no-stdin-watch \
    "${host_answers[@]}" > "$home/peer.port" &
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

# The "60" as the cash desk got it: kiv_dt prints its bytes, ESC as {x1B}, the card masked.
echo "== the authorisation result \"60\" the cash desk got, field by field"
checked=0
python3 - "$home/work/stdout.txt" "$reference" <<'EOF' || checked=$?
import re, sys
FIXED = [("result code", 1), ("amount", 12), ("currency", 3), ("date and time", 14),
         ("merchant id", 15), ("reference number", 12), ("response code", 2)]
ENDED = [("authorisation code", 6), ("card", 25), ("card type", 16), ("text", 60)]
lines = [l for l in open(sys.argv[1], encoding="latin-1") if "KIV_DT: Recevd (60" in l]
if not lines:
    sys.exit("demo: no authorisation result \"60\" reached the cash desk")
m = lines[-1].split("KIV_DT: Recevd (", 1)[1].rstrip().rstrip(")").replace("{x1B}", "\x1b")
length = int(m[12:14], 16) if re.fullmatch(r"[0-9A-F]{2}", m[12:14]) else -1
data, problems, at, fields = m[14:], [], 0, {}
if length != len(data):
    problems.append("its length field says %d bytes, the data has %d" % (length, len(data)))
for name, width in FIXED:
    fields[name] = data[at:at + width]
    at += width
for name, most in ENDED:
    end = data.find("\x1b", at)
    if end < 0:
        problems.append("the %s is not ended by ESC" % name)
        break
    fields[name] = data[at:end]
    if end - at > most:
        problems.append("the %s %r is longer than %d characters" % (name, fields[name], most))
    at = end + 1
for name in ("amount", "date and time", "merchant id"):
    if not fields[name].isdigit():
        problems.append("the %s %r is not digits" % (name, fields[name]))
for name, _ in FIXED + ENDED:
    if name in fields and name != "card":
        print("  %-18s %s" % (name, fields[name]))
print("demo: response code %s, reference number %s" % (fields["response code"],
                                                      fields["reference number"]))
if fields["amount"] != "000000000100":
    problems.append("the amount is not the 1.00 sold")
if fields["response code"] != "00":
    problems.append("the response code is not 00 (approved)")
if fields["reference number"] != sys.argv[2]:
    problems.append("the reference number is not %s, the one the peer gave" % sys.argv[2])
for p in problems:
    print("demo: the \"60\" is malformed: " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

if [ "$status" -eq 0 ] && [ "$checked" -eq 0 ]; then
  echo "demo: sale completed"
  exit 0
fi
if [ "$status" -eq 0 ]; then
  echo "demo: the sale did not complete: its \"60\" is not what was sold and approved" >&2
else
  echo "demo: the sale did not complete (kiv_dt exit status $status)" >&2
fi
exit 1
