#!/usr/bin/python3
"""The pack in a real browser (headless Chromium through Selenium), against
the native build: script runs give the same dumps byte for byte, the shell
takes real key and mouse events and hands over its ballot as a download,
and a reload keeps the ballot. Served by the real ballotbox, the page asks
for the vote key and hands the ballot in, the box away or not.

usage: web_test.py --web BUILD_WEB --bin BUILD_BIN [unittest names, e.g. web_box]
"""

import argparse
import base64
import functools
import hashlib
import http.client
import http.server
import json
import os
import re
import select
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ARGS = None

# Every program of the registry runs to its end as its row says (the
# build's programs.json), with dumps along the way; the same script on both
# sides, and the dumps land beside it.
def registry():
    """The rows of the build's programs.json."""
    with open(ARGS.registry, encoding="utf-8") as f:
        return json.load(f)["programs"]


def row_script(row):
    """A row's run: its start, a dump, its ending with a dump every 3 s of it."""
    test = row["test"]
    script = test["start"] + ("dump started.bin\n" if test["start"] else "")
    script += "wait 1500\ndump running.bin\n"
    dumps = 0
    for line in test["ending"].splitlines():
        if line.startswith("wait "):
            left = int(line.split()[1])
            while left > 3000:
                dumps += 1
                script += "wait 3000\ndump ending_%d.bin\n" % dumps
                left -= 3000
            line = "wait %d" % left
        script += line + "\n"
    return script + "dump ended.bin\n"


# Runs beyond each row's own: the shell voting and the prizegiving shown.
EXTRA_SCRIPTS = {
    "ballot": ("type voter\nkey enter\nwait 100\ndump info.bin\nkey tab\nkey ctrl+right\nkey ctrl+right\n"
               "type seen it\nkey pgdn\ndump vote.bin\nkey pgup\nkey alt+r\nwait 1500\ndump entry.bin\n"
               "key a\nwait 200\nkey space\nwait 200\ndump back.bin\nkey esc\n"),
    "tally": "wait 100\ndump empty.bin\nkey space\ndump shown.bin\nkey esc\n",
}


def program_runs():
    """(program, script, its own arguments, what natively comes first) for every run."""
    rows = {row["name"]: row for row in registry()}
    runs = [(name, row_script(row)) for name, row in rows.items()]
    runs += [(name, script) for name, script in EXTRA_SCRIPTS.items() if name in rows]
    return [(name, script, rows[name]["test"]["args"], rows[name]["native_args"]) for name, script in runs]


def page_files():
    """The page's files in the web build: the module and the page's own."""
    names = sorted(n for n in os.listdir(ARGS.web) if re.fullmatch(r"[a-z_]+\.(html|js|css|wasm)", n))
    for needed in ("index.html", "starfield.js", "starfield.wasm", "page.js", "page.css"):
        if needed not in names:
            raise SystemExit("the web build has no %s: make web" % needed)
    return names


def bundled_list_with(bin_dir):
    """The bundled entry list, its paths pointing at the native programs."""
    with open(os.path.join(ARGS.source, "pack", "nxv.dat"), "rb") as f:
        lines = f.read().split(b"\r\n")
    out = []
    for i, line in enumerate(lines):
        if i % 2 == 1 and line:
            line = os.path.join(bin_dir, os.path.basename(line.decode())).encode()
        out.append(line)
    return b"\r\n".join(out)


def start_browser(profile, downloads, logs=False):
    """A headless Chromium on a profile of its own; with logs, its network
    events and console are kept for the test to read."""
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1024,800", "--user-data-dir=" + profile):
        options.add_argument(a)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    if logs:
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


class quiet_handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map, **{".wasm": "application/wasm"})

    def log_message(self, *args):
        pass


