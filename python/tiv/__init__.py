"""Reading and writing images with the tiv library, into and out of numpy.

    import tiv
    pixels = tiv.open("photo.jpg")                  # H x W x 3 uint8, RGB
    small = tiv.open("photo.jpg", thumbnail=(160, 120))
    tiv.save("photo.png", pixels)
    doc = tiv.open("picture.psd", layered=True)     # tiv.Document
    tiv.info("scan.tif")

Any number of threads may call these at once (ctypes lets go of the GIL
during each call into the library).
"""
import contextlib
import ctypes
import os
import threading

import numpy as np

from . import _dib, _lib
from ._records import GifFrameNode, LayeredImage, TextLayerRecord

lib = _lib.lib
library_path = _lib.path

__all__ = ["open", "save", "info", "frames", "Error", "Document", "Layer", "Frame", "progress", "abort",
           "jpeg_quality", "FORMATS"]

OK, ERR_FAIL, ERR_MISSING, ERR_FILE, ERR_MEMORY, ERR_KIND, ERR_CANCELLED = 0, -1, -2, -3, -4, -5, -6
_MESSAGES = {ERR_FAIL: "failed", ERR_MISSING: "missing input", ERR_FILE: "file error",
             ERR_MEMORY: "out of memory", ERR_KIND: "image kind not accepted", ERR_CANCELLED: "cancelled"}

# Format ids by name, and the extensions the library knows them by.
FORMATS = {"KLF": 1, "BMP": 2, "JPEG": 4, "GIF": 8, "PCX": 16, "PSD": 32, "PNG": 64, "TIFF": 128, "EPS": 256,
           "PCD": 512, "TGA": 1024, "FPX": 2048, "WMF": 4096, "EMF": 8192, "NEF": 16384, "WBMP": 32768}
_EXTENSIONS = {".klf": "KLF", ".bmp": "BMP", ".dib": "BMP", ".rle": "BMP", ".jpg": "JPEG", ".jpeg": "JPEG",
               ".jpe": "JPEG", ".jfif": "JPEG", ".gif": "GIF", ".pcx": "PCX", ".psd": "PSD", ".png": "PNG",
               ".tif": "TIFF", ".tiff": "TIFF", ".eps": "EPS", ".pcd": "PCD", ".tga": "TGA", ".fpx": "FPX",
               ".wmf": "WMF", ".emf": "EMF", ".nef": "NEF", ".wbmp": "WBMP"}
# Formats whose samples may come as 16 bits (high bytes plus a low-byte image).
_DEEP = ("TIFF", "NEF")


class Error(Exception):
    """A failure reported by the library; code is its negative return or last-error code."""

    def __init__(self, code, message, path=None):
        self.code = code
        self.path = path
        super().__init__("%s (code %d%s)" % (message, code, ", " + os.fsdecode(path) if path else ""))


def _name_buffer(path):
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded NUL in file name")
    # Room for an extension the library may append to a name without one.
    return ctypes.create_string_buffer(name, len(name) + 16)


def _format_of(path):
    ext = os.path.splitext(os.fsdecode(path))[1].lower()
    return _EXTENSIONS.get(ext)


def _fail(path, what, fallback=ERR_FAIL):
    code = lib.TivGetLastError()
    code = code if code < 0 else fallback
    raise Error(code, "%s: %s" % (what, _MESSAGES.get(code, "failed")), path)


def _check_exists(path):
    if not os.path.isfile(path):
        raise Error(ERR_FILE, "cannot open: no such file", os.fsencode(path))


def _free_record(handle):
    """Frees a LayeredImage handle and every handle it holds."""
    with _dib.Locked(handle) as block:
        rec = LayeredImage.from_address(block.address)
        owned = []
        for i in range(min(max(rec.layerCount, 0), 101)):
            layer = rec.layers[i]
            if layer.text:
                with _dib.Locked(layer.text) as tb:
                    t = TextLayerRecord.from_address(tb.address)
                    if t.textHandle:
                        owned.append(t.textHandle)
            owned += [layer.image, layer.mask, layer.text]
        owned += [rec.extraHandle1, rec.extraHandle2]
    for h in owned:
        if h:
            lib.MoxMemFree(h)
    lib.MoxMemFree(handle)


