"""Pillow plugins that read through the tiv library.

    import tiv.pillow
    from PIL import Image
    im = Image.open("drawing.emf")      # rendered at 96 dpi
    im.load(dpi=300)                    # or at another resolution
    Image.open("picture.psd").tiv_layers

Registered: WMF and EMF (replacing Pillow's reader, which renders only on
Windows), PSD (the library's composite; the layers with names, masks and
text as tiv_layers), KLF and Photo CD. Images come as "RGB" or
"L" (16-bit samples as their high bytes; use tiv.open for all 16 bits).
"""
import os
import tempfile

import numpy as np
from PIL import Image, ImageFile

import tiv
from . import _dib

lib = tiv.lib


def _is_emf(prefix):
    return prefix[:4] == b"\x01\0\0\0" and prefix[40:44] == b" EMF" if len(prefix) >= 44 else \
        prefix[:4] == b"\x01\0\0\0"


def _is_wmf(prefix):
    return prefix[:4] == b"\xd7\xcd\xc6\x9a" or prefix[:6] in (b"\x01\0\x09\0\0\x03", b"\x02\0\x09\0\0\x03")


class _TivFile(ImageFile.ImageFile):
    """Decodes the whole file through the library when opened (the size of a
    metafile or a layered document is known only from the library's
    reading), and hands the pixels over on load()."""

    _extension = ""  # the library picks its reader by extension

    def _source(self):
        """A file name the library can open with the right extension, and
        whether it is a temporary to delete afterwards."""
        name = getattr(self.fp, "name", None) or self.filename
        if isinstance(name, (str, bytes)) and os.path.isfile(name) and \
                os.path.splitext(os.fsdecode(name))[1].lower() in self._extensions:
            return os.fsdecode(name), False
        data = getattr(self, "_tiv_data", None)
        if data is None:
            self.fp.seek(0)
            data = self.fp.read()
        fd, path = tempfile.mkstemp(suffix=self._extension)  # created exclusively
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        except BaseException:
            os.unlink(path)
            raise
        return path, True

    def _keep_source(self):
        """Keeps what a later drawing or reading needs: the file's name, or
        its bytes when it came as a stream."""
        self._tiv_data = None
        name = getattr(self.fp, "name", None) or self.filename
        if not (isinstance(name, (str, bytes)) and os.path.isfile(name) and
                os.path.splitext(os.fsdecode(name))[1].lower() in self._extensions):
            self.fp.seek(0)
            self._tiv_data = self.fp.read()

    def _decode(self, path):
        return tiv.open(path)

    def _open(self):
        self._keep_source()
        path, temporary = self._source()
        try:
            pixels = self._decode(path)
        except tiv.Error as e:
            raise SyntaxError("not read by tiv: %s" % e)
        finally:
            if temporary:
                os.unlink(path)
        self._set_pixels(pixels)

    def _set_pixels(self, pixels):
        if pixels.dtype == np.uint16:
            pixels = (pixels >> 8).astype(np.uint8)
        self._tiv_pixels = pixels
        self._size = (pixels.shape[1], pixels.shape[0])
        mode = "L" if pixels.ndim == 2 else "RGB"
        try:
            self._mode = mode  # Pillow 10 and later
        except AttributeError:
            pass
        if getattr(self, "mode", None) != mode:
            self.mode = mode
        self.tile = []

    def load(self):
        if self._tiv_pixels is not None:
            self.im = Image.fromarray(self._tiv_pixels, self.mode).im
            self._tiv_pixels = None
        return Image.Image.load(self)


class MetafileImageFile(_TivFile):
    """WMF and EMF drawn by the library at dpi dots per inch (96 unless
    load(dpi=...) asks for another)."""

    def _open(self):
        self._tiv_dpi = 96
        super()._open()
        self._tiv_natural = self.size
        self.info["dpi"] = (96, 96)

    def _render(self, dpi):
        w = max(1, round(self._tiv_natural[0] * dpi / 96))
        h = max(1, round(self._tiv_natural[1] * dpi / 96))
        path, temporary = self._source()
        try:
            if self.format == "WMF":
                handle = lib.TivLoadWMFfileThumbnail(os.fsencode(path), w, h)
                if not handle:
                    raise OSError("tiv cannot draw the metafile at %d dpi" % dpi)
                try:
                    return _dib.to_array(handle)
                finally:
                    lib.MoxMemFree(handle)
            # The library draws EMF at the screen's 96 dpi only: other
            # resolutions are resampled from that drawing.
            base = Image.fromarray(tiv.open(path))
            return np.asarray(base.resize((w, h), Image.LANCZOS))
        finally:
            if temporary:
                os.unlink(path)

    def load(self, dpi=None):
        if dpi is not None and dpi != self._tiv_dpi:
            self._set_pixels(self._render(dpi))
            self._tiv_dpi = dpi
            self.info["dpi"] = (dpi, dpi)
            self.im = None
        return super().load()


