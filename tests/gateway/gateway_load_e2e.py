#!/usr/bin/python3
"""The gateway's promises under load, end to end with pymodbus against
hostlink-sim lines: a write's answer is its outcome, scans keep their pace
while clients keep the line busy, and a stop answers every request.

Usage: gateway_load_e2e.py HOSTLINK-GATEWAY HOSTLINK-SIM CASE"""
import re
import signal
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient

import harness
from harness import CLEANUP, check, line_config, wait_for

GATEWAY, SIM, CASE = sys.argv[1:4]
WORK = harness.work_dir("gwload.")

# Modbus exception codes (Modbus application protocol V1.1b3, section 7).
ILLEGAL_ADDRESS, ILLEGAL_VALUE, PATH_UNAVAILABLE, TARGET_FAILED = 2, 3, 0x0A, 0x0B


class Gateway(harness.Gateway):
    """hostlink-gateway on a configuration, with an ephemeral Modbus port."""

    def __init__(self, config):
        super().__init__(GATEWAY, WORK, config, lambda log: re.search(r"listening on \S+ port (\d+)", log), timeout=20)
        self.port = int(self.ready.group(1))

    def client(self, timeout=20):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=timeout, retries=0)
        c.connect()
        CLEANUP.append(c.close)
        return c


def exception_code(result):
    return getattr(result, "exception_code", None) if result.isError() else None


# Unit 0 with its DM words as holding registers and their bits as coils.
UNIT = """
[[line.unit]]
id = 0
[[line.unit.modbus]]
table = "holding_registers"
start = 0
count = 1000
area = "DM"
word = 0
[[line.unit.modbus]]
table = "coils"
start = 0
count = 16000
area = "DM"
word = 0
"""


