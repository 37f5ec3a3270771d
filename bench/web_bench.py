#!/usr/bin/python3
"""The page against the native build on this machine, in one run, the page
served by the real ballotbox (its compressed copies and ETags):

  - the CPU the browser spends (all of Chromium's processes together) on an
    empty page, with the shell waiting at its nickname prompt, and during
    each effect; beside it the native window's (an Xvfb of its own), the
    program and the X server apart;
  - both ways the page can draw: the 2-D canvas (Chromium with --disable-gpu)
    and WebGL (SwiftShader, the software GPU, forced);
  - tumble --unthrottled's frame rate in the page and in the window;
  - the bytes the page costs over the wire, and the time from the first
    request to the shell's prompt at 5 and 1 Mbit/s with 100 ms latency; and
    what a second visit costs once the browser holds the files (ETags).

usage: web_bench.py --web BUILD_WEB --bin BUILD_BIN [--seconds N] [--effects a,b]
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

TICK = os.sysconf("SC_CLK_TCK")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# haze runs as fast as the machine allows, natively too: a core, whatever draws.
EFFECTS = ["stagger", "smear", "haze_retrace", "twinkle", "tumble"]
BROWSER_FLAGS = ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1024,800"]
DRAWING = {"2d": ["--disable-gpu"], "webgl": ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"]}


def process_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def cpu_seconds_of(marker):
    """CPU time of every process whose command line holds marker."""
    total = 0.0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() not in f.read():
                    continue
        except OSError:
            continue
        total += process_seconds(int(pid))
    return total


def percent_over(seconds, read):
    before = read()
    start = time.monotonic()
    time.sleep(seconds)
    return 100 * (read() - before) / (time.monotonic() - start)


def framerate(text):
    found = re.findall(r"framerate\s*:\s*(\d+) fps", text)
    return int(found[-1]) if found else None


class box:
    """The real ballotbox serving the web build's page and the bundled list, with one vote key."""

    def __init__(self, web, bin_dir):
        self.folder = tempfile.mkdtemp(prefix="starfield_web_bench_box_")
        self.bin = os.path.join(bin_dir, "ballotbox")
        site = os.path.join(self.folder, "site")
        os.mkdir(site)
        manifest = os.path.join(web, "page-manifest.txt")
        if not os.path.exists(manifest):
            raise SystemExit("the web build has no page-manifest.txt: make web")
        with open(manifest) as f:
            names = [line.split("\t")[0] for line in f if line.strip() and not line.startswith("#")]
        for name in names + ["page-manifest.txt"]:
            for copy in (name, name + ".gz", name + ".br"):
                if os.path.exists(os.path.join(web, copy)):
                    shutil.copy(os.path.join(web, copy), site)
        shutil.copy(os.path.join(SOURCE, "pack", "nxv.dat"), self.folder)
        done = subprocess.run([self.bin, "keys", "--count", "1", "--sheet", "sheet.html", "--store", "box.sqlite"],
                              cwd=self.folder, capture_output=True, text=True, timeout=60, check=True)
        self.key = done.stdout.split()[0]
        self.process = subprocess.Popen(
            [self.bin, "serve", "--list", "nxv.dat", "--store", "box.sqlite", "--listen", "127.0.0.1:0", "--web",
             "site", "--quiet"], cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        said = re.match(r"listening on (http://127\.0\.0\.1:\d+/)", self.process.stdout.readline().decode()
                        if ready else "")
        if not said:
            self.close()
            raise SystemExit("the ballot box did not start")
        self.url = said.group(1)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class browser:
    def __init__(self, flags):
        self.profile = tempfile.mkdtemp(prefix="starfield_web_bench_profile_")
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for a in BROWSER_FLAGS + flags + ["--user-data-dir=" + self.profile]:
            options.add_argument(a)
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    def wait(self, script, timeout, what):
        end = time.monotonic() + timeout
        while not self.driver.execute_script("return " + script):
            if time.monotonic() > end:
                raise SystemExit("the page did not get to %s in %d s" % (what, timeout))
            time.sleep(0.02)

    def start(self, url, program):
        self.driver.get("about:blank")
        self.driver.get(url)
        if program == "twinkle":
            self.wait("!document.getElementById('notice').hidden", 30, "twinkle's notice")
            self.driver.find_element(By.ID, "run-flashing").click()
        self.wait("window.starfield && starfield.running === %r" % program, 60, program)

    def percent(self, seconds):
        return percent_over(seconds, lambda: cpu_seconds_of(self.profile))

    def drawing(self):
        return self.driver.execute_script("return (window.Module && Module.starfieldDrawing) || '2d'")

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def page_figures(served, way, args):
    """CPU on an empty page, at the prompt and during each effect, for one way of drawing."""
    b = browser(DRAWING[way])
    url = served.url + "?display=" + way + "&program="
    try:
        out = {"blank": None, "prompt": None, "effects": {}}
        b.driver.get("about:blank")
        time.sleep(2)
        out["blank"] = b.percent(args.seconds)
        b.start(url + "ballot#key=" + served.key, "ballot")
        time.sleep(2)
        out["prompt"] = b.percent(args.seconds)
        out["drawing"] = b.drawing()
        for effect in args.effects:
            b.start(url + effect, effect)
            time.sleep(2)
            out["effects"][effect] = b.percent(args.seconds)
        b.start(url + "tumble&arg=--unthrottled", "tumble")
        time.sleep(args.seconds)
        ActionChains(b.driver).key_down(Keys.ESCAPE).perform()
        time.sleep(0.5)
        ActionChains(b.driver).key_up(Keys.ESCAPE).perform()
        b.wait("window.starfield && starfield.running === null", 30, "tumble's end")
        out["tumble_fps"] = framerate(b.driver.execute_script(
            "return document.getElementById('console').textContent"))
        return out
    finally:
        b.quit()


def load_figures(served, bits_per_second):
    """The page to the shell's prompt over a slow link, nothing cached: seconds and bytes."""
    b = browser(DRAWING["2d"])
    try:
        d = b.driver
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        d.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 100, "downloadThroughput": bits_per_second / 8,
            "uploadThroughput": bits_per_second / 8})
        d.get("about:blank")
        start = time.monotonic()
        d.get(served.url + "?program=ballot#key=" + served.key)
        b.wait("window.starfield && starfield.running === 'ballot'", 120, "the prompt")
        seconds = time.monotonic() - start
        sizes = d.execute_script(
            "return performance.getEntries().filter(function (e) { return e.transferSize !== undefined; })"
            ".map(function (e) { return [e.name, e.transferSize]; })")
        # Again with the browser's cache: each file is asked after by its ETag.
        d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})
        d.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        d.get(served.url + "?program=ballot#key=" + served.key)
        b.wait("window.starfield && starfield.running === 'ballot'", 60, "the prompt again")
        d.get("about:blank")
        d.get(served.url + "?program=ballot#key=" + served.key)
        b.wait("window.starfield && starfield.running === 'ballot'", 60, "the prompt again")
        again = d.execute_script(
            "return performance.getEntries().filter(function (e) { return e.transferSize !== undefined; })"
            ".reduce(function (s, e) { return s + e.transferSize; }, 0)")
        return seconds, sizes, again
    finally:
        b.quit()


