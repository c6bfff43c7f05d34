#!/usr/bin/python3
"""The gateway's commissioning page in a real browser (Debian's chromium,
headless, driven by chromedriver through python3-selenium), on loopback,
against hostlink-sim on a pseudo-terminal or the gateway's built-in
simulator. Usage: web_e2e.py GATEWAY SIM CASE. Screenshots go to
$KIV_SCREENSHOT_DIR when set."""
import json
import os
import re
import shutil
import sys
import threading
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

import harness
from harness import CLEANUP, check, line_config, wait_for

GATEWAY, SIM, CASE = sys.argv[1:4]
WORK = harness.work_dir("gwweb.")
SHOTS = os.environ.get("KIV_SCREENSHOT_DIR", "")


class Gateway(harness.Gateway):
    """hostlink-gateway with the page on an ephemeral port."""

    def __init__(self, config):
        super().__init__(GATEWAY, WORK, "[modbus]\nport = 0\n" + config,
                         lambda log: re.search(r"http: listening on \S+ port (\d+)", log), timeout=20)
        self.url = f"http://127.0.0.1:{int(self.ready.group(1))}"


def browser(width=1280, height=900):
    """Headless chromium with a profile of its own; closed after the case."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", f"--user-data-dir={harness.work_dir('chromium.')}",
                     "--no-first-run", "--disable-background-networking"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(30)
    CLEANUP.append(driver.quit)
    return driver


def text_of(driver, element_id):
    """The visible text of an element, "" while it is not there (the page
    redraws its tables on every poll)."""
    try:
        return driver.find_element(By.ID, element_id).text
    except Exception:
        return ""


def attribute_of(driver, element_id, name):
    try:
        return driver.find_element(By.ID, element_id).get_attribute(name) or ""
    except Exception:
        return ""


def script_errors(driver):
    """The browser's errors, but for a refused write's status code (the
    page shows the refusal)."""
    return [entry for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and not (entry["source"] == "network" and "/api/write" in entry["message"])]


def tag_id(gw, name):
    with urllib.request.urlopen(gw.url + "/api/overview", timeout=20) as response:
        doc = json.load(response)
    return next(t["id"] for line in doc["lines"] for t in line["tags"] if t["name"] == name)


def shoot(driver, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SHOTS, name))


UNITS = """
[[line.unit]]
id = 0
name = "press"
[[line.unit.tag]]
name = "level"
address = "000000"
period_ms = 100
[[line.unit.tag]]
name = "setpoint"
address = "000005"
period_ms = 100
writable = true
[[line.unit]]
id = 1
name = "oven"
[[line.unit.tag]]
name = "zone"
address = "010010"
period_ms = 100
"""


# ---------------------------------------------------------------- cases

def case_load():
    """The page comes from the binary alone, shows the example's line, its
    units with their mode, its tags with engineering units, small trends,
    and the built-in simulator's frames on the wire; no script errors. The
    screenshots for the manual are taken here (desktop and tablet)."""
    example = open(harness.EXAMPLE_CONFIG).read()
    example = re.sub(r"(?m)^port = (1502|9502)$", "port = 0", example)
    example = re.sub(r"(?m)^\[mqtt\]\nenabled = true", "[mqtt]\nenabled = false", example)
    example = example.replace('sim_state = "hostlink-gateway-sim.txt"',
                              'sim_state = "' + os.path.join(os.path.dirname(harness.EXAMPLE_CONFIG),
                                                             "hostlink-gateway-sim.txt") + '"')
    gw = harness.Gateway(GATEWAY, WORK, example, lambda log: re.search(r"http: listening on \S+ port (\d+)", log),
                         timeout=20)
    url = f"http://127.0.0.1:{int(gw.ready.group(1))}"
    driver = browser(1280, 1500)
    driver.get(url + "/")
    check("the page loads with the gateway's name", wait_for(lambda: "gateway" in driver.title), driver.title)
    check("the line is shown", wait_for(lambda: "Line line1" in text_of(driver, "lines")), text_of(driver, "lines"))
    check("a unit's mode is read and shown (the example's PLCs run)",
          wait_for(lambda: "RUN" in text_of(driver, "unit-0-0")), text_of(driver, "unit-0-0"))
    check("a tag shows its value and engineering unit",
          wait_for(lambda: "bar" in text_of(driver, "lines") and "123.4" in text_of(driver, "lines")),
          text_of(driver, "lines"))
    check("the wire shows frames with direction and end code",
          wait_for(lambda: re.search(r"\d\d:\d\d:\d\d\.\d{3} > @00RD.*\n.*< @00RD.* end 00", text_of(driver, "wire"))),
          text_of(driver, "wire")[:500])
    check("the small trends are drawn",
          wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "button.spark svg path.trace"), timeout=15))
    check("the page's form fields have labels", all(
        driver.find_elements(By.CSS_SELECTOR, f"label[for='{i}']") for i in ("wire-line", "write-value")))
    wait_for(lambda: False, timeout=6)  # a few seconds of trend for the picture
    shoot(driver, "gateway-page.png")
    driver.set_window_size(800, 1200)  # a tablet held upright
    check("on a tablet the page does not scroll sideways", wait_for(
        lambda: driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")))
    shoot(driver, "gateway-page-tablet.png")
    if driver.execute_script("const b = document.querySelector('button.spark'); if (b) b.click(); return !!b"):
        check("a larger trend opens on demand", wait_for(
            lambda: driver.find_elements(By.CSS_SELECTOR, "#trend-dialog[open] #trend-plot svg path.trace")))
    errors = script_errors(driver)
    check("no script errors", not errors, errors)
    for path in ("/ui/web.js", "/ui/web.css"):
        with urllib.request.urlopen(url + path, timeout=20) as response:
            check(f"{path} is served from the binary", response.status == 200 and len(response.read()) > 100)


def case_demoted():
    """A unit that stops answering shows as demoted with the reason and the
    next probe; its tag turns stale with its reason; the other unit stays
    online."""
    sim = harness.Sim(SIM, [0, 1])
    gw = Gateway("[http]\nport = 0\n" + line_config(sim.port, UNITS, name="west"))
    driver = browser()
    driver.get(gw.url + "/")
    zone = tag_id(gw, "zone") if wait_for(lambda: "zone" in text_of(driver, "lines")) else -1
    check("the tag is good at first", wait_for(lambda: attribute_of(driver, f"tag-{zone}", "data-quality") == "good"))
    sim.cmd("fault no-reply unit=1 count=-1")
    check("the silent unit shows as demoted",
          wait_for(lambda: attribute_of(driver, "unit-0-1", "data-health") == "demoted"), text_of(driver, "lines"))
    unit = text_of(driver, "unit-0-1")
    check("with its reason and the next probe", "does not answer" in unit and "next probe in" in unit, unit)
    check("its tag shows as stale", wait_for(lambda: attribute_of(driver, f"tag-{zone}", "data-quality") == "stale"),
          text_of(driver, f"tag-{zone}"))
    check("with the reason", "unit does not answer" in text_of(driver, f"tag-{zone}"), text_of(driver, f"tag-{zone}"))
    check("the other unit stays online", attribute_of(driver, "unit-0-0", "data-health") == "online")
    check("the wire shows the driver's reason for the failure",
          wait_for(lambda: re.search(r"! unit 01: \S", text_of(driver, "wire"))), text_of(driver, "wire")[-500:])
    shoot(driver, "gateway-page-demoted.png")
    sim.cmd("clear-faults")
    check("the unit comes back online", wait_for(lambda: attribute_of(driver, "unit-0-1", "data-health") == "online",
                                                 timeout=30))
    errors = script_errors(driver)
    check("no script errors", not errors, errors)


def case_value():
    """A change in the simulator's memory reaches the page without a
    reload."""
    sim = harness.Sim(SIM, [0, 1])
    gw = Gateway("[http]\nport = 0\n" + line_config(sim.port, UNITS))
    sim.cmd("set 0 DM 0 0011")
    driver = browser()
    driver.get(gw.url + "/")
    level = tag_id(gw, "level") if wait_for(lambda: "level" in text_of(driver, "lines")) else -1
    value = lambda: driver.find_element(By.CSS_SELECTOR, f"#tag-{level} td.value").text
    check("the page shows the value", wait_for(lambda: _safe(value) == "17"), _safe(value))
    driver.execute_script("window.__sameDocument = true")
    sim.cmd("set 0 DM 0 002A")
    check("the new value appears", wait_for(lambda: _safe(value) == "42"), _safe(value))
    check("without a reload", driver.execute_script("return window.__sameDocument === true"))


def _safe(get):
    try:
        return get()
    except Exception:
        return ""


def write_through_page(driver, tag, text):
    # The tables are redrawn every second: found and clicked in one step.
    driver.execute_script(f"document.getElementById('write-{tag}').click()")
    field = driver.find_element(By.ID, "write-value")
    field.clear()
    field.send_keys(text)
    driver.find_element(By.ID, "write-send").click()
    wait_for(lambda: text_of(driver, "write-outcome") not in ("", "Writing…"))
    outcome = text_of(driver, "write-outcome")
    driver.find_element(By.ID, "write-cancel").click()
    return outcome


def case_write():
    """With [http] writes on, a writable tag is written from the page and
    the value reaches the simulator; the outcome is shown; the write rules
    refuse what Modbus and MQTT are refused (a read-only unit). Without the
    key the page offers no write and the gateway refuses one."""
    sim = harness.Sim(SIM, [0, 1, 2])
    units = UNITS + """
