#!/usr/bin/python3
"""hostlink-gateway's MQTT side end to end, on loopback: a real mosquitto
broker started here on an ephemeral port, hostlink-sim lines on
pseudo-terminals (or the gateway's built-in simulator), and clients this
project did not write (python3-paho-mqtt, mosquitto_pub). Values are
checked in the simulator's memory through its control commands.
Usage: mqtt_e2e.py GATEWAY SIM MOSQUITTO MOSQUITTO_PUB CASE"""
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import harness
from harness import CLEANUP, check, line_config, wait_for

GATEWAY, SIM, MOSQUITTO, MOSQUITTO_PUB, CASE = sys.argv[1:6]
WORK = harness.work_dir("mqtttest.")
PREFIX = f"t{os.getpid()}"


free_port = harness.free_port


class Broker(harness.Broker):
    def __init__(self, extra="allow_anonymous true\n", tls=False):
        super().__init__(MOSQUITTO, WORK, extra, tls)


class Client:
    """A paho MQTT 5 client that keeps every message it got."""

    def __init__(self, broker, topic=None):
        self.messages = []  # (topic, payload bytes, retain, properties)
        self.lock = threading.Lock()
        self.c = mqtt.Client(client_id=f"test{random.randrange(10**9)}", protocol=mqtt.MQTTv5)
        self.c.on_message = self._message
        self.connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc, p=None: self.connected.set()
        self.c.connect("127.0.0.1", broker.port, 30)
        self.c.loop_start()
        CLEANUP.append(self.close)
        if not self.connected.wait(15):
            raise RuntimeError("the test client did not connect")
        if topic:
            self.c.subscribe(topic, qos=1)

    def _message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload, msg.retain, msg.properties))

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def last(self, topic):
        """The last payload on a topic, as JSON (None when none came)."""
        got = self.on(topic)
        if not got:
            return None
        try:
            return json.loads(got[-1][1])
        except ValueError:
            return {"unparsable": got[-1][1]}

    def publish(self, topic, payload, correlation=None, retain=False, expiry=None):
        props = None
        if correlation is not None or expiry is not None:
            props = Properties(PacketTypes.PUBLISH)
        if correlation is not None:
            props.CorrelationData = correlation
        if expiry is not None:
            props.MessageExpiryInterval = expiry
        self.c.publish(topic, payload, qos=1, retain=retain, properties=props).wait_for_publish(10)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


class Proxy:
    """A loopback TCP relay in front of the broker, to take the network
    away from the gateway while the broker and its sessions stay: hold()
    swallows what the gateway sends (the broker's side still flows), cut() drops every connection and refuses new ones, restore()
    listens again."""

    def __init__(self, target):
        self.target = target
        self.port = free_port()
        self.held = False
        self.lock = threading.Lock()
        self.conns = []
        self.server = None
        CLEANUP.append(self.cut)
        self.restore()

    def restore(self):
        self.server = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._accept, args=(self.server,), daemon=True).start()

    def _accept(self, server):
        while True:
            try:
                down, _ = server.accept()
                up = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                up.settimeout(None)
            except OSError:
                return
            with self.lock:
                self.conns += [down, up]
            threading.Thread(target=self._pump, args=(down, up, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, down, False), daemon=True).start()

    def _pump(self, src, dst, upstream):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if not (upstream and self.held):
                    dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hold(self):
        self.held = True

    def cut(self):
        if self.server:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes its accept()
            self.server.close()
            self.server = None
        with self.lock:
            for s in self.conns:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.conns = []
        self.held = False


def http_status(gw):
    port = wait_for(lambda: re.search(r"http: listening on \S+ port (\d+)", gw.log()), timeout=20).group(1)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10) as r:
        return json.loads(r.read())


def results_by_id(sub, *tags):
    """Every result on the tags' result topics, by request id."""
    got = {}
    for tag in tags:
        for m in sub.on(tag + "/result"):
            body = json.loads(m[1])
            got.setdefault(body.get("id"), []).append(body)
    return got


def Sim(units):
    return harness.Sim(SIM, units)


class Gateway(harness.Gateway):
    """hostlink-gateway on a configuration; ready once its log says wait
    (MQTT connected)."""

    def __init__(self, config, wait="mqtt: connected"):
        super().__init__(GATEWAY, WORK, config, lambda log: wait in log, timeout=30)


def config(name, broker, lines, mqtt_extra=""):
    return f"""
name = "{name}"
[modbus]
enabled = false
[mqtt]
port = {broker.port}
prefix = "{PREFIX}"
reconnect_min_ms = 200
reconnect_max_ms = 1000
{mqtt_extra}
""" + lines


UNITS = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "speed"
address = "000010"
period_ms = 100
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


def topic(gw, *levels):
    return "/".join([PREFIX, gw, *levels])


def good_with(value):
    return lambda m: m and m.get("quality") == "good" and m.get("value") == value


# ---------------------------------------------------------------- cases

