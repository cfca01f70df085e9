#!/usr/bin/env python3
"""Owns the credential stores' bus names on the session bus and never answers a call.

Speaks just enough of the D-Bus wire protocol (external auth, Hello, RequestName) over the
socket itself and then stops reading, so every call to those names waits in the bus's queue.
Prints "ready" once the names are owned. Ends after 120 s or when killed.
"""
import os
import socket
import struct
import sys
import time

NAMES = ["org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"]


def pad(buf, n):
    buf += b"\0" * ((-len(buf)) % n)


def put_string(buf, s):
    pad(buf, 4)
    b = s.encode()
    buf += struct.pack("<I", len(b)) + b + b"\0"


def put_signature(buf, s):
    b = s.encode()
    buf += bytes([len(b)]) + b + b"\0"


def method_call(serial, member, body=b"", signature=None):
    fields = [(1, "o", "/org/freedesktop/DBus"), (2, "s", "org.freedesktop.DBus"), (3, "s", member),
              (6, "s", "org.freedesktop.DBus")]
    if signature:
        fields.append((8, "g", signature))
    msg = bytearray(b"l" + bytes([1, 0, 1]) + struct.pack("<II", len(body), serial))
    msg += b"\0\0\0\0"
    pad(msg, 8)
    start = len(msg)
    for code, kind, value in fields:
        pad(msg, 8)
        msg.append(code)
        put_signature(msg, kind)
        if kind == "g":
            put_signature(msg, value)
        else:
            put_string(msg, value)
    struct.pack_into("<I", msg, 12, len(msg) - start)
    pad(msg, 8)
    return bytes(msg) + body


def connect():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    for part in address.split(";"):
        kind, _, params = part.partition(":")
        opts = dict(p.split("=", 1) for p in params.split(",") if "=" in p)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if kind == "unix" and "path" in opts:
            s.connect(opts["path"])
            return s
        if kind == "unix" and "abstract" in opts:
            s.connect("\0" + opts["abstract"])
            return s
    sys.exit("no unix session bus address")


def main():
    s = connect()
    s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    if not s.recv(4096).startswith(b"OK"):
        sys.exit("bus refused the authentication")
    s.sendall(b"BEGIN\r\n")
    s.sendall(method_call(1, "Hello"))
    for i, name in enumerate(NAMES):
        body = bytearray()
        put_string(body, name)
        pad(body, 4)
        body += struct.pack("<I", 4)  # do not queue
        s.sendall(method_call(2 + i, "RequestName", bytes(body), "su"))
    # Take the replies in, then read nothing more.
    s.settimeout(0.5)
    try:
        while s.recv(65536):
            pass
    except socket.timeout:
        pass
    print("ready", flush=True)
    time.sleep(120)


main()