def words_of(bits):
    """Coils as the PLC words they land in: 16 per word, bit 0 first."""
    words = [0] * ((len(bits) + 15) // 16)
    for i, on in enumerate(bits):
        if on:
            words[i // 16] |= 1 << (i % 16)
    return words


# ---------------------------------------------------------------- cases

def case_write_long():
    """The longest coil write (1968 coils): done and answered with its
    result on a fast line; refused before anything is sent where the line
    cannot finish it within request_timeout_ms; and after a failure answer
    nothing of it reaches the PLC later."""
    coils = [(i * 7) % 3 == 0 for i in range(1968)]
    sim = harness.Sim(SIM, [0])
    gw = Gateway("[modbus]\nport = 0\n" + line_config(sim.port, UNIT))
    c = gw.client()
    r = c.write_coils(0, coils, slave=1)
    check("1968 coils: answered ok", not r.isError(), r)
    check("... and every word is in the PLC when the answer comes", sim.words(0, "DM", 0, 123) == words_of(coils))

    sim.cmd("set 0 DM 200 " + " ".join(["0000"] * 123))
    sim.cmd("fault end-code header=WD code=15")
    r = c.write_coils(200 * 16, coils, slave=1)
    check("a write the PLC refuses: illegal data address", exception_code(r) == ILLEGAL_ADDRESS, r)
    at_answer = sim.words(0, "DM", 200, 123)
    time.sleep(1.0)
    check("nothing of it was written, then or later",
          at_answer == [0] * 123 and sim.words(0, "DM", 200, 123) == [0] * 123, at_answer)
    gw.stop()

    # A paced 9600 baud line: the long write needs about a second, more than
    # the client waits; one register fits.
    slow = harness.Sim(SIM, [0], extra=("--pace",))
    slow.cmd("set 0 DM 0 " + " ".join(["0000"] * 123))
    gw = Gateway("[modbus]\nport = 0\nrequest_timeout_ms = 700\n" + line_config(slow.port, UNIT))
    c = gw.client()
    r = c.write_coils(0, coils, slave=1)
    check("a write the line cannot finish in time: refused with illegal data value",
          exception_code(r) == ILLEGAL_VALUE, r)
    time.sleep(1.0)
    check("... and nothing of it was sent", slow.words(0, "DM", 0, 123) == [0] * 123)
    r = c.write_register(5, 0x1234, slave=1)
    check("a one-register write on the same line is done", not r.isError() and slow.words(0, "DM", 5) == [0x1234], r)


def http_status(gw):
    import json
    import urllib.request
    found = wait_for(lambda: re.search(r"http: listening on \S+ port (\d+)", gw.log()), timeout=20)
    if not found:
        raise RuntimeError("the HTTP listener did not start: " + gw.log())
    with urllib.request.urlopen(f"http://127.0.0.1:{found.group(1)}/status", timeout=20) as response:
        return json.loads(response.read().decode())["lines"][0]


def case_fair():
    """Two writers and three readers of unscanned words keep the built-in
    simulator's paced 9600 baud line busy: the due scans still run within
    twice their period, the tags stay good, and the clients are served."""
    period = 0.5
    gw = Gateway("[modbus]\nport = 0\n[http]\nport = 0\n" + f"""
[[line]]
name = "busy"
port = "sim"
reply_timeout_ms = 200
[[line.unit]]
id = 0
[[line.unit.tag]]
name = "level"
address = "000000"
count = 10
period_ms = {int(period * 1000)}
[[line.unit.tag]]
name = "flow"
address = "000100"
count = 4
period_ms = {int(period * 1000)}
""")
    wait_for(lambda: all(t["quality"] == "good" for t in http_status(gw)["tags"]), timeout=20, step=0.2)
    stop = threading.Event()
    served = {"writes": 0, "reads": 0}

    def writer(n):
        c = gw.client(timeout=5)
        while not stop.is_set():
            if not c.write_registers(1000 + 10 * n, [n] * 10, slave=1).isError():
                served["writes"] += 1

    def reader(n):
        c = gw.client(timeout=5)
        while not stop.is_set():
            if not c.read_holding_registers(2000 + 100 * n, 50, slave=1).isError():
                served["reads"] += 1

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
    threads += [threading.Thread(target=reader, args=(n,)) for n in range(3)]
    before = http_status(gw)
    for t in threads:
        t.start()
    worst_age, not_good = 0.0, []
    end = time.monotonic() + 6
    while time.monotonic() < end:
        for tag in http_status(gw)["tags"]:
            worst_age = max(worst_age, tag.get("age_s", 99))
            if tag["quality"] != "good":
                not_good.append(tag)
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join(20)
    after = http_status(gw)
    check("scans kept running under the clients' load", after["scans"] - before["scans"] >= 2 * 6 / period * 0.5,
          (before["scans"], after["scans"]))
    check(f"the largest scan lag stays under twice the period ({2 * period} s)",
          after["scan_lag_max_ms"] < 2000 * period, after["scan_lag_max_ms"])
    check("no tag grew older than the period plus twice the period", worst_age < 3 * period, worst_age)
    check("the tags stayed good", not not_good, not_good[:3])
    check("the clients were served too", served["writes"] > 0 and served["reads"] > 0, served)


def case_overdue():
    """A line that cannot scan (its unit is held up by late replies within
    the reply timeout) turns the tags stale with the reason "overdue" in
    /status, and good again once the line keeps up."""
    sim = harness.Sim(SIM, [0])
    gw = Gateway("[modbus]\nport = 0\n[http]\nport = 0\n" + f"""
[[line]]
name = "late"
port = "{sim.port}"
reply_timeout_ms = 3000
[[line.unit]]
id = 0
[[line.unit.tag]]
name = "level"
address = "000000"
period_ms = 100
""")
    check("the tag is good at first",
          wait_for(lambda: http_status(gw)["tags"][0]["quality"] == "good", timeout=20, step=0.1))
    sim.cmd("fault late-reply delay=1500 count=1")
    check("a scan held up beyond three periods: stale, overdue",
          wait_for(lambda: (lambda t: t["quality"] == "stale" and t.get("reason") == "overdue")(
              http_status(gw)["tags"][0]), timeout=20, step=0.05), http_status(gw)["tags"])
    check("good again after the next scan",
          wait_for(lambda: http_status(gw)["tags"][0]["quality"] == "good", timeout=20, step=0.1))


def case_stop():
    """SIGTERM with 15 writes queued on a paced line: every client gets an
    answer (its result, or 0A for a write not started), the connections
    close, and a write answered 0A is not done."""
    sim = harness.Sim(SIM, [0], extra=("--pace",))
    sim.cmd("set 0 DM 0 " + " ".join(["0000"] * 15))
    gw = Gateway("[modbus]\nport = 0\nrequest_timeout_ms = 30000\n" + line_config(sim.port, UNIT))
    answers = [None] * 15

    def write(n):
        c = gw.client(timeout=30)
        try:
            answers[n] = c.write_registers(n, [n + 1] * 1, slave=1)
        except Exception as e:  # a connection closed without an answer
            answers[n] = e
    threads = [threading.Thread(target=write, args=(n,)) for n in range(15)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # the first writes are under way, the others queued
    gw.proc.send_signal(signal.SIGTERM)
    for t in threads:
        t.join(30)
    ended = wait_for(lambda: gw.proc.poll() is not None, timeout=30)
    check("the gateway ended", ended, gw.log())
    done = sim.words(0, "DM", 0, 15)
    unanswered = [n for n, a in enumerate(answers) if not hasattr(a, "isError")]
    check("every write got an answer", not unanswered, [(n, answers[n]) for n in unanswered])
    ok = [n for n, a in enumerate(answers) if hasattr(a, "isError") and not a.isError()]
    refused = [n for n, a in enumerate(answers) if hasattr(a, "isError") and exception_code(a) == PATH_UNAVAILABLE]
    check("each answer is its result or path unavailable (0A)", len(ok) + len(refused) == 15, answers)
    check("some were under way, some not started", ok and refused, (ok, refused))
    check("the writes answered ok are done, those answered 0A are not",
          all(done[n] == n + 1 for n in ok) and all(done[n] == 0 for n in refused), (done, ok, refused))


def case_stop_silent():
    """SIGTERM while a write waits on a PLC that never answers, with the
    longest reply timeout the configuration takes: the gateway still ends
    within the unit's TimeoutStopSec (30 s), saying why, and never answers
    that write as done."""
    sim = harness.Sim(SIM, [0])
    sim.cmd("fault no-reply unit=0 count=-1")
    gw = Gateway("[modbus]\nport = 0\nrequest_timeout_ms = 60000\n" + f"""
[[line]]
name = "silent"
port = "{sim.port}"
reply_timeout_ms = 600000
""" + UNIT)
    answer = []

    def write():
        c = gw.client(timeout=40)
        try:
            answer.append(c.write_registers(5, [7], slave=1))
        except Exception as e:  # the connection closed without an answer
            answer.append(e)
    writer = threading.Thread(target=write)
    writer.start()
    time.sleep(1.0)  # the write is inside its first attempt
    began = time.monotonic()
    gw.proc.send_signal(signal.SIGTERM)
    ended = wait_for(lambda: gw.proc.poll() is not None, timeout=35)
    took = time.monotonic() - began
    check("the gateway ended within TimeoutStopSec", ended and took < 30, (took, gw.log()))
    check("it said it ended without the transaction's result", "ending without its result" in gw.log(), gw.log())
    writer.join(45)
    a = answer[0] if answer else None
    check("the write was not answered as done", not (hasattr(a, "isError") and not a.isError()), a)


def poll(gw, count, expected, stop, results, timeout=1.0, every=1.0):
    """A SCADA-like client: reads `count` holding registers of unit 1 every
    `every` s with a `timeout` s client timeout until stop is set, and
    appends whether each answer came in time and held `expected()`; after a
    timeout it connects afresh, so that a late answer is never taken for
    the next one."""
    c = gw.client(timeout=timeout)
    while not stop.is_set():
        start = time.monotonic()
        try:
            r = c.read_holding_registers(0, count, slave=1)
            good = not r.isError() and r.registers == expected() and time.monotonic() - start <= timeout
        except Exception:  # a timeout, as pymodbus reports it
            good = False
        results.append(good)
        if not good:
            c.close()
            c = gw.client(timeout=timeout)
        time.sleep(max(0.0, every - (time.monotonic() - start)))


def case_learn():
    """Two clients poll 125 unscanned registers every second with a 1 s
    timeout on a paced 9600 baud line: each read on demand takes 0.63 s, so
    the two queue past their timeout. The range joins the line's scans
    after a few polls, the answers come from the cache in time and show the
    PLC's words (a change too); once the clients stop, it leaves the scans
    and its words are read on demand again."""
    sim = harness.Sim(SIM, [0], extra=("--pace",))
    first = [0x1000 + i for i in range(125)]
    second = [0x2000 + i for i in range(125)]
    for at in range(0, 125, 25):
        sim.cmd("set 0 DM %d %s" % (at, " ".join("%04X" % w for w in first[at:at + 25])))
    gw = Gateway("[modbus]\nport = 0\n[http]\nport = 0\n" + f"""
[[line]]
name = "learn"
port = "{sim.port}"
reply_timeout_ms = 1000
[[line.unit]]
id = 0
""")
    expected = [first]
    stop = threading.Event()
    results = [[], []]
    threads = [threading.Thread(target=poll, args=(gw, 125, lambda: expected[0], stop, results[n]))
               for n in range(2)]
    for t in threads:
        t.start()
    learned = wait_for(lambda: http_status(gw)["learned_scans"] == 1, timeout=30, step=0.5)
    check("the polled range joins the line's scans", learned, http_status(gw))
    warm = [len(r) + 2 for r in results]  # and the reads on demand still queued
    time.sleep(12)
    # The PLC's words change: the cached answers follow.
    for at in range(0, 125, 25):
        sim.cmd("set 0 DM %d %s" % (at, " ".join("%04X" % w for w in second[at:at + 25])))
    expected[0] = second
    time.sleep(6)
    stop.set()
    for t in threads:
        t.join(20)
    measured = [r[w:] for r, w in zip(results, warm)]
    good = sum(sum(m) for m in measured)
    polls = sum(len(m) for m in measured)
    # The benchmark measures the fraction; here only that most answers,
    # the change included, come in time on a busy machine.
    check("after the warm-up most polls are answered in time with the PLC's words",
          polls >= 20 and good >= 0.7 * polls, (good, polls, results))
    check("the answers after the change show the new words", any(m[-3:] and all(m[-3:]) for m in measured),
          measured)
    check("the warm-up took a few polls", max(warm) <= 14, warm)
    left = wait_for(lambda: http_status(gw)["learned_scans"] == 0, timeout=40, step=0.5)
    check("once the clients stop, the range leaves the scans", left, http_status(gw))
    # Its words are no longer answered as scanned: each read goes to the PLC.
    c = gw.client(timeout=10)
    before = http_status(gw)["on_demand_reads"]
    answers = [c.read_holding_registers(0, 125, slave=1) for _ in range(2)]
    after = http_status(gw)["on_demand_reads"]
    check("after it left, reads of its words are read on demand", after - before == 2 and
          all(not r.isError() and r.registers == second for r in answers), (before, after, answers))


harness.run(globals(), CASE)