class browser_case(unittest.TestCase):
    """A headless Chromium of its own on the pages of a loopback server."""

    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.mkdtemp(prefix="starfield_web_")
        for name in page_files():
            shutil.copy(os.path.join(ARGS.web, name), cls.site)
        os.mkdir(os.path.join(cls.site, "scripts"))
        # A free loopback port, chosen by the system.
        handler = functools.partial(quiet_handler, directory=cls.site)
        cls.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        cls.server.daemon_threads = True
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d/index.html" % cls.server.server_address[1]
        cls.downloads = tempfile.mkdtemp(prefix="starfield_downloads_")
        cls.profile = tempfile.mkdtemp(prefix="starfield_profile_")
        cls.driver = start_browser(cls.profile, cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.shutdown()
        cls.server.server_close()
        for folder in (cls.site, cls.downloads, cls.profile):
            shutil.rmtree(folder, ignore_errors=True)

    def wait_for(self, condition, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        self.fail("timed out waiting for " + what + "; page console: " + self.page_console())

    def page_console(self):
        try:
            return self.driver.execute_script("return document.getElementById('console').textContent")
        except Exception as e:  # the page itself may be what failed
            return "(none: %s)" % e

    def native_run(self, program, script, args=(), native_args=()):
        work = tempfile.mkdtemp(prefix="starfield_native_")
        try:
            with open(os.path.join(work, "nxv.dat"), "wb") as f:
                f.write(bundled_list_with(ARGS.bin))
            with open(os.path.join(work, "s.txt"), "w") as f:
                f.write(script)
            run = subprocess.run([os.path.join(ARGS.bin, program)] + list(native_args)
                                 + ["--headless", "--script", "s.txt"] + list(args), cwd=work, capture_output=True,
                                 timeout=120)
            files = {}
            for name in os.listdir(work):
                if name not in ("s.txt", "nxv.dat"):
                    with open(os.path.join(work, name), "rb") as f:
                        files[name] = f.read()
            return run.returncode, files
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def page_run(self, program, script, args=()):
        # A file a script: a program run twice is never given the browser's cached copy.
        name = "%s_%s.txt" % (program, hashlib.sha256(script.encode()).hexdigest()[:12])
        with open(os.path.join(self.site, "scripts", name), "w") as f:
            f.write(script)
        query = "?program=%s&script=scripts/%s" % (program, name)
        query += "".join("&arg=" + a for a in args)
        self.driver.get(self.base + query)
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.done"), 120,
                      program + " to end in the page")
        code = self.driver.execute_script("return starfield.exitCode")
        files = self.driver.execute_script("return starfield.files")
        return code, {name: base64.b64decode(data) for name, data in files.items()
                      if name not in ("script.txt", "nxv.dat")}

    def cell_on_viewport(self, column, row):
        """The viewport point (CSS pixels) at the centre of a cell of the 80 x 50 screen."""
        box = self.driver.execute_script(
            "var b = document.getElementById('screen').getBoundingClientRect();"
            "return [b.left, b.top, b.width, b.height];")
        return (box[0] + (column * 8 + 4) / 640 * box[2], box[1] + (row * 8 + 4) / 400 * box[3])

    def point_at(self, column, row, touch):
        """A quick click, or a tap, on a cell: real input events through the browser.
        On a narrow screen the first tap enlarges the screen; the cell is then
        moved into sight, as a finger would move it, and tapped."""
        if touch and self.driver.execute_script("return starfieldPage.isNarrow() && !starfieldPage.enlarged()"):
            x, y = self.cell_on_viewport(40, 25)
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                        {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
            time.sleep(0.4)
            if (column, row) == (40, 25):
                return
        if touch and self.driver.execute_script("return starfieldPage.enlarged()"):
            self.driver.execute_script(
                "var s = document.getElementById('stage'), c = document.getElementById('screen');"
                "s.scrollLeft = (arguments[0] * 8 + 4) / 640 * c.offsetWidth - innerWidth / 2;"
                "s.scrollTop = (arguments[1] * 8 + 4) / 400 * c.offsetHeight - innerHeight / 2;", column, row)
            time.sleep(0.1)
        x, y = self.cell_on_viewport(column, row)
        if touch:
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                        {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        else:
            self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
            for kind in ("mousePressed", "mouseReleased"):
                self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                                         "button": "left", "clickCount": 1})
        time.sleep(0.4)


class web_pack(browser_case):
    """The programs and the shell in the page, against the native build."""

    def test_a_every_program_dumps_the_same_bytes_as_natively(self):
        # Every program of the registry, run as its row says: a new one is not left out.
        runs = program_runs()
        self.assertEqual(sorted({run[0] for run in runs}), sorted(row["name"] for row in registry()))
        for program, script, args, native_args in runs:
            with self.subTest(program=program, script=script):
                native_code, native = self.native_run(program, script, args, native_args)
                page_code, page = self.page_run(program, script, args)
                self.assertEqual(page_code, native_code)
                self.assertTrue(native, "the native run wrote nothing")
                self.assertEqual(sorted(page), sorted(native))
                for name in native:
                    self.assertTrue(page[name] == native[name], "%s: %s differs" % (program, name))

    def canvas_point(self, x, y):
        """A point of the 640 x 400 text screen, as an offset from the canvas's centre."""
        canvas = self.driver.find_element(By.ID, "screen")
        w, h = canvas.size["width"], canvas.size["height"]
        return canvas, int((x + 0.5) / 640 * w - w / 2), int((y + 0.5) / 400 * h - h / 2)

    def test_b_the_shell_takes_real_keys_and_clicks_and_hands_over_its_ballot(self):
        for old in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, old))
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        time.sleep(0.5)
        keys = ActionChains(self.driver)
        keys.send_keys("bob" + Keys.ENTER).perform()
        time.sleep(0.5)
        # VOTE on the menu bar (text row 4 of 80 x 50, columns 25 to 30): one
        # quick click, press and release at once.
        canvas, dx, dy = self.canvas_point(27 * 8 + 4, 4 * 8 + 4)
        ActionChains(self.driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
        time.sleep(0.3)
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.ARROW_RIGHT).send_keys(
            Keys.ARROW_RIGHT).key_up(Keys.CONTROL).perform()
        ActionChains(self.driver).send_keys("nice").perform()
        time.sleep(0.2)
        # Alt+R runs the first entry, stagger, in the page; any key ends it.
        ActionChains(self.driver).key_down(Keys.ALT).send_keys("r").key_up(Keys.ALT).perform()
        time.sleep(2.5)
        ActionChains(self.driver).send_keys("a").perform()
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(" ").perform()
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        path = os.path.join(self.downloads, "bob.VOT")
        self.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 30, "the ballot's download")
        time.sleep(0.3)
        with open(path, "rb") as f:
            ballot = f.read()
        expected = b"Handle: bob\r\n1\r\nnice\r\n\x1b\r\n" + b"-\r\n\x1b\r\n" * 5
        self.assertEqual(ballot, expected)
        self.__class__.ballot = expected

    def test_c_a_reload_keeps_the_ballot(self):
        expected = getattr(self.__class__, "ballot", None)
        if expected is None:
            self.skipTest("no ballot from the shell test")
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start again")
        kept = self.driver.execute_script(
            "return Array.from(FS.readFile('/vote/bob.VOT')).map(function (b) { return String.fromCharCode(b); })"
            ".join('')")
        self.assertEqual(kept.encode("latin-1"), expected)
        # A new visit lists none of the ballots kept before: on a shared
        # voting PC they are other voters'.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#downloads a"), [])

    def test_g_a_ballot_can_be_forgotten_after_its_download(self):
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        time.sleep(0.5)
        ActionChains(self.driver).send_keys("brief" + Keys.ENTER).perform()
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
        self.assertEqual([a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#downloads a")],
                         ["brief.VOT"])
        self.driver.find_element(By.CSS_SELECTOR, "#downloads button").click()
        self.assertFalse(self.driver.execute_script("return FS.readdir('/vote').indexOf('brief.VOT') >= 0"))
        time.sleep(0.5)  # the browser's store follows
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start again")
        self.assertFalse(self.driver.execute_script("return FS.readdir('/vote').indexOf('brief.VOT') >= 0"))
        self.assertTrue(self.driver.execute_script("return FS.readdir('/vote').indexOf('bob.VOT') >= 0"))


    def test_d_tally_counts_uploaded_ballots_while_a_vote_goes_on(self):
        expected = getattr(self.__class__, "ballot", None)
        if expected is None:
            self.skipTest("no ballot from the shell test")
        upload = os.path.join(self.downloads, "upload")
        os.makedirs(upload, exist_ok=True)
        files = []
        for name, ballot in (("bob.VOT", expected), ("ann.VOT", expected.replace(b"bob", b"ann")),
                             ("bad\x1b[2J.VOT", b"not a ballot")):
            files.append(os.path.join(upload, name))
            with open(files[-1], "wb") as f:
                f.write(ballot)
        # A voter is at the prompt; the organiser's count opens beside it.
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        shell_tab = self.driver.current_window_handle
        link = self.driver.find_element(By.ID, "count-link")
        self.assertTrue(link.is_enabled())
        link.send_keys(Keys.ENTER)  # by keyboard, as any link
        self.wait_for(lambda: len(self.driver.window_handles) == 2, 10, "the count to open in a view of its own")
        self.driver.switch_to.window([h for h in self.driver.window_handles if h != shell_tab][0])
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.done"), 30,
                      "the count view to start")
        self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "tally-files")
        self.driver.find_element(By.ID, "tally-files").send_keys("\n".join(files))
        self.wait_for(lambda: self.driver.execute_script("return starfield.counted"), 30, "the count")
        summary = self.driver.find_element(By.ID, "count-summary").text
        self.assertEqual(summary, "2 ballots counted, 1 rejected, 0 duplicates set aside")
        set_aside = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#set-aside li")]
        self.assertEqual(len(set_aside), 1)
        self.assertIn("bad\\x1b[2J.VOT: rejected", set_aside[0])
        # The reports are tally's own, byte for byte.
        native = subprocess.run([os.path.join(ARGS.bin, "tally"), "--format", "csv", "--list", "nxv.dat"] + files,
                                cwd=os.path.join(ARGS.source, "pack"), capture_output=True)
        page_csv = self.driver.execute_script(
            "return Array.from(FS.readFile('/tally-out/results.csv')).map(function (b) {"
            " return String.fromCharCode(b); }).join('')")
        self.assertEqual(page_csv.encode("latin-1"), native.stdout)
        links = [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#count-downloads a")]
        self.assertEqual(links, ["results.txt", "results.csv", "results.json", "comments.txt"])
        # The prizegiving, one place a key.
        self.driver.find_element(By.ID, "show-prizegiving").click()
        self.wait_for(lambda: self.driver.execute_script("return starfield.running === 'tally'"), 30,
                      "the prizegiving to start")
        time.sleep(0.5)
        for key in (" ", " ", Keys.ESCAPE):
            ActionChains(self.driver).send_keys(key).perform()
            time.sleep(0.2)
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the prizegiving to end")
        self.assertEqual(self.driver.execute_script("return starfield.exitCode"), 1, self.page_console())
        self.driver.close()
        self.driver.switch_to.window(shell_tab)
        self.assertEqual(self.driver.execute_script("return starfield.running"), "ballot")

    def test_e_clicks_and_taps_land_on_the_cell_pointed_at(self):
        # The title row holds no zone: a click there that landed a few cells
        # off once quit or abandoned. VOTE, a comment and QUIT then give the
        # ballot, whatever the page's size and offset.
        viewports = (("desktop", 1920, 1080, False), ("laptop", 1366, 768, False), ("phone", 390, 844, True))
        for name, width, height, touch in viewports:
            with self.subTest(viewport=name):
                self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 3 if touch else 1, "mobile": touch})
                self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": touch})
                try:
                    self.driver.get(self.base + "?program=ballot")
                    self.wait_for(lambda: self.driver.execute_script(
                        "return window.starfield && starfield.running"), 30, "the shell to start")
                    time.sleep(0.5)
                    ActionChains(self.driver).send_keys(name + Keys.ENTER).perform()
                    time.sleep(0.5)
                    # The whole screen is in sight: nothing of the page lies over its corners.
                    for column, row in ((0, 0), (79, 0), (0, 49), (79, 49)):
                        self.assertEqual(self.driver.execute_script(
                            "return document.elementFromPoint(arguments[0], arguments[1]).id",
                            *self.cell_on_viewport(column, row)), "screen", "cell %d, %d is covered" % (column, row))
                    for column in (21, 27, 46, 55):
                        self.point_at(column, 1, touch)
                    self.assertEqual(self.driver.execute_script("return starfield.running"), "ballot",
                                     "a click on the title row ended the shell")
                    # Each page word shows its page, as the screen reader is told.
                    for column, page in ((37, "EDITORIAL page"), (20, "INFO page"), (27, "VOTE page")):
                        self.point_at(column, 4, touch)
                        self.wait_for(lambda: page in self.driver.find_element(By.ID, "screen-news").get_attribute(
                            "textContent"), 5, page + " after a click on its word")
                    ActionChains(self.driver).send_keys("here").perform()
                    time.sleep(0.3)
                    self.point_at(46, 4, touch)  # QUIT
                    self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30,
                                  "the shell to end by QUIT")
                    # The farewell stands on row 0 and the cursor below it: nothing
                    # else, no pointer block where the last click was. The screen is
                    # scaled to the canvas: the cursor's last line may touch one pixel more.
                    lit = self.driver.execute_script(
                        "var c = document.getElementById('screen'); var top = Math.ceil(c.height * 2 / 25) + 1;"
                        "var d = c.getContext('2d').getImageData(0, top, c.width, c.height - top).data, n = 0;"
                        "for (var i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) ++n;"
                        "return n;")
                    self.assertEqual(lit, 0, "something is drawn below the farewell")
                    kept = self.driver.execute_script(
                        "return Array.from(FS.readFile('/vote/%s.VOT')).map(function (b) {"
                        " return String.fromCharCode(b); }).join('')" % name)
                    self.assertEqual(kept.encode("latin-1"),
                                     ("Handle: %s\r\n-\r\nhere\r\n\x1b\r\n" % name).encode() +
                                     b"-\r\n\x1b\r\n" * 5)
                    # ABANDON, pointed at as exactly, writes no ballot; the draft
                    # stays until the voter saves it or, asked once more, discards it.
                    self.driver.get(self.base + "?program=ballot")
                    self.wait_for(lambda: self.driver.execute_script(
                        "return window.starfield && starfield.running"), 30, "the shell to start")
                    time.sleep(0.5)
                    ActionChains(self.driver).send_keys("gone" + name + Keys.ENTER).perform()
                    time.sleep(0.5)
                    self.point_at(27, 4, touch)  # VOTE, and a comment begun
                    ActionChains(self.driver).send_keys("half").perform()
                    time.sleep(0.5)
                    self.point_at(55, 4, touch)
                    self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30,
                                  "the shell to end by ABANDON")
                    file = ("gone" + name)[:8] + ".VOT"
                    self.assertNotIn(file, self.driver.execute_script("return FS.readdir('/vote')"))
                    self.wait_for(lambda: self.driver.find_element(By.ID, "abandoned").is_displayed(), 5,
                                  "the abandoned ballot to be offered")
                    self.assertIn(file, self.driver.find_element(By.ID, "abandoned-text").text)
                    self.assertEqual(self.drafts(), ["Handle: gone%s\r\n" % name], "the draft is not kept")
                    press = (lambda i: self.tap(i)) if touch else (lambda i: self.driver.find_element(By.ID, i).click())
                    if name == "desktop":
                        self.assertEqual(self.driver.find_element(By.ID, "abandoned-hand-in").text, "Save this ballot")
                        press("abandoned-hand-in")
                        self.assertIn(file, self.driver.execute_script("return FS.readdir('/vote')"))
                        self.assertEqual([a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#downloads a")],
                                         [file])
                    else:
                        press("abandoned-discard")
                        self.assertTrue(self.driver.find_element(By.ID, "abandoned").is_displayed(), "discarded unasked")
                        self.assertEqual(len(self.drafts()), 1)
                        press("abandoned-keep")  # not yet
                        press("abandoned-discard")
                        self.assertIn("for good", self.driver.find_element(By.ID, "abandoned-sure-text").text)
                        press("abandoned-discard-sure")
                        self.assertNotIn(file, self.driver.execute_script("return FS.readdir('/vote')"))
                    self.assertFalse(self.driver.find_element(By.ID, "abandoned").is_displayed())
                    self.assertEqual(self.drafts(), [])
                finally:
                    self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
                    self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})



    def drafts(self):
        """The first line of every draft the page keeps in the browser's store."""
        return self.driver.execute_script(
            "var all = [];"
            "for (var i = 0; i < localStorage.length; ++i) if (localStorage.key(i).startsWith('starfield.draft.'))"
            " all.push(atob(JSON.parse(localStorage.getItem(localStorage.key(i))).data).split('\\n')[0] + '\\n');"
            "return all;")

    def tap(self, element_id=None, selector=None):
        """A finger on an element of the page: touch down and up at its centre."""
        element = (self.driver.find_element(By.ID, element_id) if element_id
                   else self.driver.find_element(By.CSS_SELECTOR, selector))
        box = self.driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'});"
                                         "var b = arguments[0].getBoundingClientRect();"
                                         "return [b.left + b.width / 2, b.top + b.height / 2];", element)
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                    {"type": "touchStart", "touchPoints": [{"x": box[0], "y": box[1]}]})
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        time.sleep(0.3)

    def test_f_a_whole_ballot_by_taps_alone_on_a_phone(self):
        # The phone's keyboard types into the field as such keyboards do, the
        # text arriving without keys the page can name.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        try:
            self.driver.get(self.base + "?program=ballot")
            self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                          "the shell to start")
            time.sleep(0.5)
            box = self.driver.execute_script("var b = document.getElementById('screen').getBoundingClientRect();"
                                             "return [b.top, b.bottom, window.innerHeight];")
            self.assertGreaterEqual(box[0], 0)
            self.assertLessEqual(box[1], box[2], "the picture does not fit the phone's screen")

            def phone_types(text):
                self.tap("type-here")
                self.driver.execute_cdp_cmd("Input.insertText", {"text": text})
                time.sleep(0.4)

            def press(title):
                self.tap(selector="#controls button[title='%s']" % title)

            phone_types("thumb")
            self.tap(selector="#controls button[data-code='Enter']")
            press("Tab")
            for _ in range(3):
                press("Ctrl+Right")
            phone_types("tapped in")
            press("PgDn")
            press("Ctrl+Right")
            press("Esc")
            self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
            kept = self.driver.execute_script(
                "return Array.from(FS.readFile('/vote/thumb.VOT')).map(function (b) {"
                " return String.fromCharCode(b); }).join('')")
            self.assertEqual(kept.encode("latin-1"),
                             b"Handle: thumb\r\n2\r\ntapped in\r\n\x1b\r\n0\r\n\x1b\r\n" + b"-\r\n\x1b\r\n" * 4)
        finally:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


    def focused(self):
        return self.driver.execute_script(
            "var e = document.activeElement; return e.id || e.getAttribute('title') || e.textContent;")

    def test_h_a_whole_ballot_by_keyboard_alone_with_the_buttons_too(self):
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        time.sleep(0.5)
        self.assertEqual(self.focused(), "screen")
        self.assertEqual(self.driver.find_element(By.ID, "screen").get_attribute("aria-label"), "voting shell screen")
        keys = ActionChains(self.driver)
        keys.send_keys("keys" + Keys.ENTER).perform()
        time.sleep(0.5)
        # Tab stays on the screen, where it turns the page; F6 leaves it.
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        time.sleep(0.3)
        self.assertEqual(self.focused(), "screen")
        ActionChains(self.driver).send_keys(Keys.TAB, Keys.TAB).perform()  # back on INFO
        time.sleep(0.3)
        ActionChains(self.driver).send_keys(Keys.F6).perform()
        self.assertEqual(self.focused(), "type-here")
        outline = self.driver.execute_script("return getComputedStyle(document.activeElement).outlineStyle")
        self.assertNotEqual(outline, "none", "no visible focus")
        # Through the buttons: Next page with Space, Rating + twice with Enter.
        ActionChains(self.driver).send_keys(Keys.TAB, Keys.TAB).perform()
        self.assertEqual(self.focused(), "Tab")
        ActionChains(self.driver).send_keys(Keys.SPACE).perform()
        time.sleep(0.3)
        ActionChains(self.driver).send_keys(Keys.TAB, Keys.TAB, Keys.TAB, Keys.TAB).perform()
        self.assertEqual(self.focused(), "Ctrl+Right")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        time.sleep(0.2)
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        time.sleep(0.2)
        ActionChains(self.driver).send_keys(Keys.F6).perform()
        self.assertEqual(self.focused(), "screen")
        ActionChains(self.driver).send_keys("kbd").perform()
        # AltGr as Windows reports it, Ctrl+Alt with the character: "@" on a German Q.
        for kind in ("rawKeyDown", "char", "keyUp"):
            self.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {
                "type": kind, "modifiers": 3, "key": "@", "code": "KeyQ", "text": "@" if kind == "char" else "",
                "windowsVirtualKeyCode": 81})
        time.sleep(0.3)
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
        kept = self.driver.execute_script(
            "return Array.from(FS.readFile('/vote/keys.VOT')).map(function (b) {"
            " return String.fromCharCode(b); }).join('')")
        self.assertEqual(kept.encode("latin-1"), b"Handle: keys\r\n1\r\nkbd@\r\n\x1b\r\n" + b"-\r\n\x1b\r\n" * 5)
        # The header's controls take their keys again once the shell has ended.
        link = self.driver.find_element(By.CSS_SELECTOR, "header a")
        link.send_keys(Keys.ENTER)
        self.wait_for(lambda: "program=" in self.driver.current_url, 10, "the header link to be followed")


    def test_j_pasted_and_dictated_text_reaches_the_ballot_whole(self):
        # Sixty characters at once, four times what the PC's key buffer holds:
        # a paste with Ctrl+V, then text as dictation or a phone's keyboard
        # puts it in the field, then a line typed on the keyboard behind it.
        pasted = "The quick brown fox jumps over the lazy dog, 0123456789 ABCD"
        dictated = "sixty characters spoken into the field in one go, none lost."
        self.assertEqual((len(pasted), len(dictated)), (60, 60))
        origin = self.base.rsplit("/", 1)[0]
        self.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        time.sleep(0.5)
        ActionChains(self.driver).send_keys("paste" + Keys.ENTER).perform()
        time.sleep(0.5)
        self.point_at(27, 4, False)  # VOTE
        self.driver.execute_async_script("navigator.clipboard.writeText(arguments[0]).then(arguments[1])", pasted)
        field = self.driver.find_element(By.ID, "type-here")
        field.click()
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).send_keys(
            Keys.ENTER).perform()
        self.driver.execute_cdp_cmd("Input.insertText", {"text": dictated})
        ActionChains(self.driver).send_keys(Keys.ENTER + "end").perform()
        self.wait_for(lambda: self.driver.execute_script("return starfieldPage.keys.waiting() === 0"), 10,
                      "the text to reach the PC")
        time.sleep(0.3)
        ActionChains(self.driver).send_keys(Keys.F6, Keys.ESCAPE).perform()
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
        kept = self.driver.execute_script(
            "return Array.from(FS.readFile('/vote/paste.VOT')).map(function (b) {"
            " return String.fromCharCode(b); }).join('')")
        self.assertEqual(kept.encode("latin-1"), ("Handle: paste\r\n-\r\n%s\r\n%s\r\nend\r\n\x1b\r\n" % (
            pasted, dictated)).encode() + b"-\r\n\x1b\r\n" * 5)

    def accessible_texts(self):
        """The names and descriptions a screen reader gets, from the browser's accessibility tree."""
        tree = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})
        texts = []
        for node in tree["nodes"]:
            for field in ("name", "description"):
                value = node.get(field, {}).get("value")
                if value:
                    texts.append((node.get("role", {}).get("value"), field, value))
        return texts

    def said(self, words, timeout=5):
        return self.wait_for(lambda: any(words in value for _, _, value in self.accessible_texts()), timeout,
                             "a screen reader to be told " + repr(words))

    def test_i_a_screen_reader_gets_the_screen_and_what_changes_on_it(self):
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        time.sleep(0.5)
        described = [value for role, field, value in self.accessible_texts()
                     if field == "description" and role == "application"]
        self.assertTrue(described and "what's yer nick buddy?" in described[0], described)
        self.said("what's yer nick buddy?")
        ActionChains(self.driver).send_keys("ears" + Keys.ENTER).perform()
        self.said("INFO page")
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.said("VOTE page")
        self.said("not voted")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.ARROW_RIGHT).key_up(Keys.CONTROL).perform()
        self.said("rating 0")
        ActionChains(self.driver).send_keys("loud").perform()
        self.said("comment line 1: loud")
        ActionChains(self.driver).send_keys(Keys.PAGE_DOWN).perform()
        self.said("entry 2,")
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
        self.said("Thanx for voting!")


