#!/usr/bin/python3
"""hostlink-gateway end to end, on loopback, against hostlink-sim lines on
pseudo-terminals, with clients this project did not write (mbpoll and
pymodbus). Values are checked in the simulator's memory through its control
commands. Usage: gateway_e2e.py GATEWAY SIM MBPOLL CASE"""
import os
import random
import re
import json
import shutil
import signal
import socket
import string
import struct
import subprocess
import sys
import time

from pymodbus.client import ModbusTcpClient

import harness
from harness import CLEANUP, check, line_config, wait_for

GATEWAY, SIM, MBPOLL, CASE = sys.argv[1:5]
WORK = harness.work_dir("gwtest.")

# Modbus exception codes (Modbus application protocol V1.1b3, section 7).
ILLEGAL_ADDRESS, PATH_UNAVAILABLE, TARGET_FAILED = 2, 0x0A, 0x0B


def Sim(units, link=None):
    return harness.Sim(SIM, units, link)


class Gateway(harness.Gateway):
    """hostlink-gateway on a configuration, with an ephemeral Modbus port."""

    def __init__(self, config, args=()):
        super().__init__(GATEWAY, WORK, config, lambda log: re.search(r"listening on \S+ port (\d+)", log), timeout=20,
                         args=args)
        self.port = int(self.ready.group(1))

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=20)
        c.connect()
        CLEANUP.append(c.close)
        return c


SERVER = """
[modbus]
port = 0
"""


def exception_code(result):
    return getattr(result, "exception_code", None) if result.isError() else None


def mbpoll(port, *args):
    out = subprocess.run([MBPOLL, "-m", "tcp", "-p", str(port), "-0", "-1", "-o", "10", *args],
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


# ---------------------------------------------------------------- cases

def case_mbpoll():
    """mbpoll reads and writes through the gateway; the default map (DM
    words as holding registers by number) and a coil map."""
    sim = Sim([0, 1])
    gw = Gateway(SERVER + line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit]]
id = 1
[[line.unit.modbus]]
table = "coils"
start = 0
count = 32
area = "HR"
word = 5
"""))
    sim.cmd("set 0 DM 20 00FF 0100 FFFF")
    status, out = mbpoll(gw.port, "-a", "1", "-r", "20", "-c", "3", "127.0.0.1")
    check("mbpoll reads DM 20..22 as holding registers 20..22",
          status == 0 and re.search(r"\[20\]:\s+255\b", out) and re.search(r"\[21\]:\s+256\b", out)
          and re.search(r"\[22\]:\s+65535\b", out), out)
    status, out = mbpoll(gw.port, "-a", "1", "-r", "9998", "127.0.0.1", "4660", "7")
    check("mbpoll writes registers 9998, 9999 into DM 9998, 9999", status == 0 and sim.words(0, "DM", 9998, 2) == [0x1234, 7],
          out + str(sim.words(0, "DM", 9998, 2)))
    check("the write in RUN mode switched unit 00 to MONITOR, logged",
          sim.cmd("mode 0") == "monitor" and gw.log().count("from RUN to MONITOR") == 1, gw.log())
    status, out = mbpoll(gw.port, "-a", "2", "-t", "0", "-r", "3", "127.0.0.1", "1", "0", "1")
    check("mbpoll writes coils 3..5 into bits 3..5 of HR 5", status == 0 and sim.words(1, "HR", 5) == [0b101000],
          out + str(sim.words(1, "HR", 5)))
    sim.cmd("set 1 HR 6 8001")
    status, out = mbpoll(gw.port, "-a", "2", "-t", "0", "-r", "15", "-c", "3", "127.0.0.1")
    check("mbpoll reads coils 15..17 from HR 5 bit 15 and HR 6 bits 0, 1",
          status == 0 and re.search(r"\[15\]:\s+0", out) and re.search(r"\[16\]:\s+1", out)
          and re.search(r"\[17\]:\s+0", out), out)
    status, out = mbpoll(gw.port, "-a", "1", "-r", "10000", "127.0.0.1")
    check("a register past DM 9999 is an illegal address", status != 0 and "Illegal data address" in out, out)


def case_pymodbus():
    """Every table and function code with pymodbus; the exceptions."""
    sim = Sim([0, 3])
    gw = Gateway(SERVER + line_config(sim.port, """
