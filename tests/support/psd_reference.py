"""What the library's PSD reader should give for a document, from psd-tools.

Usage: psd_reference.py [--composite] OUTDIR DOCUMENT...

For document number n (from 0), the files go to OUTDIR/<n>/ and the lines
printed start with a line "document <n>".

psd-tools parses the document and decodes every channel; this script then
applies the reader's rules to those channels and writes, for each layer slot
the reader should produce (slot 0 the topmost):
  OUTDIR/<slot>.image  colour bytes, top row first (B, G, R per pixel for RGB)
  OUTDIR/<slot>.mask   mask bytes, top row first
and prints one line per slot:
  slot <i> <x> <y> <width> <height> <visible> <opacity> <kind>
after a first line that is one of:
  loads <width> <height> <bits>   the reader should load it (8-bit samples)
  loads-deep ...                  it should load, but samples are not 8 bits
                                  (pixels are not compared)
  fails <reason>                  the reader should give no result
  unknown <reason>                psd-tools cannot read it either
With --composite, the composite (over white, psd-tools' own compositing)
goes to composite.rgb when psd-tools can make it.
"""
import io
import os
import sys

ADJUSTMENT_KEYS = {b"levl", b"curv", b"brit", b"blnc", b"hue ", b"hue2", b"selc", b"thrs", b"nvrt", b"post"}


def main():
    args = sys.argv[1:]
    composite = args[:1] == ["--composite"]
    if composite:
        args = args[1:]
    try:
        import psd_tools  # noqa: F401
    except ImportError as e:
        print("error psd-tools missing:", e)
        return 2
    for n, path in enumerate(args[1:]):
        out = os.path.join(args[0], str(n))
        os.makedirs(out, exist_ok=True)
        print("document", n)
        describe(path, out, composite)
    return 0


