#!/usr/bin/env python3
"""Builds the operator's guide 使用说明.html: one file, the screenshots embedded as data: URIs.

Usage: build_guide.py --version X.Y.Z --shots DIR [DIR ...] --out 使用说明.html [--template guide.html]

Each {{picture:NAME}} in the template takes the screenshot named NN-NAME.png from the first shot
folder holding one (the end-to-end runs name their screenshots so), cut to the window (the
black screen around it is trimmed when ImageMagick is there). A missing picture is an error."""
import argparse
import base64
import glob
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def find_picture(name, folders):
    for folder in folders:
        matches = sorted(glob.glob(os.path.join(folder, f"[0-9][0-9]-{name}.png")))
        if matches:
            return matches[-1]
    return None


def window_only(path):
    """The screenshot without the black screen around the window."""
    convert = shutil.which("convert")
    if convert:
        result = subprocess.run([convert, path, "-bordercolor", "black", "-border", "1", "-trim", "+repage",
                                 "PNG:-"], capture_output=True, timeout=60)
        if result.returncode == 0 and result.stdout.startswith(b"\x89PNG"):
            return result.stdout
    with open(path, "rb") as f:
        return f.read()


def build(template, version, folders):
    missing = []

    def picture(match):
        name = match.group(1)
        path = find_picture(name, folders)
        if path is None:
            missing.append(name)
            return ""
        return "data:image/png;base64," + base64.b64encode(window_only(path)).decode("ascii")

    html = re.sub(r"\{\{picture:([a-z0-9-]+)\}\}", picture, template)
    html = html.replace("{{version}}", version)
    return html, missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--shots", nargs="+", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--template", default=os.path.join(HERE, "guide.html"))
    args = parser.parse_args()
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    html, missing = build(template, args.version, args.shots)
    if missing:
        print(f"build_guide: no screenshot for {', '.join(missing)} in {', '.join(args.shots)}", file=sys.stderr)
        return 1
    if "{{" in html:
        print("build_guide: a placeholder is left in the guide", file=sys.stderr)
        return 1
    with open(args.out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(html)
    return 0


if __name__ == "__main__":
    sys.exit(main())
