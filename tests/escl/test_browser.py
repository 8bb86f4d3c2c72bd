"""The scan page in headless Chromium driven by Selenium: a preview of the
bed, an area dragged on it, a scan with the server's progress, and the
downloaded image, whose size must be the area's. Saves a screenshot of the
page to $ESCL_SCREENSHOT when that is set. Exits 77 (skipped) without
Chromium, its driver or Selenium."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from escl_common import Server  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

from PIL import Image

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


def make_driver(profile, downloads, phone=False):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1200,680"):
        options.add_argument(flag)
    if phone:
        # A phone's screen, with touch input.
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2, "touch": True},
            "userAgent": "Mozilla/5.0 (Linux; Android 14) Mobile"})
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


def wider_than_viewport(driver):
    """The elements that stick out sideways, and whether the page scrolls sideways."""
    return driver.execute_script("""
        const width = document.documentElement.clientWidth;
        const wide = [...document.querySelectorAll("body *")].filter((e) => {
            const box = e.getBoundingClientRect();
            return box.width > 0 && (box.right > width + 0.5 || box.left < -0.5);
        }).map((e) => e.id || e.tagName);
        return [wide, document.documentElement.scrollWidth > width];""")


def touch_drag(driver, element, start, end, steps=6):
    """A finger put down at start and lifted at end, fractions of the element's box."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    box = driver.execute_script("const b = arguments[0].getBoundingClientRect();"
                                "return [b.left, b.top, b.width, b.height];", element)
    at = lambda f: {"x": box[0] + f[0] * box[2], "y": box[1] + f[1] * box[3]}
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [at(start)]})
    for i in range(1, steps + 1):  # no steps: a tap
        f = (start[0] + (end[0] - start[0]) * i / steps, start[1] + (end[1] - start[1]) * i / steps)
        driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchMove", "touchPoints": [at(f)]})
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
    # Chromium takes touches that follow one another closely for one gesture
    # (a double tap): the next one waits well past that.
    time.sleep(1.0)


def chosen_area(test, driver, fractions, tolerance):
    """The area the page chose, in 1/300 inch, checked against fractions (x, y, w, h) of the bed."""
    region = driver.find_element(By.ID, "area").get_attribute("data-region")
    test.assertIsNotNone(region, "the drag chose no area")
    area = tuple(map(int, region.split(",")))
    bed = (3632, 3508, 3632, 3508)
    for got, fraction, full in zip(area, fractions, bed):
        test.assertAlmostEqual(got, fraction * full, delta=tolerance * full)
    return area


def tap(driver, element, took):
    """Taps element until took(driver) holds: on a loaded machine Chromium
    may still take a tap for part of the gesture before it."""
    for _ in range(3):
        touch_drag(driver, element, (0.5, 0.5), (0.5, 0.5), steps=0)
        try:
            WebDriverWait(driver, 3).until(took)
            return
        except TimeoutException:
            pass
    raise AssertionError(f"the tap on {element.get_attribute('id')} was not taken")


def message(driver):
    return driver.find_element(By.ID, "message").text