# The phones and the landscape phone the page is laid out for.
PHONES = ((360, 640), (390, 844), (412, 915), (844, 390))

# What the screen shows, taken beside the page's own reading of it: every
# text screen the module hands over, as lines, with the menu bar's colours.
WATCH_SCREEN = """
if (!window.watchedScreen) {
  var told = Module.starfieldText;
  Module.starfieldText = function (cells, rows, cursorRow, cursorColumn) {
    var lines = [];
    for (var r = 0; r < rows; ++r) {
      var line = '';
      for (var c = 0; c < 80; ++c) line += Module.starfieldCharacters[cells[(r * 80 + c) * 2]];
      lines.push(line);
    }
    window.watchedScreen = { lines: lines, rows: rows, row: cursorRow, column: cursorColumn,
      menu: [19, 26, 33].map(function (c) { return cells[(4 * 80 + c) * 2 + 1]; }) };
    told(cells, rows, cursorRow, cursorColumn);
  };
}
"""

# The controls of the page's own that show, and their boxes.
CONTROL_BOXES = """
var out = [];
for (var e of document.querySelectorAll('a[href], button, input, select, label.remember')) {
  if (e.closest('label.remember') && e.tagName === 'INPUT') continue; // its label is the target
  var b = e.getBoundingClientRect();
  var s = getComputedStyle(e);
  if (b.width === 0 || b.height === 0 || s.visibility === 'hidden' || e.closest('[hidden]')) continue;
  out.push([e.id || e.textContent.trim().substring(0, 30) || e.getAttribute('title'), b.left, b.top, b.right, b.bottom]);
}
return out;
"""

# Every text of the page's own against what is behind it, by the WCAG formula;
# a field's placeholder too.
CONTRASTS = """
function rgb(text) { var m = text.match(/[\\d.]+/g).map(Number); return m.length > 3 ? m : m.concat([1]); }
function lum(c) {
  var f = function (v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
}
function behind(e) {
  for (; e; e = e.parentElement) {
    var c = rgb(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) return c;
  }
  return [255, 255, 255, 1];
}
function ratio(a, b) { var x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }
var out = [];
for (var e of document.querySelectorAll('body *')) {
  if (e.closest('[hidden]') || e.closest('.off-screen') || e.tagName === 'CANVAS' || e.tagName === 'SCRIPT') continue;
  var own = Array.from(e.childNodes).some(function (n) { return n.nodeType === 3 && n.textContent.trim(); });
  var b = e.getBoundingClientRect();
  if (b.width === 0 || b.height === 0) continue;
  var s = getComputedStyle(e);
  if (own) out.push([e.id || e.tagName + ':' + e.textContent.trim().substring(0, 20), ratio(rgb(s.color), behind(e)) * 1]);
  if (e.tagName === 'INPUT' && e.placeholder && !e.value)
    out.push([e.id + '::placeholder', ratio(rgb(getComputedStyle(e, '::placeholder').color), behind(e))]);
}
return out;
"""