class WmfImageFile(MetafileImageFile):
    format, format_description = "WMF", "Windows Metafile (tiv)"
    _extension, _extensions = ".wmf", (".wmf",)


class EmfImageFile(MetafileImageFile):
    format, format_description = "EMF", "Enhanced Metafile (tiv)"
    _extension, _extensions = ".emf", (".emf",)


class _LayeredFile(_TivFile):
    """The composite as the image; tiv_layers gives the document's layers
    (tiv.Layer: name, position, opacity, visibility, kind, pixels, mask,
    text), read on first use."""

    def _open(self):
        self._tiv_doc = None
        super()._open()

    @property
    def tiv_document(self):
        if self._tiv_doc is None:
            path, temporary = self._source()
            try:
                self._tiv_doc = tiv.open(path, layered=True)
            finally:
                if temporary:
                    os.unlink(path)
        return self._tiv_doc

    @property
    def tiv_layers(self):
        return self.tiv_document.layers


class PsdImageFile(_LayeredFile):
    format, format_description = "PSD", "Adobe Photoshop (tiv)"
    _extension, _extensions = ".psd", (".psd",)


class KlfImageFile(_LayeredFile):
    format, format_description = "KLF", "KLF layered image (tiv)"
    _extension, _extensions = ".klf", (".klf",)


class PcdImageFile(_TivFile):
    """Photo CD at Base (768 x 512) unless draft() asks for less: draft
    picks the smallest image of the pac that covers the requested size."""
    format, format_description = "PCD", "Kodak Photo CD (tiv)"
    _extension, _extensions = ".pcd", (".pcd",)
    SIZES = [(192, 128), (384, 256), (768, 512), (1536, 1024), (3072, 2048)]

    def _open(self):
        self.fp.seek(2048)
        if self.fp.read(7) != b"PCD_IPI":
            raise SyntaxError("not a Photo CD image pac")
        self._tiv_resolution = tiv.PCD_BASE
        super()._open()

    def _decode(self, path):
        return tiv.open(path, pcd_resolution=self._tiv_resolution)

    def draft(self, mode, size):
        if size is None or self._tiv_pixels is None:
            return None
        want = sorted(size)
        choice = next((i for i, s in enumerate(self.SIZES) if sorted(s)[0] >= want[0] and
                       sorted(s)[1] >= want[1]), len(self.SIZES) - 1)
        if choice != self._tiv_resolution:
            self._tiv_resolution = choice
            path, temporary = self._source()
            try:
                self._set_pixels(self._decode(path))
            finally:
                if temporary:
                    os.unlink(path)
        return self.mode, (0, 0) + self.size


PLUGINS = [
    (WmfImageFile, _is_wmf),
    (EmfImageFile, _is_emf),
    (PsdImageFile, lambda p: p[:4] == b"8BPS"),
    (KlfImageFile, lambda p: p[:4] == b"FLKM" or p.startswith(b"Kelvanorium")),
    (PcdImageFile, None),
]


def register():
    """Registers the readers ahead of Pillow's own for the same formats."""
    Image.init()  # Pillow's plugins first, so ours replace theirs and stay
    for cls, accept in PLUGINS:
        Image.register_open(cls.format, cls, accept)
        Image.register_extensions(cls.format, list(cls._extensions))
        while cls.format in Image.ID:
            Image.ID.remove(cls.format)
        Image.ID.insert(0, cls.format)
    # FlashPix joins once the library's open reads it; until then Pillow's own
    # reader keeps the format. Photo CD has no signature at the start: it is
    # tried after every other reader.
    Image.ID.remove("PCD")
    Image.ID.append("PCD")


register()
