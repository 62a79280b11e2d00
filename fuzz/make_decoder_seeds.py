#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_zstd_decode, fuzz_bsdiff_apply,
fuzz_x86_apply, fuzz_pe_image and fuzz_envelope_form.

Each decoder seed is laid out as fuzz/decoder_input.h reads it; the PE seeds
are whole small programs. Frames come from the system's libzstd through
ctypes. Usage: fuzz/make_decoder_seeds.py (run from anywhere; rewrites
fuzz/corpus/zstd_decode, bsdiff_apply, x86_apply, pe_image and envelope_form).
The envelope seeds pack the parts of the signed manifest among the envelope
target's seeds, as release/envelope_parts.h packs them.
"""
import ctypes
import ctypes.util
import base64
import json
import os
import pathlib
import random
import re
import struct

# The delta layout is the decoder's own (codec/bsdiff_layout.h).
LAYOUT = pathlib.Path(__file__).resolve().parent.parent / "codec" / "bsdiff_layout.h"
BSDIFF_MAGIC = re.search(r'kBsdiffMagic = "([^"]+)"', LAYOUT.read_text()).group(1).encode()
BSDIFF_COMPACT_MAGIC = re.search(r'kBsdiffCompactMagic = "([^"]+)"', LAYOUT.read_text()).group(1).encode()
X86_LAYOUT = LAYOUT.parent / "x86_delta_layout.h"
X86_MAGIC = re.search(r'kX86DeltaMagic = "([^"]+)"', X86_LAYOUT.read_text()).group(1).encode()
X86_FIXED_VERSION = int(re.search(r"kX86DeltaFixedRecordsVersion = (\d+)", X86_LAYOUT.read_text()).group(1))
X86_COMPACT_VERSION = int(re.search(r"kX86DeltaCompactRecordsVersion = (\d+)", X86_LAYOUT.read_text()).group(1))
X86_DATA_VERSION = int(re.search(r"kX86DeltaDataAddressVersion = (\d+)", X86_LAYOUT.read_text()).group(1))
IMAGE_BASE = 0x140000000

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


def compact_record(add, copy, seek):
    """Three varints: add, copy, and seek minus copy zigzag-coded."""
    moved = seek - copy
    return varint(add) + varint(copy) + varint(2 * moved if moved >= 0 else -2 * moved - 1)


def bsdiff(reference, target, records, compact=False):
    control, difference, extra = b"", bytearray(), b""
    new_pos = old_pos = 0
    for add, copy, seek in records:
        control += compact_record(add, copy, seek) if compact else struct.pack("<QQq", add, copy, seek)
        difference += bytes((target[new_pos + i] - reference[old_pos + i]) & 0xFF for i in range(add))
        new_pos += add
        old_pos += add
        extra += target[new_pos:new_pos + copy]
        new_pos += copy
        old_pos += seek
    streams = [frame(s) for s in (control, *split_runs(bytes(difference)), extra)]
    magic = BSDIFF_COMPACT_MAGIC if compact else BSDIFF_MAGIC
    header = magic + struct.pack("<6Q", *(len(s) for s in streams), len(target))
    return header + b"".join(streams)


def code(functions):
    """Functions of filler, calls to each other and RIP-relative loads of the
    data section, each 16-byte aligned; returns the bytes for RVA 0x1000."""
    starts, at = [], 0x1000
    for body in functions:
        starts.append(at)
        at += (len(body) * 8 + 15) // 16 * 16
    out = bytearray()
    for start, body in zip(starts, functions):
        here = bytearray()
        for op, index in body:
            rva = start + len(here)
            if op == "call":
                here += b"\xe8" + struct.pack("<i", starts[index] - (rva + 5)) + b"\x90\x90\x90"
            elif op == "load":
                here += b"\x48\x8d\x05" + struct.pack("<i", 0x2000 + 8 * index - (rva + 7)) + b"\x90"
            else:
                here += b"\x90" * 7 + b"\xc3"
        out += here + b"\xcc" * ((16 - len(here) % 16) % 16)
    return bytes(out), starts


def program(functions):
    """A PE32+ x86-64 program: .text with `functions`, .rdata with a
    relocated pointer table, the exception directory (the first function's
    UNWIND_INFO naming a C++ handler and its FuncInfo, the others' a plain
    one), an import table and the relocations."""
    text, starts = code(functions)
    text_size = (len(text) + 0x1FF) // 0x200 * 0x200
    data = bytearray(0x200)
    for i, start in enumerate(starts[:4]):
        struct.pack_into("<Q", data, 8 * i, IMAGE_BASE + start)
    for i, start in enumerate(starts[:4]):
        struct.pack_into("<III", data, 0x40 + 12 * i, start, start + 8, 0x2100 if i == 0 else 0x2170)
    # UNWIND_INFO with a handler, its FuncInfo (magic 0x19930522), one unwind
    # map entry and two entries of the table from instructions to states;
    # then a plain UNWIND_INFO.
    struct.pack_into("<BBBBII", data, 0x100, 0x09, 0, 0, 0, starts[-1], 0x2110)
    struct.pack_into("<IiIIIIIiII", data, 0x110, 0x19930522, 1, 0x2140, 0, 0, 2, 0x2148, 0, 0, 0)
    struct.pack_into("<iI", data, 0x140, -1, starts[1 % len(starts)])
    struct.pack_into("<IiIi", data, 0x148, starts[0], 0, starts[0] + 4, 1)
    struct.pack_into("<BBBB", data, 0x170, 0x01, 0, 0, 0)
    # One import descriptor and the zero one, lookup and address tables of
    # one name each, the library's name, the hint and name.
    struct.pack_into("<IIIII", data, 0x178, 0x21A0, 0, 0, 0x21C0, 0x21B0)
    struct.pack_into("<QQ", data, 0x1A0, 0x21C8, 0)
    struct.pack_into("<QQ", data, 0x1B0, 0x21C8, 0)
    data[0x1C0:0x1C6] = b"k.dll\0"
    data[0x1C8:0x1CC] = b"\0\0f\0"
    relocations = struct.pack("<II", 0x2000, 8 + 2 * 4) + b"".join(
        struct.pack("<H", 0xA000 | 8 * i) for i in range(4))
    data[0x80:0x80 + len(relocations)] = relocations
    data_rva = 0x1000 + (text_size + 0xFFF) // 0x1000 * 0x1000
    assert data_rva == 0x2000, "the fixtures' loads assume .rdata at 0x2000"
    directories = [(0, 0)] * 16
    directories[1] = (0x2178, 40)
    directories[3] = (0x2040, 12 * min(4, len(starts)))
    directories[5] = (0x2080, len(relocations))
    optional = bytearray(240)
    struct.pack_into("<HBBIII", optional, 0, 0x20B, 14, 0, text_size, 0x200, 0)
    struct.pack_into("<II", optional, 16, 0x1000, 0x1000)
    struct.pack_into("<QII", optional, 24, IMAGE_BASE, 0x1000, 0x200)
    struct.pack_into("<HHHHHHI", optional, 40, 6, 0, 0, 0, 6, 0, 0)
    struct.pack_into("<IIIHH", optional, 56, 0x3000, 0x200, 0, 3, 0x160)
    struct.pack_into("<QQQQII", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    for i, (rva, size) in enumerate(directories):
        struct.pack_into("<II", optional, 112 + 8 * i, rva, size)
    coff = struct.pack("<HHIIIHH", 0x8664, 2, 0, 0, 0, len(optional), 0x22)
    sections = struct.pack("<8sIIIIIIHHI", b".text", len(text), 0x1000, text_size, 0x200, 0, 0, 0, 0, 0x60000020)
    sections += struct.pack("<8sIIIIIIHHI", b".rdata", 0x200, 0x2000, 0x200, 0x200 + text_size, 0, 0, 0, 0,
                            0x40000040)
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    headers = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + sections
    return headers + b"\0" * (0x200 - len(headers)) + text + b"\0" * (text_size - len(text)) + bytes(data)


def x86_delta(reference, target, records, compact=False, version=None):
    """An x86-64 delta whose header describes `target`'s two sections; the
    inner records are made against the plain reference, so the decoder's
    predictions change what they rebuild, as any other seed bytes would.
    Versions after the compact one have compact records too."""
    text_size = struct.unpack_from("<I", target, 0x40 + 24 + 4)[0]
    if version is None:
        version = X86_COMPACT_VERSION if compact else X86_FIXED_VERSION
    compact = version != X86_FIXED_VERSION
    header = X86_MAGIC + struct.pack("<IQII", version, IMAGE_BASE, 0x3000, 2)
    text_length = struct.unpack_from("<I", target, 0x148 + 8)[0]
    header += struct.pack("<IIIII", 0x1000, text_length, 0x200, text_size, 1)
    header += struct.pack("<IIIII", 0x2000, 0x200, 0x200 + text_size, 0x200, 0)
    return header + bsdiff(reference, target, records, compact)


def packed_parts(envelope):
    """keyId, a line feed, signature, a line feed, then the payload bytes."""
    return (envelope["keyId"].encode() + b"\n" + envelope["signature"].encode() + b"\n" +
            base64.b64decode(envelope["payload"]))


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

    functions = [[("fill", 0), ("call", (i + 1) % 12), ("load", i % 4), ("fill", 1)] for i in range(12)]
    old_program = program(functions)
    new_program = program([[("fill", 2), ("load", 1)]] + [
        [(op, index + 1 if op == "call" else index) for op, index in body] for body in functions])
    pe_seeds = corpus + "/pe_image"
    write(pe_seeds, "program", old_program)
    write(pe_seeds, "function_inserted", new_program)

    x86_seeds = corpus + "/x86_apply"
    grown = len(new_program) - len(old_program)
    write(x86_seeds, "nothing_changed",
          seed(len(old_program), old_program, x86_delta(old_program, old_program, [(len(old_program), 0, 0)])))
    inserted = [(0x200, 0x10, 0), (len(new_program) - 0x210, 0, 0)] if grown == 0 else \
        [(0x200, grown, 0), (len(old_program) - 0x200, 0, 0)]
    write(x86_seeds, "function_inserted",
          seed(len(new_program), old_program, x86_delta(old_program, new_program, inserted)))
    write(x86_seeds, "function_inserted_compact",
          seed(len(new_program), old_program, x86_delta(old_program, new_program, inserted, compact=True)))
    write(x86_seeds, "function_inserted_data_addresses",
          seed(len(new_program), old_program, x86_delta(old_program, new_program, inserted, version=X86_DATA_VERSION)))

    envelope = json.loads(pathlib.Path(corpus, "envelope", "manifest.json").read_text())
    newer = packed_parts(envelope)
    older_payload = newer.split(b"\n", 2)[2].replace(b"2.4.1", b"2.4.0")
    envelope_seeds = corpus + "/envelope_form"
    write(envelope_seeds, "compressed", seed(len(newer), b"", frame(newer, level=19)))
    write(envelope_seeds, "delta", seed(len(newer), older_payload, frame(newer, older_payload, 19)))
    write(envelope_seeds, "empty_parts", seed(2, b"", frame(b"\n\n")))


if __name__ == "__main__":
    main()
