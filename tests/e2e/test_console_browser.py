"""The web console (cls=console) in a real browser: Debian's chromium,
headless, driven through chromedriver by selenium, against real
qoro-server and qoro-identity processes.

Nothing here downloads a browser or a driver: both come from Debian
(scripts/deps installs chromium, chromium-driver and python3-selenium).
Every page the tests pass through is kept as a screenshot in the build
folder (console-screenshots/), for a person to look at; they are not
committed. Every wait is bounded."""

import os
import re
import shutil
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import requests

from qoro_harness import BUILD_DIR, Service, free_port

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoAlertPresentException, TimeoutException  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = os.environ.get("QORO_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("QORO_CHROMEDRIVER", "/usr/bin/chromedriver")
SCREENSHOTS = BUILD_DIR / "console-screenshots"
WAIT = 30  # seconds, for anything the page must show
HOSTILE = "<img src=x onerror=alert(1)>"

pytestmark = pytest.mark.skipif(
    not (Path(CHROMIUM).exists() and Path(CHROMEDRIVER).exists()),
    reason="chromium and chromium-driver are not installed (scripts/deps installs them)")


@pytest.fixture(scope="module")
def service():
    svc = Service("sqlite").start()
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="qoro-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1800",
                     f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def console_url(service):
    return service.url + "?cls=console"


def shoot(driver, name):
    driver.save_screenshot(str(SCREENSHOTS / f"{name}.png"))


def wait_for(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.25).until(lambda d: condition(d))
    except TimeoutException:
        shoot(driver, "failed-" + what.replace(" ", "-"))
        raise AssertionError(f"the console did not show {what} within {WAIT} s")


def visible(driver, element_id):
    elements = driver.find_elements(By.ID, element_id)
    return bool(elements) and elements[0].is_displayed()


# The tables are drawn anew on every refresh, so each read takes a whole row
# in one script rather than element by element (an element found before a
# refresh is gone after it).
_ROW_TEXTS = """
const [table, attribute, name] = arguments;
for (const row of document.querySelectorAll('#' + table + ' tbody tr')) {
  if (row.dataset[attribute] === name)
    return Array.from(row.cells, (cell) => [cell.className, cell.textContent]);
}
return null;"""


def row_texts(driver, table, attribute, name):
    cells = driver.execute_script(_ROW_TEXTS, table, attribute, name)
    return None if cells is None else [(cls.split(), text) for cls, text in cells]


def listener_cells(driver, name):
    """The figures of one listener's row, or None while it has no row."""
    cells = row_texts(driver, "listeners", "listener", name)
    if cells is None:
        return None
    return {figure: text for classes, text in cells for figure in classes
            if figure in ("due", "delayed", "held", "rate")}


def peak_rate(driver):
    """The highest delivered/s in billing's chart, from its label."""
    label = driver.execute_script(
        "const t = document.querySelector('#listeners tr[data-listener=billing] text.peak');"
        "return t ? t.textContent : '';")
    found = re.search(r"([0-9.]+)/s", label)
    return float(found.group(1)) if found else 0.0


def channel_cells(driver, name):
    """The channel's name and listeners as shown, or None while it has no row."""
    cells = row_texts(driver, "channels", "channel", name)
    return None if cells is None else [text for _, text in cells]


def submit(driver, form_id, **fields):
    form = driver.find_element(By.ID, form_id)
    for name, value in fields.items():
        field = form.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def action_done(driver):
    text = driver.find_element(By.ID, "action-result").text
    return text if text and text != "Working…" else None


def run_action(driver, form_id, **fields):
    driver.execute_script("document.getElementById('action-result').textContent = ''")
    submit(driver, form_id, **fields)
    return wait_for(driver, action_done, f"the answer of {form_id}")


def read_events(service, session, listener, count, reader):
    """Locks up to `count` due events to the client `reader`; returns what
    that client holds."""
    _, body = service.json("ReadEvents", {
        "SessionID": session, "ListenerName": listener, "MessageCount": count,
        "PlexaId": "1", "PlexaName": reader, "ComputerName": "test"})
    return body["Messages"]


def no_alert(driver):
    try:
        driver.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


# The tests run in file order on one browser and one service: each goes on
# from the page the one before left.

def test_sign_in(service, browser):
    browser.get(console_url(service))
    wait_for(browser, lambda d: visible(d, "signin"), "the sign-in form")
    shoot(browser, "01-sign-in")
    submit(browser, "signin-form", user="demo", password="wrong")
    wait_for(browser, lambda d: d.find_element(By.ID, "signin-error").text, "the refusal")
    assert "Sign-in failed" in browser.find_element(By.ID, "signin-error").text
    assert not visible(browser, "dashboard")

    submit(browser, "signin-form", user="demo", password="demo")
    wait_for(browser, lambda d: visible(d, "dashboard"), "the dashboard")
    assert browser.find_element(By.ID, "who").text == "Signed in as demo"
    cookies = {c["name"]: c for c in browser.get_cookies()}
    session = cookies["KVT_SID_2"]
    assert session["httpOnly"] and session["sameSite"] == "Strict"
    # The page's script cannot read the session.
    assert "KVT_SID_2" not in browser.execute_script("return document.cookie")
    assert service.url.rstrip("/") + "/" in browser.current_url and "KVT" not in browser.current_url


def test_counts_change_after_posts(service, browser):
    assert "Done" in run_action(browser, "channel-form", ChannelName="orders")
    assert "Done" in run_action(browser, "listener-form", ListenerName="billing",
                                ChannelNames="orders")
    assert "Done" in run_action(browser, "post-form", ChannelName="orders",
                                Events="order 1\norder 2\norder 3")
    # The relay copies the events within a few seconds; the page refreshes
    # itself every five.
    wait_for(browser, lambda d: (listener_cells(d, "billing") or {}).get("due") == "3",
             "three due events of billing")
    assert channel_cells(browser, "orders") == ["orders", "billing"]

    reader = service.login()
    assert len(read_events(service, reader, "billing", 2, "first-reader")) == 2
    def delivered(d):
        cells = listener_cells(d, "billing") or {}
        return (cells.get("due"), cells.get("held")) == ("1", "2") and peak_rate(d) > 0

    # The rate cell shows the last interval only; the chart keeps the peak.
    wait_for(browser, delivered, "one due, two held and a delivery rate")
    assert browser.find_elements(By.CSS_SELECTOR,
                                 "#listeners tr[data-listener=billing] svg.chart polyline")
    shoot(browser, "02-dashboard")
    health = browser.find_element(By.ID, "health").text
    assert "eventStore ok" in health and "identityService ok" in health
    methods = browser.find_element(By.ID, "methods").text
    assert "PostEvents console 1 0" in methods
    assert "ReadEvents json 1 0" in methods


def test_post_and_peek(service, browser):
    run_action(browser, "post-form", ChannelName="orders", Events="<b>peek me</b>")
    wait_for(browser, lambda d: (listener_cells(d, "billing") or {}).get("due") == "2",
             "the posted event due")
    answer = run_action(browser, "peek-form", ListenerName="billing")
    assert answer.startswith("2 due event(s) of billing"), answer
    contents = [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#peek td.content")]
    assert contents == ["order 3", "<b>peek me</b>"]
    assert not browser.find_elements(By.CSS_SELECTOR, "#peek b")
    shoot(browser, "03-peek")
    # The peek locked nothing: a reader still gets both.
    reader = service.login()
    got = read_events(service, reader, "billing", 10, "second-reader")
    assert sorted(m["Content"] for m in got) == ["<b>peek me</b>", "order 3"]


def test_hostile_channel_name_shows_as_text(service, browser):
    assert "Done" in run_action(browser, "channel-form", ChannelName=HOSTILE)
    wait_for(browser, lambda d: channel_cells(d, HOSTILE) is not None, "the hostile channel")
    assert channel_cells(browser, HOSTILE) == [HOSTILE, "(no listener)"]
    assert not browser.find_elements(By.CSS_SELECTOR, "main img")
    assert no_alert(browser)
    shoot(browser, "04-hostile-name")


class _AttackPage(BaseHTTPRequestHandler):
    """Another origin's page that posts a form to the console as soon as it
    loads: a plain form, and one whose text/plain body reads as the JSON a
    console action takes."""
    target = ""

    def do_GET(self):
        page = f"""<!DOCTYPE html><html><body>
<form id="plain" method="post" action="{self.target}&op=channel">
  <input name="ChannelName" value="evil-plain"></form>
<form id="json" method="post" enctype="text/plain" target="second" action="{self.target}&op=channel">
  <input name='{{"ChannelName":"evil-json","csrf":"' value='guess"}}'></form>
<iframe name="second"></iframe>
<script>document.getElementById('json').submit();
setTimeout(function () {{ document.getElementById('plain').submit(); }}, 500);</script>
</body></html>""".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


def test_cross_site_form_post_is_refused(service, browser):
    _AttackPage.target = console_url(service)
    port = free_port()
    attacker = ThreadingHTTPServer(("127.0.0.1", port), _AttackPage)
    threading.Thread(target=attacker.serve_forever, daemon=True).start()
    try:
        browser.get(f"http://127.0.0.1:{port}/")
        wait_for(browser, lambda d: "?cls=console" in d.current_url, "the forged post's answer")
        wait_for(browser, lambda d: "Refused" in d.page_source, "the refusal")
        shoot(browser, "05-cross-site-refused")
    finally:
        attacker.shutdown()
        attacker.server_close()
    browser.get(console_url(service))
    wait_for(browser, lambda d: channel_cells(d, "orders") is not None, "the channels")
    assert channel_cells(browser, "evil-plain") is None
    assert channel_cells(browser, "evil-json") is None


def test_sign_out(service, browser):
    session = {c["name"]: c for c in browser.get_cookies()}["KVT_SID_2"]["value"]
    browser.find_element(By.ID, "signout").click()
    wait_for(browser, lambda d: visible(d, "signin"), "the sign-in form after signing out")
    shoot(browser, "06-signed-out")
    assert "KVT_SID_2" not in {c["name"] for c in browser.get_cookies()}
    browser.refresh()
    wait_for(browser, lambda d: visible(d, "signin"), "the sign-in form after a reload")
    assert not visible(browser, "dashboard")
    # The identity service ended the session too: the old id opens nothing.
    answer = requests.get(service.url, params={"cls": "console", "op": "overview"},
                          cookies={"KVT_SID_2": session}, timeout=60)
    assert answer.status_code == 401