def case_values():
    """Values arrive on change, retained, with quality and read time; a new
    subscriber gets the last of each at once; the gateway's birth."""
    broker = Broker()
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    sim.cmd("set 0 DM 20 0001 0002 0003")
    sub = Client(broker, PREFIX + "/#")
    Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")))
    speed = topic("gw", "l1", "press", "speed")
    check("the first value is published with quality good and its read time",
          wait_for(lambda: good_with(7)(sub.last(speed))), sub.on(speed))
    m = sub.last(speed)
    check("the time is ISO 8601 UTC with milliseconds",
          re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", str(m.get("time"))), m)
    check("a block is an array", wait_for(lambda: good_with([1, 2, 3])(sub.last(topic("gw", "l1", "press", "block")))),
          sub.on(topic("gw", "l1", "press", "block")))
    check("the birth message: online, retained",
          wait_for(lambda: (sub.last(topic("gw")) or {}).get("state") == "online"), sub.on(topic("gw")))
    check("unit and line states are published",
          wait_for(lambda: (sub.last(topic("gw", "l1", "oven")) or {}).get("state") == "online"
                   and (sub.last(topic("gw", "l1")) or {}).get("state") == "online"), sub.messages)
    sim.cmd("set 0 DM 10 0008")
    check("a change is published", wait_for(lambda: good_with(8)(sub.last(speed))), sub.on(speed))
    time.sleep(1.0)  # ten scans of an unchanged value
    check("an unchanged value is not published again", len([m for m in sub.on(speed) if b'"value":8' in m[1]]) == 1,
          sub.on(speed))
    late = Client(broker, PREFIX + "/#")
    check("a new subscriber gets every tag's last value at once, retained",
          wait_for(lambda: all(late.on(topic("gw", "l1", u, t)) and late.on(topic("gw", "l1", u, t))[0][2]
                               for u, t in [("press", "speed"), ("press", "block"), ("press", "locked"), ("oven", "temp")]))
          and good_with(8)(late.last(speed)), late.messages)
    check("live messages to a subscriber are not marked retained", not sub.on(speed)[-1][2], sub.on(speed))


def case_deadband():
    """A number moving less than the deadband is not published; quality
    changes always are."""
    broker = Broker()
    sim = Sim([0, 1])
    sub = Client(broker, PREFIX + "/#")
    Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1"), "deadband = 10"))
    speed = topic("gw", "l1", "press", "speed")
    check("first value", wait_for(lambda: good_with(0)(sub.last(speed))), sub.on(speed))
    sim.cmd("set 0 DM 10 0005")
    time.sleep(1.0)
    check("a move of 5 within a deadband of 10 is not published", good_with(0)(sub.last(speed)), sub.on(speed))
    sim.cmd("set 0 DM 10 000B")
    check("a move of 11 is", wait_for(lambda: good_with(11)(sub.last(speed))), sub.on(speed))


def case_set():
    """set writes reach the PLC through the gateway; results carry the
    request's correlation data; only writable tags, only well-formed
    values, never a retained request."""
    broker = Broker()
    sim = Sim([0, 1])
    pub = Client(broker)
    # A retained request left on the broker before the gateway starts.
    pub.publish(topic("gw", "l1", "press", "speed", "set"), "999", retain=True)
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")))
    speed, result = topic("gw", "l1", "press", "speed"), topic("gw", "l1", "press", "speed", "result")
    check("scanning", wait_for(lambda: good_with(0)(sub.last(speed))), sub.on(speed))
    time.sleep(0.5)
    check("a retained set request is never acted on", sim.words(0, "DM", 10) == [0] and not sub.on(result),
          sim.words(0, "DM", 10))
    pub.publish(topic("gw", "l1", "press", "speed", "set"), "", retain=True)  # clear it: not a request either
    pub.publish(topic("gw", "l1", "press", "speed", "set"), json.dumps({"value": 1234, "id": "r1"}), correlation=b"\x01corr")
    check("a set result: ok, with the request's correlation data and id",
          wait_for(lambda: sub.on(result)) and sub.last(result).get("ok") is True and sub.last(result).get("id") == "r1"
          and sub.on(result)[-1][3].CorrelationData == b"\x01corr" and not sub.on(result)[-1][2]
          and len(sub.on(result)) == 1,
          (sub.on(result), gw.log()))
    check("the value is in the PLC's memory", sim.words(0, "DM", 10) == [1234], sim.words(0, "DM", 10))
    check("and is published from the next scan", wait_for(lambda: good_with(1234)(sub.last(speed))), sub.on(speed))
    out = subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                          topic("gw", "l1", "press", "speed", "set"), "-m", "42"], capture_output=True, text=True, timeout=30)
    check("mosquitto_pub to a set topic writes to the PLC",
          out.returncode == 0 and wait_for(lambda: sim.words(0, "DM", 10) == [42]), (out, sim.words(0, "DM", 10)))
    refused = [
        # name, tag, payload, status
        ("a tag not marked writable", "locked", "5", "not allowed"),
        ("a tag that does not exist", "nothing", "5", "no such tag"),
        ("text for a number", "speed", '"abc"', "malformed"),
        ("a value too large for a word", "speed", "70000", "refused"),
        ("a fraction for a word", "speed", "1.5", "refused"),
        ("two values for one word", "speed", "[1, 2]", "refused"),
        ("not JSON", "speed", "12abc", "malformed"),
    ]
    for name, tag, payload, status in refused:
        res = topic("gw", "l1", "press", tag, "result")
        before = len(sub.on(res))
        pub.publish(topic("gw", "l1", "press", tag, "set"), payload, correlation=name.encode())
        ok = wait_for(lambda: len(sub.on(res)) > before)
        last = sub.last(res) or {}
        check(f"refused: {name}", ok and last.get("ok") is False and last.get("status") == status
              and sub.on(res)[-1][3].CorrelationData == name.encode(), (sub.on(res), gw.log()[-2000:]))
    check("nothing refused reached the PLC", sim.words(0, "DM", 10) == [42] and sim.words(0, "DM", 30) == [0],
          (sim.words(0, "DM", 10), sim.words(0, "DM", 30)))
    res = topic("gw", "l1", "press", "speed", "result")
    before = len(sub.on(res))
    pub.publish(topic("gw", "l1", "press", "speed", "set"), json.dumps({"value": 77, "id": "kept"}), retain=True)
    check("a live retained set is refused, saying why, with its id",
          wait_for(lambda: len(sub.on(res)) > before) and sub.last(res).get("status") == "retained"
          and "retain" in sub.last(res).get("message", "") and sub.last(res).get("id") == "kept"
          and sim.words(0, "DM", 10) == [42], (sub.on(res), sim.words(0, "DM", 10)))
    pub.publish(topic("gw", "l1", "press", "speed", "set"), "", retain=True)
    before = len(sub.on(res))
    pub.publish(topic("gw", "l1", "press", "speed", "set"), json.dumps({"value": "x", "id": 5}))
    check("a malformed set keeps its id", wait_for(lambda: len(sub.on(res)) > before)
          and sub.last(res).get("status") == "malformed" and sub.last(res).get("id") == 5, sub.on(res))
    lines = gw.log().count("refused:")
    for i in range(40):
        sub.c.publish(topic("gw", "l1", "press", "locked", "set"), "1", qos=1)
    check("a flood of refused sets is logged in a few lines and a summary",
          wait_for(lambda: "more sets refused" in gw.log(), timeout=15) and gw.log().count("refused:") - lines <= 5,
          gw.log()[-3000:])
    sim.cmd("fault no-reply unit=0 count=-1")
    before = len(sub.on(res))
    pub.publish(topic("gw", "l1", "press", "speed", "set"), "7")
    check("a set to a silent PLC: the failure is the result",
          wait_for(lambda: len(sub.on(res)) > before) and sub.last(res).get("ok") is False
          and sub.last(res).get("status") in ("no answer", "unit demoted"), sub.on(res))


