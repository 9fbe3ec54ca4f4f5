#!/usr/bin/env python3
"""The operator's guide builds from screenshots into one file that names every status it explains
and embeds every picture; a missing screenshot or a dropped status is caught.

Usage: guide_test.py REPO_ROOT"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib


def tiny_png(path, shade):
    """A 4 x 3 grey PNG: what a screenshot file looks like to the builder."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + bytes([shade] * 3) * 4 for _ in range(3))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = os.path.abspath(sys.argv[1])
    guide_dir = os.path.join(root, "docs", "guide")
    sys.path.insert(0, guide_dir)
    import check_guide  # noqa: E402

    with open(os.path.join(guide_dir, "guide.html"), encoding="utf-8") as f:
        names = sorted(set(re.findall(r"\{\{picture:([a-z0-9-]+)\}\}", f.read())))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        shots = os.path.join(work, "shots")
        os.makedirs(shots)
        for i, name in enumerate(names, 1):
            tiny_png(os.path.join(shots, f"{i:02d}-{name}.png"), 40 + i)
        out = os.path.join(work, "使用说明.html")
        build = [sys.executable, os.path.join(guide_dir, "build_guide.py"), "--version", "9.8.7",
                 "--shots", shots, "--out", out]
        result = subprocess.run(build, capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"build failed: {result.stderr}")
        else:
            with open(out, encoding="utf-8") as f:
                html = f.read()
            problems = check_guide.check(html, sources=root, pictures=len(names))
            failures += [f"built guide: {p}" for p in problems]
            if "Korvel 9.8.7 使用说明" not in html:
                failures.append("the version is not in the title")
            # The checker notices a status the guide stopped explaining and a picture left out.
            dropped = html.replace("烧录失败：第一阶段未能完成", "")
            if not check_guide.check(dropped, sources=root):
                failures.append("check_guide missed a dropped status")
            unembedded = re.sub(r'src="data:[^"]*"', 'src="shot.png"', html, count=1)
            if not check_guide.check(unembedded, sources=root):
                failures.append("check_guide missed a picture that is not embedded")

        # A screenshot the run did not take stops the build and says which.
        os.remove(os.path.join(shots, f"01-{names[0]}.png"))
        result = subprocess.run(build, capture_output=True, text=True)
        if result.returncode == 0 or names[0] not in result.stderr:
            failures.append(f"a missing {names[0]} screenshot went unnoticed: {result.stderr!r}")

    for failure in failures:
        print("FAIL", failure)
    print(f"guide: {len(names)} pictures; {'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
