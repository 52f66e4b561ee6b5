"""Writes PSD documents with psd-tools for the reader's interop test.

Usage: psd_tools_write.py layered SOURCE OUT   re-save SOURCE with its second
                                               layer moved by (-2, -5) at
                                               opacity 128 and its third hidden
       psd_tools_write.py flat MODE W H OUT    a document without layers
                                               (MODE RGB or L) of a pattern
"""
import io
import sys


def main():
    from PIL import Image
    from psd_tools import PSDImage
    if sys.argv[1] == "layered":
        raw = open(sys.argv[2], "rb").read()
        # ImageMagick 6.9 writes the blend key of its later layers byte-reversed.
        psd = PSDImage.open(io.BytesIO(raw.replace(b"8BIMmron", b"8BIMnorm")))
        layers = list(psd)
        left, top = layers[1].offset
        layers[1].offset = (left - 2, top - 5)
        layers[1].opacity = 128
        layers[2].visible = False
        psd.save(sys.argv[3])
        return 0
    mode, w, h, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    im = Image.new(mode, (w, h))
    im.putdata([((x * 37 + y * 11) % 256, (x * 5) % 256, (y * 29) % 256) if mode == "RGB" else (x * 37 + y * 11) % 256
                for y in range(h) for x in range(w)])
    PSDImage.frompil(im).save(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