def case_reload():
    """A reload that edits one line keeps the broker session (one
    connection, one birth, no offline); the edited line's kept tag is not
    declared removed, its removed tag is, its new tag is published, and sets
    reach both lines on the lines now in force."""
    broker = Broker()
    sim1, sim2 = Sim([0, 1]), Sim([5])
    sim2.cmd("set 5 DM 50 0033")
    sim2.cmd("set 5 DM 60 0044")
    sim2.cmd("set 5 DM 70 0055")

    def line2(*tags):
        return line_config(sim2.port, '\n[[line.unit]]\nid = 5\nname = "mixer"\n' + "".join(
            f'[[line.unit.tag]]\nname = "{name}"\naddress = "05{address}"\nperiod_ms = 100\nwritable = true\n'
            for name, address in tags), "l2")
    text = config("gw", broker, line_config(sim1.port, UNITS, "l1"))
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(text + line2(("level", "0050"), ("old", "0060")))
    level, old, fresh = (topic("gw", "l2", "mixer", t) for t in ("level", "old", "fresh"))
    check("both lines publish", wait_for(lambda: good_with(0x33)(sub.last(level)) and good_with(0x44)(sub.last(old))
                                         and good_with(0)(sub.last(topic("gw", "l1", "press", "speed")))),
          sub.messages)
    with open(gw.path, "w") as f:
        f.write(text + line2(("level", "0050"), ("fresh", "0070")))
    gw.proc.send_signal(signal.SIGHUP)
    check("the reload is done", wait_for(lambda: "reload: done" in gw.log()), gw.log())
    check("the new tag of the edited line is published", wait_for(lambda: good_with(0x55)(sub.last(fresh))),
          sub.on(fresh))
    check("the removed tag gets its last word",
          wait_for(lambda: (sub.last(old) or {}).get("reason") == "removed by a reload"), sub.on(old))
    check("the kept tag is never declared removed",
          not any(b"removed by a reload" in m[1] for m in sub.on(level)) and good_with(0x33)(sub.last(level)),
          sub.on(level))
    for name, line, unit, tag, sim, address in [("the edited line", "l2", "mixer", "level", sim2, (5, 50)),
                                                ("the kept line", "l1", "press", "speed", sim1, (0, 10))]:
        res = topic("gw", line, unit, tag, "result")
        sub.c.publish(topic("gw", line, unit, tag, "set"), "321", qos=1).wait_for_publish(10)
        check(f"a set on {name} after the reload is done on it",
              wait_for(lambda: (sub.last(res) or {}).get("ok") is True)
              and sim.words(address[0], "DM", address[1]) == [321], (sub.on(res), gw.log()[-2000:]))
    births = [m for m in sub.on(topic("gw")) if b'"online"' in m[1]]
    connects = open(broker.conf + ".log").read().count("as hostlink-gateway-gw")
    check("the broker connection stayed: one connection, one birth, never offline",
          gw.log().count("mqtt: connected") == 1 and connects == 1 and len(births) == 1
          and not any(b'"offline"' in m[1] for m in sub.on(topic("gw"))),
          (gw.log(), connects, sub.on(topic("gw"))))


def case_will():
    """The last will fires when the gateway is killed; a stop says offline
    itself."""
    broker = Broker()
    sim = Sim([0, 1])
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")))
    state = topic("gw")
    check("online", wait_for(lambda: (sub.last(state) or {}).get("state") == "online"), sub.on(state))
    gw.proc.kill()
    gw.proc.wait(10)
    check("killed: the last will says offline", wait_for(lambda: (sub.last(state) or {}).get("state") == "offline"),
          sub.on(state))
    late = Client(broker, state)
    check("and it is retained", wait_for(lambda: late.on(state)) and late.on(state)[0][2]
          and late.last(state).get("state") == "offline", late.on(state))
    check("and it carries a time", late.last(state).get("time"), late.on(state))
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")))
    check("back online", wait_for(lambda: (sub.last(state) or {}).get("state") == "online"), sub.on(state))
    gw.stop()
    check("stopped: offline, said by the gateway",
          wait_for(lambda: (sub.last(state) or {}).get("state") == "offline")
          and sub.last(state).get("reason") == "stopped", sub.on(state))