[[line.unit]]
id = 2
name = "locked"
read_only = true
[[line.unit.tag]]
name = "fixed"
address = "020020"
period_ms = 100
writable = true
"""
    gw = Gateway("[http]\nport = 0\nwrites = true\n" + line_config(sim.port, units))
    driver = browser()
    driver.get(gw.url + "/")
    ids = {}
    if wait_for(lambda: "fixed" in text_of(driver, "lines")):
        ids = {name: tag_id(gw, name) for name in ("setpoint", "fixed", "level")}
    check("a writable tag offers a write", wait_for(
        lambda: driver.find_elements(By.CSS_SELECTOR, f"#tag-{ids.get('setpoint')} button[aria-label^='Write']")))
    check("a tag that is not writable offers none",
          not driver.find_elements(By.CSS_SELECTOR, f"#tag-{ids.get('level')} button[aria-label^='Write']"))
    driver.execute_script(f"document.getElementById('write-{ids.get('setpoint')}').focus()")
    wait_for(lambda: False, timeout=2.5)  # the tables are redrawn meanwhile
    check("a keyboard's focus stays on its button while the page redraws",
          driver.execute_script("return document.activeElement.id") == f"write-{ids.get('setpoint')}",
          driver.execute_script("return document.activeElement.id"))
    outcome = write_through_page(driver, ids.get("setpoint"), "1234")
    check("the page says it is written", outcome == "Written.", outcome)
    check("the value reached the simulator", sim.words(0, "DM", 5) == [1234], sim.words(0, "DM", 5))
    check("and the page shows it", wait_for(
        lambda: _safe(lambda: driver.find_element(By.CSS_SELECTOR, f"#tag-{ids['setpoint']} td.value").text) == "1234"))
    outcome = write_through_page(driver, ids.get("fixed"), "7")
    check("the write rules refuse a read-only unit, and the page says why",
          outcome.startswith("Not written (not allowed)") and "read-only" in outcome, outcome)
    check("nothing reached the read-only unit", sim.words(2, "DM", 20) == [0])
    errors = script_errors(driver)
    check("no script errors", not errors, errors)

    # A page write holds a listener worker until its line answers: while two
    # wait (the PLC answers each write late), a third is told busy at once.
    sim.cmd("fault late-reply header=WD delay=1500 count=-1 unit=0")
    codes = []

    def post(value):
        request = urllib.request.Request(gw.url + "/api/write", method="POST",
                                         data=json.dumps({"tag": ids.get("setpoint"), "value": value}).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            urllib.request.urlopen(request, timeout=60)
            codes.append(200)
        except urllib.error.HTTPError as e:
            codes.append(e.code)
        except OSError as e:
            codes.append(repr(e))

    posts = [threading.Thread(target=post, args=(v,)) for v in (11, 12, 13)]
    for thread in posts:
        thread.start()
    for thread in posts:
        thread.join(70)
    check("a third waiting page write is refused busy, the other two answered",
          sorted(codes, key=str).count(503) == 1 and len(codes) == 3, codes)
    sim.cmd("clear-faults")

    # Without the key.
    sim2 = harness.Sim(SIM, [0, 1, 2])
    gw2 = Gateway("[http]\nport = 0\n" + line_config(sim2.port, units))
    driver.get(gw2.url + "/")
    check("without [http] writes the page offers no write", wait_for(lambda: "setpoint" in text_of(driver, "lines"))
          and not driver.find_elements(By.CSS_SELECTOR, "button[aria-label^='Write']"))
    request = urllib.request.Request(gw2.url + "/api/write", method="POST",
                                     data=json.dumps({"tag": tag_id(gw2, "setpoint"), "value": 5}).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=20)
        code = 200
    except urllib.error.HTTPError as e:
        code = e.code
    check("and the gateway refuses one with 403", code == 403, code)
    request = urllib.request.Request(gw.url + "/api/write", method="POST", data=b"[" + b"1," * 50000 + b"1]",
                                     headers={"Content-Type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=20)
        code = 200
    except urllib.error.HTTPError as e:
        code = e.code
    except OSError as e:  # the listener may close before the whole body is sent
        code = repr(e)
    check("a request body beyond 64 KiB is refused unread", code == 413 or "Connection reset" in str(code)
          or "Broken pipe" in str(code), code)


def case_allow():
    """The page is behind the same allow list as /metrics."""
    sim = harness.Sim(SIM, [0])
    gw = Gateway('[http]\nport = 0\nallow = ["127.0.0.2/32"]\n' + line_config(sim.port, """
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
period_ms = 100
"""))
    for path in ("/", "/api/overview", "/ui/web.js"):
        try:
            urllib.request.urlopen(gw.url + path, timeout=20)
            code = 200
        except urllib.error.HTTPError as e:
            code = e.code
        check(f"{path} is refused outside [http] allow", code == 403, code)


harness.run(globals(), CASE)
