#!/usr/bin/env python3
"""Reads the resources of the built Windows executables and checks their version information,
Korvel.exe's icon and its application manifest.

Usage: check_windows_resources.py --version X.Y.Z --app Korvel.exe --nvs korvel-nvs.exe

Reads the PE files directly (resource directory of the .rsrc data), so it runs on any host."""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON_GROUP = 14
RT_VERSION = 16
RT_MANIFEST = 24

WINDOWS_7_TO_11 = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


class Failure(Exception):
    pass


def read_resources(path):
    """{(type, name): bytes} for the first language of each resource; type and name are ints
    or strings."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        raise Failure(f"{path}: not an executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Failure(f"{path}: no PE header")
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if rsrc_rva == 0 or rsrc_size == 0:
        raise Failure(f"{path}: no resources")
    table = optional + optional_size
    spans = []
    for i in range(sections):
        _, vsize, va, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        spans.append((va, max(vsize, raw_size), raw_ptr))

    def offset(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise Failure(f"{path}: address {rva:#x} outside the sections")

    base = offset(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, at)[0]
                name = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    found = {}
    for rtype, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found.setdefault((rtype, name), data[offset(rva):offset(rva) + size])
    return found


def parse_version_block(data, at=0):
    """One VS_VERSIONINFO node: (key, value, children); text values decoded."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    pos = at + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = parse_version_block(data, pos)
        children.append(child[:3])
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


def version_info(resources, path):
    block = resources.get((RT_VERSION, 1))
    if block is None:
        raise Failure(f"{path}: no version resource")
    key, fixed, children, _ = parse_version_block(block)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        raise Failure(f"{path}: malformed version resource")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    numbers = {
        "file": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
    }
    strings, translation = {}, None
    for name, value, blocks in children:
        if name == "StringFileInfo":
            for language, _, values in blocks:
                strings["language"] = language
                for k, v, _ in values:
                    strings[k] = v
        elif name == "VarFileInfo":
            for k, v, _ in blocks:
                if k == "Translation":
                    translation = struct.unpack_from("<HH", v, 0)
    return numbers, strings, translation


def check_version(path, version, file_name, description, failures):
    try:
        resources = read_resources(path)
        numbers, strings, translation = version_info(resources, path)
    except (Failure, struct.error, UnicodeDecodeError) as error:
        failures.append(str(error))
        return None
    wanted = tuple(int(p) for p in version.split(".")) + (0,)
    expect = {
        "file version": (numbers["file"], wanted),
        "product version": (numbers["product"], wanted),
        "FileVersion": (strings.get("FileVersion"), version),
        "ProductVersion": (strings.get("ProductVersion"), version),
        "ProductName": (strings.get("ProductName"), "Korvel"),
        "FileDescription": (strings.get("FileDescription"), description),
        "OriginalFilename": (strings.get("OriginalFilename"), file_name),
        "string table language": (strings.get("language"), "080404b0"),
        "Translation": (translation, (0x0804, 1200)),
    }
    for what, (got, want) in expect.items():
        if got != want:
            failures.append(f"{path}: {what} is {got!r}, expected {want!r}")
    return resources


def check_manifest(path, resources, failures):
    if (RT_ICON_GROUP, "GLFW_ICON") not in resources:
        failures.append(f"{path}: no GLFW_ICON icon")
    text = resources.get((RT_MANIFEST, 1))
    if text is None:
        failures.append(f"{path}: no application manifest (RT_MANIFEST 1)")
        return
    try:
        root = ET.fromstring(text)
    except ET.ParseError as error:
        failures.append(f"{path}: manifest is not XML: {error}")
        return
    level = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if level != ["asInvoker"]:
        failures.append(f"{path}: execution level {level}, expected ['asInvoker']")
    awareness = [(e.text or "").replace(" ", "") for e in root.iter() if e.tag.endswith("}dpiAwareness")]
    if awareness != ["PerMonitorV2,PerMonitor"]:
        failures.append(f"{path}: dpiAwareness {awareness}, expected PerMonitorV2 then PerMonitor")
    aware = [(e.text or "").strip().lower() for e in root.iter() if e.tag.endswith("}dpiAware")]
    if aware != ["true/pm"]:
        failures.append(f"{path}: dpiAware {aware}, expected true/pm (per monitor before Windows 10)")
    systems = {e.get("Id", "").lower() for e in root.iter() if e.tag.endswith("}supportedOS")}
    if systems != WINDOWS_7_TO_11:
        failures.append(f"{path}: supportedOS {sorted(systems)}, expected Windows 7 to 11")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--nvs", required=True)
    args = parser.parse_args()
    failures = []
    resources = check_version(args.app, args.version, "Korvel.exe", "Korvel 生产烧录工具", failures)
    if resources is not None:
        check_manifest(args.app, resources, failures)
    check_version(args.nvs, args.version, "korvel-nvs.exe", "Korvel NVS 分区镜像生成工具", failures)
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print(f"resources of {args.app} and {args.nvs}: version {args.version}, manifest as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
