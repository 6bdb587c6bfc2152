#!/usr/bin/env python3
"""Writes the seed corpora of the payload fuzz targets: corpus/stream holds
entry streams (stream_fuzz.cpp compresses them), corpus/payload whole blocks
(payload_fuzz.cpp takes them as they are). Valid streams and near-valid
ones: each breaks one rule of the launcher. Needs the zstd command."""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def u64(value):
    return struct.pack("<Q", value)


def file(name, data, flags=0):
    return name + b"\0" + bytes([flags]) + u64(len(data)) + data


def link(name, target, flags=2):
    return name + b"\0" + bytes([flags]) + target + b"\0"


END = b"\0"

STREAMS = {
    "one-file": file(b"main", b"#!/bin/sh\necho hi\n", 1) + END,
    "only-terminator": END,
    "nested": file(b"main", b"x", 1) + file(b"a/b/c", b"deep") + file(b"a/b/d", b"same parent")
    + file(b"a/e", b"") + link(b"a/l", b"b/c") + END,
    "flags": b"".join(file(b"f%d" % f, b"data", f) for f in (0, 1, 4, 0x81, 0xfd))
    + link(b"l3", b"t", 3) + link(b"lff", b"t", 0xff) + END,
    "name-1023": file(b"m", b"") + file(b"n" * 1023, b"") + END,
    "name-1024": file(b"m", b"") + file(b"n" * 1024, b"") + END,
    "target-1023": file(b"m", b"") + link(b"l", b"t" * 1023) + END,
    "target-1024": file(b"m", b"") + link(b"l", b"t" * 1024) + END,
    "dot-dot": file(b"main", b"") + file(b"a/../../escape", b"x") + END,
    "absolute": file(b"main", b"") + file(b"/tmp/escape", b"x") + END,
    "empty-component": file(b"main", b"") + file(b"a//b", b"x") + END,
    "dot": file(b"./main", b"") + END,
    "trailing-slash": file(b"main", b"") + file(b"dir/", b"x") + END,
    "no-terminator": file(b"main", b"x"),
    "cut-in-size": b"main\0\0" + u64(5)[:3],
    "cut-in-content": b"main\0\0" + u64(100) + b"short",
    "cut-in-name": file(b"main", b"") + b"partial-na",
    "cut-in-target": file(b"main", b"") + b"l\0\2targ",
    "through-link": file(b"main", b"") + link(b"up", b"..") + file(b"up/escape", b"x") + END,
    "through-absolute-link": file(b"main", b"") + link(b"d", b"/tmp") + file(b"d/escape", b"x") + END,
    "file-as-directory": file(b"main", b"") + file(b"a", b"x") + file(b"a/b", b"y") + END,
    "link-replaced-by-file": file(b"main", b"") + link(b"x", b"/etc/passwd") + file(b"x", b"over") + END,
    "file-replaced-by-link": file(b"main", b"") + file(b"x", b"data") + link(b"x", b"elsewhere") + END,
    "directory-then-file": file(b"main", b"") + file(b"d/f", b"") + file(b"d", b"") + END,
    "huge-size": b"main\0\0" + u64(2**64 - 1) + b"abc",
    "after-terminator": file(b"main", b"") + END + b"garbage after the end",
    "many-directories": file(b"main", b"") + b"".join(file(b"d%d/f" % i, b"") for i in range(40)) + END,
}


def compress(data, *options):
    return subprocess.run(["zstd", "-q", "-c", "--no-check", *options], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def block(frame):
    return b"VOQ" + frame + u64(3 + len(frame))


def main():
    os.makedirs(os.path.join(HERE, "corpus", "stream"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "corpus", "payload"), exist_ok=True)
    for name, stream in STREAMS.items():
        with open(os.path.join(HERE, "corpus", "stream", name), "wb") as out:
            out.write(stream)
        with open(os.path.join(HERE, "corpus", "payload", name), "wb") as out:
            out.write(block(compress(stream)))
    valid = STREAMS["nested"]
    frame27 = compress(valid, "--long=27")
    # The window descriptor follows the frame header descriptor (0 here: no
    # content size, no checksum): exponent 17 is 2^27, 18 is 2^28.
    assert frame27[4] == 0 and frame27[5] == 0x88, frame27[:6]
    frame28 = frame27[:5] + bytes([0x90]) + frame27[6:]
    two_frames = compress(valid[:20]) + compress(valid[20:])
    blocks = {
        "window-27": block(frame27),
        "window-28": block(frame28),
        "two-frames": block(two_frames),
        "no-header": b"VOX" + frame27 + u64(3 + len(frame27)),
        "header-only": b"VOQ",
        "short": b"VO",
        "no-trailer": b"VOQ" + compress(valid),
        "truncated-frame": block(compress(valid)[:-5]),
        "bad-magic": block(b"\x28\xb5\x2f\xfe" + compress(valid)[4:]),
        "content-size": block(compress(valid, "--content-size")),
        "checksum": block(subprocess.run(["zstd", "-q", "-c", "--check"], input=valid, check=True,
                                         stdout=subprocess.PIPE).stdout),
    }
    for name, data in blocks.items():
        with open(os.path.join(HERE, "corpus", "payload", name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    sys.exit(main())