class Layer:
    """One layer: name, (left, top) position on the canvas counted from its
    top-left corner, opacity in percent, visibility, kind ("normal", "mask",
    "text", "floating"), pixels, its 8-bit mask (255 = opaque) and for text
    layers a dict describing the text."""

    KINDS = {0: "normal", 1: "mask", 2: "text", 3: "floating"}

    def __init__(self, name, position, opacity, visible, kind, pixels, mask, text=None):
        self.name, self.position, self.opacity, self.visible = name, position, opacity, visible
        self.kind, self.pixels, self.mask, self.text = kind, pixels, mask, text

    def __repr__(self):
        return "Layer(%r, position=%r, size=%dx%d, opacity=%d, visible=%r, kind=%r)" % (
            self.name, self.position, self.pixels.shape[1], self.pixels.shape[0], self.opacity, self.visible,
            self.kind)


class Document:
    """A layered document: canvas size, depth (8, 24, 16 or 48 bits),
    resolution in pixels per metre and layers, the topmost first."""

    def __init__(self, width, height, depth, resolution, layers):
        self.width, self.height, self.depth, self.resolution, self.layers = width, height, depth, resolution, layers

    def __repr__(self):
        return "Document(%dx%d, %d bits, %d layers)" % (self.width, self.height, self.depth, len(self.layers))


def _decode(raw):
    # Names come as the file stored them: UTF-8 in newer files, ANSI in older.
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp1252", "replace")


def _text_of(handle):
    with _dib.Locked(handle) as block:
        t = TextLayerRecord.from_buffer_copy(block.bytes()[:ctypes.sizeof(TextLayerRecord)].tobytes())
    text = b""
    if t.textHandle:
        with _dib.Locked(t.textHandle) as tb:
            text = tb.bytes().tobytes().split(b"\0", 1)[0]
    f = t.font
    return {"text": _decode(text), "point_size": t.pointSize,
            "face": _decode(f.lfFaceName), "weight": f.lfWeight, "italic": bool(f.lfItalic),
            "underline": bool(f.lfUnderline), "colour": (t.color & 255, (t.color >> 8) & 255, (t.color >> 16) & 255),
            "style_bits": t.styleBits, "line_advance": t.lineAdvance, "transform": tuple(t.transform)}


def _read_record(handle):
    with _dib.Locked(handle) as block:
        if block.size < ctypes.sizeof(LayeredImage):
            raise Error(ERR_FAIL, "layered record too small")
        rec = LayeredImage.from_buffer_copy(block.bytes()[:ctypes.sizeof(LayeredImage)].tobytes())
    layers = []
    for i in range(min(max(rec.layerCount, 0), 101)):
        s = rec.layers[i]
        pixels = _dib.to_array(s.image) if s.image else None
        mask = _dib.to_array(s.mask) if s.mask else None
        if mask is not None and mask.ndim == 3:
            mask = mask[:, :, 0]
        lh = pixels.shape[0] if pixels is not None else 0
        top = rec.height - (s.y + lh)
        layers.append(Layer(_decode(s.name), (s.x, top), s.opacity, bool(s.visible),
                            Layer.KINDS.get(s.kind, s.kind), pixels, mask, _text_of(s.text) if s.text else None))
    return Document(rec.width, rec.height, rec.bitCount, (rec.xPelsPerMeter, rec.yPelsPerMeter), layers)


def _join_low_bytes(doc):
    """A 16- or 48-bit record carries its low bytes in a hidden layer 1 named
    "Layer0Ext": the 16-bit samples of layer 0."""
    if doc.depth in (16, 48) and len(doc.layers) >= 2 and doc.layers[1].name == "Layer0Ext":
        high, low = doc.layers[0].pixels, doc.layers[1].pixels
        if high is not None and low is not None and high.shape == low.shape:
            return (high.astype(np.uint16) << 8) | low
    return None