class web_phone(browser_case):
    """The page on phones, by touch: the large view, the controls' sizes,
    contrast, axe-core's findings and what a screen reader is told."""

    def on_phone(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 3, "mobile": True})
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})

    def tearDown(self):
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def start_shell(self):
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script(
            "if (window.starfield && !document.getElementById('resume').hidden)"
            " document.getElementById('resume-fresh').click();"
            "return window.Module && Module.starfieldText && window.starfield && starfield.running"), 30,
            "the shell to start")
        self.driver.execute_script(WATCH_SCREEN)
        time.sleep(0.5)

    tap = web_pack.tap

    def press(self, title):
        self.tap(selector="#controls button[title='%s']" % title)

    def phone_types(self, text):
        self.tap("type-here")
        self.driver.execute_cdp_cmd("Input.insertText", {"text": text})
        self.settle()

    def settle(self):
        self.wait_for(lambda: self.driver.execute_script("return starfieldPage.keys.waiting() === 0"), 10,
                      "the keys to reach the shell")
        time.sleep(0.4)

    def large(self, part):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent", part)

    def screen(self):
        return self.driver.execute_script("return window.watchedScreen")

    def check_large_view(self, what):
        """The large view against the shell's own screen: page, entry, title, rating, comment row."""
        shown = self.screen()
        lines = shown["lines"]
        if shown["rows"] != 50:
            return
        pages = [name for name, attribute in zip(("INFO", "VOTE", "EDITORIAL"), shown["menu"]) if attribute == 0x19]
        self.assertEqual(self.large("large-page"), pages[0] + " page", what)
        if pages[0] != "VOTE":
            return
        number, title = re.match(r"\s*(\d+) : (.*)$", lines[10][30:].rstrip()).groups()
        self.assertEqual(self.large("large-entry"), "Entry %s: %s" % (number, title), what)
        rating = re.search(r"\((\d|-)\)", lines[18])
        self.assertEqual(self.large("large-rating"), "Rating: " + ("not voted" if rating.group(1) == "-"
                                                                     else rating.group(1)), what)
        row = lines[shown["row"]].rstrip()
        self.assertEqual(self.large("large-line-text").rstrip(), row, what)
        self.assertEqual(self.driver.execute_script("return document.getElementById('type-here').value").rstrip(),
                         row, what + ": the typing field")
        for part in ("large-page", "large-entry", "large-rating", "large-line"):
            size = self.driver.execute_script(
                "return parseFloat(getComputedStyle(document.getElementById(arguments[0])).fontSize)", part)
            self.assertGreaterEqual(size, 16, part)

    def check_sizes(self, where):
        boxes = self.driver.execute_script(CONTROL_BOXES)
        self.assertTrue(boxes)
        for name, left, top, right, bottom in boxes:
            self.assertGreaterEqual(right - left, 44 - 0.5, "%s: %s is %.1f px wide" % (where, name, right - left))
            self.assertGreaterEqual(bottom - top, 44 - 0.5, "%s: %s is %.1f px tall" % (where, name, bottom - top))
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                gap = max(b[1] - a[3], a[1] - b[3], b[2] - a[4], a[2] - b[4])
                self.assertGreaterEqual(gap, 8 - 0.5, "%s: %s and %s are %.1f px apart" % (where, a[0], b[0], gap))

    def check_contrast(self, where):
        for name, ratio in self.driver.execute_script(CONTRASTS):
            self.assertGreaterEqual(ratio, 4.5, "%s: %s at %.2f:1" % (where, name, ratio))

    def check_axe(self, where):
        path = os.path.join(ARGS.source, "tests", "web", "node_modules", "axe-core", "axe.min.js")
        if not os.path.exists(path):
            self.fail("axe-core is not installed: cd tests/web && npm ci")
        with open(path, encoding="utf-8") as f:
            self.driver.execute_script(f.read())
        result = self.driver.execute_async_script(
            "var done = arguments[0]; axe.run(document).then(function (r) { done(r.violations.map(function (v) {"
            " return [v.id, v.impact, v.nodes.map(function (n) { return n.target.join(' '); }).join(', ')]; })); });")
        bad = [v for v in result if v[1] in ("serious", "critical")]
        self.assertEqual(bad, [], where)

    def test_a_a_whole_ballot_by_taps_with_the_large_view_following_the_shell(self):
        for width, height in PHONES:
            where = "%d x %d" % (width, height)
            with self.subTest(viewport=where):
                self.on_phone(width, height)
                # The box's policy stays whole: axe-core goes in past it.
                self.driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": True})
                self.start_shell()
                viewport = self.driver.execute_script(
                    "return document.querySelector('meta[name=viewport]').content")
                self.assertNotIn("user-scalable", viewport)
                self.assertEqual(self.driver.execute_script(
                    "return getComputedStyle(document.body).touchAction"), "auto")
                nickname = "tap%d" % width
                self.phone_types(nickname)
                self.assertEqual(self.large("large-line-text").rstrip(), nickname)
                self.assertEqual(self.driver.execute_script("return document.getElementById('type-here').value"),
                                 nickname)
                self.tap(selector="#controls button[data-code='Enter']")
                time.sleep(0.4)
                self.check_large_view(where + ", INFO")
                self.check_sizes(where + ", INFO")
                self.check_contrast(where + ", INFO")
                self.tap(selector="#large-menu button[data-column='27']")  # VOTE, a click on its word
                self.check_large_view(where + ", VOTE")
                for _ in range(2):
                    self.press("Ctrl+Right")
                self.check_large_view(where + ", rated")
                self.phone_types("good one")
                self.check_large_view(where + ", a comment")
                # Deleting in the field is the shell's Backspace, at the shell's cursor.
                self.tap("type-here")
                self.driver.execute_script("document.execCommand('delete')")
                self.settle()
                self.check_large_view(where + ", a character deleted")
                self.press("PgDn")
                self.check_large_view(where + ", entry 2")
                self.press("Ctrl+Right")
                self.check_large_view(where + ", entry 2 rated")
                self.check_sizes(where + ", VOTE")
                self.check_contrast(where + ", VOTE")
                self.check_axe(where + ", VOTE")
                # A tap enlarges the screen, whole on the page otherwise; enlarged, a tap is a click.
                before = self.driver.execute_script("return document.getElementById('screen').offsetWidth")
                self.assertLessEqual(before, width)
                self.point_at(40, 30, True)
                self.assertTrue(self.driver.execute_script("return starfieldPage.enlarged()"))
                self.assertGreater(self.driver.execute_script(
                    "return document.getElementById('screen').offsetWidth"), before)
                self.point_at(37, 4, True)  # EDITORIAL
                self.check_large_view(where + ", EDITORIAL by a tap on the enlarged screen")
                self.assertEqual(self.large("large-page"), "EDITORIAL page")
                self.tap("enlarged-close")
                self.assertFalse(self.driver.execute_script("return starfieldPage.enlarged()"))
                self.press("Esc")
                self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
                kept = self.driver.execute_script(
                    "return Array.from(FS.readFile('/vote/%s.VOT')).map(function (b) {"
                    " return String.fromCharCode(b); }).join('')" % nickname)
                self.assertEqual(kept.encode("latin-1"), ("Handle: %s\r\n1\r\ngood on\r\n\x1b\r\n0\r\n\x1b\r\n"
                                                          % nickname).encode() + b"-\r\n\x1b\r\n" * 4)
                time.sleep(0.5)
                self.check_sizes(where + ", the ballot offered")
                self.check_contrast(where + ", the ballot offered")
                self.tearDown()

    def live_text(self):
        return self.driver.find_element(By.ID, "screen-news").get_attribute("textContent")

    def test_b_a_screen_reader_hears_whole_titles_and_how_each_entry_ends(self):
        self.on_phone(390, 844)
        self.start_shell()
        self.phone_types("ears")
        self.tap(selector="#controls button[data-code='Enter']")
        described = self.driver.find_element(By.ID, "screen-text").get_attribute("textContent")
        self.assertNotRegex(described, "[\u2500-\u257f]")
        self.assertIn("Hmm, this program", described)
        self.press("Tab")
        self.press("PgDn")
        self.press("PgDn")
        self.press("PgDn")
        self.wait_for(lambda: "entry 4, Hazy stars (retrace)" in self.live_text(), 5, "the whole title")
        tree = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})
        self.assertTrue(any("Hazy stars (retrace)" in n.get("name", {}).get("value", "") for n in tree["nodes"]))
        for back, program, ending in ((2, "smear", "Esc ends it"), (1, "stagger", "any key ends it")):
            for _ in range(back):
                self.press("PgUp")
            self.settle()
            self.press("Alt+R")
            self.wait_for(lambda: "%s is running; %s" % (program, ending) in self.live_text(), 5,
                          program + " to be told running")
            self.assertIn("%s is running" % program, self.large("large-page"))
            time.sleep(1.5)
            self.tap(selector="#controls button[data-code='%s']" % ("Escape" if ending.startswith("Esc") else "Enter"))
            self.wait_for(lambda: "%s has ended" % program in self.live_text(), 10,
                          program + " to be told ended (told: %r, screen: %r)" % (self.live_text(), (self.screen() or {}).get("lines", [""])[:4]))
            self.tap(selector="#controls button[data-code='Enter']")
            self.wait_for(lambda: "VOTE page" in self.live_text(), 10, "the page again")
        self.press("Esc")
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")

    def test_c_a_nickname_not_yet_confirmed_outlives_a_reload(self):
        self.on_phone(390, 844)
        self.start_shell()
        self.phone_types("halfway")
        self.driver.refresh()
        self.start_shell()
        self.wait_for(lambda: self.large("large-line-text").rstrip() == "halfway", 5, "the nickname back")
        self.settle()
        self.tap(selector="#controls button[data-code='Enter']")
        self.press("Esc")
        self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
        self.assertIn("halfway.VOT", self.driver.execute_script("return FS.readdir('/vote')"))


