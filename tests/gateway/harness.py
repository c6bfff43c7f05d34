"""The harness of the gateway's end-to-end scripts: named checks, bounded
waits, hostlink-sim and hostlink-gateway processes, and the run of one case
with every cleanup after it. The scripts import it from their own folder
(Python puts a script's folder first on sys.path)."""
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The example configuration shipped with the gateway.
EXAMPLE_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gateway",
                              "hostlink-gateway.toml")

FAILURES = []  # names of the checks that failed
CLEANUP = []  # run in reverse order once the case is over, whatever happened
_WORK_DIRS = []


def work_dir(prefix):
    """A fresh temporary folder, removed after the cleanups."""
    path = tempfile.mkdtemp(prefix=prefix)
    _WORK_DIRS.append(path)
    return path


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:3000]), flush=True)
    if not ok:
        FAILURES.append(name)


def wait_for(predicate, timeout=20.0, step=0.05):
    """Polls predicate until it holds or the (generous) bound passes."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def check_refused_configs(binary, work, cases):
    """Each case (name, text, where, message): `--check` refuses the text
    with status 1, naming the file at where (line:column) and saying
    message."""
    for name, text, where, message in cases:
        path = os.path.join(work, "bad.toml")
        with open(path, "w") as f:
            f.write(text)
        out = subprocess.run([binary, "--check", path], capture_output=True, text=True, timeout=30)
        check(f"config: {name}", out.returncode == 1 and f"{path}:{where}" in out.stderr and message in out.stderr,
              f"status {out.returncode}: {out.stderr}")


def line_config(port, units, name=None, extra=""):
    """A [[line]] with fast failure settings, and its units; without a name
    one is drawn ("l" and a number)."""
    name = name or f"l{random.randrange(1000)}"
    return f"""
[[line]]
name = "{name}"
port = "{port}"
reply_timeout_ms = 200
backoff_min_ms = 300
backoff_max_ms = 1200
{extra}
""" + units


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto (binary) on loopback, its files in work, without
    persistence: a restart forgets every retained message, so what is there
    after one was published again."""

    def __init__(self, binary, work, extra="allow_anonymous true\n", tls=False):
        self.binary = binary
        self.port = free_port()
        self.conf = os.path.join(work, f"mosquitto{random.randrange(10**6)}.conf")
        with open(self.conf, "w") as f:
            # As root, mosquitto would drop to its own user, who cannot read our files.
            f.write(f"listener {self.port} 127.0.0.1\npersistence false\n" + extra
                    + ("user root\n" if os.geteuid() == 0 else ""))
        self.proc = None
        self.tls = tls
        CLEANUP.append(self.stop)
        self.start()

    def start(self):
        self.log = open(self.conf + ".log", "a")
        self.proc = subprocess.Popen([self.binary, "-c", self.conf], stdout=self.log, stderr=subprocess.STDOUT)

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("mosquitto ended: " + open(self.conf + ".log").read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_for(up, timeout=15):
            raise RuntimeError("mosquitto did not start on port %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Sim:
    """hostlink-sim with its control commands on stdin; port is the pty it
    serves (or link, a symbolic link to it)."""

    def __init__(self, binary, units, link=None, extra=()):
        args = [binary, *extra]
        for unit in units:
            args += ["-u", str(unit)]
        if link:
            args += ["--link", link]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        CLEANUP.append(self.stop)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.lines.get(timeout=10).strip()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def cmd(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.lines.get(timeout=10).strip()

    def words(self, unit, area, address, count=1):
        return [int(w, 16) for w in self.cmd(f"get {unit} {area} {address} {count}").split()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Gateway:
    """hostlink-gateway on a configuration written into work, its output in
    a log file. ready(log text) tells when it is up; its (truthy) answer is
    kept in self.ready. A gateway that ends before that, or is not ready
    within timeout seconds, fails the fixture. args go before the file."""

    def __init__(self, binary, work, config, ready, timeout, args=()):
        self.path = os.path.join(work, f"gw{random.randrange(10**6)}.toml")
        with open(self.path, "w") as f:
            f.write(config)
        self.log_path = self.path + ".log"
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, *args, self.path], stdout=self.log_file, stderr=subprocess.STDOUT)
        CLEANUP.append(self.stop)
        wait_for(lambda: ready(self.log()) or self.proc.poll() is not None, timeout=timeout)
        self.ready = ready(self.log())
        if not self.ready or self.proc.poll() is not None:
            raise RuntimeError("the gateway did not get ready: " + self.log())

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise RuntimeError("the gateway did not stop on SIGTERM")
        # Under ThreadSanitizer (scripts/test-sanitizers) a race fails the
        # case even when every answer was right.
        log = self.log()
        check("the gateway's log holds no ThreadSanitizer report", "ThreadSanitizer" not in log,
              log[max(0, log.find("ThreadSanitizer") - 10):])


def run(cases, case):
    """Runs cases["case_" + case], then every cleanup, and exits: 1 when a
    check failed. A broken fixture is a failed check, not a crash."""
    try:
        cases["case_" + case]()
    except Exception as e:
        check("case " + case + " ran", False, repr(e))
    finally:
        for cleanup in reversed(CLEANUP):
            try:
                cleanup()
            except Exception as e:
                check("cleanup", False, repr(e))
        for path in _WORK_DIRS:
            shutil.rmtree(path, ignore_errors=True)
    sys.exit(1 if FAILURES else 0)