PCD_BASE = 2


def _photo_cd_words(opts, resolution):
    """Photo CD: the given resolution in colour, never a dialog (mode 0)."""
    resolution = PCD_BASE if resolution is None else int(resolution)
    if not 0 <= resolution <= 4:
        raise ValueError("pcd_resolution is 0 (Base/16) to 4 (16Base)")
    opts.word[8], opts.word[9], opts.word[10] = 0, 0, resolution


def _open_record(path, frame, defaultFormat=0):
    opts = _lib.Options()
    opts.word[1] = frame
    _photo_cd_words(opts, None)
    lib.TivSetLastError(0)
    handle = lib.TivOpenFileAsImage(_name_buffer(path), defaultFormat, ctypes.byref(opts))
    if not handle:
        _fail(os.fsencode(path), "cannot open")
    try:
        return _read_record(handle)
    finally:
        _free_record(handle)


def open(path, *, thumbnail=None, frame=1, layered=False, pcd_resolution=None):
    """Reads an image file into a numpy array: H x W x 3 uint8 RGB, H x W for
    grey, uint16 where the library keeps 16-bit samples (TIFF, NEF).

    thumbnail: (width, height) or one number for a square box; the image is
    fitted into it (JPEG and some BMP files reduce while decoding).
    frame: the GIF frame, counting from 1.
    layered: a Document of the file's layers instead of the flat image.
    pcd_resolution: the Photo CD image of the pac, 0 Base/16 (192 x 128),
    1 Base/4, 2 Base (768 x 512, the default), 3 4Base, 4 16Base (the
    access library gives Base for the two largest)."""
    _check_exists(path)
    fmt = _format_of(path)
    if layered:
        return _open_record(path, frame)
    if thumbnail is not None:
        if isinstance(thumbnail, int):
            thumbnail = (thumbnail, thumbnail)
        w, h = (int(v) for v in thumbnail)
        if w < 1 or h < 1:
            raise ValueError("thumbnail box must be at least 1 x 1")
        lib.TivSetLastError(0)
        handle = lib.TivOpenFileThumbnail(_name_buffer(path), w, h, 0, 0)
        if not handle:
            _fail(os.fsencode(path), "cannot open")
    else:
        if fmt in _DEEP:
            try:
                doc = _open_record(path, frame)
            except Error as e:
                if e.code != ERR_FAIL:
                    raise
                doc = None  # declined by the layered open: the flat open reads more compressions
            if doc is not None:
                deep = _join_low_bytes(doc)
                return deep if deep is not None else doc.layers[0].pixels
        handle = _open_flat(path, frame, pcd_resolution)
    try:
        return _dib.to_array(handle)
    finally:
        lib.MoxMemFree(handle)


def _open_flat(path, frame, pcd_resolution=None):
    opts = _lib.Options()
    opts.word[1] = frame
    _photo_cd_words(opts, pcd_resolution)
    lib.TivSetLastError(0)
    handle = lib.TivOpenFile(_name_buffer(path), 0, ctypes.byref(opts))
    if not handle:
        _fail(os.fsencode(path), "cannot open")
    return handle


class Frame:
    """One GIF frame as stored: pixels (RGB), position on the logical screen,
    delay in hundredths of a second, disposal method, transparent index."""

    def __init__(self, pixels, position, delay, disposal, transparent_index):
        self.pixels, self.position, self.delay = pixels, position, delay
        self.disposal, self.transparent_index = disposal, transparent_index

    def __repr__(self):
        return "Frame(%dx%d at %r, delay=%d, disposal=%d)" % (
            self.pixels.shape[1], self.pixels.shape[0], self.position, self.delay, self.disposal)


