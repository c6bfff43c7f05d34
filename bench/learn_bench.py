#!/usr/bin/python3
"""Scans that learn, measured: two Modbus clients (pymodbus) poll the same
125 unscanned holding registers every second with a 1 s client timeout
through hostlink-gateway on one 9600 baud line (hostlink-sim on a
pseudo-terminal, paced). One read of 125 words takes about 0.63 s on the
wire, so reads on demand queue past the clients' timeout. Prints, with
learning off (learn_share = 0) and on (the default), the fraction of polls
answered in time with the PLC's words after a warm-up of a few polls, and
the gain. Goal with learning: at least 0.95.
Usage: learn_bench.py BUILD_DIR [--quick]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from pymodbus.client import ModbusTcpClient

BUILD = sys.argv[1]
QUICK = "--quick" in sys.argv
GATEWAY = os.path.join(BUILD, "tools", "hostlink-gateway")
SIM = os.path.join(BUILD, "tools", "hostlink-sim")
WORK = tempfile.mkdtemp(prefix="learnbench.")
WARMUP = 5  # polls of each client before counting
WORDS = [0x1000 + i for i in range(125)]


def poll(port, seconds, results):
    """Every second: read 125 registers with a 1 s timeout; True when the
    answer came in time with the PLC's words. After a timeout the client
    connects afresh, so that a late answer is never taken for the next."""
    def connect():
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=1.0, retries=0)
        c.connect()
        return c

    c = connect()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            r = c.read_holding_registers(0, 125, slave=1)
            good = not r.isError() and r.registers == WORDS and time.monotonic() - start <= 1.0
        except Exception:
            good = False
        results.append(good)
        if not good:
            c.close()
            c = connect()
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
    c.close()


def run_case(learn_share, seconds):
    procs = []
    try:
        sim = subprocess.Popen([SIM, "-u", "0", "-b", "9600", "--pace"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, bufsize=1)
        procs.append(sim)
        pty = sim.stdout.readline().strip()
        for at in range(0, 125, 25):
            sim.stdin.write("set 0 DM %d %s\n" % (at, " ".join("%04X" % w for w in WORDS[at:at + 25])))
            sim.stdin.flush()
            sim.stdout.readline()
        path = os.path.join(WORK, "gw.toml")
        with open(path, "w") as f:
            f.write(f'[modbus]\nport = 0\n[[line]]\nport = "{pty}"\nbaud = 9600\nlearn_share = {learn_share}\n'
                    "[[line.unit]]\nid = 0\n")
        log_path = path + ".log"
        with open(log_path, "w") as log:
            gw = subprocess.Popen([GATEWAY, path], stdout=log, stderr=subprocess.STDOUT)
        procs.append(gw)
        port = None
        end = time.monotonic() + 20
        while port is None and time.monotonic() < end and gw.poll() is None:
            with open(log_path) as f:
                found = re.search(r"listening on \S+ port (\d+)", f.read())
            port = int(found.group(1)) if found else None
            time.sleep(0.05)
        if port is None:
            raise RuntimeError("the gateway did not start")
        results = [[], []]
        threads = [threading.Thread(target=poll, args=(port, seconds, r)) for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        counted = [r[WARMUP:] for r in results]
        good = sum(sum(c) for c in counted)
        polls = sum(len(c) for c in counted)
        return good, polls, sum(sum(r[:WARMUP]) for r in results)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    seconds = 20 if QUICK else 45
    print(f"== scans that learn: 2 clients polling 125 unscanned registers every 1 s (1 s timeout), 9600 baud, "
          f"{seconds} s, the first {WARMUP} polls of each not counted")
    fractions = {}
    try:
        for name, share in (("on demand only (learn_share 0)", 0), ("scans that learn (learn_share 0.5)", 0.5)):
            good, polls, warm = run_case(share, seconds)
            fractions[share] = good / polls if polls else 0.0
            print(f"  {name:36s} good answers {good:3d}/{polls:3d} = {fractions[share]:.3f}"
                  f"  (warm-up: {warm}/{2 * WARMUP})")
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    on = fractions.get(0.5, 0.0)
    print(f"  good-answer fraction with learning: {on:.3f} (goal >= 0.95: {'met' if on >= 0.95 else 'MISSED'});"
          f" without: {fractions.get(0, 0.0):.3f}")


main()