[[line.unit]]
id = 0
modbus_unit = 10
read_only_areas = ["IR"]
[[line.unit.modbus]]
table = "holding_registers"
start = 100
count = 50
area = "DM"
word = 1000
[[line.unit.modbus]]
table = "holding_registers"
start = 150
count = 10
area = "IR"
word = 10
[[line.unit.modbus]]
table = "input_registers"
start = 0
count = 10
area = "LR"
word = 20
[[line.unit.modbus]]
table = "coils"
start = 0
count = 40
area = "DM"
word = 500
[[line.unit.modbus]]
table = "discrete_inputs"
start = 0
count = 16
area = "AR"
word = 7
[[line.unit]]
id = 3
modbus_unit = 11
read_only = true
"""))
    c = gw.client()
    sim.cmd("set 0 DM 1000 0001 0002 0003")
    r = c.read_holding_registers(100, 3, slave=10)
    check("FC3 reads DM 1000.. through the map", not r.isError() and r.registers == [1, 2, 3], r)
    r = c.write_register(149, 0xBEEF, slave=10)
    check("FC6 writes DM 1049", not r.isError() and sim.words(0, "DM", 1049) == [0xBEEF], r)
    r = c.write_registers(120, [10, 20, 30], slave=10)
    check("FC16 writes DM 1020..1022", not r.isError() and sim.words(0, "DM", 1020, 3) == [10, 20, 30], r)
    sim.cmd("set 0 LR 22 ABCD")
    r = c.read_input_registers(2, 1, slave=10)
    check("FC4 reads LR 22", not r.isError() and r.registers == [0xABCD], r)
    r = c.write_coil(17, True, slave=10)
    check("FC5 sets bit 1 of DM 501", not r.isError() and sim.words(0, "DM", 501) == [2], r)
    r = c.write_coils(30, [True] * 10, slave=10)
    check("FC15 sets DM 501 bits 14, 15 and DM 502 bits 0..7 (read-modify-write keeps bit 1)",
          not r.isError() and sim.words(0, "DM", 501, 2) == [0xC002, 0x00FF], (r, sim.words(0, "DM", 501, 2)))
    r = c.write_coils(0, [True] * 16 + [False] * 16, slave=10)
    check("FC15 over whole words writes them", not r.isError() and sim.words(0, "DM", 500, 2) == [0xFFFF, 0], r)
    r = c.read_coils(28, 12, slave=10)
    check("FC1 reads coils across words (DM 501 bits 12..15, DM 502 bits 0..7)",
          not r.isError() and r.bits[:12] == [False] * 4 + [True] * 8, r)
    sim.cmd("set 0 AR 7 8421")
    r = c.read_discrete_inputs(0, 16, slave=10)
    check("FC2 reads the bits of AR 7", not r.isError() and [i for i, b in enumerate(r.bits[:16]) if b] == [0, 5, 10, 15], r)
    r = c.read_holding_registers(145, 10, slave=10)
    check("a read across two map entries (DM and IR)", not r.isError() and len(r.registers) == 10, r)
    # Exceptions.
    r = c.read_holding_registers(160, 1, slave=10)
    check("an unmapped register: illegal data address", exception_code(r) == ILLEGAL_ADDRESS, r)
    r = c.write_register(150, 1, slave=10)
    check("a write into a read-only area: illegal data address",
          exception_code(r) == ILLEGAL_ADDRESS and sim.words(0, "IR", 10) == [0], r)
    r = c.write_register(5, 1, slave=11)
    check("a write to a read-only unit: illegal data address",
          exception_code(r) == ILLEGAL_ADDRESS and sim.words(3, "DM", 5) == [0], r)
    r = c.read_holding_registers(0, 1, slave=99)
    check("an unknown unit id: gateway path unavailable", exception_code(r) == PATH_UNAVAILABLE, r)
    sim.cmd("fault end-code code=15 header=WD")
    r = c.write_register(101, 5, slave=10)
    check("a write the PLC refuses (end code 15): illegal data address",
          exception_code(r) == ILLEGAL_ADDRESS and sim.words(0, "DM", 1001) == [2], r)
    check("the refusal is logged at the default level",
          re.search(r"unit0 refused a write: .*15", gw.log()) is not None, gw.log())
    r = c.read_holding_registers(100, 2, slave=10)
    check("the unit is still served after a refusal", not r.isError() and r.registers == [1, 2], r)


def case_silent():
    """A silent PLC gives exceptions and is demoted while the other unit on
    the line is served; it is taken back when it answers again."""
    sim = Sim([0, 1])
    gw = Gateway(SERVER + line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
count = 4
period_ms = 100
[[line.unit]]
id = 1
[[line.unit.tag]]
address = "010000"
count = 4
period_ms = 100
"""))
    c = gw.client()
    sim.cmd("set 1 DM 40 0022")
    r = c.read_holding_registers(40, 1, slave=2)
    check("both units answer", not r.isError() and r.registers == [0x22], r)
    sim.cmd("fault no-reply unit=1 count=-1")
    check("unit 01 is demoted, logged", wait_for(lambda: "unit1 does not answer" in gw.log()), gw.log())
    r = c.read_holding_registers(50, 1, slave=2)
    check("a read of the silent unit: gateway target failed to respond", exception_code(r) == TARGET_FAILED, r)
    r = c.write_register(50, 1, slave=2)
    check("a write to the silent unit: gateway target failed to respond", exception_code(r) == TARGET_FAILED, r)
    served = 0
    for i in range(20):
        sim.cmd(f"set 0 DM 60 {i:04X}")
        r = c.read_holding_registers(60, 1, slave=1)
        served += (not r.isError()) and r.registers == [i]
        w = c.write_register(61, i, slave=1)
        served += (not w.isError()) and sim.words(0, "DM", 61) == [i]
    check("unit 00 is served throughout (40 reads and writes)", served == 40, served)
    check("the demotion was logged once", gw.log().count("unit1 does not answer") == 1, gw.log())
    sim.cmd("clear-faults")
    sim.cmd("set 1 DM 70 0777")
    check("unit 01 answers again after its back-off",
          wait_for(lambda: (lambda r: not r.isError() and r.registers == [0x777])(c.read_holding_registers(70, 1, slave=2)),
                   timeout=20, step=0.2), gw.log())
    check("its return was logged once", gw.log().count("unit1 answers again") == 1, gw.log())


