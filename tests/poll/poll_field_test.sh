#!/usr/bin/env bash
# hostlink-poll as it is used in the field, against a separate hostlink-sim:
# the port named as users name it, Ctrl-C and SIGTERM during a poll of a
# silent PLC, a device that vanishes and returns under -l, CSV and JSON read
# by Python's parsers, the RUN to MONITOR line, --version.
set -uo pipefail
poll=$1 sim=$2
fail=0
work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

report() {  # report NAME OK? DETAILS
  if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; fail=1; fi
}
now_ms() { date +%s%3N; }
# Signals go to hostlink-poll itself (timeout(1) would pass them on to the
# whole group, twice); a watchdog bounds it instead.
start_poll() {  # start_poll OUT ERR ARGS...: sets pid
  local out=$1 err=$2
  shift 2
  "$poll" "$@" >"$out" 2>"$err" &
  pid=$!
  (sleep 60; kill -KILL "$pid" 2>/dev/null) >/dev/null 2>&1 &
  watchdog=$!
}
stop_watchdog() { kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null; }

# The simulator serves unit 00 under a link of our own, which survives the
# line vanishing; its control commands go in through a fifo.
link=$work/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
mkfifo "$work/control"
timeout 300 "$sim" -u 0 -L "$link" <"$work/control" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3>"$work/control"
for _ in $(seq 600); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
ctl() {  # ctl COMMAND...: prints the simulator's answer
  local before
  before=$(wc -l <"$work/sim.out")
  echo "$*" >&3
  for _ in $(seq 500); do [ "$(wc -l <"$work/sim.out")" -gt "$before" ] && break; sleep 0.02; done
  tail -n 1 "$work/sim.out"
}
[ -L "$link" ] || { echo "FAIL hostlink-sim did not start: $(cat "$work/sim.err")"; exit 1; }
pts=$(readlink "$link")   # /dev/pts/N
ctl set 0 DM 100 1234 >/dev/null

# --- The port as users name it: every form reaches the same device.
ln -s "$link" "$work/plc"
while IFS='|' read -r name dir port; do
  out=$(cd "${dir:-.}" && timeout 30 "$poll" -p "$port" 000100 2>&1)
  report "-p $name" "$([ "$out" = "000100 = 4660 (0x1234)" ] && echo 1)" "$port: $out"
