#!/usr/bin/python3
"""hostlink-gateway as a Sparkplug B edge node, end to end on loopback: a
real mosquitto broker on an ephemeral port, hostlink-sim lines on
pseudo-terminals, and a host made of paho-mqtt and an independent payload
implementation (npm: sparkplug-payload, through sparkplug_decode.js) that
decodes every message and encodes the commands. Values are checked in the
simulator's memory through its control commands.
Usage: sparkplug_e2e.py GATEWAY SIM MOSQUITTO NODE CASE"""
import base64
import json
import os
import random
import re
import signal
import string
import subprocess
import sys
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt

import harness
from harness import CLEANUP, check, line_config, wait_for

GATEWAY, SIM, MOSQUITTO, NODE, CASE = sys.argv[1:6]
WORK = harness.work_dir("spbtest.")
GROUP = f"g{os.getpid()}"
NODE_ID = "gw"
HERE = os.path.dirname(os.path.abspath(__file__))


class Codec:
    """sparkplug_decode.js: the payloads as another implementation reads
    and writes them."""

    def __init__(self):
        self.proc = subprocess.Popen([NODE, os.path.join(HERE, "sparkplug_decode.js")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        CLEANUP.append(self.stop)

    def _ask(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def decode(self, data):
        return self._ask(base64.b64encode(data).decode())

    def encode(self, payload):
        out = self._ask("encode " + json.dumps(payload))
        if "base64" not in out:
            raise RuntimeError("cannot encode: " + str(out))
        return base64.b64decode(out["base64"])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


CODEC = None


class Host:
    """A Sparkplug host's view: every message under spBv1.0/#, in order,
    decoded (STATE as JSON), each as (kind, device, payload)."""

    def __init__(self, broker, host_id=None):
        self.messages = []
        self.lock = threading.Lock()
        self.c = mqtt.Client(client_id=f"host{os.getpid()}{len(CLEANUP)}", protocol=mqtt.MQTTv5)
        self.c.on_message = self._message
        connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc, p=None: connected.set()
        self.c.connect("127.0.0.1", broker.port, 30)
        self.c.loop_start()
        CLEANUP.append(self.close)
        if not connected.wait(15):
            raise RuntimeError("the host did not connect")
        self.c.subscribe("spBv1.0/#", qos=1)
        time.sleep(0.3)  # the subscription stands before the gateway starts

    def _message(self, client, userdata, msg):
        levels = msg.topic.split("/")
        if levels[1] == "STATE":
            if not msg.payload:
                return  # a retained STATE deleted
            entry = ("STATE", levels[2], json.loads(msg.payload))
        elif levels[1] != GROUP or levels[3] != NODE_ID:
            return
        else:
            entry = (levels[2], levels[4] if len(levels) > 4 else None, CODEC.decode(msg.payload))
        with self.lock:
            self.messages.append(entry)

    def of(self, kind, device=None):
        with self.lock:
            return [m[2] for m in self.messages if m[0] == kind and (device is None or m[1] == device)]

    def node_messages(self):
        """The node's messages that carry seq, in order of arrival."""
        with self.lock:
            return [m for m in self.messages if m[0] in ("NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH")]

    def publish(self, topic, payload, retain=False):
        self.c.publish(topic, payload, qos=1, retain=retain).wait_for_publish(10)

    def command(self, kind, metrics, device=None):
        topic = f"spBv1.0/{GROUP}/{kind}/{NODE_ID}" + (f"/{device}" if device else "")
        self.publish(topic, CODEC.encode({"timestamp": int(time.time() * 1000), "metrics": metrics}))

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def metric(payload, name=None, alias=None):
    for m in payload.get("metrics", []):
        if (name is not None and m.get("name") == name) or (alias is not None and m.get("alias") == alias):
            return m
    return None


def value_by_alias(host, device, alias):
    """The last value the host knows for an alias: from the births and data
    of the device, in order."""
    last = None
    with host.lock:
        ordered = [m[2] for m in host.messages if m[0] in ("DBIRTH", "DDATA") and m[1] == device]
    for p in ordered:
        m = metric(p, alias=alias)
        if m is not None:
            last = m
    return last


def seq_faults(messages):
    """Where seq breaks its rule: each NBIRTH at 0, each later message of
    the session the one before plus one, 255 wrapping to 0."""
    faults = []
    expect = None
    for i, (kind, device, payload) in enumerate(messages):
        seq = payload.get("seq")
        if kind == "NBIRTH":
            if seq != 0:
                faults.append((i, kind, seq, 0))
            expect = 1
        elif expect is None or seq != expect:
            faults.append((i, kind, seq, expect))
            expect = None if seq is None else (seq + 1) % 256
        else:
            expect = (expect + 1) % 256
    return faults


def Sim(units):
    return harness.Sim(SIM, units)


class Gateway(harness.Gateway):
    def __init__(self, config, wait="sparkplug: connected"):
        super().__init__(GATEWAY, WORK, config, lambda log: wait in log, timeout=30)


def Broker():
    return harness.Broker(MOSQUITTO, WORK)


def config(broker, lines, extra="", mqtt=""):
    return f"""
name = "{NODE_ID}"
[modbus]
enabled = false
{mqtt}
[sparkplug]
group_id = "{GROUP}"
port = {broker.port}
reconnect_min_ms = 200
reconnect_max_ms = 1000
{extra}
""" + lines


UNITS = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "speed"
address = "000010"
period_ms = 50
writable = true
[[line.unit.tag]]
name = "pressure"
address = "000013"
type = "int16"
scale = 0.1
unit = "bar"
min = -100
max = 100
period_ms = 50
writable = true
[[line.unit.tag]]
name = "block"
address = "000020"
count = 3
period_ms = 100
[[line.unit.tag]]
name = "locked"
address = "000030"
period_ms = 100
[[line.unit]]
id = 1
name = "oven"
[[line.unit.tag]]
name = "temp"
address = "010040"
period_ms = 100
"""
PRESS, OVEN = "l1:press", "l1:oven"


def born(host, device, name, value):
    """A DBIRTH of the device whose metric name has value (good)."""
    def holds():
        for p in host.of("DBIRTH", device):
            m = metric(p, name=name)
            if m and m.get("value") == value and m.get("properties", {}).get("Quality", {}).get("value") == 192:
                return m
        return None
    return holds


def start(broker, host, sim, extra="", mqtt=""):
    gw = Gateway(config(broker, line_config(sim.port, UNITS, "l1"), extra, mqtt))
    check("births of both units", wait_for(lambda: host.of("NBIRTH") and born(host, PRESS, "speed", 7)()
                                           and host.of("DBIRTH", OVEN)), (host.messages, gw.log()))
    return gw


# ---------------------------------------------------------------- cases

def case_births():
    """NBIRTH with bdSeq and the node controls; a DBIRTH per unit with every
    metric's name, alias, datatype, engineering properties and value; data
    by alias with the read time; seq in order; the JSON topics beside."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    sim.cmd("set 0 DM 13 FFE2")  # -30: -3.0 bar
    sim.cmd("set 0 DM 20 0001 0002 0003")
    sim.cmd("set 1 DM 40 0033")
    json_side = harness.Broker(MOSQUITTO, WORK)  # the JSON topics on another broker
    gw = start(broker, host, sim, mqtt=f"[mqtt]\nport = {json_side.port}\nprefix = \"j\"\n[http]\nport = 0\n")
    nbirth = host.of("NBIRTH")[0]
    bdseq = metric(nbirth, name="bdSeq")
    check("NBIRTH: seq 0 and a bdSeq", nbirth.get("seq") == 0 and bdseq and bdseq.get("type") in ("Int64", "UInt64"),
          nbirth)
    rebirth = metric(nbirth, name="Node Control/Rebirth")
    check("NBIRTH: Node Control/Rebirth, a boolean false",
          rebirth and rebirth.get("type") == "Boolean" and rebirth.get("value") is False, nbirth)
    birth = host.of("DBIRTH", PRESS)[0]
    want = {  # name: (datatype, value)
        "speed": ("UInt16", 7),
        "pressure": ("Double", -3.0),
        "block/0": ("UInt16", 1), "block/1": ("UInt16", 2), "block/2": ("UInt16", 3),
        "locked": ("UInt16", 0),
    }
    for name, (datatype, value) in want.items():
        m = metric(birth, name=name)
        check(f"DBIRTH {name}: {datatype} {value}, with an alias and a time",
              m and m.get("type") == datatype and abs(m.get("value") - value) < 1e-9 and m.get("alias")
              and m.get("timestamp"), m or birth)
    aliases = [m.get("alias") for m in birth["metrics"]] + [m.get("alias") for m in host.of("DBIRTH", OVEN)[0]["metrics"]]
    check("aliases are unique on the node", len(aliases) == len(set(aliases)), aliases)
    pressure = metric(birth, name="pressure")["properties"]
    check("engineering properties: unit, range, writable",
          pressure.get("engUnit", {}).get("value") == "bar" and pressure.get("engLow", {}).get("value") == -100
          and pressure.get("engHigh", {}).get("value") == 100 and pressure.get("readOnly", {}).get("value") is False,
          pressure)
    check("a tag not writable is readOnly",
          metric(birth, name="locked")["properties"].get("readOnly", {}).get("value") is True, birth)
    oven = metric(host.of("DBIRTH", OVEN)[0], name="temp")
    check("the other unit's metric", oven and oven.get("value") == 0x33, host.of("DBIRTH", OVEN))

    speed_alias = metric(birth, name="speed")["alias"]
    before = time.time() * 1000
    sim.cmd("set 0 DM 10 002A")
    check("a change arrives as DDATA by alias, without the name",
          wait_for(lambda: any(metric(p, alias=speed_alias) and metric(p, alias=speed_alias).get("value") == 42
                               and "name" not in metric(p, alias=speed_alias) for p in host.of("DDATA", PRESS))),
          host.of("DDATA", PRESS))
    data = [metric(p, alias=speed_alias) for p in host.of("DDATA", PRESS) if metric(p, alias=speed_alias)][-1]
    check("with its read time and good quality",
          before - 1000 <= data.get("timestamp", 0) <= time.time() * 1000 + 1000
          and data.get("properties", {}).get("Quality", {}).get("value") == 192, data)
    check("seq runs from the NBIRTH without a gap", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))
    check("NBIRTH is not retained and comes once", len(host.of("NBIRTH")) == 1, host.of("NBIRTH"))
    check("the JSON topics are served beside, on their own broker", "mqtt: connected" in gw.log(), gw.log())
    port = wait_for(lambda: re.search(r"http: listening on \S+ port (\d+)", gw.log()), timeout=20).group(1)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10) as r:
        status = json.loads(r.read()).get("sparkplug") or {}
    check("/status tells the session", status.get("connected") is True and status.get("births") == 1
          and status.get("edge_node") == f"{GROUP}/{NODE_ID}" and status.get("messages", 0) >= 4, status)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        metrics = r.read().decode()
    check("/metrics too", "hostlink_gateway_sparkplug_connected 1" in metrics
          and "hostlink_gateway_sparkplug_births_total 1" in metrics, metrics[-2000:])


def case_wrap():
    """seq wraps from 255 to 0 within a session, never skipping."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    start(broker, host, sim)
    value = 100
    end = time.monotonic() + 90
    while len(host.node_messages()) < 300 and time.monotonic() < end:
        value += 1
        sim.cmd(f"set 0 DM 10 {value:04X}")
        wait_for(lambda: value_by_alias(host, PRESS, metric(host.of("DBIRTH", PRESS)[0], name="speed")["alias"])
                 .get("value") == value, timeout=5, step=0.005)
    messages = host.node_messages()
    seqs = [m[2].get("seq") for m in messages]
    check("more than 256 messages in one session", len(messages) >= 300 and len(host.of("NBIRTH")) == 1,
          (len(messages), len(host.of("NBIRTH"))))
    check("255 is followed by 0", any(a == 255 and b == 0 for a, b in zip(seqs, seqs[1:])), seqs)
    check("no gap anywhere", not seq_faults(messages), seq_faults(messages)[:10])


def case_death():
    """kill -9: the broker sends the NDEATH will, with the bdSeq of the
    NBIRTH; a restart takes the next bdSeq; a clean stop publishes NDEATH
    itself with its bdSeq."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    gw = start(broker, host, sim)
    first = metric(host.of("NBIRTH")[0], name="bdSeq")["value"]
    gw.proc.kill()
    gw.proc.wait(10)
    check("killed: NDEATH from the will", wait_for(lambda: host.of("NDEATH")), host.messages[-3:])
    death = host.of("NDEATH")[0]
    check("carrying the NBIRTH's bdSeq and no seq",
          metric(death, name="bdSeq") and metric(death, name="bdSeq")["value"] == first and death.get("seq") is None,
          death)
    gw = Gateway(config(broker, line_config(sim.port, UNITS, "l1")))
    check("reborn", wait_for(lambda: len(host.of("NBIRTH")) == 2), host.of("NBIRTH"))
    second = metric(host.of("NBIRTH")[1], name="bdSeq")["value"]
    check("each process counts bdSeq from 0 (the old session's will went out before the new birth)",
          second == 0 and first == 0, (first, second))
    gw.stop()
    check("clean stop: NDEATH published", wait_for(lambda: len(host.of("NDEATH")) == 2), host.of("NDEATH"))
    check("with the session's bdSeq", metric(host.of("NDEATH")[1], name="bdSeq")["value"] == second,
          host.of("NDEATH"))


def case_demoted():
    """A unit that stops answering: DDEATH (the other unit goes on with
    data); its return: DBIRTH with its current value; seq unbroken."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    sim.cmd("set 1 DM 40 0033")
    gw = start(broker, host, sim)
    sim.cmd("fault no-reply unit=1 count=-1")
    check("DDEATH of the silent unit", wait_for(lambda: host.of("DDEATH", OVEN), timeout=30), (host.messages[-5:], gw.log()))
    check("and of no other", not host.of("DDEATH", PRESS), host.of("DDEATH"))
    sim.cmd("set 0 DM 10 0009")
    check("the other unit's data go on",
          wait_for(lambda: (value_by_alias(host, PRESS, metric(host.of("DBIRTH", PRESS)[0], name="speed")["alias"])
                            or {}).get("value") == 9), host.of("DDATA", PRESS))
    sim.cmd("set 1 DM 40 0044")
    sim.cmd("clear-faults")
    check("DBIRTH on its return, with the value it has now",
          wait_for(lambda: any(metric(p, name="temp") and metric(p, name="temp")["value"] == 0x44
                               for p in host.of("DBIRTH", OVEN)[1:]), timeout=30), host.of("DBIRTH", OVEN))
    check("seq unbroken across death and birth", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))


def case_rebirth():
    """NCMD Node Control/Rebirth: NBIRTH again (seq 0, same bdSeq) and the
    DBIRTHs after it; a command that is not true changes nothing."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    start(broker, host, sim)
    host.command("NCMD", [{"name": "Node Control/Rebirth", "type": "Boolean", "value": False}])
    time.sleep(1)
    check("Rebirth false: no birth", len(host.of("NBIRTH")) == 1, host.of("NBIRTH"))
    host.command("NCMD", [{"name": "Node Control/Rebirth", "type": "Boolean", "value": True}])
    check("Rebirth true: a second NBIRTH and both DBIRTHs",
          wait_for(lambda: len(host.of("NBIRTH")) == 2 and len(host.of("DBIRTH", PRESS)) == 2
                   and len(host.of("DBIRTH", OVEN)) == 2), host.messages[-5:])
    births = host.of("NBIRTH")
    check("the same bdSeq, seq from 0 again",
          metric(births[0], name="bdSeq")["value"] == metric(births[1], name="bdSeq")["value"]
          and births[1]["seq"] == 0, births)
    check("seq in order", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))
    check("still one session: no death", not host.of("NDEATH"), host.of("NDEATH"))
    host.command("NCMD", [{"name": "Node Control/Next Server", "type": "Boolean", "value": True}])
    check("Next Server: the session ends with NDEATH",
          wait_for(lambda: host.of("NDEATH")) and metric(host.of("NDEATH")[0], name="bdSeq")["value"]
          == metric(births[0], name="bdSeq")["value"], host.of("NDEATH"))
    check("and a new one is born with the next bdSeq",
          wait_for(lambda: len(host.of("NBIRTH")) == 3) and metric(host.of("NBIRTH")[2], name="bdSeq")["value"]
          == (metric(births[0], name="bdSeq")["value"] + 1) % 256, host.of("NBIRTH"))