def case_readonly():
    """A read-only unit refuses writes with illegal data address, also while
    it is demoted: the rule needs no PLC."""
    sim = Sim([0])
    gw = Gateway(SERVER + line_config(sim.port, """
[[line.unit]]
id = 0
read_only = true
[[line.unit.tag]]
address = "000000"
period_ms = 100
"""))
    c = gw.client()
    r = c.write_register(5, 1, slave=1)
    check("a write to the read-only unit: illegal data address", exception_code(r) == ILLEGAL_ADDRESS, r)
    sim.cmd("fault no-reply unit=0 count=-1")
    check("the unit is demoted", wait_for(lambda: "unit0 does not answer" in gw.log()), gw.log())
    r = c.write_register(5, 1, slave=1)
    check("while demoted, a write is still an illegal address", exception_code(r) == ILLEGAL_ADDRESS, r)
    r = c.read_holding_registers(5, 1, slave=1)
    check("while a read gets target failed", exception_code(r) == TARGET_FAILED, r)
    sim.cmd("clear-faults")
    check("nothing was written", sim.words(0, "DM", 5) == [0])


def case_lost():
    """The serial device vanishes and returns under the same name: the loss
    and the return are logged once each; clients get an exception while it
    is gone and are served again after."""
    link = None
    while not link or os.path.exists(link):  # the driver takes 11 characters: /tmp/gXXXXX
        link = "/tmp/g" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
    sim = Sim([0], link=link)
    CLEANUP.append(lambda: os.path.lexists(link) and os.unlink(link))
    gw = Gateway(SERVER + line_config(link, """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
period_ms = 100
"""))
    c = gw.client()
    check("the line works", not c.write_register(3, 33, slave=1).isError() and sim.words(0, "DM", 3) == [33], "")
    sim.cmd("fault line-vanish")
    check("the loss is logged", wait_for(lambda: "is gone" in gw.log()), gw.log())
    check("the return is logged", wait_for(lambda: "is back" in gw.log(), timeout=30), gw.log())
    r = None
    for _ in range(100):
        r = c.write_register(4, 44, slave=1)
        if not r.isError():
            break
        check("while the device is gone: path unavailable or target failed",
              exception_code(r) in (PATH_UNAVAILABLE, TARGET_FAILED), r)
        time.sleep(0.1)
    check("a write after the return reaches the PLC", not r.isError() and sim.words(0, "DM", 4) == [44], r)
    log = gw.log()
    check("loss and return logged once each", log.count("is gone") == 1 and log.count("is back") == 1, log)


