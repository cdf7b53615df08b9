#!/usr/bin/env python3
"""Draws the program icon (32x32 XPM): a chip with pins and a download arrow into it."""
import sys

SIZE = 32
COLORS = {".": "None", "k": "#202830", "p": "#A0A8B0", "b": "#1E5AA8", "w": "#FFFFFF", "g": "#2E9E3E"}


def draw():
    px = [["." for _ in range(SIZE)] for _ in range(SIZE)]
    # chip body with pins left and right
    for y in range(14, 30):
        for x in range(7, 25):
            px[y][x] = "k"
    for y in range(15, 29, 3):
        for x in list(range(4, 7)) + list(range(25, 28)):
            px[y][x] = "p"
            px[y + 1][x] = "p"
    # page marks on the chip
    for y in (18, 22, 26):
        for x in range(10, 22):
            px[y][x] = "b"
    # arrow down into the chip
    for y in range(1, 10):
        for x in range(14, 18):
            px[y][x] = "g"
    for i in range(6):
        for x in range(10 + i, 22 - i):
            px[9 + i][x] = "g"
    return px


def main(path):
    px = draw()
    lines = ["/* XPM */", "static const char *quillmark[] = {",
             f'"{SIZE} {SIZE} {len(COLORS)} 1",']
    lines += [f'"{k} c {v}",' for k, v in COLORS.items()]
    lines += [f'"{"".join(row)}",' for row in px]
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "quillmark.xpm")