class Page(unittest.TestCase):
    def test_preview_drag_scan_download(self):
        with tempfile.TemporaryDirectory() as tmp, Server() as server:
            downloads = os.path.join(tmp, "downloads")
            os.mkdir(downloads)
            driver = make_driver(os.path.join(tmp, "profile"), downloads)
            try:
                self.run_page(driver, server, downloads)
            finally:
                driver.quit()

    def run_page(self, driver, server, downloads):
        wait = WebDriverWait(driver, 60)
        driver.get(f"http://127.0.0.1:{server.port}/")
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
        Select(driver.find_element(By.ID, "mode")).select_by_value("RGB24")
        Select(driver.find_element(By.ID, "resolution")).select_by_visible_text("200")
        Select(driver.find_element(By.ID, "format")).select_by_value("image/jpeg")

        bed = driver.find_element(By.ID, "bed")
        driver.find_element(By.ID, "preview-button").click()
        wait.until(lambda d: bed.get_attribute("data-previewed") == "1")
        preview = driver.find_element(By.ID, "preview")
        self.assertGreater(driver.execute_script("return arguments[0].naturalWidth", preview), 2000)

        # Drag from 20 %, 15 % of the bed over 30 % of its width and 20 % of its height.
        box = bed.rect
        start = (0.2 * box["width"], 0.15 * box["height"])
        move = (0.3 * box["width"], 0.2 * box["height"])
        ActionChains(driver).move_to_element_with_offset(
            bed, int(start[0] - box["width"] / 2), int(start[1] - box["height"] / 2)
        ).click_and_hold().move_by_offset(int(move[0] / 2), int(move[1] / 2)).move_by_offset(
            int(move[0] / 2), int(move[1] / 2)).release().perform()
        x, y, w, h = chosen_area(self, driver, (0.2, 0.15, 0.3, 0.2), 0.01)

        driver.find_element(By.ID, "scan-button").click()
        wait.until(lambda d: d.find_element(By.ID, "scan-button").get_attribute("data-done") == "1")
        self.assertEqual(driver.find_element(By.ID, "progress").get_attribute("value"), "100")
        self.assertTrue(any("/api/jobs/" in l for l in server.log()), "the progress bar never asked the server")
        link = driver.find_element(By.ID, "download")
        self.assertEqual(link.get_attribute("download"), "scan.jpg")
        if os.environ.get("ESCL_SCREENSHOT"):
            driver.save_screenshot(os.environ["ESCL_SCREENSHOT"])
        link.click()
        path = os.path.join(downloads, "scan.jpg")
        deadline = time.monotonic() + 30
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(path), os.listdir(downloads))
        with Image.open(path) as image:
            self.assertEqual(image.size, (round(w * 200 / 300), round(h * 200 / 300)))
            self.assertEqual(image.mode, "RGB")

        # Two pages into one PDF, then the document.
        Select(driver.find_element(By.ID, "format")).select_by_value("application/pdf")
        finish = driver.find_element(By.ID, "finish-button")
        for count in (1, 2):
            driver.find_element(By.ID, "add-page-button").click()
            wait.until(lambda d: finish.get_attribute("data-pages") == str(count))
        self.assertEqual(finish.text, "Finish (2 pages)")
        finish.click()
        wait.until(lambda d: d.find_element(By.ID, "message").text.startswith("Document"))
        self.assertEqual(driver.find_element(By.ID, "message").text, "Document done: 2 pages.")
        self.assertEqual(driver.find_element(By.ID, "download").get_attribute("download"), "scan.pdf")