class native_display:
    """An Xvfb of its own."""

    def __init__(self):
        pipe = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(pipe[1]), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(pipe[1],), stderr=subprocess.DEVNULL)
        os.close(pipe[1])
        self.env = dict(os.environ, DISPLAY=":" + os.read(pipe[0], 16).decode().strip())
        os.close(pipe[0])

    def window(self, name):
        for _ in range(100):
            found = subprocess.run(["xdotool", "search", "--name", "^%s$" % name], env=self.env, capture_output=True,
                                   text=True).stdout.split()
            if found:
                return found[0]
            time.sleep(0.1)
        return None

    def key(self, window, name, hold=0.1):
        # Without a window manager xdotool complains about the focus; the key arrives.
        quiet = {"env": self.env, "stderr": subprocess.DEVNULL}
        subprocess.run(["xdotool", "keydown", "--window", window, name], **quiet)
        time.sleep(hold)
        subprocess.run(["xdotool", "keyup", "--window", window, name], **quiet)

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait()


def native_figures(args):
    """The window's CPU (the program, the X server) at the prompt and during each effect; tumble's rate."""
    shown = native_display()
    folder = tempfile.mkdtemp(prefix="starfield_web_bench_native_")
    shutil.copy(os.path.join(SOURCE, "pack", "nxv.dat"), folder)
    out = {"effects": {}}
    try:
        def measure(program, extra=()):
            p = subprocess.Popen([os.path.join(args.bin, program)] + list(extra), cwd=folder, env=shown.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                window = shown.window(program)
                time.sleep(2)
                start = time.monotonic()
                program_before, x_before = process_seconds(p.pid), process_seconds(shown.xvfb.pid)
                time.sleep(args.seconds)
                took = time.monotonic() - start
                if p.poll() is not None or not window:
                    raise SystemExit("the native %s did not keep a window open (exit status %s)" %
                                     (program, p.poll()))
                figures = (100 * (process_seconds(p.pid) - program_before) / took,
                           100 * (process_seconds(shown.xvfb.pid) - x_before) / took)
                return figures, p, window
            except BaseException:
                p.kill()
                p.wait()
                raise

        def stop(p):
            p.kill()
            p.wait()
            p.stdout.close()

        figures, p, _ = measure("ballot")
        stop(p)
        out["prompt"] = figures
        for effect in args.effects:
            figures, p, _ = measure(effect)
            stop(p)
            out["effects"][effect] = figures
        _, p, window = measure("tumble", ["--unthrottled"])
        if window:
            shown.key(window, "Escape", 0.5)
        text, _ = p.communicate(timeout=30)
        out["tumble_fps"] = framerate(text)
        return out
    finally:
        shown.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--web", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--effects", default=",".join(EFFECTS))
    parser.add_argument("--drawing", default="2d,webgl", help="the page's ways of drawing to measure")
    parser.add_argument("--no-loads", action="store_true", help="leave out the slow links")
    args = parser.parse_args()
    args.effects = [e for e in args.effects.split(",") if e]
    args.bin = os.path.abspath(args.bin)

    served = box(args.web, args.bin)
    try:
        pages = {way: page_figures(served, way, args) for way in args.drawing.split(",") if way}
        loads = [] if args.no_loads else [(rate, load_figures(served, rate * 1000000)) for rate in (5, 1)]
    finally:
        served.close()
    native = native_figures(args)

    print("CPU, %% of one core over %g s (the page: all of Chromium's processes; the window: the program + "
          "the X server)" % args.seconds)
    for way, page in pages.items():
        print("page drawing with %s (the page says it draws with %s):" % (way, page.get("drawing")))
        print("  empty page            %5.1f %%" % page["blank"])
        print("  shell at its prompt   %5.1f %%  (%+.1f over the empty page); window %.1f + %.1f %%" %
              (page["prompt"], page["prompt"] - page["blank"], *native["prompt"]))
        for effect in args.effects:
            p, (n, x) = page["effects"][effect], native["effects"][effect]
            print("  %-21s %5.1f %%  (%+.1f over the empty page); window %.1f + %.1f %%; page / window %.1f" %
                  (effect, p, p - page["blank"], n, x, (p - page["blank"]) / max(n + x, 0.1)))
        print("  tumble --unthrottled: page %s fps, window %s fps" % (page["tumble_fps"], native["tumble_fps"]))
    for rate, (seconds, sizes, again) in loads:
        total = sum(size for _, size in sizes)
        print("to the shell's prompt at %d Mbit/s, 100 ms latency: %.2f s, %d bytes over the wire" %
              (rate, seconds, total))
        if rate == 5:
            for name, size in sorted(sizes, key=lambda s: -s[1]):
                print("    %8d  %s" % (size, re.sub(r"^https?://[^/]+/", "/", name)))
            print("  a second visit, the files cached (asked after by ETag): %d bytes" % again)


if __name__ == "__main__":
    main()
