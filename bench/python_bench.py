#!/usr/bin/python3
"""Decoding into numpy through the Python package against Pillow.

    /usr/bin/python3 bench/python_bench.py [--files 100] [--threads 8] [--box 160]

Makes --files JPEG (quality 90) and PNG files of 4000 x 3000 pixels (a
photograph-like picture: smooth colour fields with sensor-like noise) in a
temporary folder, then times, per format:
  decode:    tiv.open(path)  vs  Image.open(path).load() + numpy.asarray
  thumbnail: tiv.open(path, thumbnail=box)  vs  Image.open, draft("RGB", box),
             thumbnail(box) (Pillow's defaults: reducing gap 2, bicubic) + asarray
each with one thread and with --threads threads over all the files. The
first pass over the files is "cold" (fresh process state, files in the page
cache since they were just written; the page cache is shared with other work
and not dropped), the second "warm". Quality columns: for decodes the largest
and mean difference between the two decoders' pixels; for thumbnails each
side's PSNR against the full decode reduced by an exact box average
(Pillow's BOX filter from the full image).
Not part of CI.
"""
import argparse
import concurrent.futures as cf
import os
import shutil
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import tiv  # noqa: E402

W, H = 4000, 3000


def make_picture(seed):
    rng = np.random.default_rng(seed)
    small = Image.fromarray(rng.integers(0, 256, (30, 40, 3), dtype=np.uint8))
    base = np.asarray(small.resize((W, H), Image.BICUBIC)).astype(np.int16)
    noise = rng.normal(0, 6, (H, W, 1)).astype(np.int16)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def make_files(folder, count, threads):
    def one(i):
        im = Image.fromarray(make_picture(i))
        j, p = os.path.join(folder, "p%03d.jpg" % i), os.path.join(folder, "p%03d.png" % i)
        im.save(j, quality=90)
        im.save(p, compress_level=6)
        return j, p
    with cf.ThreadPoolExecutor(threads) as pool:
        pairs = list(pool.map(one, range(count)))
    return [j for j, _ in pairs], [p for _, p in pairs]


def pil_decode(path):
    with Image.open(path) as im:
        im.load()
        return np.asarray(im)


def pil_thumb(box):
    def run(path):
        with Image.open(path) as im:
            im.draft("RGB", (box, box))
            im.thumbnail((box, box))
            return np.asarray(im)
    return run


def tiv_thumb(box):
    return lambda path: tiv.open(path, thumbnail=(box, box))


def timed(func, paths, threads):
    start = time.perf_counter()
    if threads == 1:
        out = [func(p) for p in paths]
    else:
        with cf.ThreadPoolExecutor(threads) as pool:
            out = list(pool.map(func, paths))
    return time.perf_counter() - start, out


def psnr(a, b):
    if a.shape != b.shape:
        return float("nan")
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--box", type=int, default=160)
    ap.add_argument("--keep", help="folder to make (or reuse) the files in")
    args = ap.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="tiv-pybench-")
    os.makedirs(folder, exist_ok=True)
    try:
        t0 = time.perf_counter()
        jpgs, pngs = make_files(folder, args.files, args.threads)
        print("made %d JPEG + %d PNG files of %dx%d in %.0f s (%s)" % (len(jpgs), len(pngs), W, H,
                                                                      time.perf_counter() - t0, folder))
        print("library: %s; Pillow %s; numpy %s" % (tiv.library_path, Image.__version__, np.__version__))
        print("%-10s %-5s %-8s %-5s %10s %10s %8s   %s" % ("what", "fmt", "threads", "pass", "tiv s", "Pillow s",
                                                          "ratio", "quality"))
        for fmt, paths in (("JPEG", jpgs), ("PNG", pngs)):
            for what, ours, theirs in (("decode", tiv.open, pil_decode),
                                       ("thumbnail", tiv_thumb(args.box), pil_thumb(args.box))):
                for threads in (1, args.threads):
                    for rnd in ("cold", "warm"):
                        # Alternate which side goes first so neither always gets the warmer cache.
                        if rnd == "cold":
                            t_ours, out_ours = timed(ours, paths, threads)
                            t_theirs, out_theirs = timed(theirs, paths, threads)
                        else:
                            t_theirs, out_theirs = timed(theirs, paths, threads)
                            t_ours, out_ours = timed(ours, paths, threads)
                        if what == "decode":
                            diffs = [np.abs(a.astype(np.int16) - b.astype(np.int16)) for a, b in
                                     zip(out_ours[:5], out_theirs[:5])]
                            quality = "max diff %d, mean %.3f" % (max(d.max() for d in diffs),
                                                                  np.mean([d.mean() for d in diffs]))
                        else:
                            ps_o, ps_t, sizes = [], [], set()
                            for p, a, b in zip(paths[:5], out_ours[:5], out_theirs[:5]):
                                with Image.open(p) as im:
                                    im.load()
                                    ref_o = np.asarray(im.resize(a.shape[1::-1], Image.BOX))
                                    ref_t = np.asarray(im.resize(b.shape[1::-1], Image.BOX))
                                ps_o.append(psnr(a, ref_o))
                                ps_t.append(psnr(b, ref_t))
                                sizes.add((a.shape[1::-1], b.shape[1::-1]))
                            quality = "PSNR tiv %.1f dB, Pillow %.1f dB; sizes %s" % (
                                np.mean(ps_o), np.mean(ps_t), sorted(sizes))
                        print("%-10s %-5s %-8d %-5s %10.2f %10.2f %8.2f   %s" % (
                            what, fmt, threads, rnd, t_ours, t_theirs, t_ours / t_theirs, quality), flush=True)
                        del out_ours, out_theirs
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
