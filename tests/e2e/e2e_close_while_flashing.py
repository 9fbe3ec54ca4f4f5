#!/usr/bin/env python3
"""Closing the window while a flash job runs: the window stays up and answering, shows
"正在烧录，烧录结束后程序将自动关闭", and the program ends by itself once the job has ended, with
the job's record saved.

Usage: e2e_close_while_flashing.py --platform linux|wine --app PATH --fake PATH --out DIR
(the same set-up as e2e_driver.py, whose session it reuses)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_driver  # noqa: E402
from e2e_driver import MAC, ROOT, StepFailed  # noqa: E402

NOTICE = "正在烧录，烧录结束后程序将自动关闭"


class CloseWhileFlashing(e2e_driver.Session):
    def start_job(self):
        self.click(f"device:{self.port}:flash")
        self.wait_for("the dialog", self.text_is("dialog:port", self.port))
        self.click("dialog:flash")
        self.wait_for("the progress popup", lambda: "progress:stage" in self.widgets()[1])

    def close_waits_for_the_job(self):
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "x11_close_window.py"), self.window],
                       env=self.env, check=True, timeout=20)
        self.wait_for("the closing notice", self.text_is("closing", NOTICE))
        if "烧录完成！" == self.widgets()[1].get("progress:stage"):
            raise StepFailed("the job had already ended when the window was closed")
        self.screenshot("closing")
        # Still answering: the progress view keeps moving until the job ends.
        self.wait_for("the second stage while closing",
                      lambda: self.widgets()[1].get("progress:stage") in
                      ("第二阶段：正在烧录数据...", "烧录完成！"), limit=60)
        if self.app.poll() is not None:
            raise StepFailed("the program ended while its job was still running")

    def ends_by_itself_after_the_job(self):
        try:
            code = self.app.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise StepFailed("the program did not end after its job")
        if code != 0:
            raise StepFailed(f"exit code {code}")
        with open(os.path.join(self.work, "tools", "count.txt"), encoding="utf-8") as f:
            writes = [line for line in f if "write_flash" in line]
        if len(writes) != 2:
            raise StepFailed(f"the flasher wrote {len(writes)} times, expected both stages")
        if MAC not in self.config():
            raise StepFailed("config.json lacks the job's record")

    def run(self):
        print(f"e2e close while flashing ({self.platform}):", flush=True)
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
            ("a job starts", self.start_job),
            ("closing during the job keeps the window and says why", self.close_waits_for_the_job),
            ("the program ends by itself after the job", self.ends_by_itself_after_the_job),
        ]
        for name, action in steps:
            if not self.step(name, action):
                break
        self.stop_all()
        passed = sum(1 for _, ok, _ in self.results if ok)
        print(f"e2e close while flashing ({self.platform}): {passed} of {len(steps)} steps passed")
        return passed == len(steps)


def main():
    parser = e2e_driver.argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["linux", "wine"], required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.only = ""
    return 0 if CloseWhileFlashing(args).run() else 1


if __name__ == "__main__":
    sys.exit(main())
