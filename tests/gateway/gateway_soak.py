#!/usr/bin/python3
"""Soak of hostlink-gateway: many Modbus clients (pymodbus) reading and
writing for a set time through the gateway, against hostlink-sim lines with
random faults. Checks that every acknowledged write is in the simulator's
memory at the end (or was overwritten by a later attempt at that address),
that no read returns a value the PLC never held, and that the gateway's
resident memory stays flat.
Usage: gateway_soak.py GATEWAY SIM SECONDS CLIENTS FAULT_RATE"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from pymodbus.client import ModbusTcpClient

import harness

GATEWAY, SIM = sys.argv[1:3]
SECONDS, CLIENTS, FAULT_RATE = float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
WORK = tempfile.mkdtemp(prefix="gwsoak.")
LINES = 2            # simulator processes, one line each
UNITS = (0, 1)       # on every line; Modbus unit = line * 10 + unit + 1
SHARED = 32          # DM 0..31 of every unit: written by everyone, scanned
OWN = 8              # DM 1000 + client * OWN: written by one client


class Sim(harness.Sim):
    """A simulator with random faults; its memory read from any thread."""

    def __init__(self, seed):
        super().__init__(SIM, UNITS, extra=["--fault-rate", str(FAULT_RATE), "--seed", str(seed)])
        self.lock = threading.Lock()

    def dm(self, unit, first, count):
        with self.lock:
            return self.words(unit, "DM", first, count)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class History:
    """Every value sent to every word (acknowledged or not), in order."""

    def __init__(self):
        self.lock = threading.Lock()
        # (line, unit, word) -> [[value, acknowledged, sent at, acknowledged at]]
        self.sent = {}

    def attempt(self, key, values):
        with self.lock:
            entries = []
            for i, v in enumerate(values):
                lst = self.sent.setdefault((key[0], key[1], key[2] + i), [])
                lst.append([v, False, time.monotonic(), float("inf")])
                entries.append(lst[-1])
            return entries

    def held(self, key):
        with self.lock:
            return {0} | {a[0] for a in self.sent.get(key, [])}


def main():
    sims = [Sim(seed=7 + i) for i in range(LINES)]
    config = "[modbus]\nport = 0\nmax_connections = %d\ncache_age_ms = 1000\n[http]\nport = 0\n" % (CLIENTS + 4)
    for i, sim in enumerate(sims):
        config += f'\n[[line]]\nname = "line{i}"\nport = "{sim.port}"\nreply_timeout_ms = 300\n'
        config += "backoff_min_ms = 200\nbackoff_max_ms = 1000\n"
        for unit in UNITS:
            config += f"[[line.unit]]\nid = {unit}\nmodbus_unit = {i * 10 + unit + 1}\n"
            config += f'[[line.unit.tag]]\naddress = "{unit:02d}0000"\ncount = {SHARED}\nperiod_ms = 200\n'
    path = os.path.join(WORK, "soak.toml")
    with open(path, "w") as f:
        f.write(config)
    log = open(path + ".log", "w")
    gw = subprocess.Popen([GATEWAY, path], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    port = http = None
    while time.monotonic() < deadline and not (port and http):
        text = open(path + ".log").read()
        m = re.search(r"modbus: listening on \S+ port (\d+)", text)
        h = re.search(r"http: listening on \S+ port (\d+)", text)
        port, http = m and int(m.group(1)), h and int(h.group(1))
        time.sleep(0.1)
    if not port:
        print("the gateway did not start:", open(path + ".log").read())
        return 1

    history = History()
    stats = {"reads": 0, "writes": 0, "acked": 0, "exceptions": 0, "bad_reads": []}
    stats_lock = threading.Lock()
    stop_at = time.monotonic() + SECONDS

    def client_loop(index):
        rng = random.Random(index)
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=15)
        c.connect()
        local = {"reads": 0, "writes": 0, "acked": 0, "exceptions": 0, "bad_reads": []}
        while time.monotonic() < stop_at:
            line = rng.randrange(LINES)
            unit = rng.choice(UNITS)
            slave = line * 10 + unit + 1
            own = 1000 + index * OWN
            if rng.random() < 0.4:
                if rng.random() < 0.5:
                    first, count = rng.randrange(SHARED - 4), rng.randint(1, 4)
                else:
                    first, count = own + rng.randrange(OWN - 3), rng.randint(1, 3)
                values = [rng.randrange(65536) for _ in range(count)]
                entries = history.attempt((line, unit, first), values)
                r = c.write_registers(first, values, slave=slave) if count > 1 or rng.random() < 0.5 \
                    else c.write_register(first, values[0], slave=slave)
                local["writes"] += 1
                if r.isError():
                    local["exceptions"] += 1
                else:
                    local["acked"] += 1
                    with history.lock:
                        for e in entries:
                            e[1], e[3] = True, time.monotonic()
            else:
                first, count = (rng.randrange(SHARED - 8), 8) if rng.random() < 0.6 else (own, OWN)
                r = c.read_holding_registers(first, count, slave=slave)
                local["reads"] += 1
                if r.isError():
                    local["exceptions"] += 1
                    continue
                for i, v in enumerate(r.registers):
                    if v not in history.held((line, unit, first + i)):
                        local["bad_reads"].append((line, unit, first + i, v))
        c.close()
        with stats_lock:
            for k in ("reads", "writes", "acked", "exceptions"):
                stats[k] += local[k]
            stats["bad_reads"] += local["bad_reads"]

    threads = [threading.Thread(target=client_loop, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    samples = []
    while any(t.is_alive() for t in threads):
        samples.append((time.monotonic(), rss_kib(gw.pid)))
        time.sleep(1)
    for t in threads:
        t.join()
    # The line may still carry a retry; let it settle before reading memory.
    time.sleep(2)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=20) as response:
            metrics = response.read().decode()
    except OSError as e:
        metrics = str(e)
    gw.send_signal(signal.SIGTERM)
    gw.wait(20)

    lost = []
    for (line, unit, word), attempts in sorted(history.sent.items()):
        # The memory may hold any attempt that no acknowledged attempt
        # followed entirely (one sent after it was acknowledged); an
        # unacknowledged attempt may have landed at any time.
        acked_starts = [a[2] for a in attempts if a[1]]
        if not acked_starts:
            continue
        possible = {a[0] for a in attempts if not any(start > a[3] for start in acked_starts)}
        actual = sims[line].dm(unit, word, 1)[0]
        if actual not in possible:
            lost.append((line, unit, word, actual, sorted(possible)))
    for sim in sims:
        sim.stop()

    warm = [kib for t, kib in samples if t - samples[0][0] >= min(10, SECONDS / 4)] or [s[1] for s in samples]
    growth = warm[-1] - warm[0]
    print(f"soak: {SECONDS:.0f} s, {CLIENTS} clients, {LINES} lines x {len(UNITS)} units, fault rate {FAULT_RATE}")
    print(f"  requests: {stats['reads']} reads, {stats['writes']} writes ({stats['acked']} acknowledged), "
          f"{stats['exceptions']} exceptions")
    print(f"  words written: {len(history.sent)}; acknowledged writes missing from the PLC: {len(lost)}")
    print(f"  reads with a value the PLC never held: {len(stats['bad_reads'])}")
    print(f"  resident memory: {samples[0][1]} KiB at start, {warm[0]} KiB after warm-up, {warm[-1]} KiB at the end "
          f"(growth {growth} KiB), peak {max(s[1] for s in samples)} KiB")
    for name in ("hostlink_gateway_transactions_total", "hostlink_gateway_failures_total",
                 "hostlink_gateway_demotions_total", "hostlink_gateway_modbus_cache_answers_total",
                 "hostlink_gateway_modbus_requests_total"):
        for line in metrics.splitlines():
            if line.startswith(name):
                print("  " + line)
    failed = False
    if lost:
        print("FAIL acknowledged writes missing:", lost[:10])
        failed = True
    if stats["bad_reads"]:
        print("FAIL reads of values never held:", stats["bad_reads"][:10])
        failed = True
    # Flat: under 4 MiB or 10 % growth after the warm-up.
    if growth > max(4096, warm[0] // 10):
        print("FAIL resident memory grew")
        failed = True
    if stats["acked"] == 0:
        print("FAIL no write was acknowledged")
        failed = True
    print("soak: FAIL" if failed else "soak: ok")
    return 1 if failed else 0


try:
    sys.exit(main())
finally:
    shutil.rmtree(WORK, ignore_errors=True)
