"""QIV files from Python, through libqiv: the converter qivtool runs, in process.

    import qivconv
    qivconv.convert("art/hero.tga", mask="art/hero_a.tga", out="hero.qiv")
    with qivconv.open("hero.qiv") as qiv:
        top = qiv.read_rows(0, 1)           # bytes, four a pixel, in qiv.order
    picture = qivconv.read_picture("art/hero.tga")   # any picture qivtool reads
    rows = qivconv.convert_many([("a.tga", None, "a.qiv"), ("b.png", "b_a.png", "b.qiv")])

A failure raises QivError, whose .reason is qivtool's words for it. The
library lets go of the GIL while it reads and converts, so threads convert
side by side. `register_pillow()` (or importing qivconv.pillow) lets Pillow
open and save QIV files.
"""
import os
from concurrent.futures import ThreadPoolExecutor

from ._qiv import Picture, QivError, QivFile, convert, make_header, open, open_bytes, read_picture, version

__all__ = ["Picture", "QivError", "QivFile", "convert", "convert_many", "make_header", "open", "open_bytes",
           "read_picture", "register_pillow", "version"]


def convert_many(items, order=None, max_pixels=0, type=None, workers=None):
    """Converts each (picture, mask or None, result) of `items`, on every core
    (or `workers` threads), and returns a row for each, in their order, with
    the fields of qivtool convert's JSON rows: path, mask, result, width,
    height, format, order, bytes and error (None, or qivtool's reason). A
    failure is its row's, never the batch's."""
    def one(item):
        picture, mask, result = item
        row = {"path": os.fspath(picture), "mask": None if mask is None else os.fspath(mask),
               "result": os.fspath(result), "width": 0, "height": 0, "format": None, "order": None, "bytes": 0,
               "error": None}
        try:
            made = convert(picture, mask, result, order=order, max_pixels=max_pixels, type=type)
        except QivError as error:
            row["error"] = error.reason
            return row
        row.update(width=made["width"], height=made["height"], format=made["format"], order=made["order"],
                   bytes=made["bytes"])
        return row

    items = list(items)
    with ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
        return list(pool.map(one, items))


def register_pillow():
    """Lets Pillow open and save QIV files (format "QIV", ending .qiv)."""
    from . import pillow
    pillow.register()