def case_cache():
    """Scanned words answer reads from the cache within its age; other
    reads and every write go to the PLC."""
    sim = Sim([0])
    sim.cmd("set 0 DM 0 0001 0002")
    gw = Gateway("""
[modbus]
port = 0
cache_age_ms = 600000
""" + line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
count = 2
period_ms = 3600000
"""))
    c = gw.client()
    check("the first scan is done", wait_for(lambda: (lambda r: not r.isError() and r.registers == [1, 2])(
        c.read_holding_registers(0, 2, slave=1))), "")
    sim.cmd("set 0 DM 0 0009 0009 0009")
    r = c.read_holding_registers(0, 2, slave=1)
    check("a scanned range is answered from the cache", not r.isError() and r.registers == [1, 2], r)
    r = c.read_holding_registers(1, 2, slave=1)
    check("a range beyond the scan is read from the PLC", not r.isError() and r.registers == [9, 9], r)
    c.write_register(0, 5, slave=1)
    r = c.read_holding_registers(0, 1, slave=1)
    check("a confirmed write updates the cache", not r.isError() and r.registers == [5] and sim.words(0, "DM", 0) == [5], r)


def read_or_error(client):
    """A read that may end in a closed connection: the error, never a raise."""
    try:
        return client.read_holding_registers(0, 1, slave=1)
    except Exception as e:
        return e


def served(result):
    return hasattr(result, "isError") and not result.isError()


def adu(tid, pdu, unit=1, protocol=0, length=None):
    """A Modbus TCP frame as the MBAP header defines it: transaction id,
    protocol id, the length of what follows (unit id and PDU), unit id."""
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length, unit) + bytes(pdu)


def raw_socket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    CLEANUP.append(s.close)
    return s


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_adu(s):
    """One answer cut by its header's length: (transaction id, unit id,
    PDU), or None when the gateway closed the connection."""
    head = recv_exactly(s, 7)
    if head is None:
        return None
    tid, protocol, length, unit = struct.unpack(">HHHB", head)
    return tid, unit, recv_exactly(s, length - 1)


def closed_by_peer(s):
    """Whether the other end closed: a read gives the end of the stream."""
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        s.setblocking(True)
        s.settimeout(20)


def case_framing():
    """Hostile and odd requests on a raw socket: each gets its answer (01
    for every function the gateway does not serve, whatever its body; 03
    for a layout or quantity out of order; 02 past the last address) and
    the request after it is still read in frame and answered with its own
    transaction id. A header that cannot be Modbus closes the connection.
    With -v every request is logged with its outcome."""
    sim = Sim([0])
    sim.cmd("set 0 DM 7 00AB")
    gw = Gateway(SERVER + line_config(sim.port, "[[line.unit]]\nid = 0\n"), args=("-v",))
    probe, probe_answer = [3, 0, 7, 0, 1], bytes([3, 2, 0, 0xAB])
    cases = [
        # name, request PDU, answer PDU (Modbus application protocol V1.1b3, section 7)
        ("FC8 diagnostics with its body", [8, 0, 0, 0xA5, 0x37], [0x88, 1]),
        ("FC20 read file record", [20, 7, 6, 0, 4, 0, 1, 0, 2], [0x94, 1]),
        ("FC21 write file record", [21, 13, 6, 0, 4, 0, 7, 0, 3, 6, 0xAF, 4, 0xBE, 0x10, 0x0D], [0x95, 1]),
        ("FC22 mask write register 7", [22, 0, 7, 0, 0xF2, 0, 0x25], [0x96, 1]),
        ("FC23 read/write registers 14..16", [23, 0, 3, 0, 6, 0, 14, 0, 3, 6, 0, 0xFF, 0, 0xFF, 0, 0xFF], [0x97, 1]),
        ("FC24 read FIFO queue", [24, 4, 0xDE], [0x98, 1]),
        ("FC43 read device identification", [43, 14, 1, 0], [0xAB, 1]),
        ("function code 0x81", [0x81, 0, 0, 0, 1], [0x81, 1]),
        ("function code 0", [0], [0x80, 1]),
        ("FC3 with a byte more than its layout", [3, 0, 7, 0, 1, 0], [0x83, 3]),
        ("FC3 with a byte less", [3, 0, 7, 0], [0x83, 3]),
        ("FC3 of 0 registers", [3, 0, 7, 0, 0], [0x83, 3]),
        ("FC3 65535 + 2 runs past the last address", [3, 0xFF, 0xFF, 0, 2], [0x83, 2]),
        ("FC16 byte count short of its quantity", [16, 0, 7, 0, 2, 2, 0, 1], [0x90, 3]),
        ("FC16 more data than its byte count", [16, 0, 7, 0, 1, 2, 0, 1, 0, 2], [0x90, 3]),
        ("FC5 with a coil value of 0001", [5, 0, 7, 0, 1], [0x85, 3]),
        ("FC3 of an unmapped register (DM has 10000)", [3, 0x27, 0x10, 0, 1], [0x83, 2]),
    ]
    s = raw_socket(gw.port)
    tid = 0x1000
    for name, pdu, answer in cases:
        s.sendall(adu(tid, pdu) + adu(tid + 1, probe))
        first, second = recv_adu(s), recv_adu(s)
        check(f"framing: {name}: answered {bytes(answer).hex()}", first == (tid, 1, bytes(answer)), first)
        check(f"framing: {name}: the next request in frame", second == (tid + 1, 1, probe_answer), second)
        tid += 2
    check("framing: nothing was written by the refused requests",
          sim.words(0, "DM", 7) == [0xAB] and sim.words(0, "DM", 14, 3) == [0, 0, 0], sim.words(0, "DM", 7))
    # One request split over two sends, then three in one send.
    frame = adu(0x2000, probe)
    s.sendall(frame[:5])
    time.sleep(0.2)
    s.sendall(frame[5:])
    check("framing: a request in two pieces", recv_adu(s) == (0x2000, 1, probe_answer))
    s.sendall(adu(0x2001, probe) + adu(0x2002, [43, 14, 1, 0]) + adu(0x2003, probe, unit=99))
    check("framing: three requests in one send, answered in order",
          [recv_adu(s) for _ in range(3)] == [(0x2001, 1, probe_answer), (0x2002, 1, bytes([0xAB, 1])),
                                              (0x2003, 99, bytes([0x83, PATH_UNAVAILABLE]))])
    closers = [
        ("protocol id 1", adu(0x3000, probe, protocol=1)),
        ("length 1 (no function code)", adu(0x3001, [], length=1)),
        ("length 0", adu(0x3002, [], length=0)),
        ("length 300 (past the largest PDU)", adu(0x3003, [16] + [0] * 298)),
    ]
    for name, frame in closers:
        c = raw_socket(gw.port)
        c.sendall(frame)
        check(f"framing: {name}: the connection is closed unanswered", closed_by_peer(c))
    s.sendall(adu(0x4000, probe))
    check("framing: the first connection is still served", recv_adu(s) == (0x4000, 1, probe_answer))
    log = gw.log()
    check("framing: -v logs each request with its outcome",
          "transaction 4096 unit 1 function 8: exception 01" in log
          and "transaction 4097 unit 1 function 3: read holding_registers 7+1 ok" in log
          and len(re.findall(r"modbus: \S+ transaction \d+ unit \d+ function \d+: ", log)) == 2 * len(cases) + 5, log)


def case_limits():
    """A full connection table closes the connection unused the longest
    for a new client; idle connections are closed after idle_timeout_s and
    have TCP keepalive; clients outside the allow-list are closed."""
    sim = Sim([0])
    sim.cmd("set 0 DM 0 0042")
    read, answer = [3, 0, 0, 0, 1], bytes([3, 2, 0, 0x42])
    gw = Gateway("""
