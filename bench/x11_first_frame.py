#!/usr/bin/env python3
"""Waits for the first picture in an X11 window and prints the milliseconds since START_NS.

Usage: x11_first_frame.py WINDOW_NAME START_NS [LIMIT_SECONDS]

The window is found by its exact name; its first frame is the first time a pixel near its
top-left corner is no longer black (a new window's content is black until the program draws).
Prints "-1" when the limit passes first."""
import ctypes
import ctypes.util
import sys
import time


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    name = sys.argv[1].encode()
    start_ns = int(sys.argv[2])
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    # A window may vanish or not be viewable yet between the listing and the read: ignore.
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda display, event: 0)
    x11.XSetErrorHandler(ctypes.cast(ignore, ctypes.c_void_p))
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)

    def find(window):
        title = ctypes.c_char_p()
        if x11.XFetchName(display, window, ctypes.byref(title)) and title.value is not None:
            found = title.value == name
            x11.XFree(title)
            if found:
                return window
        root_return, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(display, window, ctypes.byref(root_return), ctypes.byref(parent),
                              ctypes.byref(children), ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                hit = find(children[i])
                if hit:
                    return hit
        finally:
            if children:
                x11.XFree(children)
        return None

    end = time.monotonic() + limit
    window = None
    while time.monotonic() < end:
        window = window or find(root)
        if window:
            image = x11.XGetImage(display, window, 4, 4, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
            if image:
                pixel = bytes(image.contents.data[i] for i in range(3))
                x11.XFree(image.contents.data)
                x11.XFree(image)
                if pixel != b"\0\0\0":
                    print((time.time_ns() - start_ns) // 1_000_000)
                    return 0
        time.sleep(0.002)
    print(-1)
    return 1


if __name__ == "__main__":
    sys.exit(main())
