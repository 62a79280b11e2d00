#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_zstd_decode and fuzz_bsdiff_apply.

Each seed is laid out as fuzz/decoder_input.h reads it. Frames come from
the system's libzstd through ctypes. Usage: fuzz/make_decoder_seeds.py
(run from anywhere; rewrites fuzz/corpus/zstd_decode and bsdiff_apply).
"""
import ctypes
import ctypes.util
import os
import pathlib
import random
import re
import struct

# The delta layout is the decoder's own (codec/bsdiff_layout.h).
LAYOUT = pathlib.Path(__file__).resolve().parent.parent / "codec" / "bsdiff_layout.h"
BSDIFF_MAGIC = re.search(r'kBsdiffMagic = "([^"]+)"', LAYOUT.read_text()).group(1).encode()

ZSTD_C_COMPRESSION_LEVEL = 100
ZSTD_C_LDM = 160

zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
zstd.ZSTD_createCCtx.restype = ctypes.c_void_p
zstd.ZSTD_compressBound.restype = ctypes.c_size_t
zstd.ZSTD_compress2.restype = ctypes.c_size_t
zstd.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
zstd.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
zstd.ZSTD_CCtx_refPrefix.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
zstd.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]


def frame(data, prefix=b"", level=3):
    context = zstd.ZSTD_createCCtx()
    zstd.ZSTD_CCtx_setParameter(context, ZSTD_C_COMPRESSION_LEVEL, level)
    if prefix:
        zstd.ZSTD_CCtx_setParameter(context, ZSTD_C_LDM, 1)
        zstd.ZSTD_CCtx_refPrefix(context, prefix, len(prefix))
    out = ctypes.create_string_buffer(zstd.ZSTD_compressBound(len(data)))
    size = zstd.ZSTD_compress2(context, out, len(out), data, len(data))
    zstd.ZSTD_freeCCtx(context)
    assert not zstd.ZSTD_isError(size)
    return out.raw[:size]


def seed(output_size, reference, encoded):
    return struct.pack("<IH", output_size, len(reference)) + reference + encoded


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def split_runs(difference):
    """Zero-runs, changed-runs and changed-bytes streams of the difference bytes."""
    zero_runs, changed_runs, changed = b"", b"", bytearray()
    position = 0
    while position < len(difference):
        start = position
        while position < len(difference) and difference[position] == 0:
            position += 1
        middle = position
        while position < len(difference) and difference[position] != 0:
            position += 1
        zero_runs += varint(middle - start)
        changed_runs += varint(position - middle)
        changed += difference[middle:position]
    return zero_runs, changed_runs, bytes(changed)


def bsdiff(reference, target, records):
    control, difference, extra = b"", bytearray(), b""
    new_pos = old_pos = 0
    for add, copy, seek in records:
        control += struct.pack("<QQq", add, copy, seek)
        difference += bytes((target[new_pos + i] - reference[old_pos + i]) & 0xFF for i in range(add))
        new_pos += add
        old_pos += add
        extra += target[new_pos:new_pos + copy]
        new_pos += copy
        old_pos += seek
    streams = [frame(s) for s in (control, *split_runs(bytes(difference)), extra)]
    header = BSDIFF_MAGIC + struct.pack("<6Q", *(len(s) for s in streams), len(target))
    return header + b"".join(streams)


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as file:
        file.write(data)


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    rng = random.Random(17)
    reference = bytes(rng.randrange(256) for _ in range(2000))
    target = bytearray(reference)
    for i in range(0, len(target), 97):
        target[i] ^= 0x21
    target[700:700] = b"inserted run of new bytes " * 4
    target = bytes(target)
    text = b"the quick brown fox jumps over the lazy dog; " * 40

    zstd_seeds = corpus + "/zstd_decode"
    write(zstd_seeds, "plain", seed(len(text), b"", frame(text)))
    write(zstd_seeds, "two_frames", seed(len(text) + len(target), b"", frame(text) + frame(target)))
    write(zstd_seeds, "patch", seed(len(target), reference, frame(target, reference, 19)))
    write(zstd_seeds, "empty", seed(0, b"", frame(b"")))

    bsdiff_seeds = corpus + "/bsdiff_apply"
    records = [(700, 104, 0), (500, 0, -300), (300, 0, 300), (len(target) - 1604, 0, 0)]
    write(bsdiff_seeds, "add_copy_seek", seed(len(target), reference, bsdiff(reference, target, records)))
    write(bsdiff_seeds, "extra_only", seed(len(text), b"", bsdiff(b"", text, [(0, len(text), 0)])))
    write(bsdiff_seeds, "empty", seed(0, b"", bsdiff(b"", b"", [])))


if __name__ == "__main__":
    main()