[modbus]
port = 0
max_connections = 3
idle_timeout_s = 0
""" + line_config(sim.port, "[[line.unit]]\nid = 0\n"))
    a, b = raw_socket(gw.port), raw_socket(gw.port)
    a.sendall(adu(1, read))
    b.sendall(adu(2, read))
    check("two clients are served", recv_adu(a) == (1, 1, answer) and recv_adu(b) == (2, 1, answer))
    idle = raw_socket(gw.port)  # connected, never asks
    check("a connection without requests is kept (no idle timeout here)",
          wait_for(lambda: gw.log().count("client 127.0.0.1 connected") == 3) and still_open(idle))
    b.sendall(adu(3, read))
    check("b is served again", recv_adu(b) == (3, 1, answer))
    # The table is full: a, then the idle one, are unused the longest.
    d = raw_socket(gw.port)
    d.sendall(adu(4, read))
    check("a fourth client is served", recv_adu(d) == (4, 1, answer), gw.log())
    check("a, unused the longest, was closed for it", closed_by_peer(a), gw.log())
    e = raw_socket(gw.port)
    e.sendall(adu(5, read))
    check("a fifth client is served", recv_adu(e) == (5, 1, answer), gw.log())
    check("the idle connection was closed for it", closed_by_peer(idle), gw.log())
    b.sendall(adu(6, read))
    check("b, used since, still served", recv_adu(b) == (6, 1, answer), gw.log())
    check("each closure logged", gw.log().count("unused the longest") == 2, gw.log())
    # Every slot held by sockets that never ask: a new client still gets in.
    for _ in range(3):
        raw_socket(gw.port)
    c = ModbusTcpClient("127.0.0.1", port=gw.port, timeout=20, retries=0)
    c.connect()
    CLEANUP.append(c.close)
    check("idle sockets filling the table do not lock a client out", served(read_or_error(c)), gw.log())
    ss = shutil.which("ss")
    if ss:
        def sockets():
            return subprocess.run([ss, "-tnoH", "state", "established", f"( sport = :{gw.port} )"],
                                  capture_output=True, text=True, timeout=30).stdout.strip()

        # ss shows the retransmission timer instead while an answer is
        # still unacknowledged: asked again until the line settles.
        wait_for(lambda: sockets() and all("timer:(keepalive" in l for l in sockets().splitlines()), timeout=10)
        out = sockets()
        check("the gateway's side of each connection has TCP keepalive",
              out and all("timer:(keepalive" in l for l in out.splitlines()), out)
    gw.stop()
    gw = Gateway("""
[modbus]
port = 0
idle_timeout_s = 1
""" + line_config(sim.port, "[[line.unit]]\nid = 0\n"))
    s = raw_socket(gw.port)
    s.sendall(adu(7, read))
    check("served before it goes idle", recv_adu(s) == (7, 1, answer))
    check("closed after idle_timeout_s without a request", closed_by_peer(s) and "idle for idle_timeout_s" in gw.log(),
          gw.log())
    gw.stop()
    gw = Gateway("""
