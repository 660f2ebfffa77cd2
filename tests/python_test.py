#!/usr/bin/env python3
"""The Python module qivconv and its Pillow plugin, against qivtool: for each
bundled picture, Image.open of its result equals qivtool export's PNG and
Image.save of those pixels gives the result's bytes; convert_many of a
folder equals qivtool convert of it, and so do eight threads converting at
once; a bad file's reason is qivtool's; a 16384 x 16384 QIV opens without
its rows being read.

    python_test.py QIVTOOL SOURCE_DIR   (qivconv on PYTHONPATH)
"""
import io
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

import qivconv
import qivconv.pillow  # registers the plugin

QIVTOOL, ROOT = sys.argv[1], pathlib.Path(sys.argv[2])
FIXTURES = ROOT / "tests" / "fixtures"
PICTURES = sorted([*FIXTURES.glob("tga/*.tga"), *FIXTURES.glob("bmp/*.bmp"), *FIXTURES.glob("png/*.png")])


def qivtool(*args, check=True):
    return subprocess.run([QIVTOOL, *map(str, args)], capture_output=True, text=True, check=check)


class Module(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qivconv-python-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_pillow_opens_and_saves_what_qivtool_makes(self):
        out = self.dir / "out"
        for picture in PICTURES:
            with self.subTest(picture=picture.name):
                # Into an output folder: the record there tells the colour order.
                result = out / (picture.stem + "-" + picture.suffix[1:] + ".qiv")
                qivtool("convert", picture, "-o", result)
                qivtool("convert", picture, "--out-dir", out / picture.suffix[1:])
                recorded = out / picture.suffix[1:] / (picture.stem + ".qiv")
                png = self.dir / "export.png"
                qivtool("export", recorded, "-o", png)
                expected = Image.open(png).convert("RGBA")
                with Image.open(recorded) as opened:
                    self.assertEqual(opened.format, "QIV")
                    self.assertEqual(opened.size, expected.size)
                    self.assertEqual(opened.tobytes(), expected.tobytes())
                    order = opened.info["qiv_order"]
                saved = io.BytesIO()
                expected.save(saved, format="QIV", order=order)
                self.assertEqual(saved.getvalue(), recorded.read_bytes())
                # Through the module, the same bytes, in memory and into a file.
                self.assertEqual(qivconv.convert(picture), result.read_bytes())
                made = qivconv.convert(picture, out=self.dir / "module.qiv")
                self.assertEqual((self.dir / "module.qiv").read_bytes(), result.read_bytes())
                self.assertEqual(made["order"], order)
                # The picture's rows read through the module are the result's.
                with qivconv.read_picture(picture) as source, qivconv.open(recorded) as qiv:
                    self.assertEqual(source.read_rows(0, source.height, order), qiv.read_rows(0, qiv.height))
                    band = bytearray(qiv.width * 4 * 2)
                    qiv.read_rows(qiv.height - 2, 2, "rgba", band)
                    self.assertEqual(bytes(band), source.read_rows(source.height - 2, 2, "rgba"))

    def test_convert_many_and_threads_match_qivtool(self):
        art = self.dir / "art"
        (art / "sub").mkdir(parents=True)
        shutil.copy(ROOT / "examples" / "hero.tga", art)
        shutil.copy(ROOT / "examples" / "hero_a.tga", art)
        for picture in PICTURES[::3]:
            shutil.copy(picture, art / "sub" / (picture.stem + "-" + picture.suffix[1:] + picture.suffix))
        (art / "broken.tga").write_bytes(b"not a picture")
        tool = qivtool("convert", art, "--out-dir", self.dir / "tool", "--mask-suffix", "_a", check=False)
        self.assertEqual(tool.returncode, 1)
        items = []
        for picture in sorted(art.rglob("*.*")):
            if picture.stem.endswith("_a"):
                continue
            mask = picture.with_name(picture.stem + "_a" + picture.suffix)
            result = self.dir / "module" / picture.relative_to(art).with_suffix(".qiv")
            result.parent.mkdir(parents=True, exist_ok=True)
            items.append((picture, mask if mask.exists() else None, result))
        rows = qivconv.convert_many(items)
        self.assertEqual([r["path"] for r in rows], [str(i[0]) for i in items])
        for (picture, mask, result), row in zip(items, rows):
            expected = self.dir / "tool" / picture.relative_to(art).with_suffix(".qiv")
            if picture.name == "broken.tga":
                self.assertIn("failed " + str(picture) + ": " + row["error"], tool.stderr)
                self.assertFalse(result.exists())
                continue
            self.assertIsNone(row["error"])
            self.assertEqual(result.read_bytes(), expected.read_bytes(), picture)
            self.assertEqual(row["bytes"], expected.stat().st_size)
        # Eight at once, in memory: the same bytes.
        good = [i for i in items if i[0].name != "broken.tga"] * 4
        with ThreadPoolExecutor(8) as pool:
            made = list(pool.map(lambda i: qivconv.convert(i[0], i[1]), good))
        for (picture, mask, result), data in zip(good, made):
            self.assertEqual(data, result.read_bytes())

    def test_reasons_are_qivtools(self):
        bad = self.dir / "bad.tga"
        bad.write_bytes(b"junk")
        said = qivtool("convert", bad, "-o", self.dir / "x.qiv", check=False).stderr.strip()
        with self.assertRaises(qivconv.QivError) as caught:
            qivconv.convert(bad, out=self.dir / "x.qiv")
        self.assertEqual(said, "failed " + str(bad) + ": " + caught.exception.reason)
        self.assertEqual(caught.exception.status, 3)
        with self.assertRaises(qivconv.QivError):
            qivconv.read_picture(self.dir / "missing.tga")
        # A picture beyond the limit is refused at its header, the limit named.
        with self.assertRaises(qivconv.QivError) as caught:
            qivconv.read_picture(ROOT / "examples" / "hero.tga", max_pixels=10)
        self.assertEqual(caught.exception.reason, "a picture of 64 x 64 pixels, more than the 10 max_pixels allows")
        self.assertEqual(len(qivconv.convert(ROOT / "examples" / "hero.tga", max_pixels=4096)), 16 + 64 * 64 * 4)
        short = self.dir / "short.qiv"
        short.write_bytes(qivconv.make_header(4, 4) + bytes(63))
        with self.assertRaises(qivconv.QivError) as caught:
            qivconv.open(short)
        self.assertTrue(caught.exception.reason.endswith("shorter than its pixels"))
        with self.assertRaises(Exception):
            Image.open(short).load()

    def test_a_huge_qiv_opens_without_its_rows(self):
        huge = self.dir / "huge.qiv"
        with open(huge, "wb") as f:
            f.write(qivconv.make_header(16384, 16384))
            f.truncate(16 + 16384 * 16384 * 4)  # sparse: nothing is written
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        # (Pillow's own guard against pictures this large is the caller's to lift.)
        limit, Image.MAX_IMAGE_PIXELS = Image.MAX_IMAGE_PIXELS, None
        self.addCleanup(setattr, Image, "MAX_IMAGE_PIXELS", limit)
        with Image.open(huge) as im:
            self.assertEqual(im.size, (16384, 16384))
            with qivconv.open(huge) as qiv:
                self.assertEqual(len(qiv.read_rows(16383, 1)), 16384 * 4)
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        self.assertLess(grown_kib, 16 * 1024)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