class web_leaving(browser_case):
    """Leaving the page mid-vote, in a browser of its own."""

    def start_vote(self, nickname, comment):
        self.driver.get(self.base + "?program=ballot")
        # The draft an earlier way left (and kept) is offered: this vote is another.
        self.wait_for(lambda: self.driver.execute_script(
            "if (window.starfield && !document.getElementById('resume').hidden)"
            " document.getElementById('resume-fresh').click();"
            "return window.starfield && starfield.running"), 30, "the shell to start")
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(nickname + Keys.ENTER).perform()
        time.sleep(0.5)
        self.point_at(27, 4, False)  # VOTE
        ActionChains(self.driver).send_keys(comment).perform()
        time.sleep(0.8)

    def kept_ballot(self, name):
        return self.driver.execute_script(
            "return FS.analyzePath('/vote/%s').exists ? Array.from(FS.readFile('/vote/%s')).map(function (b) {"
            " return String.fromCharCode(b); }).join('') : null" % (name, name))

    def asks_before_leaving(self):
        """Whether the page holds up leaving, which makes the browser ask "Leave site?"."""
        return self.driver.execute_script(
            "var e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e);"
            "return e.defaultPrevented;")

    def test_leaving_mid_vote_asks_first_and_keeps_the_ballot(self):
        # The browser under test accepts its own prompt by itself, so the
        # asking is seen on the event and the leaving is real.
        first_tab = self.driver.current_window_handle
        ways = ("a reload", "a link followed", "the tab closed")
        for n, way in enumerate(ways):
            with self.subTest(way=way):
                nickname = "leaver%d" % n
                if way == "the tab closed":
                    self.driver.switch_to.new_window("tab")
                self.start_vote(nickname, "draft")
                self.assertTrue(self.asks_before_leaving())
                if way == "a reload":
                    self.driver.refresh()
                elif way == "a link followed":
                    self.driver.execute_script("location.href = '?program=stagger'")
                else:
                    self.driver.close()
                    self.driver.switch_to.window(first_tab)
                    self.driver.get(self.base + "?program=ballot")
                # The next page of the pack to open keeps and offers the ballot;
                # the shell's page asks whether to go on with it.
                time.sleep(0.5)
                self.wait_for(lambda: self.driver.execute_script(
                    "return window.starfield && (starfield.running ||"
                    " !document.getElementById('resume').hidden)"), 30, "the page to start again")
                expected = ("Handle: %s\r\n-\r\ndraft\r\n\x1b\r\n" % nickname) + "-\r\n\x1b\r\n" * 5
                self.assertEqual(self.kept_ballot(nickname + ".VOT"), expected)
                self.assertIn(nickname + ".VOT", self.driver.find_element(By.ID, "kept-note").text)
                links = [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#downloads a")]
                self.assertEqual(links, [nickname + ".VOT"])
                asked = self.driver.find_element(By.ID, "resume").is_displayed()
                self.assertEqual(asked, way != "a link followed")
                if way == "a reload":
                    # Going on: the shell has the kept ballot, a rating added then.
                    self.driver.find_element(By.ID, "resume-go").click()
                    self.wait_for(lambda: self.driver.execute_script("return starfield.running"), 30,
                                  "the shell to go on")
                    # The shell's own keys bring it back to the VOTE page it was left on.
                    self.wait_for(lambda: "VOTE page" in self.driver.find_element(By.ID, "screen-news").get_attribute(
                        "textContent") and self.driver.execute_script("return starfieldPage.keys.waiting() === 0"),
                        10, "the shell back on the VOTE page")
                    time.sleep(0.3)
                    ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(
                        Keys.ARROW_RIGHT).key_up(Keys.CONTROL).send_keys(Keys.ESCAPE).perform()
                    self.wait_for(lambda: self.driver.execute_script("return starfield.done"), 30, "the shell to end")
                    self.assertEqual(self.kept_ballot(nickname + ".VOT"), expected.replace("-", "0", 1))
                elif asked:
                    self.driver.find_element(By.ID, "resume-fresh").click()
                    self.wait_for(lambda: self.driver.execute_script("return starfield.running"), 30,
                                  "the shell to start over")
                    time.sleep(0.3)
                    self.assertTrue(self.page_console().endswith("what's yer nick buddy? \n"))
                    # A page that has nothing typed yet lets the voter go without asking.
                    self.assertFalse(self.asks_before_leaving())


class web_start(browser_case):
    """How the page starts, and how it says it cannot."""

    def failure_shown(self):
        return self.wait_for(lambda: self.driver.execute_script(
            "return window.starfield && starfield.failed && !document.getElementById('status').hidden &&"
            " document.getElementById('status').textContent"), 30, "a failure to be shown")

    def test_a_started_page_hides_its_loading_line_and_names_the_entries(self):
        self.driver.get(self.base + "?program=ballot")
        self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                      "the shell to start")
        self.assertFalse(self.driver.find_element(By.ID, "status").is_displayed())
        names = [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "header a")]
        self.assertIn("Drunk starfield", names)
        self.assertNotIn("stagger", names)

    def test_c_a_phone_shows_the_whole_picture_either_way_up(self):
        for width, height in ((390, 844), (844, 390), (667, 375)):
            with self.subTest(viewport="%d x %d" % (width, height)):
                self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                            {"width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
                try:
                    self.driver.get(self.base + "?program=ballot")
                    self.wait_for(lambda: self.driver.execute_script(
                        "return window.starfield && starfield.running"), 30, "the shell to start")
                    time.sleep(0.3)
                    box = self.driver.execute_script(
                        "var b = document.getElementById('screen').getBoundingClientRect();"
                        "var c = document.getElementById('controls').getBoundingClientRect();"
                        "return [b.left, b.top, b.right, b.bottom, innerWidth, innerHeight, b.width, c.bottom];")
                    left, top, right, bottom, view_width, view_height, picture_width, buttons_end = box
                    self.assertGreaterEqual(left, 0)
                    self.assertGreaterEqual(top, 0)
                    self.assertLessEqual(right, view_width + 0.5)
                    self.assertLessEqual(bottom, view_height + 0.5)
                    self.assertLessEqual(buttons_end, view_height + 0.5, "the buttons are off the screen")
                    self.assertGreaterEqual(picture_width, 320)
                finally:
                    self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_d_a_hidden_tab_runs_nothing(self):
        self.driver.get(self.base + "?program=tumble&arg=--unthrottled")
        self.wait_for(lambda: self.driver.execute_script("return (Module.starfieldPictures || 0) > 50"), 30,
                      "tumble to draw")
        shown_tab = self.driver.current_window_handle
        before = self.driver.execute_script("return Module.starfieldPictures")
        self.driver.switch_to.new_window("tab")
        time.sleep(2)
        self.driver.close()
        self.driver.switch_to.window(shown_tab)
        drawn = self.driver.execute_script("return Module.starfieldPictures") - before
        self.assertLess(drawn, 30, "%d pictures drawn in 2 s in a hidden tab" % drawn)
        self.wait_for(lambda: self.driver.execute_script("return Module.starfieldPictures") - before > 60, 10,
                      "tumble to go on once shown")

    def test_e_the_canvas_shows_the_platforms_own_scaling_pixel_for_pixel(self):
        # The screenshot hotkey writes the picture as the platform's scaler
        # makes it at 1280 x 960: a canvas of that many device pixels shows
        # exactly those, whether its box is that big or half as big at twice
        # the pixel ratio. The cursor may blink between the two: a few tries.
        # Read at the first display frame after the screenshot is written.
        compare = """
            var want = arguments[0], done = arguments[arguments.length - 1], folder = FS.cwd();
            function look() {
              if (FS.readdir(folder).indexOf(want) < 0) return requestAnimationFrame(look);
              var canvas = document.getElementById('screen');
              var shown = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
              createImageBitmap(new Blob([FS.readFile(folder + '/' + want)], {type: 'image/png'}),
                                {colorSpaceConversion: 'none', premultiplyAlpha: 'none'}).then(function (shot) {
                var other = document.createElement('canvas');
                other.width = shot.width;
                other.height = shot.height;
                var c = other.getContext('2d');
                c.drawImage(shot, 0, 0);
                var expected = c.getImageData(0, 0, shot.width, shot.height).data, differ = 0;
                for (var i = 0; i < expected.length && shown.length === expected.length; i += 4)
                  if (shown[i] !== expected[i] || shown[i + 1] !== expected[i + 1] || shown[i + 2] !== expected[i + 2])
                    ++differ;
                done([canvas.width, canvas.height, shot.width, shot.height, differ]);
              });
            }
            look();"""
        for css_width, ratio in ((1280, 1), (640, 2)):
            with self.subTest(box=css_width, ratio=ratio):
                self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                            {"width": 1400, "height": 1100, "deviceScaleFactor": ratio,
                                             "mobile": False})
                try:
                    self.driver.get(self.base + "?program=ballot")
                    self.wait_for(lambda: self.driver.execute_script(
                        "return window.starfield && starfield.running"), 30, "the shell to start")
                    # Above the page's own layout, which sets the box as the window allows.
                    self.driver.execute_script(
                        "var s = document.createElement('style'); s.textContent = '#screen { width: %dpx !important;"
                        " height: %dpx !important; }'; document.head.appendChild(s);"
                        "document.getElementById('screen').focus();" % (css_width, css_width * 3 // 4))
                    self.wait_for(lambda: self.driver.execute_script(
                        "var c = document.getElementById('screen'); return c.width === 1280 && c.height === 960"),
                        10, "the canvas to take 1280 x 960 device pixels")
                    seen = []
                    for attempt in range(6):
                        for kind in ("rawKeyDown", "keyUp"):
                            self.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {
                                "type": kind, "modifiers": 3, "code": "KeyP", "key": "p",
                                "windowsVirtualKeyCode": 80})
                        seen = self.driver.execute_async_script(compare, "ballot_%03d.png" % (attempt + 1))
                        if seen[4] == 0:
                            break
                    self.assertEqual(seen[:4], [1280, 960, 1280, 960])
                    self.assertEqual(seen[4], 0, "canvas pixels that differ from the platform's picture")
                finally:
                    self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_b_each_start_failure_says_what_to_do(self):
        others = [n for n in page_files() if n not in ("starfield.js", "starfield.wasm")]
        for folder, files in (("no_wasm", others + ["starfield.js"]), ("no_js", others)):
            os.makedirs(os.path.join(self.site, folder), exist_ok=True)
            for name in files:
                shutil.copy(os.path.join(self.site, name), os.path.join(self.site, folder))
        root = self.base.rsplit("/", 1)[0]
        cases = (
            ("opened from a file", lambda: self.driver.get("file://" + os.path.join(self.site, "index.html")),
             "python3 -m http.server"),
            ("the program file missing", lambda: self.driver.get(root + "/no_wasm/index.html"), "starfield.wasm"),
            ("the module missing", lambda: self.driver.get(root + "/no_js/index.html"), "starfield.js is missing"),
            ("no WebAssembly", "delete window.WebAssembly;", "cannot run WebAssembly"),
            ("no SIMD", "WebAssembly.validate = function () { return false; };", "no SIMD"),
        )
        for way, load, sentence in cases:
            with self.subTest(way=way):
                added = None
                if isinstance(load, str):
                    added = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": load})
                    load = lambda: self.driver.get(self.base)
                try:
                    load()
                    self.assertIn(sentence, self.failure_shown())
                finally:
                    if added:
                        self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                                    {"identifier": added["identifier"]})


