"""Writes a 4x3 RGB document with one layer carrying a legacy type-tool block.

Usage: make_psd_legacy_text.py OUT FONT-NAME FAMILY STYLE
(tests/data/psd/made__legacy-text-*.psd and the fuzz seed were made with it).
"""
import struct,sys
FONT, FAMILY, STYLE = (a.encode() for a in sys.argv[2:5])
def be16(v): return struct.pack('>H', v & 0xFFFF)
def be32(v): return struct.pack('>I', v & 0xFFFFFFFF)
def pas(t): return bytes([len(t)]) + t
def text_block():
    s = be16(1) + b''.join(struct.pack('>d', v) for v in (1.0, 0.0, 0.0, 1.0, 2.0, 3.0))
    s += be16(5) + be16(1)
    s += be16(1) + be32(0) + pas(FONT) + pas(FAMILY) + pas(STYLE) + be16(0) + be32(1) + be32(5)
    s += be16(1) + be16(1) + be16(1) + be32(12 << 16) + be32(0)*4 + b'\x01\x00\x00'
    s += be32(0) + be16(100) + be32(3) + be32(0)*4 + be16(1)
    s += be32(3) + be16(0) + be16(0) + be16(ord('A')) + be16(0) + be16(0x263A) + be16(0) + be16(ord('z')) + be16(0)
    s += be16(0) + be16(0xFF00) + be16(0x8000) + be16(0) + be16(0) + b'\x01'
    return s
w, h = 4, 3
hdr = b'8BPS' + be16(1) + b'\0'*6 + be16(3) + be32(h) + be32(w) + be16(8) + be16(3)
def raw(plane): return be16(0) + plane
chans = [raw(bytes([i*40 + k for k in range(w*h)])) for i in range(3)]
rec = be32(0) + be32(0) + be32(h) + be32(w) + be16(3)
for i, c in enumerate(chans): rec += be16(i) + be32(len(c))
extra = be32(0) + be32(0) + pas(b'txt') 
tb = text_block()
extra += b'8BIMTySh' + be32(len(tb)) + tb
rec += b'8BIMnorm' + bytes([255, 0, 0, 0]) + be32(len(extra)) + extra
info = be16(1) + rec + b''.join(chans)
if len(info) % 2: info += b'\0'
section = be32(len(info)) + info + be32(0)
doc = hdr + be32(0) + be32(0) + be32(len(section)) + section + be16(0) + bytes(w*h*3)
open(sys.argv[1], 'wb').write(doc)