def case_demoted():
    """A silent unit is published as demoted and its tags as stale with the
    reason; the other unit stays good; its return is published."""
    broker = Broker()
    sim = Sim([0, 1])
    sim.cmd("set 1 DM 40 0033")
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")))
    oven, temp = topic("gw", "l1", "oven"), topic("gw", "l1", "oven", "temp")
    check("scanning", wait_for(lambda: good_with(0x33)(sub.last(temp))), sub.on(temp))
    sim.cmd("fault no-reply unit=1 count=-1")
    check("the unit is published as demoted", wait_for(lambda: (sub.last(oven) or {}).get("state") == "demoted"),
          (sub.on(oven), gw.log()))
    check("its tag turns stale with the reason, keeping the last value",
          wait_for(lambda: (lambda m: m and m.get("quality") == "stale" and m.get("value") == 0x33 and m.get("reason"))(
              sub.last(temp))), sub.on(temp))
    sim.cmd("set 0 DM 10 0009")
    check("the other unit is still published good",
          wait_for(lambda: good_with(9)(sub.last(topic("gw", "l1", "press", "speed")))), sub.messages[-5:])
    sim.cmd("clear-faults")
    check("its return is published", wait_for(lambda: (sub.last(oven) or {}).get("state") == "online", timeout=30),
          sub.on(oven))
    check("and its tag is good again", wait_for(lambda: good_with(0x33)(sub.last(temp))), sub.on(temp))


def case_restart():
    """The broker stopped and restarted (without persistence): the last
    value of every tag is there again, and only the latest of each was
    sent, however often it changed while the broker was away."""
    broker = Broker()
    sim = Sim([0, 1])
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1"), "publish_interval_ms = 0"))
    speed = topic("gw", "l1", "press", "speed")
    check("scanning", wait_for(lambda: good_with(0)(sub.last(speed))), sub.on(speed))
    sub.close()
    broker.stop()
    check("the loss is logged", wait_for(lambda: "connection to" in gw.log() and "lost" in gw.log()), gw.log())
    for i in range(1, 41):  # 40 changes, each scanned (100 ms period)
        sim.cmd(f"set 0 DM 10 {i:04X}")
        time.sleep(0.12)
    sim.cmd("set 1 DM 40 0055")
    time.sleep(0.5)
    broker.start()
    fresh = Client(broker, PREFIX + "/#")
    check("reconnected", wait_for(lambda: gw.log().count("mqtt: connected") == 2, timeout=30), gw.log())
    check("every tag's last value is there again",
          wait_for(lambda: good_with(40)(fresh.last(speed)) and good_with(0x55)(fresh.last(topic("gw", "l1", "oven", "temp")))
                   and fresh.last(topic("gw", "l1", "press", "block")) and fresh.last(topic("gw", "l1", "press", "locked"))),
          fresh.messages)
    time.sleep(0.5)
    values = [json.loads(m[1]).get("value") for m in fresh.on(speed)]
    check("only the latest value was sent, not the 40 changes", values == [40], values)
    check("the gateway is online again", (fresh.last(topic("gw")) or {}).get("state") == "online", fresh.on(topic("gw")))


WRITABLE = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "speed"
address = "000010"
period_ms = 100
writable = true
[[line.unit.tag]]
name = "level"
address = "000011"
period_ms = 100
writable = true
"""


def case_outage():
    """Sets across a network outage, the broker staying up: each is
    answered once, none is written twice, none written when too old. A set
    written just before the loss gets its result after the return (its
    result and acknowledgement were lost with the connection)."""
    broker = Broker()
    proxy = Proxy(broker.port)
    sim = Sim([0])
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", proxy, line_config(sim.port, WRITABLE, "l1"), "set_max_age_ms = 1500"))
    speed, level = topic("gw", "l1", "press", "speed"), topic("gw", "l1", "press", "level")
    check("scanning", wait_for(lambda: good_with(0)(sub.last(speed))), sub.on(speed))

    proxy.hold()
    sub.publish(level + "/set", json.dumps({"value": 444, "id": "d"}))
    check("a set reaches the PLC while the gateway's answers are swallowed",
          wait_for(lambda: sim.words(0, "DM", 11) == [444]), sim.words(0, "DM", 11))
    time.sleep(0.3)  # its result is sent, and swallowed
    sim.cmd("set 0 DM 11 0000")  # written again, it would show
    proxy.cut()
    check("the loss is logged", wait_for(lambda: "lost" in gw.log()), gw.log())
    sub.publish(speed + "/set", json.dumps({"value": 333, "id": "c"}))  # no expiry: older than 1.5 s on return
    sub.publish(speed + "/set", json.dumps({"value": 222, "id": "b"}), expiry=1)  # dropped by the broker
    for i in range(5):
        sub.publish(speed + "/set", json.dumps({"value": 100 + i, "id": f"a{i}"}), expiry=60)
    time.sleep(2.5)
    proxy.restore()
    expected = {"d": "ok", "c": "expired", **{f"a{i}": "ok" for i in range(5)}}
    check("every set held by the broker is answered once on the return",
          wait_for(lambda: set(results_by_id(sub, speed, level)) >= set(expected), timeout=30)
          and time.sleep(1) is None
          and {k: [r["status"] for r in v] for k, v in results_by_id(sub, speed, level).items()}
          == {k: [v] for k, v in expected.items()},
          (results_by_id(sub, speed, level), gw.log()[-3000:]))
    check("the held sets were written in order, the last one stays", sim.words(0, "DM", 10) == [104],
          sim.words(0, "DM", 10))
    check("the set written before the loss was not written again", sim.words(0, "DM", 11) == [0],
          sim.words(0, "DM", 11))
    values = [json.loads(m[1]).get("value") for m in sub.on(speed)]
    check("the expired and the dropped sets never reached the PLC", 333 not in values and 222 not in values, values)
    check("the session was resumed", "session resumed" in gw.log(), gw.log())


def case_takeover():
    """Two gateways with one name: they take the session from each other a
    few times at most; then the one that lost it says why (log and
    /status) and stays away instead of taking it back at once; states stop
    flapping. (This mosquitto closes the older connection without saying
    why; a broker that sends reason 0x8E is believed at once.)"""
    broker = Broker()
    sim1, sim2 = Sim([0, 1]), Sim([0, 1])
    sub = Client(broker, PREFIX + "/#")
    http = "[http]\nport = 0\n"
    first = Gateway(config("gw", broker, line_config(sim1.port, UNITS, "l1")) + http)
    state = topic("gw")
    check("the first is online", wait_for(lambda: (sub.last(state) or {}).get("state") == "online"), sub.on(state))
    second = Gateway(config("gw", broker, line_config(sim2.port, UNITS, "l1")) + http)
    said = "another client uses client id hostlink-gateway-gw"
    loser = wait_for(lambda: next((g for g in (first, second) if said in g.log()), None), timeout=20)
    check("one of them says another client uses its client id", loser, (first.log(), second.log()))
    if not loser:
        return
    check("so does its /status",
          http_status(loser).get("mqtt", {}).get("conflict") == "another client uses this client id", http_status(loser))
    time.sleep(0.5)
    counts = (len(sub.on(state)), first.log().count("mqtt: connected"), second.log().count("mqtt: connected"))
    time.sleep(5)
    check("then no flapping: no state message, no reconnection in 5 s",
          (len(sub.on(state)), first.log().count("mqtt: connected"), second.log().count("mqtt: connected")) == counts
          and counts[1] + counts[2] <= 8, (counts, sub.on(state), first.log(), second.log()))
    check("the other stays online", (sub.last(state) or {}).get("state") == "online", sub.on(state))


def case_nonull():
    """Across a restart and a reload, a tag's good value is never replaced
    by a null: a tag is published once it was read; a kept tag is not
    published again by a reload."""
    broker = Broker()
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0007")
    sub = Client(broker, PREFIX + "/#")
    text = config("gw", broker, line_config(sim.port, UNITS, "l1"))
    gw = Gateway(text)
    speed = topic("gw", "l1", "press", "speed")
    check("scanning", wait_for(lambda: good_with(7)(sub.last(speed))), sub.on(speed))
    gw.stop()
    sim.cmd("fault no-reply count=-1")
    gw = Gateway(text)
    time.sleep(1.5)  # its first reads fail
    sim.cmd("clear-faults")
    check("read again after the restart", wait_for(lambda: good_with(7)(sub.last(speed))), sub.on(speed))
    published = len(sub.on(speed))
    sim.cmd("fault no-reply count=-1")
    with open(gw.path, "w") as f:
        f.write(text + """