class Phone(unittest.TestCase):
    def test_phone_touch_scan_cancel(self):
        with tempfile.TemporaryDirectory() as tmp, Server() as server:
            downloads = os.path.join(tmp, "downloads")
            os.mkdir(downloads)
            driver = make_driver(os.path.join(tmp, "profile"), downloads, phone=True)
            try:
                self.run_phone(driver, server)
            finally:
                driver.quit()

    def run_phone(self, driver, server):
        class Wait:  # on a time-out, says what the page and the server said
            def until(_, condition):
                try:
                    return WebDriverWait(driver, 120).until(condition)
                except TimeoutException:
                    self.fail("timed out; the page says " + repr(driver.find_element(By.ID, "message").text) +
                              "; the server logged:\n" + "\n".join(server.log()[-15:]))
        wait = Wait()
        driver.get(f"http://127.0.0.1:{server.port}/")
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
        self.assertEqual(driver.execute_script("return [innerWidth, 'ontouchstart' in window]"), [390, True])
        for width in (360, 390):
            with self.subTest(width=width):
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": 844, "deviceScaleFactor": 2, "mobile": True})
                self.assertEqual(wider_than_viewport(driver), [[], False])
        # Finger-size controls.
        for element in driver.find_elements(By.CSS_SELECTOR, "button, select"):
            self.assertGreaterEqual(element.rect["height"], 44, element.get_attribute("id"))
        # 16-bit modes leave JPEG out.
        Select(driver.find_element(By.ID, "mode")).select_by_value("RGB48")
        self.assertEqual(driver.find_element(By.ID, "format").get_attribute("value"), "image/png")
        self.assertFalse(driver.execute_script(
            "return document.querySelector('#format option[value=\"image/jpeg\"]').disabled") is False)
        Select(driver.find_element(By.ID, "mode")).select_by_value("RGB24")
        Select(driver.find_element(By.ID, "resolution")).select_by_visible_text("200")

        bed = driver.find_element(By.ID, "bed")
        tap(driver, driver.find_element(By.ID, "preview-button"),
            lambda d: message(d) == "Previewing…" or bed.get_attribute("data-previewed") == "1")
        wait.until(lambda d: bed.get_attribute("data-previewed") == "1")
        self.assertEqual(wider_than_viewport(driver), [[], False])
        touch_drag(driver, bed, (0.25, 0.2), (0.65, 0.45))
        chosen_area(self, driver, (0.25, 0.2, 0.4, 0.25), 0.02)

        tap(driver, driver.find_element(By.ID, "scan-button"),
            lambda d: message(d) == "Scanning…" or d.find_element(By.ID, "scan-button").get_attribute("data-done"))
        wait.until(lambda d: d.find_element(By.ID, "scan-button").get_attribute("data-done") == "1")
        self.assertFalse(driver.find_element(By.ID, "download").get_attribute("hidden"))
        self.assertEqual(wider_than_viewport(driver), [[], False])
        if os.environ.get("ESCL_SCREENSHOT_PHONE"):
            driver.execute_script("window.scrollTo(0, 0)")
            driver.save_screenshot(os.environ["ESCL_SCREENSHOT_PHONE"])

        # A long scan, canceled: said as a cancel, and the last result is gone.
        Select(driver.find_element(By.ID, "resolution")).select_by_visible_text("2400")
        touch_drag(driver, bed, (0.0, 0.0), (1.0, 1.0))
        tap(driver, driver.find_element(By.ID, "scan-button"), lambda d: message(d) == "Scanning…")
        self.assertTrue(driver.find_element(By.ID, "download").get_attribute("hidden"))
        wait.until(lambda d: d.find_element(By.ID, "scanner-state").get_attribute("data-state") == "Processing")
        tap(driver, driver.find_element(By.ID, "cancel-button"), lambda d: message(d) != "Scanning…")
        self.assertEqual(driver.find_element(By.ID, "message").text, "Scan canceled.")
        wait.until(lambda d: d.find_element(By.ID, "scanner-state").get_attribute("data-state") == "Idle")

    def test_no_scanner(self):
        with tempfile.TemporaryDirectory() as tmp, Server(device="usb") as server:
            driver = make_driver(os.path.join(tmp, "profile"), tmp, phone=True)
            try:
                wait = WebDriverWait(driver, 30)
                driver.get(f"http://127.0.0.1:{server.port}/")
                wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
                self.assertEqual(driver.find_element(By.ID, "scanner-state").text, "No scanner is connected")
                driver.find_element(By.ID, "scan-button").click()
                wait.until(lambda d: d.find_element(By.ID, "message").text.startswith("Scan failed"))
                self.assertEqual(driver.find_element(By.ID, "message").text, "Scan failed: No scanner is connected")
                # The page's icon is served.
                self.assertEqual(server.request("GET", "/favicon.svg")[0], 200)
            finally:
                driver.quit()


if __name__ == "__main__":
    missing = [name for name, found in (("chromium", CHROMIUM), ("chromedriver", DRIVER),
                                        ("python3-selenium", webdriver)) if not found]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
