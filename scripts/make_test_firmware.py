#!/usr/bin/env python3
"""Writes a small, well-formed ESP32-C3 firmware image for tests and local runs.

Usage: make_test_firmware.py OUT [--size BYTES]

The image has two segments, the checksum byte and an appended SHA-256 digest, laid out as the
ESP image tools write them: a 24-byte header (8 bytes common, 16 bytes extended; byte 23 set to
1 = digest appended), each segment as load address and length (little endian) followed by its
data, zero padding so that the checksum byte (0xEF XOR every segment data byte) ends a 16-byte
block, then the SHA-256 of everything before it. It is not a program that runs on a board.
"""

import argparse
import hashlib
import struct
import sys

ESP_IMAGE_MAGIC = 0xE9
CHECKSUM_SEED = 0xEF
CHIP_ID_ESP32C3 = 5


def segment_data(size, seed):
    return bytes(((i * 31 + seed * 7 + (i >> 5)) & 0xFF) for i in range(size))


def build_image(data_size=12000):
    first = max(4, data_size // 4) & ~3
    second = max(4, data_size - first) & ~3
    segments = [(0x3FC8A000, segment_data(first, 1)), (0x40380000, segment_data(second, 2))]

    header = struct.pack(
        "<BBBBI",
        ESP_IMAGE_MAGIC,
        len(segments),
        0x02,        # flash mode: DIO
        0x20,        # flash size 4 MB, frequency 40 MHz
        0x40380000,  # entry point
    )
    extended = struct.pack(
        "<B3sHBHH4sB",
        0xEE,             # no write-protect pin
        b"\x00\x00\x00",  # SPI pin drive settings
        CHIP_ID_ESP32C3,
        0,                # minimum chip revision (old field)
        0,                # minimum chip revision, full
        0xFFFF,           # maximum chip revision, full
        b"\x00" * 4,      # reserved
        1,                # a SHA-256 digest is appended
    )
    assert len(header) + len(extended) == 24

    image = bytearray(header + extended)
    checksum = CHECKSUM_SEED
    for address, data in segments:
        image += struct.pack("<II", address, len(data))
        image += data
        for b in data:
            checksum ^= b
    image += b"\x00" * (15 - len(image) % 16)
    image.append(checksum)
    image += hashlib.sha256(image).digest()
    return bytes(image)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a small well-formed ESP32-C3 image.")
    parser.add_argument("out", help="file to write")
    parser.add_argument("--size", type=int, default=12000, help="segment data bytes in total (default 12000)")
    args = parser.parse_args(argv)
    with open(args.out, "wb") as f:
        f.write(build_image(args.size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
