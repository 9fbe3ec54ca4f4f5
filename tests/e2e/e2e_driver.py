#!/usr/bin/env python3
"""Drives the real Korvel window under Xvfb the way an operator would, with xdotool.

Usage: e2e_driver.py --platform linux|wine --app PATH --fake PATH --out DIR [--only NAMES]

The program under test is the end-to-end build (korvel-e2e): it reads its port list from the
file named by KORVEL_E2E_PORTS_FILE, writes, every frame that changes it, where its named
widgets were drawn and the texts worth checking to the file named by KORVEL_E2E_WIDGETS_FILE,
and appends every status-line message to the file named by KORVEL_E2E_STATUS_FILE. The driver
finds what to click there, so no coordinate is guessed. fake-esptool stands in for the flasher
and answers with captured esptool output; scripts/local_service.py is the version and firmware
service.

Each scenario is a session of its own: a fresh working folder, its own config.json, flasher
scenario and service answer, its own Xvfb, service and program, screenshots in DIR/<scenario>/.
Within a scenario the steps build on each other; one pass/fail line per scenario. Exits
non-zero when a scenario fails.
"""

import argparse
import csv
import hashlib
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_PORT = 8080  # the development build's KORVEL_SERVICE_URL
MAC = "58:cf:79:a1:b2:c3"  # in the flash_id and write_flash captures
WINE = "/usr/lib/wine/wine64"
FIRST_STAGE_FAILED = "烧录失败：第一阶段未能完成"
DEFAULT_SCENARIO = ("match flash_id\noutfile flash_id.txt\nexit 0\n"
                    "match write_flash\nsleep 300\noutfile write_flash.txt\nexit 0\n")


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


def board_mac(number):
    """Each board of a bench needs its own MAC: the re-burn guard is per MAC."""
    return MAC[:-2] + f"{0xc0 + number:02x}"


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def config_text(auto_burn=False, parallel_jobs=1, records=()):
    """config.json as the program writes it."""
    lines = ["{", f'  "autoBurn": {"true" if auto_burn else "false"},', '  "bluetoothPrefix": "Yolt_"']
    if parallel_jobs != 1:
        lines[-1] += ","
        lines.append(f'  "parallelJobs": {parallel_jobs}')
    if records:
        lines[-1] += ","
        lines.append('  "burnRecords": [')
        for i, (stamp, port, mac) in enumerate(records):
            lines += ["    {", f'      "timestamp": "{stamp}",', f'      "port": "{port}",',
                      f'      "mac": "{mac}",', '      "chipType": "ESP32-C3",', '      "success": true,',
                      '      "message": "烧录成功"', "    }" if i == len(records) - 1 else "    },"]
        lines.append("  ]")
    lines.append("}")
    return "\r\n".join(lines)


