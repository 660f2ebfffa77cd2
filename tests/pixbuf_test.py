#!/usr/bin/env python3
"""The gdk-pixbuf loader as viewers meet it: every bundled picture's result
opens with qivtool export's pixels, whole or a few bytes at a time; a
damaged QIV is an error with its reason; gdk-pixbuf-thumbnailer makes a
thumbnail; a 16384 x 16384 QIV loads in the pixbuf's memory and little more.
The loaders' cache and the MIME database are made for the test.

    pixbuf_test.py QIVTOOL LOADER SOURCE_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

QIVTOOL, LOADER, ROOT = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3])
SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix="qivconv-pixbuf-"))


def prepare():
    """The system's loaders and ours in a cache, our MIME type in a database:
    both for this process and the programs it starts."""
    query = next(pathlib.Path("/usr/lib").glob("*/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"), None)
    if query is None:
        print("no gdk-pixbuf-query-loaders")
        sys.exit(77)
    loaders = sorted(query.parent.glob("2.10.0/loaders/*.so"))
    cache = SCRATCH / "loaders.cache"
    cache.write_bytes(subprocess.run([str(query), *map(str, loaders), str(LOADER)], check=True,
                                     capture_output=True).stdout)
    (SCRATCH / "xdg" / "mime" / "packages").mkdir(parents=True)
    shutil.copy(ROOT / "packaging" / "freedesktop" / "qiv.xml", SCRATCH / "xdg" / "mime" / "packages")
    subprocess.run(["update-mime-database", str(SCRATCH / "xdg" / "mime")], check=True, capture_output=True)
    os.environ["GDK_PIXBUF_MODULE_FILE"] = str(cache)
    os.environ["XDG_DATA_DIRS"] = str(SCRATCH / "xdg") + ":" + os.environ.get("XDG_DATA_DIRS", "/usr/share")


prepare()
import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402
from PIL import Image  # noqa: E402

FIXTURES = ROOT / "tests" / "fixtures"
PICTURES = sorted([*FIXTURES.glob("tga/*.tga"), *FIXTURES.glob("bmp/*.bmp"), *FIXTURES.glob("png/*.png")])


def pixels(pixbuf):
    """The pixbuf's RGBA rows, without the padding at their ends."""
    data, stride, width = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_width()
    return b"".join(data[y * stride:y * stride + width * 4] for y in range(pixbuf.get_height()))


