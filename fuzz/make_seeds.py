#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small valid TGA and BMP files of
every kind the tool reads, and picture-and-mask pairs for whole runs."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def tga(image_type, depth, w, h, id_len=0, cmap=0):
    head = struct.pack("<BBBHHBHHHHBB", id_len, 1 if cmap else 0, image_type, 0, cmap, 24 if cmap else 0,
                       0, 0, w, h, depth, 0)
    body = bytes(range(id_len)) + bytes(3 * cmap)
    return head + body + bytes((i * 37) & 255 for i in range(w * h * depth // 8))


def info(w, h, bits, comp=0, size=0, used=0):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, comp, size, 2835, 2835, used, 0)


def bmp(dib, bits_at):
    return b"BM" + struct.pack("<IHHI", 14 + len(dib), 0, 0, 14 + bits_at) + dib


def palette(n):
    return b"".join(bytes((i * 16 & 255, 255 - i, i * 3 & 255, 0)) for i in range(n))


def rows(w, h, bits):
    stride = (bits * w + 31) // 32 * 4
    return bytes((i * 29 + 7) & 255 for i in range(stride * h))


def bmps():
    out = {}
    for bits, n in ((1, 2), (4, 16), (8, 256)):
        out["pal%d.bmp" % bits] = bmp(info(5, 3, bits) + palette(n) + rows(5, 3, bits), 40 + 4 * n)
    out["pal8-used4.bmp"] = bmp(info(5, 3, 8, used=4) + palette(4) + bytes([0, 1, 2, 3, 9, 0, 0, 0] * 3), 56)
    out["rgb24.bmp"] = bmp(info(5, 3, 24) + rows(5, 3, 24), 40)
    out["rgb24-topdown.bmp"] = bmp(info(5, -3, 24) + rows(5, 3, 24), 40)
    out["rgb16.bmp"] = bmp(info(5, 3, 16) + rows(5, 3, 16), 40)
    out["rgb32.bmp"] = bmp(info(5, 3, 32) + rows(5, 3, 32), 40)
    masks565 = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    out["rgb16-565.bmp"] = bmp(info(5, 3, 16, 3) + masks565 + rows(5, 3, 16), 52)
    out["rgb32-fields.bmp"] = bmp(info(5, 3, 32, 3) + struct.pack("<III", 0xFF, 0xFF00, 0xFF0000) + rows(5, 3, 32), 52)
    rle8 = bytes([3, 1, 0, 3, 4, 5, 6, 0, 0, 0, 0, 2, 1, 1, 2, 7, 0, 1])
    out["rle8.bmp"] = bmp(info(6, 3, 8, 1, len(rle8), 8) + palette(8) + rle8, 72)
    rle4 = bytes([4, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 2, 1, 0, 3, 0x77, 0, 1])
    out["rle4.bmp"] = bmp(info(7, 2, 4, 2, len(rle4), 16) + palette(16) + rle4, 104)
    core = struct.pack("<IHHHH", 12, 5, 3, 1, 4) + b"".join(bytes((i, 2 * i, 3 * i)) for i in range(16))
    out["core4.bmp"] = bmp(core + rows(5, 3, 4), 12 + 48)
    out["bare-dib8.dib"] = info(5, 3, 8, used=4) + palette(4) + bytes([0, 1, 2, 3, 1, 0, 0, 0] * 3)
    out["bare-dib-fields.dib"] = info(5, 3, 16, 3) + masks565 + rows(5, 3, 16)
    return out


def rle_tga(image_type, depth, w, h):
    """A run-length TGA: a repeated run that goes on into the next row, then
    raw packets."""
    size = depth // 8
    pixels = [bytes([9] * size)] * (w + 2) + [bytes((i * 37 + k) & 255 for k in range(size)) for i in range(w * h - w - 2)]
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, image_type, 0, 0, 0, 0, 0, w, h, depth, 0)
    body = bytes([0x80 | (w + 1)]) + pixels[0]
    rest = pixels[w + 2:]
    while rest:
        packet, rest = rest[:128], rest[128:]
        body += bytes([len(packet) - 1]) + b"".join(packet)
    return head + body


def tgas():
    return {
        "rgb24.tga": tga(2, 24, 5, 3),
        "rgb32.tga": tga(2, 32, 4, 4),
        "grey8.tga": tga(3, 8, 7, 2),
        "id-and-map.tga": tga(2, 24, 3, 3, id_len=5, cmap=2),
        "width0.tga": tga(2, 24, 0, 4),
        "rle.tga": tga(10, 24, 2, 2),
        "rle24-across-rows.tga": rle_tga(10, 24, 5, 3),
        "rle32.tga": rle_tga(10, 32, 4, 4),
        "rle-grey8.tga": rle_tga(11, 8, 7, 2),
    }


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write(os.path.join(HERE, "corpus", "tga"), tgas())
write(os.path.join(HERE, "corpus", "bmp"), bmps())
runs = {}
pictures = list(tgas().items())[:3] + list(bmps().items())[:6]
masks = [("grey8.tga", tga(3, 8, 5, 3)), ("rgb24.bmp", bmps()["rgb24.bmp"])]
for i, (pname, picture) in enumerate(pictures):
    for j, (mname, mask) in enumerate(masks):
        kinds = (1 if pname.endswith("bmp") else 0) | ((1 if mname.endswith("bmp") else 0) << 1)
        runs["%s+%s" % (pname, mname)] = bytes([kinds, len(picture) & 255, len(picture) >> 8]) + picture + mask
    runs["%s-alone" % pname] = bytes([(1 if pname.endswith("bmp") else 0) | 4, len(picture) & 255,
                                      len(picture) >> 8]) + picture
write(os.path.join(HERE, "corpus", "run"), runs)