[modbus]
port = 0
allow = ["10.0.0.0/8"]
""" + line_config(sim.port, "[[line.unit]]\nid = 0\n"))
    blocked = ModbusTcpClient("127.0.0.1", port=gw.port, timeout=3, retries=0)
    blocked.connect()
    r = read_or_error(blocked)
    check("a client outside the allow-list is closed", not served(r) and "not in the allow-list" in gw.log(), r)
    blocked.close()


def case_config():
    """Malformed configurations: refused, with the line and column."""
    good = "[[line]]\nport = \"sim\"\n[[line.unit]]\nid = 0\n"
    tag = good + "[[line.unit.tag]]\naddress = "
    cases = [
        # name, text, line:column, message part
        ("TOML syntax", "[[line]]\nport = \"sim\n", "2:", ""),
        ("unknown key", good + "colour = 3\n", "5:1", "unknown key 'colour'"),
        ("bad baud", "[[line]]\nbaud = 9601\n[[line.unit]]\nid = 0\n", "2:8", "baud"),
        ("unit out of range", "[[line]]\n[[line.unit]]\nid = 100\n", "3:6", "id must be from 0 to 99"),
        ("string for a number", "[modbus]\nport = \"502\"\n" + good, "2:8", "port must be an integer"),
        ("bad address (the driver's words)",
         good + "[[line.unit.tag]]\naddress = \"00Q123\"\n", "6:11", "address '00Q123'"),
        ("tag of another unit", good + "[[line.unit.tag]]\naddress = \"050100\"\n", "6:11", "names unit 5"),
        ("same Modbus unit twice", good + "[[line.unit]]\nid = 1\nmodbus_unit = 1\n", "5:1", "Modbus unit id 1"),
        ("overlapping map entries",
         good + "[[line.unit.modbus]]\ntable = \"coils\"\ncount = 10\n"
                "[[line.unit.modbus]]\ntable = \"coils\"\nstart = 5\ncount = 10\n", "8:1", "overlaps"),
        ("map past the area",
         good + "[[line.unit.modbus]]\ntable = \"holding_registers\"\ncount = 200\narea = \"HR\"\n", "5:1", "past the end of HR"),
        ("network", "[modbus]\nallow = [\"10.0.0.0/33\"]\n" + good, "2:10", "not a network"),
        ("no lines", "name = \"x\"\n", "1:1", "no [[line]]"),
        ("a learned share above the scans' half", "[[line]]\nlearn_share = 0.75\n[[line.unit]]\nid = 0\n", "2:15",
         "learn_share must be a number from 0 to 0.5"),
        # Typed tags and their registers.
        ("a type the address cannot give", tag + "\"000200F\"\ntype = \"int16\"\n", "7:8",
         "type int16 does not fit address '000200F', which gives float32"),
        ("scale 0", tag + "\"000010\"\nscale = 0\n", "7:9", "scale must not be 0"),
        ("min above max", tag + "\"000010\"\nmin = 5\nmax = 1\n", "5:1", "min must not be above max"),
        ("a scaled bit", tag + "\"00I00001\"\nscale = 2\n", "5:1", "a bool tag takes no scale"),
        ("tag registers over the default map", tag + "\"000010\"\nmodbus_address = 9999\n", "5:1",
         "overlap the unit's Modbus map"),
        ("two tags on the same registers",
         tag + "\"000010\"\nmodbus_address = 10000\nmodbus_type = \"float32\"\n"
         "[[line.unit.tag]]\naddress = \"000011\"\nmodbus_address = 10001\n", "9:1", "overlap those of tag '000010'"),
        ("a word order on a 16-bit register",
         tag + "\"000010\"\nmodbus_address = 10000\nword_order = \"CDAB\"\n", "8:14", "word_order applies to"),
        ("a word on coils", tag + "\"000010\"\nmodbus_address = 0\nmodbus_table = \"coils\"\n", "7:18",
         "a bool goes on coils or discrete inputs"),
        ("registers without an address", tag + "\"000010\"\nword_order = \"ABCD\"\n", "7:14",
         "needs a modbus_address"),
        # A tag one read cannot carry: refused, not read in torn pieces.
        ("a tag longer than one read", tag + "\"000000\"\ncount = 600\n", "6:11",
         "600 words do not fit one read (at most 541 words)"),
        ("floats longer than one read", tag + "\"000000F\"\ncount = 300\n", "6:11", "600 words do not fit one read"),
    ]
    harness.check_refused_configs(GATEWAY, WORK, cases)
    out = subprocess.run([GATEWAY, "--check", WORK], capture_output=True, text=True, timeout=30)
    check("config: a directory is refused as one", out.returncode == 1 and "is a directory" in out.stderr, out)
    example = harness.EXAMPLE_CONFIG
    out = subprocess.run([GATEWAY, "--check", example], capture_output=True, text=True, timeout=30)
    check("config: the example is valid", out.returncode == 0, out.stderr)
    out = subprocess.run([GATEWAY, "--plan", example], capture_output=True, text=True, timeout=30)
    check("config: --plan prints the reads, the load and the worst wait",
          out.returncode == 0 and re.search(r"load: [0-9.]+ % busy .*one read per tag: [0-9.]+ %\), target 70 %",
                                            out.stdout)
          and "worst wait of an on-demand read: " in out.stdout and "warning" not in out.stdout, out)
    plan_cases = [
        # name, line settings, tags, what --plan must say
        ("an overloaded line", "baud = 1200\n", [(f"0000{w:02d}", 100) for w in range(0, 100, 10)],
         r"warning: the scans need [0-9]+ % of the line: their periods cannot be kept"),
        ("a line above its target", "load_target_percent = 5\n", [("000010", 500), ("000020", 500)],
         r"warning: the scans keep the line [0-9]+ % busy, above its target of 5 %"),
    ]
    for name, settings, tags, said in plan_cases:
        path = os.path.join(WORK, "plan.toml")
        with open(path, "w") as f:
            f.write("[[line]]\nport = \"sim\"\n" + settings + "[[line.unit]]\nid = 0\n" + "".join(
                f"[[line.unit.tag]]\naddress = \"{a}\"\nperiod_ms = {p}\n" for a, p in tags))
        out = subprocess.run([GATEWAY, "--plan", path], capture_output=True, text=True, timeout=30)
        check(f"config: --plan of {name}", out.returncode == 0 and re.search(said, out.stdout), out)


def case_example():
    """The shipped example on its built-in simulator: mbpoll as documented."""
    example = harness.EXAMPLE_CONFIG
    with open(example) as f:
        text = f.read().replace("port = 1502", "port = 0").replace("port = 9502", "port = 0")
    text = text.replace("[mqtt]\nenabled = true", "[mqtt]\nenabled = false")  # no broker here (MQTT has its own tests)
    state = os.path.join(os.path.dirname(example), "hostlink-gateway-sim.txt")
    text = text.replace('sim_state = "hostlink-gateway-sim.txt"', f'sim_state = "{state}"')
    gw = Gateway(text)
    status, out = mbpoll(gw.port, "-a", "1", "-r", "100", "-c", "2", "127.0.0.1")
    check("mbpoll reads the example's counters", status == 0 and re.search(r"\[101\]:\s+2\b", out), out)
    status, out = mbpoll(gw.port, "-a", "1", "-r", "112", "127.0.0.1", "42")
    check("mbpoll writes the example's setpoint", status == 0, out)
    status, out = mbpoll(gw.port, "-a", "1", "-r", "112", "127.0.0.1")
    check("and reads it back", status == 0 and re.search(r"\[112\]:\s+42\b", out), out)


def http_get(port, path):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=20) as response:
        return response.headers.get("Content-Type", ""), response.read().decode()


def http_port(gw):
    found = wait_for(lambda: re.search(r"http: listening on \S+ port (\d+)", gw.log()), timeout=20)
    if not found:
        raise RuntimeError("the HTTP listener did not start: " + gw.log())
    return int(found.group(1))


def metric(text, name, labels):
    """The value of one sample, or None."""
    for line in text.splitlines():
        if line.startswith(name + "{") and all(f'{k}="{v}"' in line for k, v in labels.items()):
            return float(line.rsplit(" ", 1)[1])
    return None


def case_http():
    """/metrics passes promtool and counts what happened on the line;
    /status is JSON that shows the units, their demotion and the tags."""
    promtool = shutil.which("promtool")
    sim = Sim([0, 1])
    before = time.time()
    gw = Gateway(SERVER + "[http]\nport = 0\n" + re.sub(r'name = "l\d+"', 'name = "west"', line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit.tag]]
name = 'lvl"A"\\b'
address = "000000"
count = 2
period_ms = 100
[[line.unit]]
id = 1
""")))
    port = http_port(gw)
    after = time.time()
    c = gw.client()
    sim.cmd("set 0 DM 0 0011 0022")
    check("a client reads through the gateway", not c.read_holding_registers(5, 2, slave=1).isError())
    sim.cmd("fault no-reply unit=1 count=-1")
    check("the silent unit gives an exception", exception_code(c.read_holding_registers(5, 1, slave=2)) == TARGET_FAILED)
    check("the silent unit is demoted", wait_for(lambda: "unit1 does not answer" in gw.log()), gw.log())
    wait_for(lambda: '"quality": "good"' in http_get(port, "/status")[1])
    kind, text = http_get(port, "/metrics")
    check("/metrics is the text format", kind.startswith("text/plain; version=0.0.4"), kind)
    if promtool:
        out = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
        check("promtool check metrics accepts /metrics", out.returncode == 0, out.stdout + out.stderr + text)
    else:
        check("promtool is installed (Debian: prometheus)", False)
    line = {"line": "west"}
    transactions = metric(text, "hostlink_gateway_transactions_total", line)
    check("transactions are counted", transactions and transactions > 2, text)
    check("the histogram counts every transaction",
          metric(text, "hostlink_gateway_transaction_seconds_count", line) == transactions, text)
    check("the silence is a no_answer failure",
          (metric(text, "hostlink_gateway_failures_total", {**line, "kind": "no_answer"}) or 0) >= 1, text)
    check("one unit is demoted", metric(text, "hostlink_gateway_demoted_units", line) == 1, text)
    check("the tag's name is escaped in its label", 'tag="lvl\\"A\\"\\\\b"' in text, text)
    busy = metric(text, "hostlink_gateway_line_busy_fraction", line)
    check("the busy fraction is a fraction", busy is not None and 0 < busy <= 1, text)
    kind, body = http_get(port, "/status")
    status = json.loads(body)
    west = status["lines"][0]
    check("/status is JSON with the line, its units and tags",
          kind == "application/json" and west["name"] == "west"
          and [u["demoted"] for u in west["units"]] == [False, True]
          and west["tags"][0]["name"] == 'lvl"A"\\b' and west["tags"][0]["values"] == [0x11, 0x22]
          and west["tags"][0]["quality"] == "good", body)
    check("/status counts the Modbus requests", status["modbus"]["requests"] >= 2, body)
    # By the exporter conventions: the process figures as the client
    # libraries name them, exceptions by code, an up series per unit.
    started = metric_plain(text, "process_start_time_seconds")
    check("process_start_time_seconds is this process's start, to the second",
          started is not None and before - 1 <= started <= after + 1, (before, started, after))
    gateway_started = metric_plain(text, "hostlink_gateway_start_time_seconds")
    check("hostlink_gateway_start_time_seconds keeps its milliseconds",
          gateway_started is not None and before - 0.01 <= gateway_started <= after + 0.01, (before, gateway_started))
    check("process_open_fds and process_resident_memory_bytes are there",
          (metric_plain(text, "process_open_fds") or 0) > 3
          and (metric_plain(text, "process_resident_memory_bytes") or 0) > 1e6, text)
    check("the silent unit's 0B is counted under its code",
          (metric(text, "hostlink_gateway_modbus_exceptions_total", {"code": "0B"}) or 0) >= 1
          and metric(text, "hostlink_gateway_modbus_exceptions_total", {"code": "02"}) == 0, text)
    check("unit_up: 1 for the unit that answers, 0 for the demoted one",
          metric(text, "hostlink_gateway_unit_up", {**line, "unit": "unit0"}) == 1
          and metric(text, "hostlink_gateway_unit_up", {**line, "unit": "unit1"}) == 0, text)
    check("/status shows no MQTT when there is none", status["mqtt"] is None, body)
    check("/healthz: healthy while one unit of the line answers", http_status(port, "/healthz") == (200, "ok\n"))

    # Two slow clients, each trickling its request line a byte at a time
    # (as a stuck scraper or a port scanner would): a scrape still gets
    # through while they hold their connections.
    import threading
    stop = threading.Event()
    slow = [raw_socket(port) for _ in range(2)]

    def trickle():
        text = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
        for i in range(len(text)):
            if stop.is_set():
                return
            for sock in slow:
                try:
                    sock.sendall(text[i:i + 1])
                except OSError:
                    pass
            stop.wait(0.3)
    feeder = threading.Thread(target=trickle, daemon=True)
    feeder.start()
    CLEANUP.append(stop.set)
    time.sleep(0.5)  # both have started their requests
    try:
        kind, text = http_get(port, "/metrics")
        scraped = "hostlink_gateway_transactions_total" in text
    except Exception as e:
        scraped = e
    check("/metrics is scraped with two slow clients connected", scraped is True, scraped)
    stop.set()


