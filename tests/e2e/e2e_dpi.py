#!/usr/bin/env python3
"""Korvel.exe under wine at 144 DPI (150 %): the window, its text and its fixed sizes follow the
scale, and the history's MAC column holds the whole "复制" button. Keeps screenshots in DIR.

Usage: e2e_dpi.py --app korvel-e2e.exe --fake fake-esptool.exe --out DIR
(the same set-up as e2e_driver.py, whose session it reuses, in a wine prefix of its own)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_driver  # noqa: E402
from e2e_driver import MAC, ROOT, StepFailed  # noqa: E402

DPI = 144
SCALE = DPI / 96


class DpiSession(e2e_driver.Session):
    screen = "1600x1200x24"  # room for a 1350 x 975 window

    def start_app(self):
        prefix = os.path.join(ROOT, "build", "e2e-dpi-wineprefix")
        self.env["WINEPREFIX"] = prefix
        self.env["WINEDEBUG"] = "-all"
        wine = "/usr/lib/wine/wine64"
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            subprocess.run([wine, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
        # The display's DPI: the user's setting, and the older per-configuration key.
        for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
            subprocess.run([wine, "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(DPI), "/f"],
                           env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                           check=True)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=self.env, timeout=60)
        self.env["KORVEL_E2E_PORTS_FILE"] = "ports.txt"
        self.env["KORVEL_E2E_WIDGETS_FILE"] = "widgets.txt"
        self.env["no_proxy"] = "127.0.0.1,localhost"
        self.env.pop("http_proxy", None)
        self.env.pop("HTTP_PROXY", None)
        log = open(os.path.join(self.out, "app.log"), "w")
        self.app = subprocess.Popen([wine, os.path.abspath(self.args.app)], cwd=self.work, env=self.env, stdout=log, stderr=log)

    def window_follows_the_scale(self):
        self.window_opens()
        geometry = self.xdotool("getwindowgeometry", "--shell", self.window).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        width, height = int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))
        if abs(width - 900 * SCALE) > 2 or abs(height - 650 * SCALE) > 2:
            raise StepFailed(f"window is {width} x {height}, expected {900 * SCALE:.0f} x {650 * SCALE:.0f}")
        x0, y0, x1, y1 = self.wait_for("清空记录", self.rect_of("history:clear"))
        if abs((y1 - y0) - 30 * SCALE) > 1 or abs((x1 - x0) - 120 * SCALE) > 1:
            raise StepFailed(f"清空记录 is {x1 - x0:.0f} x {y1 - y0:.0f}, expected 180 x 45")

    def history_column_holds_the_button(self):
        self.dialog_starts_two_stage_job()
        self.job_ends()
        self.wait_for("the record", self.text_is("history:0:mac", MAC))
        rects = self.widgets()[0]
        copy, chip = rects.get("history:0:copy"), rects.get("history:0:chip")
        if not copy or not chip:
            raise StepFailed(f"history row not probed: copy {copy}, chip {chip}")
        if copy[2] > chip[0]:
            raise StepFailed(f"复制 ends at x={copy[2]:.0f}, past the next column at x={chip[0]:.0f}")
        self.screenshot("history-144dpi")

    def run(self):
        print("e2e wine at 144 DPI:", flush=True)
        try:
            self.prepare()
            self.start_service()
            self.start_display()
            self.start_app()
        except (StepFailed, OSError, subprocess.SubprocessError) as error:
            print(f"  FAIL set-up: {error}")
            self.stop_all()
            return False
        steps = [
            ("window, text and sizes follow 144 DPI", self.window_follows_the_scale),
            ("board appears with its facts", self.board_appears),
            ("history's MAC column holds 复制", self.history_column_holds_the_button),
        ]
        for name, action in steps:
            if not self.step(name, action):
                break
        self.stop_all()
        passed = sum(1 for _, ok, _ in self.results if ok)
        print(f"e2e wine at 144 DPI: {passed} of {len(steps)} steps passed; screenshots in {self.out}")
        return passed == len(steps)


def main():
    parser = e2e_driver.argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.platform = "wine"
    args.only = ""
    return 0 if DpiSession(args).run() else 1


if __name__ == "__main__":
    sys.exit(main())
