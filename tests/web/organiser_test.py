#!/usr/bin/python3
"""The organisers' live view in a real browser (headless Chromium through
Selenium): four real boxes on one SQLite store, the view of one of them asks
for the token once, shows every box's refusals and heartbeat, a stopped box
as silent, and opens and closes voting; no key appears in the page.

usage: organiser_test.py --bin BUILD_BIN [unittest names]
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ARGS = None
TOKEN = "organisers-token-of-the-browser-test"
LIST = b"One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n"


class boxes:
    """Several real boxes serving one store from a folder of their own."""

    def __init__(self, case, count):
        self.case = case
        self.folder = tempfile.mkdtemp(prefix="starfield_view_")
        with open(os.path.join(self.folder, "nxv.dat"), "wb") as f:
            f.write(LIST)
        with open(os.path.join(self.folder, "token"), "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(os.path.join(self.folder, "token"), 0o600)
        self.keys = self.run("keys", "--count", "4", "--sheet", "sheet.html").split()
        self.processes, self.ports = [], []
        for _ in range(count):
            self.start()

    def run(self, *args):
        done = subprocess.run([os.path.join(ARGS.bin, "ballotbox")] + list(args) + ["--store", "box.sqlite"],
                              cwd=self.folder, capture_output=True, text=True, timeout=60)
        self.case.assertEqual(done.returncode, 0, "ballotbox %s: %s" % (args[0], done.stderr))
        return done.stdout

    def start(self):
        log = open(os.path.join(self.folder, "box%d.log" % len(self.processes)), "ab")
        p = subprocess.Popen(
            [os.path.join(ARGS.bin, "ballotbox"), "serve", "--list", "nxv.dat", "--store", "box.sqlite",
             "--token-file", "token", "--listen", "127.0.0.1:0", "--quiet"],
            cwd=self.folder, stdout=subprocess.PIPE, stderr=log)
        log.close()
        ready, _, _ = select.select([p.stdout], [], [], 10)
        line = p.stdout.readline().decode() if ready else ""
        said = re.match(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if not said:
            p.kill()
            p.wait()
            self.case.fail("a box did not start: %r" % line)
        self.processes.append(p)
        self.ports.append(int(said.group(1)))

    def url(self, i, path):
        return "http://127.0.0.1:%d%s" % (self.ports[i], path)

    def stop(self, i):
        p = self.processes[i]
        p.send_signal(signal.SIGTERM)
        self.case.assertEqual(p.wait(timeout=10), 0, "box %d did not stop cleanly" % i)
        p.stdout.close()
        self.processes[i] = None

    def close(self):
        for p in self.processes:
            if p:
                p.kill()
                p.wait()
                p.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def ask(self, i, method, path, headers, body=None):
        request = urllib.request.Request(self.url(i, path), data=body, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def overview(self, i=0):
        return self.ask(i, "GET", "/api/overview", {"Authorization": "Bearer " + TOKEN})[1]


class organiser_view(unittest.TestCase):
    def setUp(self):
        self.boxes = boxes(self, 4)
        self.addCleanup(self.boxes.close)
        self.profile = tempfile.mkdtemp(prefix="starfield_view_profile_")
        self.addCleanup(shutil.rmtree, self.profile, True)
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1024,900", "--user-data-dir=" + self.profile):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.addCleanup(self.driver.quit)

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = condition()
            if got:
                return got
            time.sleep(0.2)
        self.fail("waited %d s for %s" % (timeout, what))

    def shown(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    # Read in one script: the view redraws its tables every two seconds.
    def box_rows(self):
        return self.driver.execute_script(
            "const out = {};"
            "for (const r of document.querySelectorAll('#boxes tbody tr')) out[r.dataset.box] = r.cells[2].textContent;"
            "return out;")

    def refusal_count(self, reason):
        return self.driver.execute_script(
            "for (const r of document.querySelectorAll('#refusals tbody tr'))"
            "  if (r.dataset.reason === arguments[0]) return Number(r.cells[1].textContent);"
            "return 0;", reason)

    def test_the_live_view_of_four_boxes(self):
        b = self.boxes
        # Refusals at three of the boxes, all added up in the store.
        for i in range(3):
            status, said = b.ask(i, "POST", "/api/ballot", {"X-Vote-Key": "BCDF-GH23", "X-Submission-Id": "unknown-%d" % i},
                                 b"x")
            self.assertEqual((status, said["error"]), (403, "unknown_key"))
        status, said = b.ask(2, "POST", "/api/ballot", {"X-Vote-Key": b.keys[0], "X-Submission-Id": "not-a-ballot"},
                             b"hello")
        self.assertEqual((status, said["error"]), (422, "not_a_ballot"))

        d = self.driver
        d.get(b.url(0, "/organiser"))
        self.wait_for(lambda: self.shown("sign-in"), 10, "the token to be asked for")
        self.assertFalse(self.shown("view"))
        d.find_element(By.ID, "token").send_keys(TOKEN)
        d.find_element(By.CSS_SELECTOR, "#sign-in button[type=submit]").click()
        self.wait_for(lambda: self.shown("view") and len(self.box_rows()) == 4, 15, "all four boxes in the view")
        self.assertNotIn(TOKEN, d.current_url)
        self.assertEqual(d.execute_script("return sessionStorage.getItem('ballotbox-organiser-token')"), TOKEN)
        self.wait_for(lambda: self.refusal_count("unknown_key") == 3, 10, "three unknown keys counted")
        self.assertEqual(self.refusal_count("not_a_ballot"), 1)
        self.assertEqual(d.find_element(By.ID, "keys").text.split()[0], "4")
        for where, seen in self.box_rows().items():
            self.assertNotIn("silent", seen, where)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#plot rect.bar"))

        # Asked once: a reload of the tab goes straight to the view.
        d.refresh()
        self.wait_for(lambda: self.shown("view") and len(self.box_rows()) == 4, 10, "the view again after a reload")
        self.assertFalse(self.shown("sign-in"))

        # A box stopped is shown silent once 15 s have passed; the others are not.
        stopped = "127.0.0.1:%d" % b.ports[3]
        b.stop(3)
        self.wait_for(lambda: "silent" in self.box_rows().get(stopped, ""), 30, "the stopped box shown silent")
        for where, seen in self.box_rows().items():
            if where != stopped:
                self.assertNotIn("silent", seen, where)

        # Closing asks first: declined, voting stays open; accepted, it closes.
        state = lambda: d.find_element(By.ID, "voting-state").text
        self.assertEqual(state(), "Open")
        d.find_element(By.ID, "close-voting").click()
        d.switch_to.alert.dismiss()
        time.sleep(0.5)
        self.assertEqual(b.overview()["voting"]["state"], "open")
        d.find_element(By.ID, "close-voting").click()
        d.switch_to.alert.accept()
        self.wait_for(lambda: state() == "Closed", 10, "voting shown closed")
        self.assertEqual(b.overview(1)["voting"]["state"], "closed")
        d.find_element(By.ID, "open-voting").click()
        try:
            d.switch_to.alert.dismiss()
            self.fail("opening asked for a confirmation")
        except NoAlertPresentException:
            pass
        self.wait_for(lambda: state() == "Open", 10, "voting shown open")
        self.assertEqual(b.overview(2)["voting"]["state"], "open")

        # No key in the page, nor anything the policy refused.
        page = d.execute_script("return document.documentElement.outerHTML")
        for key in b.keys + ["BCDF-GH23"]:
            self.assertNotIn(key, page)
        said = [e["message"] for e in d.get_log("browser") if "Content Security Policy" in e["message"]]
        self.assertEqual(said, [])

    def test_a_wrong_token_is_asked_again(self):
        d = self.driver
        d.get(self.boxes.url(1, "/organiser"))
        self.wait_for(lambda: self.shown("sign-in"), 10, "the token to be asked for")
        d.find_element(By.ID, "token").send_keys("not-the-organisers-token")
        d.find_element(By.CSS_SELECTOR, "#sign-in button[type=submit]").click()
        self.wait_for(lambda: self.shown("sign-in") and d.find_element(By.ID, "sign-in-note").text, 10,
                      "the token asked for again")
        self.assertIn("not the organisers' token", d.find_element(By.ID, "sign-in-note").text)
        self.assertIsNone(d.execute_script("return sessionStorage.getItem('ballotbox-organiser-token')"))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the native programs' folder")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