def metric_plain(text, name):
    """The value of a sample without labels, or None."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    return None


def http_status(port, path, source="127.0.0.1"):
    """(status, body) of a GET from the given loopback source address."""
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20, source_address=(source, 0))
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def case_monitoring():
    """[http] allow: a client outside it gets 403 and is counted; /healthz
    turns 503 when a line has no unit that answers, and says which."""
    sim = Sim([0])
    gw = Gateway(SERVER + '[http]\nport = 0\nallow = ["127.0.0.2/32"]\n' + line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
period_ms = 100
"""))
    port = http_port(gw)
    check("a client outside [http] allow is refused", http_status(port, "/metrics")[0] == 403)
    check("so is its /healthz", http_status(port, "/healthz")[0] == 403)
    code, text = http_status(port, "/metrics", source="127.0.0.2")
    check("a client inside it is answered", code == 200, text)
    check("the refused requests are counted", metric_plain(text, "hostlink_gateway_http_requests_refused_total") == 2,
          text)
    check("/healthz: ok while the unit answers", http_status(port, "/healthz", "127.0.0.2") == (200, "ok\n"))
    sim.cmd("fault no-reply unit=0 count=-1")
    check("the silent unit is demoted", wait_for(lambda: "does not answer" in gw.log()), gw.log())
    code, body = http_status(port, "/healthz", "127.0.0.2")
    check("/healthz: 503 naming the line without an answering unit", code == 503 and "no unit answers" in body, body)