class Loader(unittest.TestCase):
    def test_results_open_as_qivtool_exports_them(self):
        for number, picture in enumerate([ROOT / "examples" / "hero.tga", *PICTURES]):
            with self.subTest(picture=picture.name):
                qiv, png = SCRATCH / f"{number}.qiv", SCRATCH / f"{number}.png"
                subprocess.run([QIVTOOL, "convert", str(picture), "-o", str(qiv)], check=True, capture_output=True)
                subprocess.run([QIVTOOL, "export", str(qiv), "-o", str(png)], check=True, capture_output=True)
                expected = Image.open(png).convert("RGBA")
                whole = GdkPixbuf.Pixbuf.new_from_file(str(qiv))
                self.assertEqual((whole.get_width(), whole.get_height()), expected.size)
                self.assertTrue(whole.get_has_alpha())
                self.assertEqual(pixels(whole), expected.tobytes())
                # A few bytes at a time, cut anywhere (inside the header, inside a pixel).
                loader = GdkPixbuf.PixbufLoader.new_with_type("qiv")
                data = qiv.read_bytes()
                at, step = 0, 1
                while at < len(data):
                    loader.write(data[at:at + step])
                    at, step = at + step, step % 7 + 1
                loader.close()
                self.assertEqual(pixels(loader.get_pixbuf()), expected.tobytes())

    def test_a_damaged_qiv_is_an_error_with_its_reason(self):
        good = SCRATCH / "good.qiv"
        subprocess.run([QIVTOOL, "convert", str(ROOT / "examples" / "hero.tga"), "-o", str(good)], check=True)
        data = good.read_bytes()
        cases = {"short": (data[:200], "shorter than its pixels"),
                 "header only": (data[:16], "shorter than its pixels"),
                 "no picture": (b"QIV" + bytes(13), "pixels has no picture"),
                 # A header announcing more than the loader takes, before any of it is allocated.
                 "huge": (b"QIV" + bytes(4) + (20000).to_bytes(4, "little") * 2 + b"\0",
                          "a picture of 20000 x 20000 pixels, more than the 268435456 this loader takes")}
        for name, (content, reason) in cases.items():
            with self.subTest(name):
                path = SCRATCH / (name.replace(" ", "-") + ".qiv")
                path.write_bytes(content)
                with self.assertRaises(GLib.Error) as caught:
                    GdkPixbuf.Pixbuf.new_from_file(str(path))
                self.assertIn(reason, caught.exception.message)
                loader = GdkPixbuf.PixbufLoader.new_with_type("qiv")
                with self.assertRaises(GLib.Error) as caught:
                    loader.write(content)
                    loader.close()
                self.assertIn(reason, caught.exception.message)

    def test_the_thumbnailer_makes_a_thumbnail(self):
        qiv, thumb = SCRATCH / "thumbed.qiv", SCRATCH / "thumb.png"
        big = SCRATCH / "big.tga"
        big.write_bytes(bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 24, 0]) + bytes(range(256)) * (512 * 256 * 3 // 256))
        subprocess.run([QIVTOOL, "convert", str(big), "-o", str(qiv)], check=True, capture_output=True)
        subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "128", str(qiv), str(thumb)], check=True)
        with Image.open(thumb) as made:
            self.assertEqual(made.format, "PNG")
            self.assertEqual(max(made.size), 128)
            self.assertEqual(made.size, (128, 64))
        # The sample's thumbnail, as a file manager shows it (kept for the guide where asked).
        hero, hero_thumb = SCRATCH / "hero.qiv", SCRATCH / "hero-thumb.png"
        subprocess.run([QIVTOOL, "convert", str(ROOT / "examples" / "hero.tga"), "--mask",
                        str(ROOT / "examples" / "hero_a.tga"), "-o", str(hero)], check=True, capture_output=True)
        subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "128", str(hero), str(hero_thumb)], check=True)
        with Image.open(hero_thumb) as made:
            self.assertEqual((made.size, made.mode), ((128, 128), "RGBA"))
        if os.environ.get("QIVCONV_SCREENSHOTS"):
            shutil.copy(hero_thumb, pathlib.Path(os.environ["QIVCONV_SCREENSHOTS"]) / "thumbnailer.png")

    @unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""), "the sanitizers keep memory of their own")
    def test_a_huge_qiv_takes_the_pixbufs_memory_and_little_more(self):
        huge = SCRATCH / "huge.qiv"
        with open(huge, "wb") as f:
            f.write(b"QIV" + (0).to_bytes(4, "little") + (16384).to_bytes(4, "little") * 2 + b"\0")
            f.truncate(16 + 16384 * 16384 * 4)  # sparse: nothing is written
        code = (
            "import gi, resource, sys\n"
            "gi.require_version('GdkPixbuf', '2.0')\n"
            "from gi.repository import GdkPixbuf\n"
            "loader = GdkPixbuf.PixbufLoader.new_with_type('qiv')\n"
            "with open(sys.argv[1], 'rb') as f:\n"
            "    while True:\n"
            "        piece = f.read(1 << 20)\n"
            "        if not piece: break\n"
            "        loader.write(piece)\n"
            "loader.close()\n"
            "assert loader.get_pixbuf().get_width() == 16384\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
        run = subprocess.run([sys.executable, "-c", code, str(huge)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        peak_mib = int(run.stdout) / 1024
        self.assertLess(peak_mib, 1024 + 96, "the pixbuf is 1024 MiB")


if __name__ == "__main__":
    try:
        unittest.main(argv=sys.argv[:1])
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
