#!/usr/bin/env python3
"""Writes sample.hex: a small firmware image for the 128 KiB target.

Pages 0, 1 and 2 hold code, page 32 (0x10000, reached through an extended linear address
record) a calibration table. Page 0 carries its checksum word at 0x7FC, the CRC-24 the target's
boot check expects, so "checksum from the HEX file" and "calculated checksum" write the same word.
The reserved word at 0x7F8 stays erased.
"""
import sys

PAGE = 0x800


def crc24_page0(image):
    """CRC-24 (polynomial 0x800063, initial 0xFFFFFF) over 511 little-endian words, MSB first."""
    reg = 0xFFFFFF
    for offset in range(0, 0x7FC, 4):
        word = int.from_bytes(image[offset:offset + 4], "little")
        for bit in range(31, -1, -1):
            feedback = ((reg >> 23) ^ (word >> bit)) & 1
            reg = (reg << 1) & 0xFFFFFF
            if feedback:
                reg ^= 0x800063
    return reg


def code_bytes(seed, count):
    """Deterministic bytes that look like machine code (no long runs of 0xFF)."""
    out = bytearray()
    state = seed
    while len(out) < count:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFE)
    return bytes(out)


def record(rtype, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def data_records(base, data, width=16):
    return [record(0x00, (base + i) & 0xFFFF, data[i:i + width]) for i in range(0, len(data), width)]


def build():
    page0 = bytearray([0xFF] * PAGE)
    # reset and interrupt vectors, then the start-up code
    vectors = b"".join((0x0200 + 4 * i).to_bytes(4, "little") for i in range(16))
    page0[0:len(vectors)] = vectors
    page0[0x40:0x600] = code_bytes(1, 0x600 - 0x40)
    crc = crc24_page0(page0)
    page0[0x7FC:0x800] = crc.to_bytes(4, "little")

    lines = []
    lines += data_records(0x0000, bytes(page0[:0x600]))
    lines.append(record(0x00, 0x07FC, bytes(page0[0x7FC:0x800])))
    lines += data_records(0x0800, code_bytes(2, PAGE))          # page 1, full
    lines += data_records(0x1000, code_bytes(3, 0x300))         # page 2, part
    lines.append(record(0x04, 0x0000, (0x0001).to_bytes(2, "big")))
    table = bytes((i * 7 + 3) & 0xFF for i in range(0x100))      # page 32: calibration table
    lines += data_records(0x0000, table)
    lines.append(record(0x04, 0x0000, (0x0000).to_bytes(2, "big")))
    lines.append(record(0x05, 0x0000, (0x00000200).to_bytes(4, "big")))
    lines.append(":00000001FF")
    return lines, crc


def main(path):
    lines, crc = build()
    with open(path, "w", newline="\r\n", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{path}: {len(lines)} records, page-0 CRC 0x{crc:06X}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample.hex")
