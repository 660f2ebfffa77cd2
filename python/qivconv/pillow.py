"""QIV in Pillow: Image.open reads a QIV lazily (the header when opened, the
rows when loaded), and Image.save(..., format="QIV") writes the bytes
qivtool writes for the same pixels. Importing this module registers it.

The colour order is decided as qivtool export decides it: the record of the
run that made the file, else BGRA. Saving writes BGRA, or order="rgba".
"""
from PIL import Image, ImageFile

from . import _qiv


def _accept(prefix):
    return prefix[:3] == b"QIV"


class QivImageFile(ImageFile.ImageFile):
    format = "QIV"
    format_description = "QIV picture"

    def _open(self):
        if not _accept(self.fp.read(3)):
            raise SyntaxError("not a QIV file")
        # The header, checked by the library (and every pixel byte there);
        # from a path, its colour order from the record beside it.
        try:
            if self.filename:
                qiv = _qiv.open(self.filename)
            else:
                self.fp.seek(0)
                qiv = _qiv.open_bytes(self.fp.read())
        except _qiv.QivError as error:
            raise SyntaxError(error.reason) from None
        with qiv:
            size, order = (qiv.width, qiv.height), qiv.order
        if hasattr(self, "_mode"):
            self._mode = "RGBA"
        else:
            self.mode = "RGBA"
        self._size = size
        self.info["qiv_order"] = order
        self.tile = [("raw", (0, 0) + size, 16, ("BGRA" if order == "bgra" else "RGBA", 0, 1))]


def _save(im, fp, filename):
    order = im.encoderinfo.get("order", "bgra")
    if order not in ("bgra", "rgba"):
        raise ValueError('order must be "bgra" or "rgba"')
    if im.mode != "RGBA":
        im = im.convert("RGBA")
    fp.write(_qiv.make_header(im.size[0], im.size[1]))
    ImageFile._save(im, fp, [("raw", (0, 0) + im.size, 0, ("BGRA" if order == "bgra" else "RGBA", 0, 1))])


def register():
    Image.register_open(QivImageFile.format, QivImageFile, _accept)
    Image.register_save(QivImageFile.format, _save)
    Image.register_extension(QivImageFile.format, ".qiv")
    Image.register_mime(QivImageFile.format, "image/x-qiv")


register()
