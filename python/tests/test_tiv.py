import ctypes
import os
import re
import threading
import time

import numpy as np
import pytest

import tiv
from conftest import data, tool_info, tool_json


def gradient(h=23, w=37, grey=False):
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([(x * 7) % 256, (y * 11) % 256, (x * y) % 256], axis=2).astype(np.uint8)
    return rgb[:, :, 1].copy() if grey else rgb


def few_colours(h=23, w=37):
    table = np.array([[0, 0, 0], [255, 255, 255], [200, 30, 40], [10, 180, 60], [20, 40, 220], [250, 240, 10]],
                     dtype=np.uint8)
    y, x = np.mgrid[0:h, 0:w]
    return table[(x // 5 + y // 4) % len(table)]


def smooth(h=48, w=64):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([x * 3, y * 4, (x + y) * 2], axis=2).astype(np.uint8)


# (file name, pixels, save options, largest difference allowed)
ROUND_TRIPS = [
    ("rgb.bmp", gradient(), {}, 0),
    ("grey.bmp", gradient(grey=True), {}, 0),
    ("rgb.png", gradient(), {}, 0),
    ("grey.png", gradient(grey=True), {}, 0),  # PNG files open as colour
    ("rgb.tif", gradient(), {}, 0),
    ("lzw.tif", gradient(), {"compress": 1}, 0),
    ("grey.tif", gradient(grey=True), {}, 0),
    ("rgb.tga", gradient(), {}, 0),
    ("rle.tga", gradient(), {"compress": 1}, 0),
    ("rgb.pcx", gradient(), {}, 0),
    ("colours.gif", few_colours(), {"dither": 0}, 0),
    ("rgb.klf", gradient(), {"quality": 100}, 0),
    ("bw.wbmp", (gradient(grey=True) > 128).astype(np.uint8) * 255, {}, 0),
    ("rgb.jpg", smooth(), {"quality": 95}, 12),
    ("rgb16.tif", gradient().astype(np.uint16) * 257 + 3, {}, 0),
    ("grey16.tif", gradient(grey=True).astype(np.uint16) * 251, {}, 0),
]


@pytest.mark.parametrize("name,pixels,options,tolerance", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_round_trip(tmp_path, name, pixels, options, tolerance):
    path = str(tmp_path / name)
    tiv.save(path, pixels, **options)
    back = tiv.open(path)
    if name.endswith(".png") and pixels.ndim == 2:
        pixels = np.stack([pixels] * 3, axis=2)
    assert back.dtype == pixels.dtype and back.shape == pixels.shape
    diff = np.abs(back.astype(np.int32) - pixels.astype(np.int32))
    assert diff.max() <= tolerance
    if tolerance:
        assert diff.mean() < 3


def test_jpeg_quality_changes_the_file(tmp_path):
    sizes = []
    for q in (20, 95):
        p = str(tmp_path / ("q%d.jpg" % q))
        tiv.save(p, gradient(64, 64), quality=q)
        sizes.append(os.path.getsize(p))
    assert sizes[0] < sizes[1]


def test_save_appends_the_format_extension(tmp_path):
    written = tiv.save(str(tmp_path / "picture"), gradient(), format="PNG")
    assert written.endswith("picture.png") and os.path.isfile(written)
    assert np.array_equal(tiv.open(written), gradient())


# (sample, depth it opens as: 8 grey or 24 colour)
INFO_SAMPLES = [("jpg/pillow__rgb.jpg", 24), ("png/pngsuite__basn2c08.png", 24), ("gif/pillow__dispose_prev.gif", 24),
                ("psd/psdtools__hidden-layer.psd", 24), ("tiff/pillow__16bit.MM.cropped.tif", 8),
                ("tiff/oiio__libtiffpic__zackthecat.tif", 24), ("bmp/pillow__bmp__g__pal1wb.bmp", 8)]


@pytest.mark.parametrize("name,opens_as", INFO_SAMPLES, ids=[n for n, _ in INFO_SAMPLES])
def test_info_agrees_with_the_tool(name, opens_as):
    path = data(*name.split("/"))
    ours = tiv.info(path)
    theirs = tool_json(path)
    assert ours["format"] == theirs["format"]
    assert ours["size"] == (theirs["width"], theirs["height"])
    # 16-bit samples open flat as their high bytes.
    assert {16: 8, 48: 24}.get(ours["depth"], ours["depth"]) == theirs.get("opens_as_bits", opens_as)
    ppm = tuple(theirs["resolution_ppm"])
    assert ours["resolution"] == (ppm if any(ppm) else None)
    assert ours["frames"] == theirs.get("frames", 1)
    assert ours["layers"] == theirs.get("layers", 0)


def test_sixteen_bit_samples_keep_their_low_bytes():
    path = data("tiff", "pillow__16bit.MM.cropped.tif")
    deep = tiv.open(path)
    assert deep.dtype == np.uint16 and tiv.info(path)["depth"] == 16
    assert np.any(deep & 255)  # not just high bytes shifted up
    doc = tiv.open(path, layered=True)
    assert np.array_equal(deep >> 8, doc.layers[0].pixels)
    assert doc.layers[1].name == "Layer0Ext" and not doc.layers[1].visible


def test_layers_agree_with_the_tool():
    path = data("psd", "psdtools__hidden-layer.psd")
    doc = tiv.open(path, layered=True)
    rows = re.findall(r"^\s+(\d+)\s+(.*?)\s+(\w+)\s+at \((-?\d+),(-?\d+)\) (\d+)x(\d+) opacity (\d+)% (visible|hidden)",
                      tool_info(path), re.M)
    assert len(rows) == len(doc.layers) >= 2
    assert any(not layer.visible for layer in doc.layers)
    for layer, (slot, name, kind, x, y, w, h, opacity, shown) in zip(doc.layers, rows):
        assert layer.name == name and layer.kind == kind
        assert layer.pixels.shape[:2] == (int(h), int(w)) and layer.mask.shape == (int(h), int(w))
        # The tool counts y upwards from the canvas bottom; layers here are placed from the top.
        assert layer.position == (int(x), doc.height - int(y) - int(h))
        assert layer.opacity == int(opacity) and layer.visible == (shown == "visible")


def test_gif_frames_agree_with_the_tool():
    path = data("gif", "pillow__dispose_prev.gif")
    frames = tiv.frames(path)
    rows = re.findall(r"^\s+\d+\s+(\d+)x(\d+) at \((\d+),(\d+)\) delay ([\d.]+) s disposal (\d)", tool_info(path), re.M)
    assert len(rows) == len(frames) == 5
    for f, (w, h, x, y, delay, disposal) in zip(frames, rows):
        assert f.pixels.shape == (int(h), int(w), 3)
        assert f.position == (int(x), int(y))
        assert f.delay == round(float(delay) * 100) and f.disposal == int(disposal)
    assert np.array_equal(tiv.open(path, frame=2), frames[1].pixels)


@pytest.mark.parametrize("box,expected", [((100, 100), (100, 50)), ((400, 400), (200, 100)), (30, (30, 15))])
def test_thumbnail_fits_the_box(tmp_path, box, expected):
    path = str(tmp_path / "wide.png")
    tiv.save(path, np.zeros((100, 200, 3), np.uint8))
    small = tiv.open(path, thumbnail=box)
    assert small.shape[1::-1] == expected


def test_errors_carry_the_library_code(tmp_path):
    junk = tmp_path / "junk.png"
    junk.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    cases = [
        (lambda: tiv.open(str(tmp_path / "missing.png")), tiv.ERR_FILE),
        (lambda: tiv.open(str(junk)), tiv.ERR_FAIL),
        (lambda: tiv.open(data("psd", "pillow__psd-oob-write.psd")), tiv.ERR_FAIL),
        (lambda: tiv.save(str(tmp_path / "out.psd"), gradient()), tiv.ERR_FAIL),
        (lambda: tiv.save(str(tmp_path / "no" / "dir.png"), gradient()), tiv.ERR_FILE),
        (lambda: tiv.save(str(tmp_path / "four.bmp"), gradient(), depth=3), tiv.ERR_FAIL),
    ]
    for call, code in cases:
        with pytest.raises(tiv.Error) as e:
            call()
        assert e.value.code == code, str(e.value)
    with pytest.raises(TypeError):
        tiv.save(str(tmp_path / "x.png"), gradient(), qualty=3)
    with pytest.raises(TypeError):
        tiv.save(str(tmp_path / "x.png"), gradient().astype(np.float32))


def test_abort_stops_a_decode_and_progress_is_heard(tmp_path):
    path = str(tmp_path / "big.gif")
    heard = []
    with tiv.progress(lambda percent, flag: heard.append(percent)):
        tiv.save(path, few_colours(300, 300), dither=0)
    assert heard
    with tiv.abort(lambda: True):
        with pytest.raises(tiv.Error):
            tiv.open(path)
    assert tiv.open(path).shape == (300, 300, 3)  # the callback is gone again


def test_threads_give_the_single_threaded_results(tmp_path):
    rng = np.random.default_rng(7)
    base = np.repeat(np.repeat(rng.integers(0, 256, (150, 200, 3), dtype=np.uint8), 8, 0), 8, 1)
    paths = []
    for i, ext in enumerate(["jpg", "png"] * 4):
        p = str(tmp_path / ("img%d.%s" % (i, ext)))
        tiv.save(p, np.roll(base, i * 13, axis=1))
        paths.append(p)
    start = time.perf_counter()
    expected = [tiv.open(p) for p in paths]
    single = time.perf_counter() - start
    results = [None] * len(paths)

    def work(i):
        results[i] = tiv.open(paths[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(paths))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    parallel = time.perf_counter() - start
    print("8 decodes: one thread %.3f s, 8 threads %.3f s (%.2fx)" % (single, parallel, single / parallel))
    for got, want in zip(results, expected):
        assert got is not None and np.array_equal(got, want)


def test_text_layer_description():
    # The file holds one text layer: DejaVu Sans Bold, 12 points, orange.
    (layer,) = tiv.open(data("psd", "made__legacy-text-layer.psd"), layered=True).layers
    assert layer.kind == "text" and layer.name == "txt"
    t = layer.text
    assert (t["face"], t["weight"], t["point_size"], t["colour"]) == ("DejaVu Sans", 700, 12, (255, 128, 0))
    assert t["text"].startswith("A") and t["text"].endswith("z")
