#!/usr/bin/env python3
"""Drives the real Korvel window under Xvfb the way an operator would, with xdotool.

Usage: e2e_driver.py --platform linux|wine --app PATH --fake PATH --out DIR

The program under test is the end-to-end build (korvel-e2e): it reads its port list from the
file named by KORVEL_E2E_PORTS_FILE and writes, every frame that changes it, where its named
widgets were drawn and the texts worth checking to the file named by KORVEL_E2E_WIDGETS_FILE.
The driver finds what to click there, so no coordinate is guessed. fake-esptool stands in for
the flasher and answers with captured esptool output; scripts/local_service.py is the version
and firmware service. Each step keeps a screenshot in DIR. Exits non-zero when a step fails.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_PORT = 8080  # the development build's KORVEL_SERVICE_URL
MAC = "58:cf:79:a1:b2:c3"  # in the flash_id and write_flash captures


class StepFailed(Exception):
    pass


def strip_capture_header(source, target):
    """The captures start with '# ' comment lines; the rest is what came through the pipe."""
    with open(source, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    start = 0
    while start < len(lines) and lines[start].startswith(b"# "):
        start += 1
    with open(target, "wb") as f:
        f.write(b"\n".join(lines[start:]))


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Session:
    def __init__(self, args):
        self.args = args
        self.platform = args.platform
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, "work")
        self.processes = []
        self.env = dict(os.environ)
        self.display = None
        self.window = None
        self.app = None
        self.shot_index = 0
        self.results = []
        self.port = "COM5" if self.platform == "wine" else "/dev/ttyUSB5"

    # --- set-up ---------------------------------------------------------------------------

    def prepare(self):
        shutil.rmtree(self.out, ignore_errors=True)
        tools = os.path.join(self.work, "tools")
        service = os.path.join(self.work, "service")
        os.makedirs(tools)
        os.makedirs(service)
        flasher = "esptool.exe" if self.platform == "wine" else "esptool"
        shutil.copy2(self.args.fake, os.path.join(tools, flasher))
        data = os.path.join(ROOT, "tests", "data", "esptool")
        strip_capture_header(os.path.join(data, "v4.8.1-flash_id.txt"), os.path.join(tools, "flash_id.txt"))
        strip_capture_header(os.path.join(data, "v4.8.1-write_flash.txt"), os.path.join(tools, "write_flash.txt"))
        with open(os.path.join(tools, "scenario.txt"), "w") as f:
            f.write("match flash_id\noutfile flash_id.txt\nexit 0\n"
                    "match write_flash\nsleep 300\noutfile write_flash.txt\nexit 0\n")
        open(os.path.join(self.work, "ports.txt"), "w").close()
        with open(os.path.join(service, "ver"), "w") as f:
            f.write("1.1.0")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make_test_firmware.py"),
                        os.path.join(service, "C3.bin")], check=True, stdout=subprocess.DEVNULL)

    def start_service(self):
        if not port_is_free(SERVICE_PORT):
            raise StepFailed(f"port {SERVICE_PORT} is taken; the e2e build asks the service there")
        log = open(os.path.join(self.out, "service.log"), "w")
        proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "local_service.py"),
                                 "--bind", "127.0.0.1", "--port", str(SERVICE_PORT),
                                 os.path.join(self.work, "service")],
                                stdout=subprocess.PIPE, stderr=log, text=True)
        self.processes.append(proc)
        proc.stdout.readline()  # the port: the service listens

    def start_display(self):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.out, "xvfb.log"), "w")
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,), stdout=log, stderr=log)
        os.close(write_end)
        self.processes.append(proc)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise StepFailed("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def start_app(self):
        self.env["KORVEL_E2E_PORTS_FILE"] = "ports.txt"
        self.env["KORVEL_E2E_WIDGETS_FILE"] = "widgets.txt"
        self.env["no_proxy"] = "127.0.0.1,localhost"
        self.env.pop("http_proxy", None)
        self.env.pop("HTTP_PROXY", None)
        command = [os.path.abspath(self.args.app)]
        if self.platform == "wine":
            prefix = os.path.join(ROOT, "build", "e2e-wineprefix")
            self.env["WINEPREFIX"] = prefix
            self.env["WINEDEBUG"] = "-all"
            if not os.path.exists(os.path.join(prefix, "system.reg")):
                subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-i"], env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=self.env, timeout=60)
            command = ["/usr/lib/wine/wine64"] + command
        log = open(os.path.join(self.out, "app.log"), "w")
        self.app = subprocess.Popen(command, cwd=self.work, env=self.env, stdout=log, stderr=log)

    def stop_all(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        if self.platform == "wine":
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()

    # --- looking and acting ---------------------------------------------------------------

    def widgets(self):
        rects, texts = {}, {}
        try:
            with open(os.path.join(self.work, "widgets.txt"), encoding="utf-8") as f:
                for line in f:
                    kind, _, rest = line.rstrip("\n").partition(" ")
                    name, _, value = rest.partition(" ")
                    if kind == "rect":
                        x0, y0, x1, y1 = (float(v) for v in value.split())
                        rects[name] = (x0, y0, x1, y1)
                    elif kind == "text":
                        texts[name] = value
        except FileNotFoundError:
            pass
        return rects, texts

    def wait_for(self, what, condition, limit=30.0):
        """Polls `condition` (returns a true value when met) until the limit; the limit only
        guards against a hang."""
        end = time.monotonic() + limit
        while True:
            if self.app and self.app.poll() is not None:
                raise StepFailed(f"the program ended (code {self.app.returncode}) while waiting for {what}")
            value = condition()
            if value:
                return value
            if time.monotonic() > end:
                _, texts = self.widgets()
                raise StepFailed(f"timed out waiting for {what}; texts now: {texts}")
            time.sleep(0.1)

    def text_is(self, name, expected):
        return lambda: self.widgets()[1].get(name) == expected

    def rect_of(self, name):
        return lambda: self.widgets()[0].get(name)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=20)

    def find_window(self):
        result = self.xdotool("search", "--onlyvisible", "--name", "^Korvel$")
        ids = result.stdout.split()
        return ids[0] if ids else None

    def stable_rect(self, name):
        """The widget's rectangle once two looks a frame apart agree (it may still be moving
        into place, e.g. in a popup's first frames)."""
        def settled():
            first = self.widgets()[0].get(name)
            time.sleep(0.1)
            return first if first and first == self.widgets()[0].get(name) else None
        return settled

    def click(self, name, button=1):
        x0, y0, x1, y1 = self.wait_for(f"widget {name}", self.stable_rect(name))
        x, y = int((x0 + x1) / 2), int((y0 + y1) / 2)
        self.xdotool("mousemove", "--window", self.window, str(x), str(y))
        time.sleep(0.15)  # let a frame see the pointer over the widget before the press
        self.xdotool("click", str(button))
        time.sleep(0.15)

    def screenshot(self, label):
        self.shot_index += 1
        path = os.path.join(self.out, f"{self.shot_index:02d}-{label}.png")
        time.sleep(0.2)  # one more frame so the picture shows the state just checked
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def clipboard(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                                capture_output=True, timeout=10)
        return result.stdout.decode("utf-8", "replace")

    def set_clipboard(self, text):
        # xclip keeps serving the selection in the background until another owner takes it.
        proc = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        proc.wait(timeout=10)

    def config(self):
        try:
            with open(os.path.join(self.work, "config.json"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- the steps ------------------------------------------------------------------------

    def step(self, name, action):
        started = time.monotonic()
        try:
            self.find_window_once()
            action()
        except (StepFailed, subprocess.SubprocessError, OSError) as error:
            self.results.append((name, False, str(error)))
            print(f"  FAIL {name}: {error}", flush=True)
            self.screenshot("FAILED-" + name.replace(" ", "-"))
            return False
        self.results.append((name, True, ""))
        print(f"  ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        return True

    def window_opens(self):
        self.find_window_once()
        self.wait_for("C3.bin from the service",
                      lambda: os.path.exists(os.path.join(self.work, "tmpdata", "C3.bin")))
        self.screenshot("window")

    def find_window_once(self):
        if self.window is None:
            self.window = self.wait_for("the window", self.find_window, limit=60)
            # Synthetic (XSendEvent) input is ignored by many programs: the driver uses XTEST,
            # which goes to the focused window; without a window manager nobody else sets it.
            self.xdotool("windowfocus", "--sync", self.window)
            self.wait_for("the first frame", lambda: self.widgets()[0].get("history:clear"))

    def board_appears(self):
        with open(os.path.join(self.work, "ports.txt"), "w") as f:
            f.write(self.port + "\n")
        prefix = f"device:{self.port}:"
        self.wait_for("the board's MAC", self.text_is(prefix + "mac", MAC))
        _, texts = self.widgets()
        if not texts.get(prefix + "chip", "").startswith("ESP32-C3"):
            raise StepFailed(f"chip shows {texts.get(prefix + 'chip')!r}")
        if texts.get(prefix + "flash_size") != "4MB":
            raise StepFailed(f"flash size shows {texts.get(prefix + 'flash_size')!r}")
        self.wait_for("the flash button", self.rect_of(prefix + "flash"))
        self.screenshot("board")

    def dialog_starts_two_stage_job(self):
        self.click(f"device:{self.port}:flash")
        self.wait_for("the dialog", self.text_is("dialog:port", self.port))
        if "dialog:firmware_missing" in self.widgets()[1]:
            raise StepFailed("the dialog says C3.bin is missing")
        self.screenshot("dialog")
        self.click("dialog:flash")
        self.wait_for("the progress popup", lambda: "progress:stage" in self.widgets()[1])
        self.screenshot("progress")
        # Between the stages the board restarts for 5 s: the view shows the second stage.
        self.wait_for("the second stage", self.text_is("progress:stage", "第二阶段：正在烧录数据..."))
        self.screenshot("second-stage")

    def job_ends(self):
        self.wait_for("烧录完成！", self.text_is("progress:stage", "烧录完成！"))
        self.wait_for("关闭", self.rect_of("progress:close"))
        self.screenshot("done")
        self.click("progress:close")
        self.wait_for("the popup to close", lambda: "progress:stage" not in self.widgets()[1])
        with open(os.path.join(self.work, "tools", "count.txt"), encoding="utf-8") as f:
            writes = [line.split() for line in f if "write_flash" in line]
        if [w[-2:] for w in writes] != [["0x0", "tmpdata/C3.bin"], ["0x9000", "tmpdata/tmpdata.bin"]] and \
                [w[-2:] for w in writes] != [["0x0", "tmpdata\\C3.bin"], ["0x9000", "tmpdata\\tmpdata.bin"]]:
            raise StepFailed(f"the flasher was asked for {writes}")

    def history_shows_record(self):
        self.wait_for("the record", self.text_is("history:0:mac", MAC))
        _, texts = self.widgets()
        if texts.get("history:0:status") != "成功":
            raise StepFailed(f"record status {texts.get('history:0:status')!r}")
        self.screenshot("history")

    def copy_puts_mac_on_clipboard(self):
        self.click("history:0:copy")
        self.wait_for("the MAC on the clipboard", lambda: self.clipboard() == MAC, limit=10)
        self.screenshot("copied")

    def prefix_refuses_hyphen(self):
        field = "field:##bluetoothPrefix"
        self.click(field)
        self.xdotool("type", "--delay", "80", "--", "-x")
        self.wait_for("the typed x", self.text_is("settings:prefix", "Yolt_x"), limit=10)
        self.xdotool("key", "Return")
        self.wait_for("the saved prefix", lambda: '"Yolt_x"' in self.config(), limit=10)
        # A pasted hyphen is refused too.
        self.set_clipboard("a-b")
        self.click(field, button=3)
        self.click("menu:paste")
        time.sleep(0.3)
        prefix = self.widgets()[1].get("settings:prefix")
        if prefix != "Yolt_x":
            raise StepFailed(f"after pasting a-b the field holds {prefix!r}")
        # ... while a paste of prefix characters that fits goes in and applies at once.
        self.set_clipboard("y")
        self.click(field, button=3)
        self.click("menu:paste")
        self.wait_for("the pasted prefix saved", lambda: '"Yolt_xy"' in self.config(), limit=10)
        self.screenshot("prefix")

    def close_writes_config(self):
        os.remove(os.path.join(self.work, "config.json"))
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "x11_close_window.py"), self.window],
                       env=self.env, check=True, timeout=20)
        try:
            code = self.app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise StepFailed("the program did not end after the window was closed")
        if code != 0:
            raise StepFailed(f"exit code {code}")
        text = self.config()
        for expected in ('"Yolt_xy"', MAC):
            if expected not in text:
                raise StepFailed(f"config.json lacks {expected}: {text!r}")

    def run(self):
        print(f"e2e {self.platform}:", flush=True)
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
            ("window opens", self.window_opens),
            ("board appears with its facts", self.board_appears),
            ("dialog starts a two-stage job", self.dialog_starts_two_stage_job),
            ("progress ends with 烧录完成 and 关闭", self.job_ends),
            ("history shows the record", self.history_shows_record),
            ("复制 puts the MAC on the clipboard", self.copy_puts_mac_on_clipboard),
            ("prefix field refuses a hyphen", self.prefix_refuses_hyphen),
            ("closing the window writes config.json", self.close_writes_config),
        ]
        if self.args.only:
            chosen = {int(n) for n in self.args.only.split(",")}
            steps = [s for i, s in enumerate(steps, 1) if i in chosen]
        for name, action in steps:
            if not self.step(name, action):
                break  # later steps build on this one
        self.stop_all()
        passed = sum(1 for _, ok, _ in self.results if ok)
        failed = len(steps) - passed
        print(f"e2e {self.platform}: {passed} of {len(steps)} steps passed; screenshots in {self.out}")
        return failed == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["linux", "wine"], required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", default="", help="comma-separated step numbers (1-based), for debugging")
    args = parser.parse_args()
    return 0 if Session(args).run() else 1


if __name__ == "__main__":
    sys.exit(main())
