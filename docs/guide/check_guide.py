#!/usr/bin/env python3
"""Checks a built 使用说明.html: it names every status and setting it is meant to explain (and,
with --sources, each status is still a text the program shows), and every picture is embedded
as a PNG that decodes.

Usage: check_guide.py GUIDE.html [--sources REPO_ROOT] [--pictures N]"""
import argparse
import base64
import glob
import os
import re
import struct
import sys
import zlib

# Texts the program shows that the guide explains.
STATUSES = [
    "正在获取...",
    "未知",
    "错误",
    "设备列表已更新!",
    "烧录完成！",
    "烧录失败！",
    "烧录失败：第一阶段未能完成",
    "烧录失败：第二阶段烧录重试",
    "成功",
    "失败",
    "程序需要更新!",
    "警告: C3.bin文件不存在!",
    "正在烧录，烧录结束后程序将自动关闭",
    "被占用",
    "设备排队等待",
    "秒无输出，已终止",
    "无法完整读取",
]
# Settings, files and names the guide must mention.
TERMS = ["自动烧录", "同时烧录数", "burn-log.csv", "burn-log.pending-", "Excel", r"tools\esptool.exe",
         "esptool.exe不存在", "config.json", "复制", "下载C3.bin"]


def png_ok(data):
    """A PNG whose chunks' checksums hold and whose image data inflates."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    pos, idat = 8, b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + body) != crc:
            return False
        if kind == b"IDAT":
            idat += body
        if kind == b"IEND":
            try:
                return len(zlib.decompress(idat)) > 0
            except zlib.error:
                return False
        pos += 12 + length
    return False


def program_texts(root):
    texts = ""
    for folder in ("app", "flash", "devices", "config", "net", "state"):
        for path in glob.glob(os.path.join(root, folder, "*.[ch]pp")):
            with open(path, encoding="utf-8") as f:
                texts += f.read()
    return texts


def check(html, sources=None, pictures=None):
    failures = []
    text = re.sub(r"<[^>]+>", "", html)
    for wanted in STATUSES + TERMS:
        if wanted not in text:
            failures.append(f"the guide does not name {wanted!r}")
    if sources:
        code = program_texts(sources)
        for status in STATUSES:
            if status not in code:
                failures.append(f"the guide explains {status!r}, which the program no longer shows")
    images = re.findall(r"<img\b[^>]*\bsrc=\"([^\"]*)\"", html)
    if pictures is not None and len(images) != pictures:
        failures.append(f"{len(images)} pictures, expected {pictures}")
    if not images:
        failures.append("the guide has no pictures")
    for i, src in enumerate(images, 1):
        prefix = "data:image/png;base64,"
        if not src.startswith(prefix):
            failures.append(f"picture {i} is not embedded: {src[:60]!r}")
            continue
        try:
            data = base64.b64decode(src[len(prefix):], validate=True)
        except ValueError:
            failures.append(f"picture {i}: bad base64")
            continue
        if not png_ok(data):
            failures.append(f"picture {i} is not a whole PNG")
    if "{{" in html:
        failures.append("a placeholder is left")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("guide")
    parser.add_argument("--sources")
    parser.add_argument("--pictures", type=int)
    args = parser.parse_args()
    with open(args.guide, encoding="utf-8") as f:
        html = f.read()
    failures = check(html, args.sources, args.pictures)
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print(f"{args.guide}: every status and setting named, pictures embedded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
