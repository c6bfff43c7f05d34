#!/usr/bin/python3
"""How much one hostlink-gateway carries onto MQTT on this machine: L serial
lines (hostlink-sim on pseudo-terminals, paced at 57600 baud), each with T
one-word tags scanned every P ms, values changing faster than the scans, a
mosquitto broker and a mosquitto_sub on loopback. Prints, per case, the
values published per second against what the scans offer (the ratio says
whether the gateway keeps up), the line's planned load (line busy, as
--plan prints it), the gateway's and the broker's CPU (share of one core)
and the gateway's resident size.
Usage: mqtt_bench.py BUILD_DIR [--quick]"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1]
QUICK = "--quick" in sys.argv
GATEWAY = os.path.join(BUILD, "tools", "hostlink-gateway")
SIM = os.path.join(BUILD, "tools", "hostlink-sim")
WORK = tempfile.mkdtemp(prefix="mqttbench.")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def run_case(lines, tags, period_ms, seconds):
    procs = []
    try:
        port = free_port()
        conf = os.path.join(WORK, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.append(broker)
        wait_port(port)
        sims = []
        for _ in range(lines):
            sim = subprocess.Popen([SIM, "-u", "0", "-b", "57600", "--pace"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, bufsize=1)
            procs.append(sim)
            sims.append((sim, sim.stdout.readline().strip()))
        text = f'name = "bench"\n[modbus]\nenabled = false\n[mqtt]\nport = {port}\nprefix = "bench"\n'
        for i, (_, pty) in enumerate(sims):
            text += f'[[line]]\nname = "l{i}"\nport = "{pty}"\nbaud = 57600\n[[line.unit]]\nid = 0\nmodbus_unit = {i + 1}\n'
            for t in range(tags):
                text += f'[[line.unit.tag]]\nname = "t{t}"\naddress = "00{t:04d}"\nperiod_ms = {period_ms}\n'
        path = os.path.join(WORK, "gw.toml")
        with open(path, "w") as f:
            f.write(text)
        plan = subprocess.run([GATEWAY, "--plan", path], capture_output=True, text=True, timeout=60).stdout
        busy = float(re.search(r"load: ([\d.]+) % busy", plan).group(1)) / 100
        gw = subprocess.Popen([GATEWAY, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(gw)
        # Values change every 50 ms, faster than any scan here.
        stop = threading.Event()

        def change():
            n = 0
            while not stop.is_set():
                n = (n + 1) & 0xFFFF
                words = " ".join(f"{(n + t) & 0xFFFF:04X}" for t in range(tags))
                for sim, _ in sims:
                    sim.stdin.write(f"set 0 DM 0 {words}\n")
                    sim.stdin.flush()
                    sim.stdout.readline()
                stop.wait(0.05)
        changer = threading.Thread(target=change, daemon=True)
        changer.start()
        time.sleep(3)  # warm up: connected, scans on their grid
        counter = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "bench/bench/+/+/+", "-q", "0"],
                                   stdout=subprocess.PIPE)
        procs.append(counter)
        count = [0]

        def read():
            for _ in counter.stdout:
                count[0] += 1
        threading.Thread(target=read, daemon=True).start()
        time.sleep(1)
        start_count, start = count[0], time.monotonic()
        gw_cpu, broker_cpu = cpu_seconds(gw.pid), cpu_seconds(broker.pid)
        time.sleep(seconds)
        wall = time.monotonic() - start
        rate = (count[0] - start_count) / wall
        gw_share = (cpu_seconds(gw.pid) - gw_cpu) / wall
        broker_share = (cpu_seconds(broker.pid) - broker_cpu) / wall
        rss = rss_kb(gw.pid)
        if gw.poll() is not None:
            raise RuntimeError("the gateway ended during the run")
        stop.set()
        changer.join(5)
        offered = lines * tags * 1000.0 / period_ms
        return offered, rate, gw_share, broker_share, rss, busy
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    cases = [(1, 100, 200), (4, 100, 200), (8, 100, 200), (16, 100, 200), (8, 100, 100), (32, 50, 500)]
    if QUICK:
        cases = [(1, 100, 200), (4, 100, 200)]
    seconds = 4 if QUICK else 10
    load = os.getloadavg()[0]
    print(f"== MQTT publishing: one gateway, lines at 57600 baud (paced simulators), one-word tags, "
          f"values changing every 50 ms; {os.cpu_count()} cores, load average {load:.1f} at start")
    print(f"{'lines':>5} {'tags/line':>9} {'period ms':>9} {'offered/s':>10} {'published/s':>11} {'ratio':>6} "
          f"{'line busy':>9} {'gateway cpu':>11} {'broker cpu':>10} {'gateway rss kB':>14}")
    for lines, tags, period in cases:
        offered, rate, gw, broker, rss, busy = run_case(lines, tags, period, seconds)
        print(f"{lines:5d} {tags:9d} {period:9d} {offered:10.0f} {rate:11.0f} {rate / offered:6.2f} "
              f"{busy * 100:8.0f}% {gw * 100:10.1f}% {broker * 100:9.1f}% {rss:14d}", flush=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        import shutil
        shutil.rmtree(WORK, ignore_errors=True)