def case_restart():
    """The broker restarts: a new session with the next bdSeq, and every
    birth again with the values as they are."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    gw = start(broker, host, sim)
    host.close()
    broker.stop()
    check("the loss is logged", wait_for(lambda: "sparkplug: connection to" in gw.log()), gw.log())
    check("attempts refused while it is away",
          wait_for(lambda: "sparkplug: cannot connect" in gw.log()) and time.sleep(1.5) is None, gw.log())
    sim.cmd("set 0 DM 10 0008")
    broker.start()
    fresh = Host(broker)
    check("births again on the new connection, with the value of now",
          wait_for(lambda: fresh.of("NBIRTH") and born(fresh, PRESS, "speed", 8)() and fresh.of("DBIRTH", OVEN),
                   timeout=30), (fresh.messages, gw.log()))
    check("with the next bdSeq: the refused attempts used none",
          metric(fresh.of("NBIRTH")[0], name="bdSeq")["value"] == 1, fresh.of("NBIRTH"))
    check("seq in order", not seq_faults(fresh.node_messages()), seq_faults(fresh.node_messages()))


def case_write():
    """DCMD writes through the line, by name and by alias, the engineering
    value turned into the raw one; refused writes (not writable, out of
    range, a string) never reach the PLC and the host gets the value as it
    stands."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    start(broker, host, sim)
    birth = host.of("DBIRTH", PRESS)[0]
    host.command("DCMD", [{"name": "speed", "type": "UInt16", "value": 1234}], PRESS)
    check("by name: the PLC holds it", wait_for(lambda: sim.words(0, "DM", 10) == [1234]), sim.words(0, "DM", 10))
    speed_alias = metric(birth, name="speed")["alias"]
    check("and the host sees it in DDATA",
          wait_for(lambda: (value_by_alias(host, PRESS, speed_alias) or {}).get("value") == 1234),
          host.of("DDATA", PRESS)[-3:])
    pressure_alias = metric(birth, name="pressure")["alias"]
    host.command("DCMD", [{"alias": pressure_alias, "type": "Double", "value": -2.5}], PRESS)
    check("by alias, scaled: -2.5 bar is -25 in the word",
          wait_for(lambda: sim.words(0, "DM", 13) == [0x10000 - 25]), sim.words(0, "DM", 13))
    sim.cmd("set 0 DM 30 0005")
    wait_for(lambda: (value_by_alias(host, PRESS, metric(birth, name="locked")["alias"]) or {}).get("value") == 5)
    before = len(host.of("DDATA", PRESS))
    for name, m in [("not writable", {"name": "locked", "type": "UInt16", "value": 9}),
                    ("out of range", {"name": "pressure", "type": "Double", "value": 500.0}),
                    ("a string for a number", {"name": "speed", "type": "String", "value": "x"}),
                    ("an element of a block", {"name": "block/1", "type": "UInt16", "value": 1}),
                    ("no such metric", {"name": "nothing", "type": "UInt16", "value": 1})]:
        host.command("DCMD", [m], PRESS)
    time.sleep(1.5)
    check("refused: the PLC unchanged",
          sim.words(0, "DM", 30) == [5] and sim.words(0, "DM", 21) == [0] and sim.words(0, "DM", 13) == [0x10000 - 25] and sim.words(0, "DM", 10) == [1234],
          (sim.words(0, "DM", 30), sim.words(0, "DM", 21), sim.words(0, "DM", 13), sim.words(0, "DM", 10)))
    later = host.of("DDATA", PRESS)[before:]
    check("the host is told the value as it stands",
          any(metric(p, alias=metric(birth, name="locked")["alias"]) for p in later)
          and any(metric(p, alias=pressure_alias) for p in later), later)
    check("seq in order", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))