[[line.unit.tag]]
name = "extra"
address = "010050"
period_ms = 100
""")
    gw.proc.send_signal(signal.SIGHUP)
    check("the reload is done", wait_for(lambda: "reload: done" in gw.log()), gw.log())
    time.sleep(1)
    sim.cmd("clear-faults")
    extra = topic("gw", "l1", "oven", "extra")
    check("the new tag is published once read", wait_for(lambda: good_with(0)(sub.last(extra))), sub.on(extra))
    time.sleep(0.5)
    check("the kept tag was not published again by the reload",
          all(json.loads(m[1]).get("value") == 7 for m in sub.on(speed)[published:]), sub.on(speed)[published:])
    for name in sorted({m[0] for m in sub.messages}):
        values = [json.loads(m[1]).get("value", "-") for m in sub.on(name) if m[1]]
        seen = next((i for i, v in enumerate(values) if v not in (None, "-")), None)
        check(f"no null after a value on {name}", seen is None or None not in values[seen:], values)


def case_republish():
    """republish_ms: unchanged values go out again; bits are booleans."""
    broker = Broker()
    sim = Sim([0])
    sim.cmd("set 0 IR 0 0004")
    sub = Client(broker, PREFIX + "/#")
    Gateway(config("gw", broker, line_config(sim.port, UNITS.split("[[line.unit]]\nid = 1")[0] + """
[[line.unit.tag]]
name = "lamp"
address = "00I00002"
period_ms = 100
""", "l1"), "republish_ms = 300"))
    lamp, speed = topic("gw", "l1", "press", "lamp"), topic("gw", "l1", "press", "speed")
    check("a bit is true or false", wait_for(lambda: (sub.last(lamp) or {}).get("value") is True), sub.on(lamp))
    before = len(sub.on(speed))
    time.sleep(1.6)
    check("an unchanged value is published again about every 300 ms", 3 <= len(sub.on(speed)) - before <= 7,
          len(sub.on(speed)) - before)


def case_absent():
    """A gateway started while the broker is away connects when it comes,
    and stops at once on SIGTERM while it is away again."""
    broker = Broker()
    broker.stop()
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0011")
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1")), wait="mqtt: cannot connect")
    check("the failure is logged once, however often it is retried",
          (time.sleep(2.5) or True) and gw.log().count("cannot connect") == 1, gw.log())
    broker.start()
    sub = Client(broker, PREFIX + "/#")
    check("connected when the broker came", wait_for(lambda: "mqtt: connected" in gw.log()), gw.log())
    check("the values are there", wait_for(lambda: good_with(0x11)(sub.last(topic("gw", "l1", "press", "speed")))),
          sub.messages)
    sub.close()
    broker.stop()
    start = time.monotonic()
    gw.stop()
    check("SIGTERM with the broker away: stopped promptly", time.monotonic() - start < 10, time.monotonic() - start)


def case_two():
    """Two gateways, two simulator lines each, one broker: a subscriber sees
    every tag of both with its quality."""
    broker = Broker()
    sub = Client(broker, PREFIX + "/#")

    def lines(n):
        return "".join(f"""