class Session:
    """One scenario: its own working folder, service, display and program. Other e2e scripts
    build their sessions on it too."""

    # Overridden by each scenario; without a name the session works in --out itself.
    name = ""
    service_version = "1.1.0"
    first_frame_probe = "history:clear"  # a widget drawn in the first frame of the main window
    screen = "1024x768x24"  # Xvfb's screen: room for the window at 100 %

    def __init__(self, args):
        self.args = args
        self.platform = args.platform
        self.out = os.path.join(os.path.abspath(args.out), self.name)
        self.work = os.path.join(self.out, "work")
        self.tools = os.path.join(self.work, "tools")
        self.processes = []
        self.env = dict(os.environ)
        self.display = None
        self.window = None
        self.app = None
        self.shot_index = 0
        self.results = []
        self.wine = self.platform == "wine"
        self.wine_ready = False
        self.port = self.port_name(5)

    def port_name(self, number):
        return f"COM{number}" if self.wine else f"/dev/ttyUSB{number}"

    # --- set-up ---------------------------------------------------------------------------

    def prepare(self):
        shutil.rmtree(self.out, ignore_errors=True)
        service = os.path.join(self.work, "service")
        os.makedirs(self.tools)
        os.makedirs(service)
        flasher = "esptool.exe" if self.wine else "esptool"
        shutil.copy2(self.args.fake, os.path.join(self.tools, flasher))
        data = os.path.join(ROOT, "tests", "data", "esptool")
        strip_capture_header(os.path.join(data, "v4.8.1-flash_id.txt"), os.path.join(self.tools, "flash_id.txt"))
        strip_capture_header(os.path.join(data, "v4.8.1-write_flash.txt"), os.path.join(self.tools, "write_flash.txt"))
        self.write_tool_file("scenario.txt", self.flasher_scenario())
        self.set_ports(self.initial_ports())
        config = self.initial_config()
        if config is not None:
            with open(os.path.join(self.work, "config.json"), "wb") as f:
                f.write(config)
        with open(os.path.join(service, "ver"), "w") as f:
            f.write(self.service_version)
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make_test_firmware.py"),
                        os.path.join(service, "C3.bin")], check=True, stdout=subprocess.DEVNULL)

    # What a scenario starts with.
    def flasher_scenario(self):
        return DEFAULT_SCENARIO

    def initial_ports(self):
        return []

    def initial_config(self):
        """Bytes of config.json before start, or None for none."""
        return None

    def write_tool_file(self, name, text):
        with open(os.path.join(self.tools, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    def board_capture(self, number, mac):
        """A flash_id answer for board `number` with its own MAC."""
        with open(os.path.join(self.tools, "flash_id.txt"), encoding="utf-8") as f:
            text = f.read()
        name = f"flash_id-{number}.txt"
        self.write_tool_file(name, text.replace(MAC, mac))
        return name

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
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen,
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

    def prepare_wine(self):
        prefix = os.path.join(ROOT, "build", "e2e-wineprefix")
        self.env["WINEPREFIX"] = prefix
        self.env["WINEDEBUG"] = "-all"
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            subprocess.run([WINE, "wineboot", "-i"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=self.env, timeout=60)
        self.wine_ready = True

    def start_app(self):
        self.env["KORVEL_E2E_PORTS_FILE"] = "ports.txt"
        self.env["KORVEL_E2E_WIDGETS_FILE"] = "widgets.txt"
        self.env["KORVEL_E2E_STATUS_FILE"] = "status.txt"
        self.env["no_proxy"] = "127.0.0.1,localhost"
        self.env.pop("http_proxy", None)
        self.env.pop("HTTP_PROXY", None)
        command = [os.path.abspath(self.args.app)]
        if self.wine:
            if not self.wine_ready:
                self.prepare_wine()
            command = [WINE] + command
        log = open(os.path.join(self.out, "app.log"), "w")
        self.app = subprocess.Popen(command, cwd=self.work, env=self.env, stdout=log, stderr=log)

    def stop_all(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        if self.wine:
            # Gone before the next session starts its own.
            for flag in ("-k", "-w"):
                subprocess.run(["/usr/lib/wine/wineserver", flag], env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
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

    def texts(self):
        return self.widgets()[1]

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
                raise StepFailed(f"timed out waiting for {what}; texts now: {self.texts()}")
            time.sleep(0.1)

    def text_is(self, name, expected):
        return lambda: self.texts().get(name) == expected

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

    def work_file(self, name, mode="r"):
        """A file's contents in the working folder ("" / b"" when missing)."""
        try:
            if mode == "rb":
                with open(os.path.join(self.work, name), "rb") as f:
                    return f.read()
            with open(os.path.join(self.work, name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return b"" if mode == "rb" else ""

    def config(self):
        return self.work_file("config.json")

    def statuses(self):
        """Every status-line message so far, in order."""
        return self.work_file("status.txt").splitlines()

    def wait_status(self, text, limit=30.0):
        """Waits for a status message containing `text`; returns it."""
        def seen():
            return next((line for line in self.statuses() if text in line), None)
        return self.wait_for(f"the status message {text!r}", seen, limit)

    def flasher_calls(self, word=None):
        """The flasher's invocations so far (argument lists), those containing `word` if given."""
        try:
            with open(os.path.join(self.tools, "count.txt"), encoding="utf-8") as f:
                calls = [line.split() for line in f]
        except FileNotFoundError:
            return []
        return [c for c in calls if word is None or word in c]

    def set_ports(self, ports):
        with open(os.path.join(self.work, "ports.txt"), "w") as f:
            f.write("".join(p + "\n" for p in ports))

    def burn_log_rows(self):
        """Header and rows of burn-log.csv after checking its byte form (BOM, CR LF)."""
        data = self.work_file("burn-log.csv", "rb")
        if not data.startswith(b"\xef\xbb\xbf"):
            raise StepFailed(f"burn-log.csv lacks the byte order mark: {data[:40]!r}")
        if b"\n" in data.replace(b"\r\n", b""):
            raise StepFailed("burn-log.csv has a line end that is not CR LF")
        rows = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        if not rows or rows[0] != ["时间", "端口", "MAC地址", "芯片类型", "结果", "消息", "固件SHA-256",
                                   "配置镜像SHA-256", "耗时(秒)", "版本"]:
            raise StepFailed(f"burn-log.csv header: {rows[:1]}")
        return rows[1:]

    def wait_for_records(self, count, limit=60.0):
        """Waits until the history shows `count` records; returns them newest first as
        (mac, status, message)."""
        def shown():
            texts = self.texts()
            records = []
            for i in range(count + 1):
                if f"history:{i}:status" not in texts:
                    break
                records.append((texts.get(f"history:{i}:mac"), texts[f"history:{i}:status"],
                                texts.get(f"history:{i}:message")))
            return records if len(records) == count else None
        return self.wait_for(f"{count} records in the history", shown, limit)

    # --- running --------------------------------------------------------------------------

    def find_window_once(self):
        if self.window is None:
            self.window = self.wait_for("the window", self.find_window, limit=60)
            # Synthetic (XSendEvent) input is ignored by many programs: the driver uses XTEST,
            # which goes to the focused window; without a window manager nobody else sets it.
            self.xdotool("windowfocus", "--sync", self.window)
            if self.first_frame_probe:
                self.wait_for("the first frame", lambda: self.widgets()[0].get(self.first_frame_probe))

    def step(self, name, action):
        started = time.monotonic()
        try:
            self.find_window_once()
            action()
        except (StepFailed, subprocess.SubprocessError, OSError, ValueError) as error:
            self.results.append((name, False, str(error)))
            print(f"    FAIL {name}: {error}", flush=True)
            self.screenshot("FAILED-" + name.replace(" ", "-"))
            return False
        self.results.append((name, True, ""))
        print(f"    ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        return True

    def steps(self):
        return []

    def run(self):
        started = time.monotonic()
        print(f"  {self.name}:", flush=True)
        steps = self.steps()
        try:
            self.prepare()
            if self.wine:
                self.prepare_wine()  # before before_start, which may run wine programs
            self.start_service()
            self.start_display()
            self.before_start()
            self.start_app()
        except (StepFailed, OSError, subprocess.SubprocessError) as error:
            print(f"    FAIL set-up: {error}")
            self.stop_all()
            return False
        try:
            for name, action in steps:
                if not self.step(name, action):
                    break  # later steps build on this one
        finally:
            self.stop_all()
        ok = len(self.results) == len(steps) and all(passed for _, passed, _ in self.results)
        print(f"  {'PASS' if ok else 'FAIL'} {self.name} ({time.monotonic() - started:.1f} s)", flush=True)
        return ok

    def before_start(self):
        """What must be in place once the display runs, before the program starts."""

    # --- what an operator does, for the scenarios to use -----------------------------------

    def window_opens(self):
        self.wait_for("C3.bin from the service",
                      lambda: os.path.exists(os.path.join(self.work, "tmpdata", "C3.bin")))
        self.screenshot("window")

    def board_appears(self):
        self.set_ports([self.port])
        prefix = f"device:{self.port}:"
        self.wait_for("the board's MAC", self.text_is(prefix + "mac", MAC))
        texts = self.texts()
        if not texts.get(prefix + "chip", "").startswith("ESP32-C3"):
            raise StepFailed(f"chip shows {texts.get(prefix + 'chip')!r}")
        if texts.get(prefix + "flash_size") != "4MB":
            raise StepFailed(f"flash size shows {texts.get(prefix + 'flash_size')!r}")
        self.wait_for("the flash button", self.rect_of(prefix + "flash"))
        self.screenshot("board")

    def start_job_from_dialog(self):
        self.click(f"device:{self.port}:flash")
        self.wait_for("the dialog", self.text_is("dialog:port", self.port))
        if "dialog:firmware_missing" in self.texts():
            raise StepFailed("the dialog says C3.bin is missing")
        self.screenshot("dialog")
        self.click("dialog:flash")
        self.wait_for("the progress popup", lambda: "progress:stage" in self.texts())

    def dialog_starts_two_stage_job(self):
        self.start_job_from_dialog()
        self.screenshot("progress")
        # Between the stages the board restarts for 5 s: the view shows the second stage.
        self.wait_for("the second stage", self.text_is("progress:stage", "第二阶段：正在烧录数据..."))
        self.screenshot("second-stage")

    def job_ends(self):
        self.wait_for("烧录完成！", self.text_is("progress:stage", "烧录完成！"))
        self.wait_for("关闭", self.rect_of("progress:close"))
        self.screenshot("done")
        self.click("progress:close")
        self.wait_for("the popup to close", lambda: "progress:stage" not in self.texts())
        writes = [w[-2:] for w in self.flasher_calls("write_flash")]
        if writes != [["0x0", "tmpdata/C3.bin"], ["0x9000", "tmpdata/tmpdata.bin"]] and \
                writes != [["0x0", "tmpdata\\C3.bin"], ["0x9000", "tmpdata\\tmpdata.bin"]]:
            raise StepFailed(f"the flasher was asked for {writes}")

    def history_shows_record(self):
        self.wait_for("the record", self.text_is("history:0:mac", MAC))
        status = self.texts().get("history:0:status")
        if status != "成功":
            raise StepFailed(f"record status {status!r}")
        self.screenshot("history")


class OperatorSession(Session):
    """One board through the dialog and the popup, the history, the clipboard, the prefix field
    and the save at exit."""

    name = "operator"

    def steps(self):
        return [
            ("window opens", self.window_opens),
            ("board appears with its facts", self.board_appears),
            ("dialog starts a two-stage job", self.dialog_starts_two_stage_job),
            ("progress ends with 烧录完成 and 关闭", self.job_ends),
            ("history shows the record", self.history_shows_record),
            ("复制 puts the MAC on the clipboard", self.copy_puts_mac_on_clipboard),
            ("prefix field refuses a hyphen", self.prefix_refuses_hyphen),
            ("closing the window writes config.json", self.close_writes_config),
        ]

    def copy_puts_mac_on_clipboard(self):
        self.click("history:0:copy")
        self.wait_for("the MAC on the clipboard", lambda: self.clipboard() == MAC, limit=10)
        self.screenshot("copied")

    def paste_from_menu(self, text):
        self.set_clipboard(text)
        self.click("field:##bluetoothPrefix", button=3)
        self.click("menu:paste")
        # The menu closes in the frame that handles the click on 粘贴, the paste included.
        self.wait_for("the menu to close after 粘贴", lambda: "menu:paste" not in self.widgets()[0],
                      limit=10)

    def prefix_refuses_hyphen(self):
        self.click("field:##bluetoothPrefix")
        self.xdotool("type", "--delay", "80", "--", "-x")
        self.wait_for("the typed x", self.text_is("settings:prefix", "Yolt_x"), limit=10)
        # Held until seen: the GUI reads the key's state once a frame, so a press and release
        # that arrive between two frames would go unnoticed.
        self.xdotool("keydown", "Return")
        try:
            self.wait_for("the saved prefix", lambda: '"Yolt_x"' in self.config(), limit=10)
        finally:
            self.xdotool("keyup", "Return")
        # A pasted hyphen is refused too.
        self.paste_from_menu("a-b")
        prefix = self.texts().get("settings:prefix")
        if prefix != "Yolt_x":
            raise StepFailed(f"after pasting a-b the field holds {prefix!r}")
        # ... while a paste of prefix characters that fits goes in and applies at once.
        self.paste_from_menu("y")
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


class UpdateGateSession(Session):
    """The service has a newer version and automatic flashing is on: behind the update prompt a
    plugged board is never written."""

    name = "update-gate"
    service_version = "9.9.9"
    first_frame_probe = None  # only the prompt is drawn

    def initial_config(self):
        return config_text(auto_burn=True).encode()

    def steps(self):
        return [("a board behind the update prompt is not written", self.board_not_written)]

    def board_not_written(self):
        before = self.config()
        self.set_ports([self.port])
        self.wait_status(f"当前版本需要更新，跳过端口 {self.port} 的自动烧录")
        self.screenshot("prompt")
        writes = self.flasher_calls("write_flash")
        if writes:
            raise StepFailed(f"the flasher wrote behind the prompt: {writes}")
        if self.config() != before:
            raise StepFailed(f"config.json changed: {self.config()!r}")
        if os.path.exists(os.path.join(self.work, "burn-log.csv")):
            raise StepFailed("burn-log.csv has a row")


class FailedFirstStageSession(Session):
    """The firmware write fails: the job still leaves its record in the window, in config.json
    and in burn-log.csv."""

    name = "failed-first-stage"

    def flasher_scenario(self):
        strip_capture_header(os.path.join(ROOT, "tests", "data", "esptool", "v4.8.1-write_flash-fail-connect.txt"),
                             os.path.join(self.tools, "write_fail.txt"))
        # The failing write holds until the driver has seen the popup: a job that ends within a
        # frame never shows one.
        return ("match flash_id\noutfile flash_id.txt\nexit 0\n"
                "match write_flash\nmatch 0x0 tmpdata\nwait-file release.txt 120000\noutfile write_fail.txt\n"
                "exit 2\n"
                "match write_flash\noutfile write_flash.txt\nexit 0\n")

    def steps(self):
        return [
            ("window opens", self.window_opens),
            ("board appears with its facts", self.board_appears),
            ("the failed job shows in the history", self.failure_in_window),
            ("the failure is in config.json", self.failure_in_config),
            ("the failure is a row of burn-log.csv", self.failure_in_burn_log),
        ]

    def failure_in_window(self):
        self.start_job_from_dialog()
        self.write_tool_file("release.txt", "")
        self.wait_for("烧录失败！", self.text_is("progress:stage", "烧录失败！"))
        self.wait_for("关闭", self.rect_of("progress:close"))
        self.screenshot("failed")
        self.click("progress:close")
        self.wait_for("the popup to close", lambda: "progress:stage" not in self.texts())
        records = self.wait_for_records(1)
        if records != [(MAC, "失败", FIRST_STAGE_FAILED)]:
            raise StepFailed(f"the history shows {records}")
        if len(self.flasher_calls("write_flash")) != 1:
            raise StepFailed(f"the flasher was asked for {self.flasher_calls('write_flash')}")
        self.screenshot("history")

    def failure_in_config(self):
        text = self.config()
        if FIRST_STAGE_FAILED not in text or '"success": false' not in text or MAC not in text:
            raise StepFailed(f"config.json: {text!r}")

    def failure_in_burn_log(self):
        rows = self.burn_log_rows()
        if len(rows) != 1:
            raise StepFailed(f"burn-log.csv rows: {rows}")
        time_, port, mac, chip, result, message, firmware, image, seconds, version = rows[0]
        # The chip type as the record in config.json has it.
        recorded = re.search(r'"chipType": "([^"]+)"', self.config())
        expected = (self.port, MAC, recorded and recorded.group(1), "失败", FIRST_STAGE_FAILED, "1.1.0")
        if (port, mac, chip, result, message, version) != expected:
            raise StepFailed(f"burn-log.csv row: {rows[0]}")
        if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", time_):
            raise StepFailed(f"time {time_!r}")
        if firmware != sha256_of(os.path.join(self.work, "service", "C3.bin")):
            raise StepFailed(f"firmware SHA-256 {firmware!r}")
        if image != sha256_of(os.path.join(self.work, "tmpdata", "tmpdata.bin")):
            raise StepFailed(f"image SHA-256 {image!r}")
        if not re.fullmatch(r"\d+\.\d", seconds):
            raise StepFailed(f"duration {seconds!r}")


class UnreadableConfigSession(Session):
    """A config.json saved as UTF-16 with records is kept aside, byte for byte, when the program
    saves, and a fresh one is written."""

    name = "unreadable-config"

    def initial_config(self):
        text = config_text(records=[("2024-05-01 10:00:00", self.port, board_mac(1)),
                                    ("2024-05-01 09:59:00", self.port, board_mac(2))])
        return "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")

    def steps(self):
        return [("the UTF-16 file is kept aside when the program saves", self.kept_aside)]

    def kept_aside(self):
        original = self.work_file("config.json", "rb")
        self.wait_status("config.json 无法完整读取")
        # Toggling 自动烧录 saves.
        self.click("settings:auto_burn")
        self.wait_for("the fresh config.json", lambda: '"autoBurn": true' in self.config())
        kept = [n for n in os.listdir(self.work) if n.startswith("config.json.bad-")]
        if len(kept) != 1 or not re.fullmatch(r"config\.json\.bad-\d{8}-\d{6}", kept[0]):
            raise StepFailed(f"files kept aside: {kept}")
        if self.work_file(kept[0], "rb") != original:
            raise StepFailed(f"{kept[0]} differs from the original bytes")
        self.wait_status(f"已另存为 {kept[0]}")
        self.screenshot("kept-aside")


class LockedBurnLogSession(Session):
    """burn-log.csv can't be written for a while (a spreadsheet holds it on Windows; a folder
    stands in its place on Linux, where root writes read-only files): the rows wait and reach
    the file in order once it can be written again."""

    name = "locked-burn-log"

    def __init__(self, args):
        super().__init__(args)
        self.boards = [(self.port_name(3), board_mac(3)), (self.port_name(4), board_mac(4))]
        self.old_log = ("\ufeff时间,端口,MAC地址,芯片类型,结果,消息,固件SHA-256,配置镜像SHA-256,耗时(秒),版本\r\n"
                        "2024-05-01 10:00:00,COM9,58:cf:79:00:00:01,ESP32-C3,成功,烧录成功,,,1.0,1.1.0\r\n"
                        ).encode("utf-8")
        self.holder = None

    def initial_config(self):
        return config_text(auto_burn=True).encode()

    def flasher_scenario(self):
        # Quick failures: each job ends at once, with its record and its row.
        scenario = ""
        for number, (port, mac) in enumerate(self.boards):
            scenario += (f"match flash_id\nmatch --port {port} \noutfile {self.board_capture(number, mac)}\n"
                         "exit 0\n")
        return scenario + "match write_flash\nexit 2\n"

    def before_start(self):
        log = os.path.join(self.work, "burn-log.csv")
        if not self.wine:
            os.mkdir(log)
            return
        with open(log, "wb") as f:
            f.write(self.old_log)
        holder = os.path.join(self.work, "holder")
        os.makedirs(holder)
        shutil.copy2(self.args.fake, os.path.join(holder, "holder.exe"))
        with open(os.path.join(holder, "scenario.txt"), "w") as f:
            f.write("hold ../burn-log.csv\npidfile held.txt\nwait-file release.txt 600000\n")
        self.holder = subprocess.Popen([WINE, os.path.join(holder, "holder.exe")], cwd=holder, env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(self.holder)
        self.wait_for("the hold on burn-log.csv", lambda: os.path.exists(os.path.join(holder, "held.txt")))

    def steps(self):
        return [
            ("the first row waits while the log is held", self.first_row_waits),
            ("a second row waits behind it", self.second_row_waits),
            ("the rows reach the log in order once it is released", self.rows_catch_up),
        ]

    def log_unchanged(self):
        log = os.path.join(self.work, "burn-log.csv")
        if (os.path.isdir(log) and os.listdir(log)) or (not self.wine and not os.path.isdir(log)) or \
                (self.wine and self.work_file("burn-log.csv", "rb") != self.old_log):
            raise StepFailed("burn-log.csv changed while it was held")

    def first_row_waits(self):
        self.set_ports([self.boards[0][0]])
        self.wait_for_records(1)
        self.wait_status("烧录日志 burn-log.csv 被占用，1 条记录暂存内存")
        self.log_unchanged()
        self.screenshot("held")

    def second_row_waits(self):
        self.set_ports([port for port, _ in self.boards])
        self.wait_for_records(2)
        self.wait_status("烧录日志 burn-log.csv 被占用，2 条记录暂存内存")
        self.log_unchanged()

    def rows_catch_up(self):
        if self.wine:
            with open(os.path.join(self.work, "holder", "release.txt"), "w"):
                pass
            self.holder.wait(timeout=30)
        else:
            os.rmdir(os.path.join(self.work, "burn-log.csv"))
        # No new job runs: the rows go on the program's own retry.
        self.wait_status("烧录日志 burn-log.csv 已恢复写入，暂存的 2 条记录已写入")
        if self.wine and not self.work_file("burn-log.csv", "rb").startswith(self.old_log):
            raise StepFailed("the rows that were in burn-log.csv changed")
        rows = self.burn_log_rows()
        if self.wine:
            rows = rows[1:]
        got = [(row[1], row[2], row[4], row[5]) for row in rows]
        expected = [(port, mac, "失败", FIRST_STAGE_FAILED) for port, mac in self.boards]
        if got != expected:
            raise StepFailed(f"burn-log.csv rows {got}, expected {expected}")
        self.screenshot("released")


class LongLineSession(Session):
    """The flasher answers the facts query with one line of 300000 characters: the program stays
    up and shows the facts as for any answer it cannot read."""

    name = "long-line"

    def flasher_scenario(self):
        # "Chip is " followed by a word with no end: what a pattern for the chip type would chase.
        self.write_tool_file("long.txt", "Chip is " + "A" * 300000)
        return "match flash_id\noutfile long.txt\nexit 0\n"

    def steps(self):
        return [("the program stays up and shows the facts as unreadable", self.facts_unreadable)]

    def facts_unreadable(self):
        self.set_ports([self.port])
        prefix = f"device:{self.port}:"
        unreadable = ("未知", "错误")
        self.wait_for("the board's facts", lambda: self.texts().get(prefix + "mac") in unreadable)
        texts = self.texts()
        for fact in ("chip", "mac", "flash_size"):
            if texts.get(prefix + fact) not in unreadable:
                raise StepFailed(f"{fact} shows {texts.get(prefix + fact)!r}")
        if not self.flasher_calls("flash_id"):
            raise StepFailed("the facts were never asked for")
        # ... and still answers the operator.
        self.click("settings:auto_burn")
        self.wait_for("the saved setting", lambda: '"autoBurn": true' in self.config())
        self.screenshot("unreadable-facts")


class ParallelBenchSession(Session):
    """Four boards at once with 同时烧录数 4 and automatic flashing: each job in its own row and
    its own image file. `failing`: the board whose firmware write fails."""

    name = "parallel-bench"
    failing = None

    def __init__(self, args):
        super().__init__(args)
        self.boards = [(self.port_name(n), board_mac(n)) for n in range(1, 5)]

    def initial_config(self):
        return config_text(auto_burn=True, parallel_jobs=4).encode()

    def flasher_scenario(self):
        scenario = ""
        for number, (port, mac) in enumerate(self.boards):
            scenario += (f"match flash_id\nmatch --port {port} \noutfile {self.board_capture(number, mac)}\n"
                         "exit 0\n")
        if self.failing is not None:
            scenario += f"match write_flash\nmatch --port {self.boards[self.failing][0]} \nexit 2\n"
        # The writes hold until the driver has seen every job running at once.
        return scenario + ("match write_flash\nwait-file release.txt 120000\noutfile write_flash.txt\n"
                           "exit 0\n")

    def steps(self):
        return [
            ("window opens with the counters", self.window_opens),
            ("all four boards show their job at once", self.jobs_side_by_side),
            ("every job ends with its own record", self.jobs_end),
        ]

    def window_opens(self):
        self.wait_for("C3.bin from the service",
                      lambda: os.path.exists(os.path.join(self.work, "tmpdata", "C3.bin")))
        self.wait_for("the counters", self.text_is("history:counts", "成功: 0  失败: 0  每小时: 0 块（近10分钟）"))

    def job_text(self, port):
        return self.texts().get(f"device:{port}:job")

    def running(self, port):
        return self.job_text(port) not in (None, "成功", "失败")

    def jobs_side_by_side(self):
        self.set_ports([port for port, _ in self.boards])
        waiting = [port for n, (port, _) in enumerate(self.boards) if n != self.failing]
        if self.failing is not None:
            failing_port = self.boards[self.failing][0]
            self.wait_for("the failing board's 失败", lambda: self.job_text(failing_port) == "失败")
        # The firmware writes hold until released: once each board's has started, four flashers
        # run at the same time.
        every_port = sorted(port for port, _ in self.boards)
        self.wait_for("a firmware write on every board", lambda: sorted(
            w[w.index("--port") + 1] for w in self.flasher_calls("write_flash")) == every_port)
        self.wait_for("every job running at once", lambda: all(self.running(p) for p in waiting))
        self.screenshot("side-by-side")
        self.write_tool_file("release.txt", "")

    def jobs_end(self):
        records = self.wait_for_records(4, limit=90)
        succeeded = [port for n, (port, _) in enumerate(self.boards) if n != self.failing]
        self.wait_for("成功 in the rows", lambda: all(self.job_text(p) == "成功" for p in succeeded))
        expected = {(mac, "失败" if n == self.failing else "成功") for n, (_, mac) in enumerate(self.boards)}
        if {(mac, status) for mac, status, _ in records} != expected:
            raise StepFailed(f"the history shows {records}")
        failed = 0 if self.failing is None else 1
        counts = self.texts().get("history:counts", "")
        if not counts.startswith(f"成功: {4 - failed}  失败: {failed}  "):
            raise StepFailed(f"the counters read {counts!r}")
        # Each job wrote its own configuration image.
        images = {}
        for call in self.flasher_calls("write_flash"):
            if "0x9000" in call:
                images[call[call.index("--port") + 1]] = call[-1].replace("\\", "/")
        for port in succeeded:
            name = port.rsplit("/", 1)[-1]
            if images.get(port) != f"tmpdata/tmpdata-{name}.bin":
                raise StepFailed(f"the image written to {port}: {images.get(port)!r}")
            if not os.path.isfile(os.path.join(self.work, "tmpdata", f"tmpdata-{name}.bin")):
                raise StepFailed(f"tmpdata-{name}.bin is missing")
        rows = self.burn_log_rows()
        if sorted((row[1], row[4]) for row in rows) != \
                sorted((port, "失败" if n == self.failing else "成功") for n, (port, _) in enumerate(self.boards)):
            raise StepFailed(f"burn-log.csv rows: {rows}")
        self.screenshot("ended")


class ParallelFailureSession(ParallelBenchSession):
    """One of four boards fails its firmware write: it fails alone while the others go on."""

    name = "parallel-one-fails"
    failing = 1


SCENARIOS = [OperatorSession, UpdateGateSession, FailedFirstStageSession, UnreadableConfigSession,
             LockedBurnLogSession, LongLineSession, ParallelBenchSession, ParallelFailureSession]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["linux", "wine"], required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", default="", help="comma-separated scenario names, for debugging")
    args = parser.parse_args()
    chosen = [s for s in SCENARIOS if not args.only or s.name in args.only.split(",")]
    if not chosen:
        parser.error(f"no such scenario; there are {', '.join(s.name for s in SCENARIOS)}")
    print(f"e2e {args.platform}:", flush=True)
    if not args.only:
        shutil.rmtree(os.path.abspath(args.out), ignore_errors=True)
    failed = [s.name for s in chosen if not s(args).run()]
    print(f"e2e {args.platform}: {len(chosen) - len(failed)} of {len(chosen)} scenarios passed"
          + (f"; failed: {', '.join(failed)}" if failed else "") + f"; screenshots in {args.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
