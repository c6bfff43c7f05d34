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


harness.run(globals(), CASE)
