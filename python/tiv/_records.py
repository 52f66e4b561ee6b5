"""The records shared with the library (layout fixed by include/tiv.h)."""
import ctypes

H = ctypes.c_uint32


class BitmapInfoHeader(ctypes.Structure):
    _pack_ = 2
    _fields_ = [("biSize", ctypes.c_uint32), ("biWidth", ctypes.c_int32), ("biHeight", ctypes.c_int32),
                ("biPlanes", ctypes.c_uint16), ("biBitCount", ctypes.c_uint16),
                ("biCompression", ctypes.c_uint32), ("biSizeImage", ctypes.c_uint32),
                ("biXPelsPerMeter", ctypes.c_int32), ("biYPelsPerMeter", ctypes.c_int32),
                ("biClrUsed", ctypes.c_uint32), ("biClrImportant", ctypes.c_uint32)]


class LogFontA(ctypes.Structure):
    _fields_ = [("lfHeight", ctypes.c_int32), ("lfWidth", ctypes.c_int32),
                ("lfEscapement", ctypes.c_int32), ("lfOrientation", ctypes.c_int32),
                ("lfWeight", ctypes.c_int32), ("lfItalic", ctypes.c_uint8), ("lfUnderline", ctypes.c_uint8),
                ("lfStrikeOut", ctypes.c_uint8), ("lfCharSet", ctypes.c_uint8),
                ("lfOutPrecision", ctypes.c_uint8), ("lfClipPrecision", ctypes.c_uint8),
                ("lfQuality", ctypes.c_uint8), ("lfPitchAndFamily", ctypes.c_uint8),
                ("lfFaceName", ctypes.c_char * 32)]


class TextLayerRecord(ctypes.Structure):
    _fields_ = [("recordSize", ctypes.c_uint32), ("textCapacity", ctypes.c_uint32), ("textHandle", H),
                ("pointSize", ctypes.c_int32), ("font", LogFontA), ("color", ctypes.c_uint32),
                ("styleBits", ctypes.c_uint32), ("layoutWords", ctypes.c_uint32 * 8),
                ("lineAdvance", ctypes.c_int32), ("scale", ctypes.c_int32), ("reserved", ctypes.c_uint32),
                ("transform", ctypes.c_double * 6)]


class ImageLayer(ctypes.Structure):
    _fields_ = [("image", H), ("mask", H), ("text", H), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("name", ctypes.c_char * 256), ("marked", ctypes.c_uint32), ("visible", ctypes.c_uint32),
                ("lockTransparency", ctypes.c_uint32), ("layerWord", ctypes.c_uint32),
                ("opacity", ctypes.c_int32), ("kind", ctypes.c_int32)]


class LayeredImage(ctypes.Structure):
    _fields_ = [("infoSize", ctypes.c_uint32), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("bitCount", ctypes.c_uint32), ("xPelsPerMeter", ctypes.c_int32),
                ("yPelsPerMeter", ctypes.c_int32), ("reserved1", ctypes.c_uint32 * 14),
                ("extraHandle1", H), ("reserved2", ctypes.c_uint32), ("layerCount", ctypes.c_int32),
                ("layers", ImageLayer * 101), ("activeLayer", ctypes.c_int32),
                ("floatAnchor", ctypes.c_int32), ("reserved3", ctypes.c_uint32 * 5), ("extraHandle2", H)]


class GifFrameNode(ctypes.Structure):
    _fields_ = [("image", H), ("delay", ctypes.c_uint16), ("left", ctypes.c_uint16), ("top", ctypes.c_uint16),
                ("transparent", ctypes.c_uint8), ("transparentIndex", ctypes.c_uint8),
                ("disposal", ctypes.c_uint8), ("next", H)]


assert ctypes.sizeof(BitmapInfoHeader) == 40
assert ctypes.sizeof(TextLayerRecord) == 176
assert ctypes.sizeof(ImageLayer) == 300
assert ctypes.sizeof(LayeredImage) == 30424
assert ctypes.sizeof(GifFrameNode) == 20