class box_process:
    """The real ballotbox serving the page and an entry list from a folder of its own."""

    def __init__(self, case, list_bytes):
        self.case = case
        self.folder = tempfile.mkdtemp(prefix="starfield_box_")
        site = os.path.join(self.folder, "site")
        os.mkdir(site)
        # The page's files, and the manifest the box serves them by (with
        # their compressed copies) when the build wrote one.
        for name in page_files() + ["page-manifest.txt"]:
            for copy in (name, name + ".gz", name + ".br"):
                if os.path.exists(os.path.join(ARGS.web, copy)):
                    shutil.copy(os.path.join(ARGS.web, copy), site)
        with open(os.path.join(self.folder, "nxv.dat"), "wb") as f:
            f.write(list_bytes)
        self.process = None
        self.port = 0

    def run(self, *args):
        """A ballotbox command on this box's store, in its folder."""
        done = subprocess.run([os.path.join(ARGS.bin, "ballotbox")] + list(args) + ["--store", "box.sqlite"],
                              cwd=self.folder, capture_output=True, text=True, timeout=60)
        self.case.assertEqual(done.returncode, 0, "ballotbox %s: %s" % (args[0], done.stderr))
        return done.stdout

    def keys(self, count):
        return self.run("keys", "--count", str(count), "--sheet", "sheet%d.html" % time.monotonic_ns()).split()

    def start(self):
        """Serves, on the port it had before if it had one; fails the test unless it says it listens."""
        log = open(os.path.join(self.folder, "box.log"), "ab")
        self.process = subprocess.Popen(
            [os.path.join(ARGS.bin, "ballotbox"), "serve", "--list", "nxv.dat", "--store", "box.sqlite",
             "--listen", "127.0.0.1:%d" % self.port, "--web", "site", "--quiet"],
            cwd=self.folder, stdout=subprocess.PIPE, stderr=log)
        log.close()
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        said = re.match(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if not said:
            self.process.kill()
            self.process.wait()
            with open(os.path.join(self.folder, "box.log")) as f:
                self.case.fail("the box did not start: %r; its log: %s" % (line, f.read()))
        self.port = int(said.group(1))
        self.url = "http://127.0.0.1:%d/" % self.port

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.case.assertEqual(self.process.wait(timeout=10), 0, "the box did not stop cleanly")
        self.process.stdout.close()
        self.process = None

    def close(self):
        if self.process:
            self.process.kill()
            self.process.wait()
            self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def ask(self, path, headers, body=b""):
        """A request of the box's API from outside the page: its status and JSON."""
        request = urllib.request.Request(self.url + path, data=body, headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def counted(self):
        """The ballots the box counts, and their receipts, from its own results."""
        out = self.run("results", "--receipts", "--list", "nxv.dat")
        ballots = re.search(r"^(\d+) ballots? counted", out, re.M)
        self.case.assertTrue(ballots, out)
        receipts = out.split("Receipts of the ballots counted:", 1)[1].split()
        return int(ballots.group(1)), receipts


def box_list():
    """The bundled list pointing at the native programs, less its last two
    entries: a ballot of the page's own list would not fit it."""
    lines = bundled_list_with(ARGS.bin).split(b"\r\n")
    return b"\r\n".join(lines[:8] + [b""])


class box_case(browser_case):
    """What the tests of the page served by a real ballot box share."""
    PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}

    def setUp(self):
        for old in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, old))

    def new_box(self):
        """A box of its own, started: a port of its own is an origin with an empty browser store."""
        box = box_process(self, box_list())
        self.addCleanup(box.close)
        box.start()
        return box

    def viewport(self, metrics, touch):
        if metrics:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": touch})
            self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
            self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setTouchEmulationEnabled", {"enabled": False})

    def stored(self, name, driver=None):
        """What the page keeps in the browser's store under a name, as JSON."""
        text = (driver or self.driver).execute_script("return localStorage.getItem(arguments[0])", name)
        return text if text is None else json.loads(text)

    def whole_store(self, driver=None):
        """Everything the page keeps on the computer (local storage and the ballot folder), upper case."""
        return (driver or self.driver).execute_script(
            "var all = [];"
            "for (var i = 0; i < localStorage.length; ++i)"
            " all.push(localStorage.key(i), localStorage.getItem(localStorage.key(i)));"
            "return all.join(' ').toUpperCase();")

    def shell_running(self):
        return self.wait_for(lambda: self.driver.execute_script("return window.starfield && starfield.running"), 30,
                             "the shell to start")

    def vote(self, nickname):
        """A nickname, the VOTE page, a rating of 1 for the first entry; the shell goes on."""
        self.shell_running()
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(nickname + Keys.ENTER).perform()
        time.sleep(0.5)
        ActionChains(self.driver).send_keys(Keys.TAB).key_down(Keys.CONTROL).send_keys(Keys.ARROW_RIGHT).send_keys(
            Keys.ARROW_RIGHT).key_up(Keys.CONTROL).perform()
        time.sleep(0.3)

    def end_vote(self):
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()

    def news(self, kind, timeout=30):
        """The box's news over the page, once it is of this kind: its title, receipt and sentence."""
        return self.wait_for(lambda: self.driver.execute_script(
            "var n = document.getElementById('box-news');"
            "return !n.hidden && n.classList.contains(arguments[0]) &&"
            " [document.getElementById('box-news-title').textContent,"
            "  document.getElementById('box-news-receipt').textContent,"
            "  document.getElementById('box-news-text').textContent];", kind), timeout, "the page to tell " + kind)

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        self.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 30, "the download of " + name)
        time.sleep(0.3)
        with open(path, "rb") as f:
            return f.read()

    def type_key(self, key, touch):
        """Into the key field and handed over, by a keyboard or by a finger."""
        field = self.driver.find_element(By.ID, "vote-key")
        if touch:
            self.tap(field)
            self.driver.execute_script("arguments[0].select()", field)
            if key:
                self.driver.execute_cdp_cmd("Input.insertText", {"text": key})
            else:
                ActionChains(self.driver).send_keys(Keys.BACKSPACE).perform()
            self.tap(self.driver.find_element(By.ID, "key-go"))
        else:
            self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "vote-key")
            ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).send_keys(
                Keys.BACKSPACE).send_keys(key + Keys.ENTER).perform()

    def tap(self, element):
        box = self.driver.execute_script("var b = arguments[0].getBoundingClientRect();"
                                         "return [b.left + b.width / 2, b.top + b.height / 2];", element)
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                    {"type": "touchStart", "touchPoints": [{"x": box[0], "y": box[1]}]})
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        time.sleep(0.2)