def frames(path):
    """Every frame of a GIF file in file order."""
    _check_exists(path)
    count = ctypes.c_int(0)
    lib.TivSetLastError(0)
    head = lib.TIVReadActiveGIFFile(os.fsencode(path), ctypes.byref(count))
    if not head:
        _fail(os.fsencode(path), "cannot read frames")
    out = []
    try:
        node = head
        while node and len(out) <= count.value:
            with _dib.Locked(node) as block:
                n = GifFrameNode.from_buffer_copy(block.bytes()[:ctypes.sizeof(GifFrameNode)].tobytes())
            out.append(Frame(_dib.to_array(n.image), (n.left, n.top), n.delay, n.disposal,
                             n.transparentIndex if n.transparent else None))
            node = n.next
    finally:
        lib.FreeGifHead(head)
    return out


_SAVE_WORDS = {"quality": 0, "compress": 2, "depth": 3, "interlace": 4, "transparency": 5, "palette": 6,
               "dither": 7, "transparent_colour": 11}
_SAVE_DEFAULTS = {"quality": 90, "compress": 0, "interlace": 0, "transparency": 0, "palette": 0, "dither": 1,
                  "transparent_colour": 0}


def save(path, array, *, format=None, resolution=None, **options):
    """Writes an H x W (grey) or H x W x 3 (RGB) array; uint16 arrays are
    written with 16-bit samples (TIFF). The format comes from format= (a
    name of FORMATS) or else from the file name's extension.

    Options by name: quality (JPEG, KLF; default 90), compress (Targa run
    lengths, TIFF compression), depth (BMP and GIF bits per pixel; default
    the image's, GIF 8), interlace, transparency, transparent_colour (GIF;
    an (r, g, b) tuple or 0x00BBGGRR), palette (palette kind of colour
    reductions), dither (dither code, default 1). resolution: pixels per
    metre (x, y)."""
    unknown = set(options) - set(_SAVE_WORDS)
    if unknown:
        raise TypeError("unknown save option(s): " + ", ".join(sorted(unknown)))
    fid = 0
    if format is not None:
        fid = FORMATS.get(format.upper()) if isinstance(format, str) else int(format)
        if not fid:
            raise ValueError("unknown format %r" % (format,))
    array = np.asarray(array)
    values = dict(_SAVE_DEFAULTS)
    values.update(options)
    colour = values["transparent_colour"]
    if isinstance(colour, (tuple, list)):
        r, g, b = colour
        values["transparent_colour"] = r | (g << 8) | (b << 16)
    opts = _lib.Options()
    deep = array.dtype == np.uint16
    if "depth" not in options:
        grey = array.ndim == 2
        is_gif = fid == 8 or (fid == 0 and _format_of(path) == "GIF")
        values["depth"] = 8 if (is_gif or grey) else 24
        if deep:
            values["depth"] = 16 if grey else 48
    for k, w in _SAVE_WORDS.items():
        opts.word[w] = int(values[k])
    xppm, yppm = resolution if resolution else (0, 0)
    name = _name_buffer(path)
    lib.TivSetLastError(0)
    if deep:
        code = _save_deep(name, array, fid, opts, xppm, yppm)
    else:
        dib = _dib.from_array(array, xppm, yppm)
        try:
            code = lib.TivSaveFile(dib, name, fid, ctypes.byref(opts))
        finally:
            lib.MoxMemFree(dib)
    if code != 0:
        last = lib.TivGetLastError()
        if code == ERR_FAIL and last == ERR_MEMORY:
            code = last
        raise Error(code, "cannot save: " + _MESSAGES.get(code, "failed"), name.value)
    return name.value.decode(errors="surrogateescape") if isinstance(path, str) else name.value


def _white_mask(width, height):
    return _dib.from_array(np.full((height, width), 255, dtype=np.uint8))