def case_reload():
    """SIGHUP: an unchanged line keeps running and its clients stay
    connected; a changed line is made anew; a broken file is refused with
    its line and column and the running configuration stays."""
    sim = Sim([0])
    units_a = """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000010"
period_ms = 100
"""
    line_a = re.sub(r'name = "l\d+"', 'name = "a"', line_config(sim.port, units_a))
    line_b = '\n[[line]]\nname = "b"\nport = "sim"\nsim_pace = false\n[[line.unit]]\nid = 5\n'
    gw = Gateway(SERVER + line_a + line_b)
    c = gw.client()
    sim.cmd("set 0 DM 20 0101")
    check("unit 00 on line a answers", (lambda r: not r.isError() and r.registers == [0x101])(c.read_holding_registers(20, 1, slave=1)))
    check("unit 05 on line b answers", not c.read_holding_registers(0, 1, slave=6).isError())
    with open(gw.path, "w") as f:
        f.write(SERVER + line_a + line_b + "[[line.unit]]\nid = 7\n")
    gw.proc.send_signal(signal.SIGHUP)
    check("the reload is done", wait_for(lambda: "reload: done" in gw.log()), gw.log())
    check("line a was kept, line b made anew",
          "line a stops" not in gw.log() and "line b stops" in gw.log() and "line b starts" in gw.log(), gw.log())
    sim.cmd("set 0 DM 20 0202")
    r = c.read_holding_registers(20, 1, slave=1)
    check("the same connection reads line a after the reload", not r.isError() and r.registers == [0x202], r)
    check("the new unit 07 on line b answers on it", not c.read_holding_registers(0, 1, slave=8).isError())
    with open(gw.path, "w") as f:
        f.write(SERVER + line_a + line_b + "[[line.unit]]\nid = 7\ncolour = 1\n")
    gw.proc.send_signal(signal.SIGHUP)
    check("a broken file is refused with its line and column",
          wait_for(lambda: "reload refused" in gw.log()) and re.search(re.escape(gw.path) + r":\d+:1: unknown key 'colour'", gw.log()),
          gw.log())
    r = c.read_holding_registers(20, 1, slave=1)
    check("the running configuration still serves the same connection", not r.isError() and r.registers == [0x202], r)
    check("and the gateway runs", gw.proc.poll() is None)


def case_service():
    """Under systemd: READY, WATCHDOG, RELOADING and STOPPING reach the
    notify socket; log lines carry <N> priorities and no timestamp when
    stderr is the journal's stream."""
    import socket
    path = os.path.join(WORK, f"notify{os.getpid()}")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.setblocking(False)
    CLEANUP.append(sock.close)
    messages = []

    def received(text):
        def poll():
            try:
                while True:
                    messages.append(sock.recv(4096).decode())
            except BlockingIOError:
                pass
            return any(text in m for m in messages)
        return wait_for(poll, timeout=20)

    config = os.path.join(WORK, "service.toml")
    with open(config, "w") as f:
        f.write(SERVER + '[[line]]\nport = "sim"\nsim_pace = false\n[[line.unit]]\nid = 0\n')
    log_path = config + ".log"
    log = open(log_path, "w")
    st = os.fstat(log.fileno())
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="200000", JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    proc = subprocess.Popen([GATEWAY, config], stdout=log, stderr=subprocess.STDOUT, env=env)
    CLEANUP.append(lambda: proc.poll() is None and proc.kill())
    check("READY=1 after start", received("READY=1"), messages)
    messages.clear()
    check("WATCHDOG=1 pings within the interval", received("WATCHDOG=1") and received("WATCHDOG=1"), messages)
    proc.send_signal(signal.SIGHUP)
    check("SIGHUP: RELOADING=1, then READY=1 again", received("RELOADING=1") and received("READY=1")
          and [m for m in messages if "RELOADING=1" in m or "READY=1" in m][-1].startswith("READY=1"), messages)
    proc.send_signal(signal.SIGTERM)
    check("SIGTERM: STOPPING=1", received("STOPPING=1"), messages)
    check("the gateway ends with status 0", proc.wait(20) == 0)
    with open(log_path) as f:
        lines = f.read().splitlines()
    check("journal lines: a <N> priority, no timestamp",
          lines and all(re.match(r"<[3-7]>", l) and not re.match(r"<\d>\d\d:\d\d", l) for l in lines)
          and any(l.startswith("<5>hostlink-gateway") for l in lines), lines)
    log2 = os.path.join(WORK, "plain.log")
    with open(log2, "w") as f:
        out = subprocess.Popen([GATEWAY, config], stdout=f, stderr=subprocess.STDOUT,
                               env=dict(os.environ, JOURNAL_STREAM="1:1"))
        wait_for(lambda: "running" in open(log2).read())
        out.send_signal(signal.SIGTERM)
        out.wait(20)
    check("a JOURNAL_STREAM that is not stderr leaves timestamps",
          re.match(r"\d\d:\d\d:\d\d\.\d{3} ", open(log2).read()), open(log2).read())


harness.run(globals(), CASE)