def describe(path, out, composite):
    from psd_tools import PSDImage
    raw = open(path, "rb").read()
    # ImageMagick 6.9 writes the blend key of its later layers byte-reversed;
    # the reader does not use blend keys, psd-tools refuses them.
    fixed = raw.replace(b"8BIMmron", b"8BIMnorm")
    if raw[:4] != b"8BPS":
        print("fails signature")
        return 0
    try:
        psd = PSDImage.open(io.BytesIO(fixed))
    except Exception as e:  # damaged on purpose, or beyond psd-tools
        print("unknown", type(e).__name__)
        return 0
    rec = psd._record
    h = rec.header
    if h.version != 1:
        print("unknown large-document")
        return 0
    if int(h.color_mode) not in (1, 3):
        print("fails mode", int(h.color_mode))
        return 0
    if h.width > 7168 or h.height > 7168:
        print("fails size")
        return 0
    planes = 1 if int(h.color_mode) == 1 else 3
    deep = h.depth != 8
    li = rec.layer_and_mask_information.layer_info
    records = list(li.layer_records) if li is not None and li.layer_records else []
    if len(records) > 100:
        print("fails count")
        return 0
    slots = []
    if not records:
        data = rec.image_data.get_data(h, True) if not deep else None
        w, hh = h.width, h.height
        image = mask = None
        if data is not None:
            plane = [bytes(data[i])[: w * hh] for i in range(planes)]
            image = interleave(plane, w * hh)
            mask = bytes([255]) * (w * hh)
        slots.append(dict(x=0, y=0, w=w, h=hh, visible=1, opacity=100, kind=0, image=image, mask=mask,
                          adjustment=False))
    else:
        for r, cd in zip(records, li.channel_image_data):
            if len(r.channel_info) >= 24:
                print("fails channels")
                return 0
            lw, lh = r.right - r.left, r.bottom - r.top
            if lw <= 0 or lh <= 0:
                print("fails empty-layer")
                return 0
            ids = [int(c.id) for c in r.channel_info]
            md = r.mask_data
            rect = (r.top, r.left, r.bottom, r.right)
            mrect = rect
            user = False
            if md is not None and md.bottom - md.top > 0 and md.right - md.left > 0 and -2 in ids:
                mrect = (md.top, md.left, md.bottom, md.right)
                user = True
            image = mask = None
            if not deep:
                chans = {}
                for c, data in zip(r.channel_info, cd):
                    cid = int(c.id)
                    if cid in chans or not (0 <= cid < planes or cid in (-1, -2)):
                        continue
                    if cid == -2:
                        cw, ch = mrect[3] - mrect[1], mrect[2] - mrect[0]
                        if not user:
                            continue
                    else:
                        cw, ch = lw, lh
                    chans[cid] = data.get_data(cw, ch, 8, 1)[: cw * ch]
                plane = [chans.get(i, bytes(lw * lh)) for i in range(planes)]
                image = interleave(plane, lw * lh)
                mask = final_mask(rect, mrect, user, chans.get(-1), chans.get(-2))
            keys = {bytes(k.value) if hasattr(k, "value") else bytes(k) for k in r.tagged_blocks.keys()}
            # Type layers written since the descriptor-based layout (text
            # version 50, descriptor version 16) have no font faces where the
            # legacy layout has its face count: they stay pixel layers. Any
            # other type block is beyond what psd-tools tells us.
            from psd_tools.constants import Tag
            tysh = r.tagged_blocks.get_data(Tag.TYPE_TOOL_OBJECT_SETTING)
            if tysh is not None and tysh.text_version != 50:
                print("unknown legacy-type-block")
                return 0
            slots.append(dict(x=r.left, y=h.height - r.bottom, w=lw, h=lh, visible=0 if r.flags.visible is False else 1,
                              opacity=r.opacity * 100 // 255, kind=0, image=image, mask=mask,
                              adjustment=bool(keys & ADJUSTMENT_KEYS)))
        slots.reverse()
        slots = [s for s in slots if not s["adjustment"]]
        if not slots:
            print("fails all-adjustment")
            return 0
    bits = 8 if planes == 1 else 24
    print(("loads-deep" if deep else "loads"), h.width, h.height, bits)
    for i, s in enumerate(slots):
        print("slot", i, s["x"], s["y"], s["w"], s["h"], s["visible"], s["opacity"], s["kind"])
        if s["image"] is not None:
            open("%s/%d.image" % (out, i), "wb").write(s["image"])
            open("%s/%d.mask" % (out, i), "wb").write(s["mask"])
    if not composite:
        return 0
    try:
        from PIL import Image
        comp = psd.composite(force=True)
        if comp is not None:
            comp = comp.convert("RGBA")
            bg = Image.new("RGBA", comp.size, (255, 255, 255, 255))
            bg.alpha_composite(comp)
            open("%s/composite.rgb" % out, "wb").write(bg.convert("RGB").tobytes())
    except Exception:
        pass
    return 0


def interleave(plane, n):
    if len(plane) == 1:
        return bytes(plane[0])
    out = bytearray(3 * n)
    out[0::3] = plane[2]
    out[1::3] = plane[1]
    out[2::3] = plane[0]
    return bytes(out)


def final_mask(rect, mrect, user, transparency, user_mask):
    top, left, bottom, right = rect
    lw, lh = right - left, bottom - top
    if not user:
        return bytes(transparency) if transparency is not None else bytes([255]) * (lw * lh)
    mtop, mleft, mbottom, mright = mrect
    mw = mright - mleft
    if mrect == rect:
        if transparency is None:
            return bytes(user_mask)
        return bytes(m * t // 255 for m, t in zip(user_mask, transparency))
    out = bytearray(lw * lh)
    for y in range(lh):
        dy = top + y
        if dy < mtop or dy >= mbottom:
            continue
        for x in range(lw):
            dx = left + x
            if mleft <= dx < mright:
                out[y * lw + x] = user_mask[(dy - mtop) * mw + (dx - mleft)]
    return bytes(out)


if __name__ == "__main__":
    sys.exit(main())
