#!/usr/bin/python3
"""Reference renders of WMF and EMF files by the system GDI under Wine.

metafile_references.py [--tool TIV] [--out DIR] [--compare] [--failures TSV] [FILE...]

Without files: every tests/data/emf/*.emf and tests/data/wmf/*.wmf, into
tests/data/metafile-reference/ (what the reference test compares with).

For every file: the size our loader gives (from `tiv info`), then the probe
(tests/reference/probe.c, built with mingw-w64 for 32-bit Windows) plays
the file under Wine into a 24-bit DIB section of that size, EMF over
0xE6E6E6 record by record, WMF over white played whole, as our loaders do.
The result is written as DIR/<file name>.png. Files Wine cannot play are
listed in DIR/wine-failures.tsv with the reason. With --compare the score
of our render against the reference is printed (the measure of
tests/metafile_reference_test.cpp). Needs wine (32-bit) and i686-w64-mingw32-gcc; Wine runs
headless in a prefix of its own under the build folder.
"""
import argparse, os, shutil, subprocess, sys, tempfile
import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def need(tool):
    from shutil import which
    if not which(tool):
        sys.exit("metafile_references: %s is missing (install wine, wine32 and gcc-mingw-w64-i686)" % tool)


def build_probe(work):
    exe = os.path.join(work, "probe.exe")
    src = os.path.join(ROOT, "tests", "reference", "probe.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-o", exe, src, "-lgdi32"], check=True)
    return exe


def our_size(tool, path):
    out = subprocess.run([tool, "info", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("size:"):
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    return None


def our_render(tool, path, work):
    with tempfile.TemporaryDirectory(dir=work) as d:
        out = os.path.join(d, "ours.png")
        r = subprocess.run([tool, "convert", path, out], capture_output=True, text=True)
        return np.asarray(Image.open(out).convert("RGB")).astype(np.int16) if r.returncode == 0 else None


def one_way(a, b, tol):
    # Share of pixels of `a` that some pixel of `b` within one pixel matches
    # (every channel within `tol`).
    h, w, _ = a.shape
    pad = np.pad(b, ((1, 1), (1, 1), (0, 0)), mode="edge")
    ok = np.zeros((h, w), bool)
    for dy in range(3):
        for dx in range(3):
            ok |= (np.abs(a - pad[dy:dy + h, dx:dx + w]).max(axis=2) <= tol)
    return ok.mean()


def score(a, b, tol=32):
    if a.shape != b.shape:
        return 0.0
    return min(one_way(a, b, tol), one_way(b, a, tol))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "tiv"))
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "data", "metafile-reference"))
    ap.add_argument("--compare", action="store_true")
    ap.add_argument("--failures", help="where the list of files Wine fails on goes (default DIR/wine-failures.tsv)")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    if not args.files:
        import glob
        args.files = sorted(glob.glob(os.path.join(ROOT, "tests", "data", "emf", "*.emf")) +
                            glob.glob(os.path.join(ROOT, "tests", "data", "wmf", "*.wmf")))
    for t in ("wine", "i686-w64-mingw32-gcc"):
        need(t)
    if not os.access(args.tool, os.X_OK):
        sys.exit("metafile_references: build the tool first (%s)" % args.tool)
    work = os.path.join(ROOT, "build", "wine-reference")
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    probe = build_probe(work)
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
    failures = []
    for path in args.files:
        name = os.path.basename(path)
        size = our_size(args.tool, path)
        if not size:
            failures.append((name, "our loader gives no image"))
            continue
        kind = "wmf" if name.lower().endswith(".wmf") else "emf"
        tmp = tempfile.mkdtemp(dir=work)
        bmp = os.path.join(tmp, "wine.bmp")
        try:
            r = subprocess.run(["wine", probe, kind, path, str(size[0]), str(size[1]), bmp], env=env,
                               capture_output=True, text=True, timeout=120)
            ok = r.returncode == 0 and os.path.exists(bmp) and os.path.getsize(bmp) > 54
            reason = "probe exit %d: %s" % (r.returncode, (r.stderr or "").strip().splitlines()[-1:] or "")
        except subprocess.TimeoutExpired:
            ok, reason = False, "no result within 120 s"
        if not ok:
            failures.append((name, reason))
            shutil.rmtree(tmp)
            continue
        ref = Image.open(bmp).convert("RGB")
        shutil.rmtree(tmp)
        ref.save(os.path.join(args.out, name + ".png"), optimize=True)
        if args.compare:
            ours = our_render(args.tool, path, work)
            s = score(ours, np.asarray(ref).astype(np.int16)) if ours is not None else 0.0
            print("%-60s %5dx%-5d %.4f" % (name, size[0], size[1], s), flush=True)
    with open(args.failures or os.path.join(args.out, "wine-failures.tsv"), "w") as f:
        f.write("file\twhat Wine (or our loader) did\n")
        for n, why in failures:
            f.write("%s\t%s\n" % (n, why))
    for n, why in failures:
        print("FAILED %s: %s" % (n, why))


if __name__ == "__main__":
    main()
