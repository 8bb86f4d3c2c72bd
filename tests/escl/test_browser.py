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
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

from PIL import Image

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


def make_driver(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1200,680"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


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
        region = driver.find_element(By.ID, "area").get_attribute("data-region")
        self.assertIsNotNone(region, "no area chosen by the drag")
        x, y, w, h = map(int, region.split(","))
        bed_w, bed_h = 3632, 3508
        for got, fraction, full in ((x, 0.2, bed_w), (y, 0.15, bed_h), (w, 0.3, bed_w), (h, 0.2, bed_h)):
            self.assertAlmostEqual(got, fraction * full, delta=0.01 * full)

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


if __name__ == "__main__":
    missing = [name for name, found in (("chromium", CHROMIUM), ("chromedriver", DRIVER),
                                        ("python3-selenium", webdriver)) if not found]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
