#!/usr/bin/python3
"""What open commissioning pages cost the gateway: one hostlink-gateway with
a line of T tags (hostlink-sim on a pseudo-terminal, paced), its CPU (share
of one core) measured with no page open, then with ten pages open in
headless chromium (each polling as a person's page does), and /metrics'
answer time in both. Prints the figures and their ratios.
Usage: web_bench.py BUILD_DIR [--quick]"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = sys.argv[1]
QUICK = "--quick" in sys.argv
GATEWAY = os.path.join(BUILD, "tools", "hostlink-gateway")
SIM = os.path.join(BUILD, "tools", "hostlink-sim")
WORK = tempfile.mkdtemp(prefix="webbench.")
TICK = os.sysconf("SC_CLK_TCK")
PAGES = 10
TAGS = 40
SECONDS = 8 if QUICK else 30


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(pid, url, seconds):
    """The gateway's CPU share over the period, and the median time of a
    /metrics scrape taken every half second meanwhile."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    scrapes = []
    while time.monotonic() - start < seconds:
        t = time.monotonic()
        with urllib.request.urlopen(url + "/metrics", timeout=20) as response:
            response.read()
        scrapes.append(time.monotonic() - t)
        time.sleep(0.5)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start), statistics.median(scrapes)


def main():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("web bench: python3-selenium is missing (scripts/setup); skipped")
        return
    if not shutil.which("chromedriver") or not shutil.which("chromium"):
        print("web bench: chromium or chromedriver is missing (scripts/setup); skipped")
        return
    sim = subprocess.Popen([SIM, "-u", "0", "-b", "57600", "--pace"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = sim.stdout.readline().strip()
    tags = "".join(f'[[line.unit.tag]]\nname = "t{i}"\naddress = "{i:06d}"\nperiod_ms = 200\n' for i in range(TAGS))
    config = os.path.join(WORK, "gw.toml")
    with open(config, "w") as f:
        f.write(f'[modbus]\nport = 0\n[http]\nport = 0\n[[line]]\nname = "bench"\nport = "{port}"\nbaud = 57600\n'
                f'[[line.unit]]\nid = 0\n{tags}')
    log_path = os.path.join(WORK, "gw.log")
    gateway = subprocess.Popen([GATEWAY, config], stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    driver = None
    try:
        found = None
        for _ in range(200):
            found = re.search(r"http: listening on \S+ port (\d+)", open(log_path).read())
            if found:
                break
            time.sleep(0.05)
        if not found:
            raise RuntimeError("the gateway did not start: " + open(log_path).read())
        url = f"http://127.0.0.1:{found.group(1)}"
        time.sleep(2)  # its first scans
        idle_cpu, idle_scrape = measure(gateway.pid, url, SECONDS)

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         f"--user-data-dir={os.path.join(WORK, 'chromium')}", "--no-first-run",
                         "--disable-background-timer-throttling", "--disable-renderer-backgrounding"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.get(url + "/")
        for _ in range(PAGES - 1):
            driver.switch_to.new_window("window")
            driver.get(url + "/")
        time.sleep(3)
        open_cpu, open_scrape = measure(gateway.pid, url, SECONDS)
        print(f"gateway with {TAGS} tags on one line, {SECONDS} s each:")
        print(f"  CPU (share of one core): {idle_cpu:.4f} without a page, {open_cpu:.4f} with {PAGES} pages open "
              f"(+{open_cpu - idle_cpu:.4f}, ratio {open_cpu / idle_cpu if idle_cpu else float('inf'):.2f})")
        print(f"  /metrics median answer: {idle_scrape * 1000:.2f} ms without a page, {open_scrape * 1000:.2f} ms "
              f"with {PAGES} pages (ratio {open_scrape / idle_scrape if idle_scrape else float('inf'):.2f})")
    finally:
        if driver:
            driver.quit()
        gateway.terminate()
        gateway.wait(20)
        sim.stdin.close()
        sim.wait(10)
        shutil.rmtree(WORK, ignore_errors=True)


main()