[[line]]
name = "line{k}"
port = "sim"
baud = 57600
sim_pace = false
[[line.unit]]
id = {k}
name = "u{k}"
[[line.unit.tag]]
name = "a"
address = "{k:02d}0100"
period_ms = 200
[[line.unit.tag]]
name = "b"
address = "{k:02d}0200"
count = 2
period_ms = 200
""" for k in range(n, n + 2))
    Gateway(config("east", broker, lines(0)))
    Gateway(config("west", broker, lines(2)))
    expected = [topic(g, f"line{k}", f"u{k}", t) for g, ks in [("east", (0, 1)), ("west", (2, 3))] for k in ks
                for t in ("a", "b")]
    check("every tag of both gateways is seen with quality good",
          wait_for(lambda: all((sub.last(t) or {}).get("quality") == "good" for t in expected)),
          {t: sub.last(t) for t in expected})
    check("both gateways are online", all((sub.last(topic(g)) or {}).get("state") == "online" for g in ("east", "west")),
          sub.messages[:4])


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=WORK, check=True, capture_output=True, timeout=60)


def case_tls():
    """TLS with a CA file, a client certificate and a username and password:
    the broker accepts nothing less, and the gateway publishes through it."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
                "-out", f"{name}.csr")
        with open(os.path.join(WORK, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
    passwords = os.path.join(WORK, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "plant", "s3cret"], check=True, capture_output=True,
                   timeout=30)
    w = lambda name: os.path.join(WORK, name)
    broker = Broker(f"""allow_anonymous false
password_file {passwords}
cafile {w("ca.crt")}
certfile {w("server.crt")}
keyfile {w("server.key")}
require_certificate true
""")
    sim = Sim([0, 1])
    sim.cmd("set 0 DM 10 0063")
    tls = f'tls_ca_file = "{w("ca.crt")}"\ntls_cert_file = "{w("client.crt")}"\ntls_key_file = "{w("client.key")}"\n'
    gw = Gateway(config("gw", broker, line_config(sim.port, UNITS, "l1"), tls + 'username = "plant"\npassword = "s3cret"'))
    out = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "--cafile", w("ca.crt"),
                          "--cert", w("client.crt"), "--key", w("client.key"), "-u", "plant", "-P", "s3cret",
                          "-t", topic("gw", "l1", "press", "speed"), "-C", "1", "-W", "20"],
                         capture_output=True, text=True, timeout=60)
    check("over TLS with a client certificate and a password, the value arrives",
          out.returncode == 0 and '"value":99' in out.stdout and '"quality":"good"' in out.stdout, (out, gw.log()))
    gw.stop()
    gw = Gateway(config("gw2", broker, line_config(sim.port, UNITS, "l1"), tls + 'username = "plant"\npassword = "wrong"'),
                 wait="mqtt: cannot connect")
    check("a wrong password is refused by the broker, and said so",
          re.search(r"cannot connect .*refused by the broker", gw.log()) and "mqtt: connected" not in gw.log(), gw.log())


def case_config():
    """Malformed [mqtt] sections: refused with line and column."""
    good = "[[line]]\nport = \"sim\"\n[[line.unit]]\nid = 0\n"
    cases = [
        ("unknown key", "[mqtt]\nhots = \"x\"\n" + good, "2:1", "unknown key 'hots'"),
        ("prefix with a wildcard", "[mqtt]\nprefix = \"a/#\"\n" + good, "2:10", "prefix"),
        ("empty prefix level", "[mqtt]\nprefix = \"a//b\"\n" + good, "2:10", "prefix"),
        ("negative deadband", "[mqtt]\ndeadband = -1\n" + good, "2:12", "deadband"),
        ("certificate without key", "[mqtt]\ntls_ca_file = \"/etc/hostname\"\ntls_cert_file = \"/etc/hostname\"\n" + good,
         "1:1", "go together"),
        ("unreadable CA file", "[mqtt]\ntls_ca_file = \"/nonexistent/ca.pem\"\n" + good, "2:15", "cannot read"),
        ("a line name that is not a topic level", "[mqtt]\n[[line]]\nname = \"a/b\"\n[[line.unit]]\nid = 0\n", "2:1",
         "line name 'a/b'"),
        ("password without user", "[mqtt]\npassword = \"x\"\n" + good, "2:12", "needs a username"),
        ("a negative session expiry", "[mqtt]\nsession_expiry_s = -1\n" + good, "2:20", "session_expiry_s"),
        ("a republish period too short to be one", "[mqtt]\nrepublish_ms = 20\n" + good, "1:1", "republish_ms"),
    ]
    harness.check_refused_configs(GATEWAY, WORK, cases)


def case_reload_drop():
    """A reload that changes the line: a tag the new file keeps stays the
    same tag (no "not read yet" between), a tag it drops gets its last word,
    stale "removed by a reload", retained for later subscribers."""
    broker = Broker()
    sim = Sim([0])
    sim.cmd("set 0 DM 10 0007")
    sim.cmd("set 0 DM 11 0009")
    tags = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "speed"