def case_state():
    """With a primary host: no birth before its STATE says online; births
    when it does; an older STATE is ignored; offline ends the session with
    NDEATH; online again: a new session (next bdSeq) and births."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    state = "spBv1.0/STATE/scada"
    gw = Gateway(config(broker, line_config(sim.port, UNITS, "l1"), 'primary_host_id = "scada"'))
    time.sleep(1.5)
    check("no birth while the host has said nothing", not host.of("NBIRTH"), host.messages)
    t = int(time.time() * 1000)
    host.publish(state, json.dumps({"online": True, "timestamp": t}), retain=True)
    check("the host online: births", wait_for(lambda: host.of("NBIRTH") and host.of("DBIRTH", PRESS)), gw.log())
    first = metric(host.of("NBIRTH")[0], name="bdSeq")["value"]
    host.publish(state, json.dumps({"online": False, "timestamp": t - 5000}), retain=False)
    time.sleep(1)
    check("an older STATE is ignored", not host.of("NDEATH"), host.of("NDEATH"))
    host.publish(state, json.dumps({"online": False, "timestamp": t + 1}), retain=True)
    check("the host offline: NDEATH", wait_for(lambda: host.of("NDEATH")), gw.log())
    check("with the session's bdSeq", metric(host.of("NDEATH")[0], name="bdSeq")["value"] == first, host.of("NDEATH"))
    check("a new session that waits", wait_for(lambda: gw.log().count("sparkplug: connected") == 2), gw.log())
    time.sleep(1)
    check("no birth while the host is offline", len(host.of("NBIRTH")) == 1, host.of("NBIRTH"))
    host.publish(state, json.dumps({"online": True, "timestamp": t + 2}), retain=True)
    check("the host back: births", wait_for(lambda: len(host.of("NBIRTH")) == 2 and len(host.of("DBIRTH", PRESS)) == 2),
          gw.log())
    check("with the next bdSeq", metric(host.of("NBIRTH")[1], name="bdSeq")["value"] == (first + 1) % 256,
          host.of("NBIRTH"))
    check("seq in order", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))
    host.publish(state, b"", retain=True)  # the retained STATE deleted


def case_reload():
    """A reload that adds a tag keeps the session (no death, the same
    bdSeq) and announces the new metric with a rebirth."""
    broker = Broker()
    host = Host(broker)
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    sim.cmd("set 0 DM 50 0063")
    gw = start(broker, host, sim)
    extra = UNITS.replace("[[line.unit]]\nid = 1",
                          '[[line.unit.tag]]\nname = "extra"\naddress = "000050"\nperiod_ms = 100\n[[line.unit]]\nid = 1', 1)
    with open(gw.path, "w") as f:
        f.write(config(broker, line_config(sim.port, extra, "l1")))
    gw.proc.send_signal(signal.SIGHUP)
    check("the reload is done", wait_for(lambda: "reload: done" in gw.log()), gw.log()[-2500:])
    check("a rebirth with the new metric",
          wait_for(lambda: len(host.of("NBIRTH")) == 2 and len(host.of("DBIRTH", PRESS)) == 2
                   and metric(host.of("DBIRTH", PRESS)[1], name="extra")), host.messages[-4:])
    alias = metric(host.of("DBIRTH", PRESS)[1], name="extra")["alias"]
    check("its value, in the birth or the data after it",
          wait_for(lambda: (value_by_alias(host, PRESS, alias) or {}).get("value") == 0x63), host.messages[-4:])
    with host.lock:
        first_birth = next(i for i, m in enumerate(host.messages) if m[0] == "NBIRTH")
        rebirth = [i for i, m in enumerate(host.messages) if m[0] == "NBIRTH"][1]
        early = [m for m in host.messages[first_birth:rebirth] if m[0] == "DDATA" and metric(m[2], alias=alias)]
    check("never an alias before its birth", not early, early)
    births = host.of("NBIRTH")
    check("in the same session: no death, the same bdSeq",
          not host.of("NDEATH") and metric(births[0], name="bdSeq")["value"] == metric(births[1], name="bdSeq")["value"]
          and gw.log().count("sparkplug: connected") == 1, (host.of("NDEATH"), births))
    check("seq in order", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))


def case_lost():
    """The line's serial device vanishes: DDEATH of every unit of the line;
    back: DBIRTH of each."""
    link = None
    while not link or os.path.exists(link):  # the driver takes 11 characters: /tmp/gXXXXX
        link = "/tmp/g" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
    broker = Broker()
    host = Host(broker)
    sim = harness.Sim(SIM, [0, 1], link=link)
    CLEANUP.append(lambda: os.path.lexists(link) and os.unlink(link))
    sim.cmd("set 0 DM 10 0007")
    gw = start(broker, host, sim)
    sim.cmd("fault line-vanish")
    check("DDEATH of both units", wait_for(lambda: host.of("DDEATH", PRESS) and host.of("DDEATH", OVEN), timeout=30),
          (host.messages[-4:], gw.log()))
    check("DBIRTH of both on the return",
          wait_for(lambda: len(host.of("DBIRTH", PRESS)) == 2 and len(host.of("DBIRTH", OVEN)) == 2, timeout=30),
          (host.messages[-4:], gw.log()))
    check("seq in order", not seq_faults(host.node_messages()), seq_faults(host.node_messages()))


def case_config():
    """[sparkplug] errors name the file, line and column."""
    lines = line_config("/dev/null", UNITS, "l1")
    harness.check_refused_configs(GATEWAY, WORK, [
        ("no group_id", "[sparkplug]\n" + lines, "1:1", "[sparkplug] needs group_id"),
        ("a group_id with a separator", '[sparkplug]\ngroup_id = "a/b"\n' + lines, "2:12", "group_id must be"),
        ("a wildcard in the edge node id", '[sparkplug]\ngroup_id = "a"\nedge_node_id = "n+"\n' + lines, "3:16",
         "edge_node_id must be"),
        ("an unknown key", '[sparkplug]\ngroup_id = "a"\nbroker = "x"\n' + lines, "3:1", "broker"),
        ("one client id for both on one broker",
         '[mqtt]\nclient_id = "c"\n[sparkplug]\ngroup_id = "a"\nclient_id = "c"\n' + lines, "1:1",
         "use the client id c on the same broker"),
    ])


CODEC = Codec()
harness.run(globals(), CASE)
