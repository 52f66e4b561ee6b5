"""Packed DIBs in memory handles, to and from numpy arrays."""
import ctypes

import numpy as np

from . import _lib
from ._records import BitmapInfoHeader

lib = _lib.lib
_HEADER = ctypes.sizeof(BitmapInfoHeader)
_GREY_TABLE = np.repeat(np.arange(256, dtype=np.uint8), 4).reshape(256, 4)
_GREY_TABLE[:, 3] = 0


class Locked:
    """A handle locked for the duration of a with-block."""

    def __init__(self, handle):
        self.handle = handle

    def __enter__(self):
        self.address = lib.MoxMemLock(self.handle)
        if not self.address:
            raise MemoryError("memory handle could not be locked")
        self.size = lib.MoxMemSize(self.handle)
        return self

    def __exit__(self, *exc):
        lib.MoxMemUnlock(self.handle)
        return False

    def bytes(self):
        return np.frombuffer((ctypes.c_uint8 * self.size).from_address(self.address), dtype=np.uint8)


def _stride(width, bits):
    return ((width * bits + 31) // 32) * 4


def header(handle):
    with Locked(handle) as block:
        if block.size < _HEADER:
            raise ValueError("memory block too small for a DIB header")
        return BitmapInfoHeader.from_buffer_copy(block.bytes()[:_HEADER].tobytes())


def to_array(handle, palette_as_index=False):
    """The DIB's pixels, top row first: H x W for grey 8-bit images, H x W x 3
    RGB otherwise (or the indices and the RGB table when palette_as_index)."""
    with Locked(handle) as block:
        raw = block.bytes()
        if block.size < _HEADER:
            raise ValueError("memory block too small for a DIB header")
        h = BitmapInfoHeader.from_buffer_copy(raw[:_HEADER].tobytes())
        width, height, bits = h.biWidth, abs(h.biHeight), h.biBitCount
        if width <= 0 or height == 0 or bits not in (1, 4, 8, 16, 24, 32):
            raise ValueError("unsupported DIB (%dx%d, %d bits)" % (width, height, bits))
        colours = h.biClrUsed if h.biClrUsed else (1 << bits if bits <= 8 else 0)
        masks = 12 if h.biCompression == 3 and bits in (16, 32) else 0
        offset = _HEADER + masks + 4 * colours
        stride = _stride(width, bits)
        if offset + stride * height > block.size:
            raise ValueError("DIB pixels run past the end of their block")
        rows = raw[offset:offset + stride * height].reshape(height, stride)
        if h.biHeight > 0:
            rows = rows[::-1]
        table = raw[_HEADER + masks:_HEADER + masks + 4 * colours].reshape(-1, 4) if colours else None
        if bits == 24:
            return np.ascontiguousarray(rows[:, :width * 3].reshape(height, width, 3)[:, :, ::-1])
        if bits == 32:
            return np.ascontiguousarray(rows[:, :width * 4].reshape(height, width, 4)[:, :, 2::-1])
        if bits == 16:
            px = rows[:, :width * 2].copy().view("<u2").astype(np.uint32)
            if masks:
                m = raw[_HEADER:_HEADER + 12].copy().view("<u4")
            else:
                m = np.array([0x7C00, 0x03E0, 0x001F], dtype=np.uint32)
            out = np.empty((height, width, 3), dtype=np.uint8)
            for i, mask in enumerate(m):
                mask = int(mask)
                if not mask:
                    out[:, :, i] = 0
                    continue
                shift = (mask & -mask).bit_length() - 1
                n = min((mask >> shift).bit_length(), 8)
                # Bit replication, as the library widens 16-bit pixels.
                c = (((px >> shift) & ((1 << n) - 1)) << (8 - n)) & 255
                out[:, :, i] = c | (c >> n)
            return out
        # Palette images.
        if bits == 8:
            index = rows[:, :width]
        else:
            index = np.unpackbits(rows, axis=1) if bits == 1 else \
                np.stack([rows >> 4, rows & 15], axis=2).reshape(height, -1)
            index = index[:, :width]
        index = np.ascontiguousarray(index)
        rgb_table = np.zeros((256, 3), dtype=np.uint8)
        rgb_table[:len(table)] = table[:, 2::-1]
        if palette_as_index:
            return index, rgb_table[:len(table)]
        if bits == 8 and len(table) == 256 and np.array_equal(table[:, :3], _GREY_TABLE[:, :3]):
            return index
        return rgb_table[index]


def from_array(array, xppm=0, yppm=0):
    """A new DIB handle holding an H x W (grey) or H x W x 3 (RGB) uint8 array."""
    array = np.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError("pixels must be uint8 (got %s)" % array.dtype)
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    if array.ndim == 2:
        bits, colours = 8, 256
    elif array.ndim == 3 and array.shape[2] == 3:
        bits, colours = 24, 0
    else:
        raise ValueError("pixels must be H x W or H x W x 3 (got shape %s)" % (array.shape,))
    height, width = array.shape[:2]
    if width < 1 or height < 1:
        raise ValueError("empty image")
    stride = _stride(width, bits)
    size = _HEADER + 4 * colours + stride * height
    if size > 0xFFFFFFFF - 64:
        raise ValueError("image too large for a DIB")
    handle = lib.MoxMemAlloc(0x42, size)
    if not handle:
        raise MemoryError("no memory for a %dx%d image" % (width, height))
    try:
        with Locked(handle) as block:
            raw = block.bytes()
            h = BitmapInfoHeader(_HEADER, width, height, 1, bits, 0, stride * height, xppm, yppm, colours, 0)
            raw[:_HEADER] = np.frombuffer(bytes(h), dtype=np.uint8)
            offset = _HEADER + 4 * colours
            if colours:
                raw[_HEADER:offset] = _GREY_TABLE.reshape(-1)
            rows = raw[offset:offset + stride * height].reshape(height, stride)[::-1]
            if bits == 24:
                rows[:, :width * 3].reshape(height, width, 3)[:] = array[:, :, ::-1]
            else:
                rows[:, :width] = array
    except BaseException:
        lib.MoxMemFree(handle)
        raise
    return handle