address = "000010"
period_ms = 100
"""
    dropped = '[[line.unit.tag]]\nname = "gone"\naddress = "000011"\nperiod_ms = 100\n'
    sub = Client(broker, PREFIX + "/#")
    gw = Gateway(config("gw", broker, line_config(sim.port, tags + dropped, "l1")))
    speed, gone = topic("gw", "l1", "press", "speed"), topic("gw", "l1", "press", "gone")
    check("both tags are published", wait_for(lambda: good_with(7)(sub.last(speed)) and good_with(9)(sub.last(gone))),
          sub.messages)
    before = len(sub.on(speed))
    with open(gw.path, "w") as f:
        f.write(config("gw", broker, line_config(sim.port, tags, "l1", "frame_gap_ms = 1")))
    gw.proc.send_signal(signal.SIGHUP)
    check("the reload is done", wait_for(lambda: "reload: done" in gw.log()), gw.log())
    check("the dropped tag's last word: stale, removed by a reload",
          wait_for(lambda: (sub.last(gone) or {}).get("reason") == "removed by a reload"
                   and sub.last(gone).get("quality") == "stale"), sub.on(gone))
    time.sleep(0.5)  # scans of the new line
    after = [json.loads(m[1]) for m in sub.on(speed)[before:]]
    # The session stays, so a kept tag is not published again; whatever is
    # published of it must still be its good value.
    check("the kept tag stays good through the reload",
          all(good_with(7)(m) for m in after) and good_with(7)(sub.last(speed)), after)
    late = Client(broker, PREFIX + "/#")
    check("a later subscriber gets the dropped tag's last word",
          wait_for(lambda: (late.last(gone) or {}).get("reason") == "removed by a reload"), late.on(gone))


def case_example():
    """The shipped example with its [mqtt] section, on the built-in
    simulator: its tags arrive, and mosquitto_pub writes its setpoint."""
    broker = Broker()
    example = harness.EXAMPLE_CONFIG
    with open(example) as f:
        text = f.read().replace("port = 1502", "port = 0").replace("port = 1883", f"port = {broker.port}")
    state = os.path.join(os.path.dirname(example), "hostlink-gateway-sim.txt")
    text = text.replace('sim_state = "hostlink-gateway-sim.txt"', f'sim_state = "{state}"')
    sub = Client(broker, "hostlink/#")
    gw = Gateway(text)
    setpoint = "hostlink/gateway/line1/press/setpoint"
    counters = "hostlink/gateway/line1/press/counters"
    check("the example's tags are published with the simulator's values",
          wait_for(lambda: (sub.last(setpoint) or {}).get("quality") == "good"
                   and (sub.last(counters) or {}).get("value", [0, 0])[1] == 2), sub.messages[:10])
    out = subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", setpoint + "/set", "-m", "42"],
                         capture_output=True, text=True, timeout=30)
    check("mosquitto_pub sets the setpoint, and its change is published",
          out.returncode == 0 and wait_for(lambda: good_with(42)(sub.last(setpoint))), sub.on(setpoint))
    # Its typed tags: mbpoll (IEEE float, high word first) reads the number
    # MQTT shows, the BCD float included.
    port = re.search(r"modbus: listening on \S+ port (\d+)", gw.log()).group(1)
    for tag, table, register, unit in [("temperature", "3:float", "0", "degC"), ("pressure", "4:float", "10000", "bar")]:
        name = "hostlink/gateway/line1/press/" + tag
        out = subprocess.run([shutil.which("mbpoll"), "-m", "tcp", "-p", port, "-0", "-1", "-t", table, "-B", "-r",
                              register, "127.0.0.1"], capture_output=True, text=True, timeout=30)
        read = re.search(r"\[%s\]:\s+(\S+)" % register, out.stdout)
        shown = wait_for(lambda: (sub.last(name) or {}).get("quality") == "good" and sub.last(name))
        check(f"mbpoll reads {tag} as the float32 MQTT shows, with its unit",
              read and shown and shown.get("unit") == unit
              and math.isclose(float(read.group(1)), shown["value"], rel_tol=1e-5), (out.stdout, shown))
    check("the BCD float is the number the simulator holds (0.01225)",
          math.isclose(sub.last("hostlink/gateway/line1/press/temperature")["value"], 0.01225, rel_tol=1e-6))


# Typed tags on Modbus beside MQTT: a 60 s period, so that after the first
# scan every later value comes from the writes themselves.
TYPED = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "level"
address = "000010"
type = "int16"
scale = 0.5
offset = -10
unit = "cm"
min = -20
max = 100
writable = true
period_ms = 60000
modbus_address = 10000
word_order = "CDAB"
[[line.unit.tag]]
name = "count"
address = "000020L"
writable = true
period_ms = 60000
modbus_address = 10010
word_order = "BADC"
[[line.unit.tag]]
name = "label"
address = "000040S08"
period_ms = 60000
modbus_table = "input_registers"
modbus_address = 0
[[line.unit.tag]]
name = "lamp"
address = "00005003"
writable = true
period_ms = 60000
modbus_address = 5
"""


def typed_gateway(broker, sim):
    """A gateway on TYPED with Modbus and HTTP on ephemeral ports; its
    pymodbus client."""
    from pymodbus.client import ModbusTcpClient
    text = config("gw", broker, line_config(sim.port, TYPED, "l1")).replace(
        "[modbus]\nenabled = false", "[modbus]\nport = 0\n[http]\nport = 0")
    gw = Gateway(text)
    port = int(wait_for(lambda: re.search(r"modbus: listening on \S+ port (\d+)", gw.log())).group(1))
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=20)
    client.connect()
    CLEANUP.append(client.close)
    return gw, client


def float_registers(value, order):
    """A float32 in two registers, its bytes A B C D (A the most
    significant) where the order's name puts them."""
    named = dict(zip("ABCD", struct.pack(">f", value)))
    b = [named[letter] for letter in order]
    return [b[0] << 8 | b[1], b[2] << 8 | b[3]]


def registers_float(registers, order):
    b = [registers[0] >> 8, registers[0] & 0xFF, registers[1] >> 8, registers[1] & 0xFF]
    return struct.unpack(">f", bytes(b[order.index(letter)] for letter in "ABCD"))[0]