def _save_deep(name, array, fid, opts, xppm, yppm):
    """16-bit samples: a two-layer record, the high bytes in layer 0 and the
    low bytes in the hidden layer 1 ("Layer0Ext")."""
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    height, width = array.shape[:2]
    handle = lib.MoxMemAlloc(0x42, ctypes.sizeof(LayeredImage))
    if not handle:
        raise MemoryError("no memory for a layered record")
    try:
        with _dib.Locked(handle) as block:
            rec = LayeredImage.from_address(block.address)
            rec.infoSize, rec.width, rec.height = ctypes.sizeof(LayeredImage), width, height
            rec.bitCount = 16 if array.ndim == 2 else 48
            rec.xPelsPerMeter, rec.yPelsPerMeter = xppm, yppm
            for i, (plane, lname, visible) in enumerate((((array >> 8).astype(np.uint8), b"Layer0", 1),
                                                         ((array & 255).astype(np.uint8), b"Layer0Ext", 0))):
                layer = rec.layers[i]
                layer.image = _dib.from_array(plane, xppm, yppm)
                rec.layerCount = i + 1
                layer.mask = _white_mask(width, height)
                layer.name, layer.visible, layer.opacity, layer.kind = lname, visible, 100, 0
        return lib.TivSaveFileAsImage(handle, name, fid, ctypes.byref(opts))
    finally:
        _free_record(handle)


def info(path):
    """What the library reads in a file: a dict with format, size (w, h),
    depth (bits per pixel of what it opens as: 8 grey, 24 colour, 16 or 48
    where 16-bit samples are kept), frames (GIF), layers (layered formats)
    and resolution (pixels per metre, or None when the file gives none)."""
    _check_exists(path)
    fmt = _format_of(path)
    handle = _open_flat(path, 1)
    try:
        h = _dib.header(handle)
    finally:
        lib.MoxMemFree(handle)
    out = {"format": fmt, "size": (h.biWidth, abs(h.biHeight)), "depth": h.biBitCount, "frames": 1,
           "layers": 0, "resolution": (h.biXPelsPerMeter, h.biYPelsPerMeter) if h.biXPelsPerMeter or
           h.biYPelsPerMeter else None}
    if fmt in ("PSD", "KLF") or fmt in _DEEP:
        try:
            doc = _open_record(path, 1)
        except Error:
            doc = None  # the layered open declines some TIFF compressions
        if doc is not None:
            if fmt in ("PSD", "KLF"):
                out["layers"] = len(doc.layers)
            elif _join_low_bytes(doc) is not None:
                out["depth"] = doc.depth
    if fmt == "GIF":
        count = ctypes.c_int(0)
        head = lib.TIVReadActiveGIFFile(os.fsencode(path), ctypes.byref(count))
        if head:
            lib.FreeGifHead(head)
        out["frames"] = count.value
    return out


# Process-wide settings as context managers. The library keeps one value
# for the whole process, so these nest but do not belong to one thread.
_settings_lock = threading.Lock()


@contextlib.contextmanager
def jpeg_quality(quality):
    with _settings_lock:
        old = lib.ImgSetJpgQuality(int(quality))
    try:
        yield
    finally:
        with _settings_lock:
            lib.ImgSetJpgQuality(old)


def _callback_manager(setter, ctype, wrap):
    @contextlib.contextmanager
    def manager(func):
        cb = ctype(wrap(func))
        with _settings_lock:
            old = setter(ctypes.cast(cb, ctypes.c_void_p))
        try:
            yield
        finally:
            with _settings_lock:
                setter(old)
            del cb
    return manager


def _wrap_progress(func):
    def call(percent, flag):
        try:
            func(percent, flag)
        except Exception:  # an exception cannot cross the library
            pass
    return call


def _wrap_abort(func):
    def call(arg):
        try:
            return 1 if func() else 0
        except Exception:
            return 1
    return call


progress = _callback_manager(lib.SetProgressFunc, _lib.PROGRESS, _wrap_progress)
progress.__doc__ = "with tiv.progress(f): f(percent, flag) hears the progress of long operations."
abort = _callback_manager(lib.SetAbortFunc, _lib.ABORT, _wrap_abort)
abort.__doc__ = "with tiv.abort(f): long operations stop (tiv.Error) when f() answers true."
