#!/usr/bin/env python3
"""The GIMP plug-in, run by GIMP without a display (gimp -i -b): a QIV
opens as one layer whose PNG export equals qivtool export's, and exports
back to QIV byte for byte, in both colour orders; a damaged QIV fails to
open. GIMP runs with a folder of its own that holds the plug-in.

    gimp_test.py QIVTOOL PLUG_IN SOURCE_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

QIVTOOL, PLUG_IN, ROOT = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3])
GIMP = shutil.which("gimp-console-2.10") or shutil.which("gimp")


def batch(home, script):
    """Runs Script-Fu in GIMP with `home` as its folder; its output."""
    env = dict(os.environ, GIMP2_DIRECTORY=str(home), HOME=str(home), NO_AT_BRIDGE="1")
    return subprocess.run([GIMP, "-i", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"], env=env, capture_output=True,
                          text=True, timeout=240)


class Plugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="qivconv-gimp-"))
        plugins = cls.dir / "gimp" / "plug-ins" / "file-qiv"
        plugins.mkdir(parents=True)
        shutil.copy(PLUG_IN, plugins / "file-qiv")
        system = subprocess.run(["pkg-config", "--variable=gimplibdir", "gimp-2.0"], capture_output=True,
                                text=True).stdout.strip() or "/usr/lib/gimp/2.0"
        (cls.dir / "gimp" / "gimprc").write_text(
            f'(plug-in-path "{cls.dir / "gimp" / "plug-ins"}:{system}/plug-ins")\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_open_export_and_back(self):
        art = self.dir / "art"
        art.mkdir()
        # A picture and mask, a BMP (red first in its record) and a PNG.
        cases = [("hero", ["examples/hero.tga", "--mask", "examples/hero_a.tga"]),
                 ("bitmap", ["tests/fixtures/bmp/im-v5-alpha.bmp"]),
                 ("grey", ["tests/fixtures/png/grey8-trns.png"])]
        script = ""
        for name, args in cases:
            out = art / name
            subprocess.run([QIVTOOL, "convert", *[str(ROOT / a) if a.startswith(("examples", "tests")) else a
                                                  for a in args], "--out-dir", str(out)], check=True,
                           capture_output=True)
            qiv = next(out.glob("*.qiv"))
            subprocess.run([QIVTOOL, "export", str(qiv), "-o", str(art / (name + "-tool.png"))], check=True)
            order = 1 if name == "bitmap" else 0
            # (The PNG keeps the colours of transparent pixels, as qivtool export does.)
            script += (f'(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{qiv}" "{qiv}")))'
                       f' (layer (car (gimp-image-get-active-layer image))))'
                       f' (file-png-save2 RUN-NONINTERACTIVE image layer "{art / (name + "-gimp.png")}" "x" 0 9 0 0 0 0 0 0 1)'
                       f' (file-qiv-save RUN-NONINTERACTIVE image layer "{art / (name + "-back.qiv")}" "x" {order}))')
        script += f'(gimp-file-load RUN-NONINTERACTIVE "{art / "damaged.qiv"}" "x")'
        (art / "damaged.qiv").write_bytes(b"QIV" + bytes(13))
        run = batch(self.dir / "gimp", "(begin " + script + ")")
        for name, _ in cases:
            with self.subTest(name):
                self.assertTrue((art / (name + "-gimp.png")).exists(), run.stdout + run.stderr)
                gimp = Image.open(art / (name + "-gimp.png")).convert("RGBA")
                tool = Image.open(art / (name + "-tool.png")).convert("RGBA")
                self.assertEqual(gimp.tobytes(), tool.tobytes())
                qiv = next((art / name).glob("*.qiv"))
                self.assertEqual((art / (name + "-back.qiv")).read_bytes(), qiv.read_bytes())
        if os.environ.get("QIVCONV_SCREENSHOTS"):
            shutil.copy(art / "hero-gimp.png", pathlib.Path(os.environ["QIVCONV_SCREENSHOTS"]) / "gimp.png")
        # The damaged file stops the batch with the library's reason.
        self.assertIn("pixels has no picture", run.stdout + run.stderr)


if __name__ == "__main__":
    if GIMP is None:
        print("no GIMP")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