def case_typed():
    """One value on every interface: an int16 word scaled to cm, a long, a
    string and a bit on their own Modbus registers read as MQTT shows them;
    writes through those registers checked against the range and type."""
    broker = Broker()
    sim = Sim([0])
    sim.cmd("set 0 DM 10 FFF6")  # -10 raw: -15 cm
    sim.cmd("set 0 DM 40 5055 4D50")  # "PUMP"
    sim.cmd("set 0 DM 50 0008")  # bit 3
    sub = Client(broker, PREFIX + "/#")
    gw, c = typed_gateway(broker, sim)
    level, lamp, label = (topic("gw", "l1", "press", t) for t in ("level", "lamp", "label"))
    check("MQTT shows the engineering value with its unit",
          wait_for(lambda: good_with(-15)(sub.last(level)) and sub.last(level).get("unit") == "cm"), sub.on(level))
    r = c.read_holding_registers(10000, 2, slave=1)
    check("Modbus reads the same number as a float32, CDAB",
          not r.isError() and registers_float(r.registers, "CDAB") == sub.last(level)["value"], r)
    r = c.read_input_registers(0, 4, slave=1)
    check("a string tag as registers, two characters each",
          wait_for(lambda: good_with("PUMP")(sub.last(label))) and not r.isError()
          and r.registers == [0x5055, 0x4D50, 0, 0], r)
    r = c.read_coils(5, 1, slave=1)
    check("a bit tag as a coil", good_with(True)(sub.last(lamp)) and not r.isError() and r.bits[0], r)
    status = http_status(gw)
    shown = [t for line in status["lines"] for t in line["tags"] if t["name"] == "level"]
    check("/status shows the type, unit and value", shown and shown[0]["type"] == "double"
          and shown[0]["eng_unit"] == "cm" and shown[0]["values"] == [-15], shown)

    r = c.write_registers(10000, float_registers(40.0, "CDAB"), slave=1)
    check("a float32 written to the tag's registers reaches the PLC scaled back",
          not r.isError() and wait_for(lambda: sim.words(0, "DM", 10) == [100]), (r, sim.words(0, "DM", 10)))
    for name, registers in [("above max", float_registers(100.5, "CDAB")),
                            ("not a number", float_registers(float("nan"), "CDAB"))]:
        r = c.write_registers(10000, registers, slave=1)
        check(f"a write {name} is an illegal data value (03), nothing written",
              r.isError() and getattr(r, "exception_code", None) == 3 and sim.words(0, "DM", 10) == [100], r)
    r = c.write_register(10001, 0, slave=1)
    check("half of a 32-bit tag is an illegal data value (03)", r.isError() and r.exception_code == 3, r)
    r = c.write_register(10020, 0, slave=1)
    check("a register past every tag is an illegal address (02)", r.isError() and r.exception_code == 2, r)
    r = c.write_registers(0, [0x4142], slave=1)  # DM 0 of the default map: fine
    r2 = c.write_registers(9999, [1, 2, 3], slave=1)
    check("a write over map and tag registers at once is refused (02)", not r.isError() and r2.isError()
          and r2.exception_code == 2 and sim.words(0, "DM", 9999) == [0], (r, r2))

    r = c.write_registers(10010, [0x3412, 0x7856], slave=1)  # 0x12345678, BADC
    check("an int32 in BADC order reaches the PLC as the long 0x12345678",
          not r.isError() and sorted(sim.words(0, "DM", 20, 2)) == [0x1234, 0x5678]
          and wait_for(lambda: good_with(0x12345678)(sub.last(topic("gw", "l1", "press", "count")))),
          (r, sim.words(0, "DM", 20, 2)))
    r = c.write_coil(5, False, slave=1)
    check("a coil write clears the bit tag", not r.isError() and sim.words(0, "DM", 50) == [0]
          and wait_for(lambda: good_with(False)(sub.last(lamp))), r)


def case_agree():
    """Writes from every side agree at once, long before the 60 s scan
    could read them: a raw word write, a write to a tag's registers and an
    MQTT set each show on MQTT, /status and Modbus."""
    broker = Broker()
    sim = Sim([0])
    sub = Client(broker, PREFIX + "/#")
    started = time.monotonic()
    gw, c = typed_gateway(broker, sim)
    level, count = topic("gw", "l1", "press", "level"), topic("gw", "l1", "press", "count")
    check("first scan", wait_for(lambda: good_with(-10)(sub.last(level))), sub.on(level))

    r = c.write_register(10, 20, slave=1)  # the raw map: DM 10 = 20, 0 cm
    check("a raw word write shows on MQTT as the tag's value", not r.isError()
          and wait_for(lambda: good_with(0)(sub.last(level)), timeout=10), sub.on(level))
    r = c.read_holding_registers(10000, 2, slave=1)
    check("and on the tag's registers", not r.isError() and registers_float(r.registers, "CDAB") == 0, r)

    c.write_registers(10010, [0x3412, 0x7856], slave=1)
    words = sim.words(0, "DM", 20, 2)
    r = c.write_registers(20, [words[1], words[0]], slave=1)  # the long's words swapped
    check("a raw write over a long's words: the long is read again at once", not r.isError()
          and wait_for(lambda: good_with(0x56781234)(sub.last(count)), timeout=10), sub.on(count))

    pub = Client(broker)
    pub.publish(level + "/set", '{"value": 30, "id": 6}')
    # The PLC holds the word before the driver's write ends: the result
    # says when it ended.
    check("an MQTT set reaches the PLC", wait_for(lambda: results_by_id(sub, level).get(6), timeout=10)
          and results_by_id(sub, level)[6][0]["ok"] and sim.words(0, "DM", 10) == [80], results_by_id(sub, level))
    r = c.read_holding_registers(10000, 2, slave=1)
    raw = c.read_holding_registers(10, 1, slave=1)
    check("and shows at once on the tag's registers and the raw map's", not r.isError()
          and registers_float(r.registers, "CDAB") == 30 and raw.registers == [80], (r, raw))
    shown = [t for line in http_status(gw)["lines"] for t in line["tags"] if t["name"] == "level"]
    check("and on /status and MQTT", shown and shown[0]["values"] == [30]
          and wait_for(lambda: good_with(30)(sub.last(level)), timeout=10), (shown, sub.on(level)))
    pub.publish(level + "/set", '{"value": 500, "id": 7}')
    check("an MQTT set outside min..max is refused",
          wait_for(lambda: results_by_id(sub, level).get(7)) and not results_by_id(sub, level)[7][0]["ok"]
          and sim.words(0, "DM", 10) == [80], results_by_id(sub, level))
    check("all of it before a second scan could have run", time.monotonic() - started < 55)


harness.run(globals(), CASE)