class web_box(box_case):
    """The page served by a real ballot box: the key, the ballot handed in, the box away."""

    def test_a_a_voter_from_the_link_gets_a_receipt_counted_once(self):
        for name, metrics, touch in (("desktop", None, False), ("phone", self.PHONE, True)):
            with self.subTest(viewport=name):
                box = self.new_box()
                key = box.keys(1)[0]
                self.viewport(metrics, touch)
                self.driver.get(box.url + "?key=" + key)
                self.shell_running()
                self.assertTrue(self.driver.execute_script("return document.getElementById('key-ask').hidden"),
                                "the key was asked although the link gave it")
                self.assertNotIn("key=", self.driver.current_url)
                self.assertNotIn(key, self.driver.current_url)
                # The header names the entries by the box's list, which has no tumble.
                self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "a[href='?program=haze']").text, "Hazy stars")
                self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "a[href='?program=tumble']").text, "tumble")
                self.vote(name)
                self.end_vote()
                title, receipt, sentence = self.news("received")
                self.assertRegex(receipt, r"^[0-9A-Z]{5}-[0-9A-Z]{5}$")
                self.assertIn("Your receipt is " + receipt, sentence)
                shown = self.driver.execute_script(
                    "var b = document.querySelector('#box-news > div').getBoundingClientRect();"
                    "return [b.left, b.top, b.right, b.bottom, innerWidth, innerHeight];")
                self.assertTrue(0 <= shown[0] and 0 <= shown[1] and shown[2] <= shown[4] and shown[3] <= shown[5],
                                "the receipt is not all on the screen: %r" % shown)
                self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "box-news-close")
                ballot = self.downloaded(name + ".VOT")
                self.assertTrue(ballot.startswith(("Handle: %s\r\n1\r\n" % name).encode()), ballot)
                self.assertEqual(ballot.count(b"\x1b\r\n"), 4, "not a ballot of the box's four entries")
                self.assertEqual(box.counted(), (1, [receipt]))
                export = os.path.join(box.folder, "export")
                box.run("export", export)
                self.assertEqual(os.listdir(export), [receipt + ".VOT"])
                with open(os.path.join(export, receipt + ".VOT"), "rb") as f:
                    self.assertEqual(f.read(), ballot)
                self.assertIsNone(self.stored("starfield.box_pending"))
                self.assertNotIn(key, self.whole_store(), "the key is kept in clear")
                # A later visit asks for a key again, and shows the receipt.
                self.driver.get(box.url)
                self.wait_for(lambda: self.driver.find_element(By.ID, "key-ask").is_displayed(), 30,
                              "the key to be asked")
                self.assertIn(receipt, self.driver.find_element(By.ID, "key-earlier").text)
                self.assertIn(receipt, self.driver.find_element(By.ID, "box-receipts").get_attribute("textContent"))

    def test_b_a_wrong_key_is_told_at_once_and_another_taken(self):
        wrong = ("", "hello", "BCDF-GH23")
        for name, metrics, touch in (("keyboard", None, False), ("phone", self.PHONE, True)):
            with self.subTest(way=name):
                box = self.new_box()
                key = box.keys(1)[0]
                # The box's own sentence for each, asked of it directly.
                sentences = [box.ask("api/key", {"X-Vote-Key": k})[1]["message"] for k in wrong]
                self.viewport(metrics, touch)
                self.driver.get(box.url)
                self.wait_for(lambda: self.driver.find_element(By.ID, "key-ask").is_displayed(), 30,
                              "the key to be asked")
                # What a screen reader names the field by: its label.
                self.assertTrue(self.driver.find_element(By.ID, "vote-key").accessible_name.startswith("Vote key"))
                for typed, sentence in zip(wrong, sentences):
                    started = time.time()
                    self.type_key(typed, touch)
                    self.wait_for(lambda: self.driver.find_element(By.ID, "key-problem").text == sentence, 5,
                                  "the box's sentence for %r" % typed)
                    self.assertLess(time.time() - started, 3)
                    self.assertEqual(self.driver.find_element(By.ID, "vote-key").get_attribute("aria-invalid"), "true")
                    self.assertFalse(self.driver.execute_script("return starfield.running"))
                    if not touch:
                        self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "vote-key")
                self.type_key(key.lower(), touch)
                self.shell_running()
                self.assertFalse(self.driver.find_element(By.ID, "key-ask").is_displayed())
                self.assertNotIn(key, self.whole_store(), "the key is kept in clear")

    def test_c_a_ballot_made_while_the_box_is_away_is_handed_in_once_it_is_back(self):
        box = self.new_box()
        keys = box.keys(2)
        for n, way in enumerate(("the page left open", "the page opened again")):
            with self.subTest(way=way):
                nickname = "away%d" % n
                self.driver.get(box.url + "?key=" + keys[n])
                self.vote(nickname)
                box.stop()
                self.end_vote()
                title, _, sentence = self.news("kept")
                self.assertIn("kept in this browser and handed in by itself", sentence)
                pending = self.stored("starfield.box_pending")
                self.assertEqual([p["name"] for p in pending], [nickname + ".VOT"])
                self.assertNotIn(keys[n], self.whole_store(), "the key is kept in clear")
                self.assertIn(nickname + ".VOT", self.driver.find_element(By.ID, "box-receipts").text)
                ballot = self.downloaded(nickname + ".VOT")
                self.assertEqual(base64.b64decode(pending[0]["data"]), ballot)
                if way == "the page opened again":
                    self.driver.get("about:blank")
                box.start()
                if way == "the page opened again":
                    self.driver.get(box.url)
                _, receipt, _ = self.news("received", timeout=60)
                counted, receipts = box.counted()
                self.assertEqual(counted, n + 1)
                self.assertIn(receipt, receipts)
                self.assertIsNone(self.stored("starfield.box_pending"))

    def test_d_a_hand_in_cut_short_is_made_again_as_the_same_ballot(self):
        # Each: what becomes of the first hand-in, done to the page's own
        # fetch: the box takes the ballot and its answer is lost, or the tab
        # is closed while the ballot is still on its way.
        ways = {
            "the answer lost": "return realFetch.apply(this, arguments).then(function () {"
                               " throw new TypeError('the answer was lost'); });",
            "the tab closed on the way": "return new Promise(function () {});",
        }
        for way, first in ways.items():
            with self.subTest(way=way):
                added = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
                    var realFetch = window.fetch, cut = false;
                    window.fetch = function (url) {
                      if (cut || !/api\\/ballot$/.test(url)) return realFetch.apply(this, arguments);
                      cut = true;
                      %s
                    };""" % first})
                try:
                    box = self.new_box()
                    key = box.keys(1)[0]
                    self.driver.get(box.url + "?key=" + key)
                    self.vote("cut")
                    self.end_vote()
                    self.wait_for(lambda: self.driver.execute_script(
                        "return performance.getEntriesByType('resource').some(function (e) {"
                        " return /api\\/ballot$/.test(e.name); }) || window.cut"), 10, "the first hand-in")
                    if way == "the answer lost":
                        self.news("kept")
                    else:
                        # Kept before it was sent: the next visit has it.
                        self.wait_for(lambda: self.stored("starfield.box_pending"), 10, "the ballot to be kept")
                        self.driver.get("about:blank")
                finally:
                    self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                                {"identifier": added["identifier"]})
                if way == "the tab closed on the way":
                    self.driver.get(box.url)
                _, receipt, sentence = self.news("received", timeout=30)
                self.assertEqual(box.counted(), (1, [receipt]))
                self.assertNotIn("replaces", sentence)
                # One hand-in for the box: a second was the same ballot again.
                self.assertRegex(box.run("status"), r"hand-ins:\s+1,")
                self.assertIsNone(self.stored("starfield.box_pending"))

    def test_e_a_refusal_is_told_and_not_handed_in_again(self):
        # Each: how the box comes to refuse, what "Vote again" then brings.
        for why in ("handle_taken", "revoked_key"):
            with self.subTest(refusal=why):
                box = self.new_box()
                key, other = box.keys(2)
                self.driver.get(box.url + "?key=" + key)
                nickname = "taken" if why == "handle_taken" else "revoked"
                self.vote(nickname)
                if why == "handle_taken":
                    ballot = b"Handle: %s\r\n-\r\n\x1b\r\n" % nickname.encode() + b"-\r\n\x1b\r\n" * 3
                    status, answer = box.ask("api/ballot", {"X-Vote-Key": other, "X-Submission-Id": "elsewhere1",
                                                            "Content-Type": "application/octet-stream"}, ballot)
                    self.assertEqual(status, 200, answer)
                else:
                    box.run("keys", "--revoke", key)
                self.end_vote()
                _, _, sentence = self.news("refused")
                self.downloaded(nickname + ".VOT")
                time.sleep(3)  # as long as a few retries would take
                posts = self.driver.execute_script(
                    "return performance.getEntriesByType('resource').filter(function (e) {"
                    " return /api\\/ballot$/.test(e.name); }).length")
                self.assertEqual(posts, 1)
                self.assertIsNone(self.stored("starfield.box_pending"))
                self.assertEqual(box.counted()[0], 1 if why == "handle_taken" else 0)
                if why == "handle_taken":
                    self.assertIn('"%s"' % nickname, sentence)
                    self.driver.find_element(By.ID, "box-news-again").click()
                    self.shell_running()  # the same key, another nickname to choose
                else:
                    # Voting again with a withdrawn key cannot work: it is not offered.
                    revoked = box.ask("api/key", {"X-Vote-Key": key})[1]["message"]
                    self.assertTrue(sentence.startswith(revoked), sentence)
                    self.assertIn("cannot be handed in with this key", sentence)
                    self.assertFalse(self.driver.find_element(By.ID, "box-news-again").is_displayed())
                    self.driver.find_element(By.ID, "box-news-close").click()
                    self.assertFalse(self.driver.find_element(By.ID, "box-news").is_displayed())


CSP = ("default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data: blob:; "
       "connect-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


class csp_proxy:
    """In front of a box: passes every request on, and gives the page's HTML
    the content security policy if the box did not (nor its other headers)."""

    def __init__(self, box):
        target = box.port

        class handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def relay(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                connection = http.client.HTTPConnection("127.0.0.1", target, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                connection.request(self.command, self.path, body=body or None, headers=headers)
                answer = connection.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                names = [k.lower() for k, _ in answer.getheaders()]
                for k, v in answer.getheaders():
                    if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(k, v)
                if "html" in (answer.getheader("Content-Type") or ""):
                    for k, v in (("Content-Security-Policy", CSP), ("X-Content-Type-Options", "nosniff"),
                                 ("Referrer-Policy", "no-referrer")):
                        if k.lower() not in names:
                            self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                connection.close()

            do_GET = do_POST = do_HEAD = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class web_voters(box_case):
    """Voters as they are: on two devices, on a shared PC, in two tabs, with
    a link whose key must go nowhere; a browser of their own each."""

    def device(self, phone=False, logs=False):
        """Another browser, a profile of its own: another device."""
        profile = tempfile.mkdtemp(prefix="starfield_profile_")
        driver = start_browser(profile, self.downloads, logs)
        self.addCleanup(shutil.rmtree, profile, True)
        self.addCleanup(driver.quit)
        if phone:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", self.PHONE)
            driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        return driver

    def on(self, driver):
        """The helpers of web_box, on another device's browser until the next call."""
        self.driver = driver

    def tearDown(self):
        self.driver = self.__class__.driver

    def tapped(self, element_id):
        self.tap(self.driver.find_element(By.ID, element_id))

    def exported(self, box):
        """The ballots the box would count, by their receipts."""
        export = os.path.join(box.folder, "export%d" % time.monotonic_ns())
        box.run("export", export)
        out = {}
        for name in os.listdir(export):
            with open(os.path.join(export, name), "rb") as f:
                out[name[:-4]] = f.read()
        return out

    def drafts(self):
        """The first line of each draft kept in this browser's store."""
        return sorted(self.driver.execute_script(
            "var all = [];"
            "for (var i = 0; i < localStorage.length; ++i) if (localStorage.key(i).startsWith('starfield.draft.'))"
            " all.push(atob(JSON.parse(localStorage.getItem(localStorage.key(i))).data).split('\\r\\n')[0]);"
            "return all;"))

    def offered(self, key_given=False):
        """The shell, the offer to go on with a draft, or (unless a key was
        just given) the question of the key, whichever the page comes to."""
        return self.wait_for(lambda: self.driver.execute_script(
            "return window.starfield && (starfield.running ? 'shell' :"
            " !document.getElementById('resume').hidden ? document.getElementById('resume-text').textContent :"
            " !arguments[0] && !document.getElementById('key-ask').hidden ? 'key' : null)", key_given), 30,
            "the page to start")

    def next_visitor(self):
        """The tab closed, and another opened for the next voter."""
        old = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        new = self.driver.current_window_handle
        self.driver.switch_to.window(old)
        self.driver.close()
        self.driver.switch_to.window(new)

    def test_a_two_devices_on_one_key_replace_only_when_told(self):
        box = self.new_box()
        key = box.keys(1)[0]
        desk, phone = self.__class__.driver, self.device(phone=True)
        # The phone votes offline: its ballot waits there.
        self.on(phone)
        self.driver.get(box.url + "#key=" + key)
        self.shell_running()
        self.driver.execute_cdp_cmd("Network.enable", {})
        offline = {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", offline)
        self.vote("phone")
        self.end_vote()
        self.news("kept")
        # Meanwhile the desktop hands one in.
        self.on(desk)
        self.driver.get(box.url + "#key=" + key)
        self.vote("desk")
        self.end_vote()
        _, first, _ = self.news("received")
        desk_ballot = self.exported(box)[first]
        # Back online, the phone is told, and nothing is replaced unasked.
        self.on(phone)
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", dict(offline, offline=False))
        self.driver.execute_script("window.dispatchEvent(new Event('online'))")
        self.wait_for(lambda: self.driver.find_element(By.ID, "box-question").is_displayed(), 60,
                      "the question of the newer ballot")
        self.assertRegex(self.driver.find_element(By.ID, "box-question-text").text,
                         r"^A newer ballot of yours is in the box, handed in at \d\d:\d\d\.")
        self.assertIn("Replace it with this one?", self.driver.find_element(By.ID, "box-question").text)
        self.assertEqual(self.exported(box), {first: desk_ballot})
        self.tapped("box-question-keep")
        title, _, _ = self.news("kept")
        self.assertEqual(title, "The ballot in the box stays")
        self.assertEqual(self.exported(box), {first: desk_ballot})
        self.assertEqual(self.drafts(), ["Handle: phone"], "keeping the box's ballot discarded the draft")
        self.assertIsNone(self.stored("starfield.box_pending"))
        # The desktop's voter changes their mind once more, from the shell.
        status, answer = box.ask("api/ballot", {"X-Vote-Key": key, "X-Submission-Id": "desk-again-1",
                                                "X-Based-On": first, "Content-Type": "application/octet-stream"},
                                 desk_ballot.replace(b"\r\n1\r\n", b"\r\n0\r\n", 1))
        self.assertEqual(status, 200, answer)
        second = answer["receipt"]
        # The phone goes on with its draft: the box has a newer ballot again,
        # and this time the voter replaces it.
        self.driver.get(box.url + "#key=" + key)
        self.assertIn("phone.VOT", self.offered())
        self.tapped("resume-go")
        self.shell_running()
        time.sleep(0.5)
        self.tap(self.driver.find_element(By.CSS_SELECTOR, "#controls button[title='Esc']"))
        self.wait_for(lambda: self.driver.find_element(By.ID, "box-question").is_displayed(), 30,
                      "the question of the newer ballot")
        self.assertEqual(set(self.exported(box)), {second})
        self.tapped("box-question-replace")
        _, receipt, sentence = self.news("received")
        ballots = self.exported(box)
        self.assertEqual(list(ballots), [receipt])
        self.assertTrue(ballots[receipt].startswith(b"Handle: phone\r\n1\r\n"), ballots[receipt])
        self.assertEqual(box.counted(), (1, [receipt]))
        self.assertEqual(self.drafts(), [])

    def test_b_a_shared_pc_asks_each_voter_and_shows_none_the_others_draft(self):
        box = self.new_box()
        first, second = box.keys(2)
        self.driver.get(box.url)
        self.wait_for(lambda: self.driver.find_element(By.ID, "key-ask").is_displayed(), 30, "the key to be asked")
        self.type_key(first, False)
        self.vote("first")
        ActionChains(self.driver).send_keys("secret").perform()
        time.sleep(0.8)
        # The first voter walks away mid-vote, closing the tab.
        self.next_visitor()
        self.driver.get(box.url)
        self.assertEqual(self.offered(), "key")
        self.assertEqual(self.driver.find_element(By.ID, "vote-key").get_attribute("value"), "")
        self.type_key(second, False)
        self.assertEqual(self.offered(True), "shell")
        self.assertNotIn(first, self.whole_store())
        page = self.driver.execute_script("return document.body.textContent + FS.readdir('/vote').join(' ')")
        self.assertNotIn("first", page)
        self.vote("second")
        self.end_vote()
        _, receipt, _ = self.news("received")
        self.assertTrue(self.exported(box)[receipt].startswith(b"Handle: second\r\n"))
        # The first voter comes back with their key and finds their draft.
        self.driver.get(box.url)
        self.assertEqual(self.offered(), "key")
        self.type_key(first, False)
        self.assertIn("first.VOT", self.offered(True))
        self.assertIn(b"secret", self.driver.execute_script(
            "return atob(btoa(String.fromCharCode.apply(null, FS.readFile('/vote/first.VOT'))))").encode("latin-1"))
        # A voter may have the key remembered here, and forgotten again.
        self.next_visitor()
        self.driver.get(box.url)
        self.assertEqual(self.offered(), "key")
        self.assertFalse(self.driver.find_element(By.ID, "remember-key").is_selected())
        self.driver.find_element(By.ID, "remember-key").click()
        self.driver.find_element(By.ID, "vote-key").click()
        self.type_key(second, False)
        self.assertEqual(self.offered(True), "shell")
        self.driver.get(box.url)
        self.assertEqual(self.offered(), "shell")
        self.driver.find_element(By.ID, "forget-key").click()
        self.assertNotIn(second, self.whole_store())
        self.next_visitor()
        self.driver.get(box.url)
        self.assertEqual(self.offered(), "key")

    def test_c_reopening_twice_and_a_second_tab_lose_no_draft(self):
        box = self.new_box()
        key = box.keys(1)[0]
        self.driver.get(box.url + "#key=" + key)
        self.vote("twice")
        ActionChains(self.driver).send_keys("first tab").perform()
        time.sleep(0.8)
        for _ in range(2):
            self.driver.refresh()
            self.assertIn("twice.VOT", self.offered())
        self.assertEqual(self.drafts(), ["Handle: twice"])
        first_tab = self.driver.current_window_handle
        # A second tab on the key is offered the newest draft, and keeps its own.
        self.driver.switch_to.new_window("tab")
        self.driver.get(box.url + "#key=" + key)
        self.assertIn("twice.VOT", self.offered())
        self.driver.find_element(By.ID, "resume-go").click()
        self.shell_running()
        time.sleep(0.5)
        # Gone on with, the vote is back on the VOTE page at the first entry, where it was left.
        self.wait_for(lambda: "entry 1," in self.driver.find_element(By.ID, "screen-news").get_attribute(
            "textContent"), 10, "the VOTE page at entry 1")
        ActionChains(self.driver).send_keys(Keys.PAGE_DOWN, "second tab").perform()
        time.sleep(0.8)
        self.assertEqual(self.drafts(), ["Handle: twice", "Handle: twice"])
        self.end_vote()
        _, receipt, _ = self.news("received")
        ballot = self.exported(box)[receipt]
        self.assertIn(b"\r\nfirst tab\r\n", ballot)
        self.assertIn(b"\r\nsecond tab\r\n", ballot)
        # The first tab's draft is its own still.
        self.assertEqual(self.drafts(), ["Handle: twice"])
        self.driver.close()
        self.driver.switch_to.window(first_tab)
        self.driver.refresh()
        self.assertIn("twice.VOT", self.offered())

    def test_d_abandon_keeps_the_draft_and_offers_its_hand_in(self):
        box = self.new_box()
        key = box.keys(1)[0]
        self.viewport(self.PHONE, True)
        self.driver.get(box.url + "#key=" + key)
        self.vote("quitter")
        self.point_at(55, 4, True)  # ABANDON, a few pixels from QUIT
        self.wait_for(lambda: self.driver.find_element(By.ID, "abandoned").is_displayed(), 30,
                      "the abandoned ballot to be offered")
        self.assertEqual(box.counted()[0], 0)
        self.assertEqual(self.drafts(), ["Handle: quitter"])
        self.tapped("abandoned-hand-in")
        _, receipt, _ = self.news("received")
        self.assertEqual(box.counted(), (1, [receipt]))
        self.assertEqual(self.drafts(), [])

    def test_e_the_key_goes_in_no_url_history_or_referer(self):
        driver = self.device(logs=True)
        self.on(driver)
        for link in ("?key=", "#key="):
            with self.subTest(link=link):
                box = self.new_box()
                key = box.keys(1)[0]
                self.driver.get_log("performance")
                self.driver.get(box.url + link + key)
                self.vote("secret" + link[0].replace("?", "q").replace("#", "h"))
                for url in [self.driver.current_url] + [e["url"] for e in self.driver.execute_cdp_cmd(
                        "Page.getNavigationHistory", {})["entries"]]:
                    self.assertNotIn(key, url.upper())
                self.end_vote()
                self.news("received")
                requests = [json.loads(e["message"])["message"] for e in self.driver.get_log("performance")]
                requests = [m["params"] for m in requests if m["method"] == "Network.requestWillBeSent"]
                sent = [r for r in requests if r["request"]["url"].startswith(box.url)]
                self.assertTrue(any("api/ballot" in r["request"]["url"] for r in sent), "no hand-in seen")
                for r in sent:
                    url, headers = r["request"]["url"], r["request"]["headers"]
                    if link == "?key=" and r["type"] == "Document" and url == box.url + link + key:
                        continue  # the sheet's own link, as printed
                    self.assertNotIn(key, url.upper())
                    self.assertNotIn(key, headers.get("Referer", "").upper(), url)
                    if url.endswith("api/ballot"):
                        self.assertEqual(headers.get("X-Vote-Key"), key)

    def test_f_the_page_works_under_the_content_security_policy(self):
        driver = self.device(logs=True)
        self.on(driver)
        box = self.new_box()
        key = box.keys(1)[0]
        proxy = csp_proxy(box)
        self.addCleanup(proxy.close)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.violations = [];
            document.addEventListener('securitypolicyviolation', function (e) {
              window.violations.push(e.violatedDirective + ' ' + e.blockedURI);
            });"""})
        self.driver.get(proxy.url + "#key=" + key)
        self.shell_running()
        self.wait_for(lambda: "what's yer nick buddy?" in self.driver.find_element(By.ID, "screen-text").get_attribute(
            "textContent"), 10, "the shell's prompt")
        self.vote("strict")
        self.end_vote()
        self.news("received")
        self.downloaded("strict.VOT")
        self.assertEqual(self.driver.execute_script("return window.violations"), [])
        said = [e["message"] for e in self.driver.get_log("browser") if "Content Security Policy" in e["message"]]
        self.assertEqual(said, [])
        # The policy was in force: an inline style is refused, and seen refused.
        self.driver.execute_script("document.body.setAttribute('style', 'color: red')")
        self.wait_for(lambda: self.driver.execute_script("return window.violations.length"), 5,
                      "the inline style to be refused")
        responses = [json.loads(e["message"])["message"] for e in self.driver.get_log("performance")]
        pages = [m["params"]["response"] for m in responses if m["method"] == "Network.responseReceived" and
                 m["params"]["type"] == "Document"]
        self.assertTrue(pages)
        for response in pages:
            headers = {k.lower(): v for k, v in response["headers"].items()}
            self.assertEqual(headers.get("content-security-policy"), CSP)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--web", required=True, help="the web build folder (make web)")
    parser.add_argument("--bin", required=True, help="the native programs' folder")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--registry", help="the build's programs.json (default: beside the --bin folder)")
    ARGS, rest = parser.parse_known_args()
    ARGS.web = os.path.abspath(ARGS.web)
    ARGS.bin = os.path.abspath(ARGS.bin)
    ARGS.registry = os.path.abspath(ARGS.registry or os.path.join(ARGS.bin, "..", "programs.json"))
    if not os.path.exists(ARGS.registry):
        raise SystemExit("no registry at %s: configure the native build first" % ARGS.registry)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