done <<ROWS
plain name||${pts#/dev/}
path below /dev||$pts
long link (by-id style)||$link
relative path|$work|./plc
bare name in the working directory|$work|plc
ROWS
# What cannot be reached is refused with the reason, and nothing else.
ln -s "$work/nothing" "$work/dangling"
: >"$work/file"
while IFS='|' read -r name port why; do
  out=$(timeout 30 "$poll" -p "$port" 000100 2>&1 >/dev/null)
  status=$?
  report "-p $name refused" "$([ $status = 2 ] && [ "$(wc -l <<<"$out")" = 1 ] && grep -q -- "$why" <<<"$out" && echo 1)" \
    "status $status: $out"
done <<ROWS
missing device|/dev/ttyUSB97|/dev/ttyUSB97 does not exist
unplugged by-id link|$work/dangling|is a link to $work/nothing, which does not exist
not a device|$work/file|is not a serial device
ROWS

# --- Ctrl-C and SIGTERM while a silent PLC is polled: the transaction under
# way ends, the channel is ended, the port is free again. Eight addresses
# of three attempts each would take eight transactions' worth; the tool
# must be gone within about one (bound: three of them, for a busy machine).
timeout_ms=400
transaction_ms=$((3 * (timeout_ms + 300)))  # three attempts with their abort pauses
ctl fault no-reply count=-1 >/dev/null
for sig in INT TERM; do
  : >"$work/sig.err"
  start_poll "$work/sig.out" "$work/sig.err" -v -p "$link" -t $timeout_ms -l 000100 000101 000102 000103 \
    000104 000105 000106 000107
  for _ in $(seq 1000); do grep -q 'retry 1' "$work/sig.err" && break; sleep 0.02; done
  sent=$(now_ms)
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  took=$(($(now_ms) - sent))
  stop_watchdog
  report "SIG$sig: gone within one transaction" "$([ $took -lt $((3 * transaction_ms)) ] && echo 1)" "took $took ms"
  report "SIG$sig: says so, ends the channel" \
    "$(grep -q 'stopping after the transaction under way' "$work/sig.err" && grep -q 'EndKiv() exited, 0' "$work/sig.err" && echo 1)" \
    "status $status: $(tail -n 5 "$work/sig.err")"
  report "SIG$sig: status of the polls" "$([ $status = 2 ] && echo 1)" "status $status"
  report "SIG$sig: port released" "$(flock -n "$pts" true && echo 1)" "$pts still held"
done
# A second signal ends it at once.
start_poll /dev/null "$work/sig.err" -p "$link" -t 5000 -l 000100
sleep 0.5
sent=$(now_ms)
kill -INT "$pid"
sleep 0.1
kill -INT "$pid"
wait "$pid"
status=$?
took=$(($(now_ms) - sent))
stop_watchdog
report "a second Ctrl-C quits at once" "$([ $status = 130 ] && [ $took -lt 4000 ] && echo 1)" "status $status after $took ms"
ctl clear-faults >/dev/null

# --- The device vanishes mid-reply and returns (a replugged adapter) under
# -l: the driver's port, and the tap's device under --trace.
for tap in "" --trace; do
  ctl set 0 DM 100 1234 >/dev/null
  start_poll "$work/gap.csv" "$work/gap.err" -p "$link" -t 100 -i 100 -l --csv $tap 000100
  for _ in $(seq 600); do [ "$(grep -c ',ok,' "$work/gap.csv")" -ge 3 ] && break; sleep 0.05; done
  ctl fault line-vanish >/dev/null
  for _ in $(seq 600); do grep -q 'is back' "$work/gap.err" && break; sleep 0.05; done
  ctl set 0 DM 100 4321 >/dev/null
  for _ in $(seq 600); do grep -q ',ok,17185,' "$work/gap.csv" && break; sleep 0.05; done
  kill -INT "$pid"
  wait "$pid"
  stop_watchdog
  name="line lost${tap:+ (tapped)}"
  report "$name: one loss line" "$([ "$(grep -c 'lost ' "$work/gap.err")" = 1 ] && echo 1)" "$(cat "$work/gap.err")"
  report "$name: one return line" "$([ "$(grep -c 'is back' "$work/gap.err")" = 1 ] && echo 1)" "$(cat "$work/gap.err")"
  report "$name: statistics count the loss" "$(grep -q '1 line losses' "$work/gap.err" && echo 1)" "$(tail -n 1 "$work/gap.err")"
  python3 - "$work/gap.csv" <<'PY' >"$work/gap.check" 2>&1
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
results = "".join("o" if r["result"] == "ok" else "f" for r in rows)
# values, then the failed poll that saw the line go, then values again
assert results.startswith("ooo") and "f" in results and results.rstrip("o") != results, results
after = rows[results.rindex("f") + 1:]
assert after and after[-1]["value"] == "17185", after[-1]
failed = [r for r in rows if r["result"] != "ok"]
assert all(r["error"] and r["value"] == "" for r in failed), failed
PY
  report "$name: CSV shows the gap, then values again" "$([ $? = 0 ] && echo 1)" "$(cat "$work/gap.check")"
done

# --- CSV and JSON read by parsers: one row or object per element with the
# same fields whether it worked or not; the same address twice twice.
ctl set 0 DM 200 412C 4222 >/dev/null  # "A,B""
ctl set 0 DM 220 0000 7FC0 >/dev/null  # an IEEE NaN
args=(-p "$link" -t 100 --ieee 0 -c 2 000100 000200S04 000220F 500100 000100)
timeout 60 "$poll" "${args[@]}" --csv >"$work/out.csv" 2>/dev/null
timeout 60 "$poll" "${args[@]}" --json >"$work/out.json" 2>/dev/null
timeout 60 "$poll" "${args[@]}" --json --utc >"$work/utc.json" 2>/dev/null
timeout 60 "$poll" "${args[@]}" >"$work/out.txt" 2>/dev/null
python3 - "$work" <<'PY' >"$work/shape.check" 2>&1
import csv, json, sys, datetime
work = sys.argv[1]
want = ["000100", "000101", "000200S04", "000202S04", "000220F", "000222F", "500100", "500101", "000100", "000101"]
rows = list(csv.DictReader(open(work + "/out.csv", newline="")))
assert list(rows[0].keys()) == ["time", "address", "unit", "result", "value", "error"], rows[0].keys()
assert [r["address"] for r in rows] == want, [r["address"] for r in rows]
assert rows[0]["value"] == "17185" and rows[2]["value"] == 'A,B"' and rows[4]["value"] == "NaN", rows
assert rows[6]["result"] == "failed" and "error receiving data" in rows[6]["error"] and rows[6]["unit"] == "50"
assert all((r["result"] == "ok") == (r["error"] == "") for r in rows)
for r in rows:
    assert datetime.datetime.fromisoformat(r["time"]).utcoffset() is not None, r["time"]
objects = [json.loads(line) for line in open(work + "/out.json")]
assert [o["address"] for o in objects] == want
for o in objects:
    assert set(o) == {"time", "address", "unit", "result", "value", "error"}, o
    assert isinstance(o["unit"], int) and o["result"] in ("ok", "refused", "failed")
    assert (o["error"] is None) == (o["result"] == "ok"), o
    assert datetime.datetime.fromisoformat(o["time"]).utcoffset() is not None
assert objects[0]["value"] == 17185 and objects[2]["value"] == 'A,B"' and objects[4]["value"] is None
assert objects[4]["result"] == "ok" and objects[6]["value"] is None
assert all(json.loads(l)["time"].endswith("Z") for l in open(work + "/utc.json"))
plain = open(work + "/out.txt").read().splitlines()
assert [l.split(" = ")[0] for l in plain] == want, plain
assert plain[4] == "000220F = NaN", plain[4]
PY
report "CSV and JSON shapes" "$([ $? = 0 ] && echo 1)" "$(cat "$work/shape.check")"

# --- A write that makes the driver switch RUN to MONITOR says so, each time.
mode_line='switched unit 00 from RUN to MONITOR mode'
for round in 1 2; do
  ctl mode 0 run >/dev/null
  timeout 30 "$poll" -p "$link" 000300 -w 7 >/dev/null 2>"$work/mode.err"
  report "RUN to MONITOR said (write $round)" "$(grep -q "$mode_line" "$work/mode.err" && echo 1)" "$(cat "$work/mode.err")"
done
timeout 30 "$poll" -p "$link" 000300 -w 8 >/dev/null 2>"$work/mode.err"
report "already in MONITOR: nothing said" "$([ ! -s "$work/mode.err" ] && echo 1)" "$(cat "$work/mode.err")"

# --- The live display on a terminal (script(1) gives it one): -v lines stay
# above the redrawn values, a header counts the polls, and after Ctrl-C the
# stop message and the statistics start at the left edge of their lines.
if command -v script >/dev/null; then
  ctl fault no-reply unit=0 header=RD count=-1 >/dev/null
  mkfifo "$work/tty.in"
  script -qfec "exec $poll -v -p $link -t 20 -i 100 -l 00SR 000100" "$work/tty.out" <"$work/tty.in" >/dev/null 2>&1 &
  script_pid=$!
  exec 7>"$work/tty.in"
  for _ in $(seq 600); do [ "$(grep -c 'poll [0-9]* at' "$work/tty.out")" -ge 3 ] && break; sleep 0.05; done
  kill -INT "$(pgrep -P "$script_pid")"
  for _ in $(seq 600); do kill -0 "$script_pid" 2>/dev/null || break; sleep 0.05; done
  exec 7>&-
  wait "$script_pid"
  python3 - "$work/tty.out" <<'PY' >"$work/tty.check" 2>&1
import re, sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
screen, row, col, i = [""], 0, 0, 0
while i < len(data):  # a terminal: \r, \n, ESC[nA, ESC[J, ESC[K and text
    m = re.match(r"\x1b\[(\d*)([A-Za-z])", data[i:])
    if m:
        n = int(m.group(1) or 1)
        if m.group(2) == "A": row = max(0, row - n)
        if m.group(2) == "J": del screen[row + 1:]
        if m.group(2) in "JK": screen[row] = screen[row][:col]
        i += len(m.group(0))
        continue
    c = data[i]
    if c == "\r": col = 0
    elif c == "\n":
        row, col = row + 1, 0
        if row == len(screen): screen.append("")
    else:
        line = screen[row].ljust(col)
        screen[row], col = line[:col] + c + line[col + 1:], col + 1
    i += 1
headers = [l for l in screen if re.search(r"\| +poll \d+ at", l)]
polls = int(re.search(r"poll (\d+) at", headers[-1]).group(1))
assert len(headers) == 1 or (len(headers) == 2 and "stopping" in "".join(screen)), headers
assert "9600 7E2" in headers[-1] and "unit 00" in headers[-1], headers
last = screen.index(headers[-1])
assert re.match(r"00SR = \d+ \(0x[0-9A-F]{4}\) (RUN|MONITOR|PROGRAM)$", screen[last + 1]), screen[last + 1]
assert screen[last + 2].startswith("000100 = (failed: DoRead() error receiving data, retry 3"), screen[last + 2]
retries = [l for l in screen if re.match(r"[0-9:.]+ driver\[8\] DUVAD> DoRead\(\) error receiving data, retry 3 '000100'$", l)]
assert len(retries) >= polls, (len(retries), polls)
assert any(l.startswith("hostlink-poll: stopping after the transaction under way") for l in screen), screen
assert any(re.match(r"hostlink-poll: \d+ polls, ", l) for l in screen), screen
PY
  report "live display: header, values, -v lines kept, clean stop" "$([ $? = 0 ] && echo 1)" \
    "$(cat "$work/tty.check"; cat -v "$work/tty.out" | tail -n 8)"
  ctl clear-faults >/dev/null
fi

out=$("$poll" --version)
report "--version" "$([[ $out =~ ^hostlink-poll\ [0-9]+\.[0-9]+\.[0-9]+$ ]] && echo 1)" "$out"

echo quit >&3
exec 3>&-
wait "$sim_pid"
sim_pid=
exit $fail
