#!/usr/bin/python3
"""The page against the native build on this machine, in one run:
tumble --unthrottled's frame rate in headless Chromium and in a native
window (an Xvfb of its own), and the CPU the browser spends while the
shell waits at its prompt (all of Chromium's processes together).

usage: web_bench.py --web BUILD_WEB --bin BUILD_BIN [--seconds N]
"""

import argparse
import functools
import http.server
import os
import re
import shutil
import socketserver
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

TICK = os.sysconf("SC_CLK_TCK")


class quiet_handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map, **{".wasm": "application/wasm"})

    def log_message(self, *args):
        pass


def cpu_seconds_of(marker):
    """CPU time of every process whose command line holds marker."""
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() not in f.read():
                    continue
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return total / TICK


def framerate(text):
    found = re.findall(r"framerate\s*:\s*(\d+) fps", text)
    return int(found[-1]) if found else None


def native_tumble(bin_dir, seconds):
    display_pipe = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_pipe[1]), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(display_pipe[1],), stderr=subprocess.DEVNULL)
    os.close(display_pipe[1])
    display = ":" + os.read(display_pipe[0], 16).decode().strip()
    os.close(display_pipe[0])
    env = dict(os.environ, DISPLAY=display)
    try:
        tumble = subprocess.Popen([os.path.join(bin_dir, "tumble"), "--unthrottled"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(seconds)
        window = subprocess.run(["xdotool", "search", "--name", "^tumble$"], env=env, capture_output=True,
                                text=True).stdout.split()
        if window:
            # Without a window manager xdotool complains about the focus; the key arrives.
            quiet = {"env": env, "stderr": subprocess.DEVNULL}
            subprocess.run(["xdotool", "keydown", "--window", window[0], "Escape"], **quiet)
            time.sleep(0.5)
            subprocess.run(["xdotool", "keyup", "--window", window[0], "Escape"], **quiet)
        out, _ = tumble.communicate(timeout=30)
        return framerate(out)
    finally:
        xvfb.terminate()
        xvfb.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--web", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    site = tempfile.mkdtemp(prefix="starfield_web_bench_")
    profile = tempfile.mkdtemp(prefix="starfield_web_bench_profile_")
    # The module and the page's own script and style files beside it.
    for name in os.listdir(args.web):
        if name.endswith((".html", ".js", ".css", ".wasm")):
            shutil.copy(os.path.join(args.web, name), site)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), functools.partial(quiet_handler, directory=site))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/index.html" % server.server_address[1]
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1024,800",
              "--user-data-dir=" + profile):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(base + "?program=tumble&arg=--unthrottled")
        time.sleep(args.seconds)
        ActionChains(driver).key_down(Keys.ESCAPE).perform()
        time.sleep(0.5)
        ActionChains(driver).key_up(Keys.ESCAPE).perform()
        time.sleep(1)
        page_fps = framerate(driver.execute_script("return document.getElementById('console').textContent"))

        def browser_percent(url):
            driver.get(url)
            time.sleep(2)
            before = cpu_seconds_of(profile)
            start = time.time()
            time.sleep(args.seconds)
            return 100 * (cpu_seconds_of(profile) - before) / (time.time() - start)

        idle_percent = browser_percent(base + "?program=ballot")

        # From the first request to the shell's prompt over a slow link.
        def load_seconds(bits_per_second):
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 40, "downloadThroughput": bits_per_second / 8,
                "uploadThroughput": bits_per_second / 8})
            try:
                driver.get("about:blank")
                start = time.time()
                driver.get(base + "?program=ballot")
                while not driver.execute_script("return !!(window.starfield && starfield.running)"):
                    time.sleep(0.02)
                return time.time() - start
            finally:
                driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                    "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

        loads = [(rate, load_seconds(rate * 1000000)) for rate in (5, 1)]
        # The yardstick: the same browser showing an empty page.
        blank_percent = browser_percent("about:blank")
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    native_fps = native_tumble(args.bin, args.seconds)

    print("tumble --unthrottled: page %s fps, native window %s fps (goal: the page at least half)" %
          (page_fps, native_fps))
    if page_fps and native_fps:
        print("  page / native = %.2f" % (page_fps / native_fps))
    print("shell at its nickname prompt: Chromium uses %.1f %% of a core (all its processes); "
          "on an empty page %.1f %%" % (idle_percent, blank_percent))
    for rate, seconds in loads:
        print("page to the shell's prompt at %d Mbit/s (40 ms latency): %.1f s" % (rate, seconds))


if __name__ == "__main__":
    main()
