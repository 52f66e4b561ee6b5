"""Finding libtiv.so and declaring the C functions the package calls.

ctypes releases the GIL for the duration of every foreign call, so decodes
and encodes on different threads run in parallel inside the library.
"""
import ctypes
import os
import shutil
import subprocess

_here = os.path.dirname(os.path.abspath(__file__))


def _candidates():
    env = os.environ.get("TIV_LIBRARY")
    if env:
        # An explicit choice is the only one tried: a wrong path must not
        # silently fall through to some other copy of the library.
        yield env
        return
    yield os.path.join(_here, "libtiv.so")
    # The build tree when the package runs from a checkout (python/tiv).
    root = os.path.dirname(os.path.dirname(_here))
    yield os.path.join(root, "build", "libtiv.so")
    pkg_config = shutil.which("pkg-config")
    if pkg_config:
        try:
            libdir = subprocess.run([pkg_config, "--variable=libdir", "tiv"], capture_output=True,
                                    text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            libdir = ""
        if libdir:
            yield os.path.join(libdir, "libtiv.so")
    yield "libtiv.so"  # the system's search path


def _load():
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append("%s (%s)" % (path, e))
    raise ImportError("libtiv.so not found; set TIV_LIBRARY to its path. Tried: " + "; ".join(tried))


lib, path = _load()

H = ctypes.c_uint32          # MOXHANDLE
I = ctypes.c_int
U = ctypes.c_uint32
S = ctypes.c_char_p
P = ctypes.c_void_p


class Options(ctypes.Structure):
    _fields_ = [("word", ctypes.c_int32 * 13)]


PROGRESS = ctypes.CFUNCTYPE(None, I, I)
ABORT = ctypes.CFUNCTYPE(I, I)

_signatures = {
    "MoxMemAlloc": (H, [U, U]),
    "MoxMemFree": (H, [H]),
    "MoxMemLock": (P, [H]),
    "MoxMemUnlock": (I, [H]),
    "MoxMemSize": (U, [H]),
    "TivSetHugeMemory": (I, [I]),
    "TivIsHugeVersion": (I, []),
    "ImgSetJpgQuality": (I, [I]),
    "ImgGetJpgQuality": (I, []),
    "SetProgressFunc": (P, [P]),
    "SetAbortFunc": (P, [P]),
    "TivSetLastError": (None, [I]),
    "TivGetLastError": (I, []),
    "ImgGetSupportOpenFileList": (I, [P]),
    "TivOpenFile": (H, [P, I, ctypes.POINTER(Options)]),
    "TivOpenFileThumbnail": (H, [P, I, I, I, I]),
    "TivOpenFileAsImage": (H, [P, I, ctypes.POINTER(Options)]),
    "TivSaveFile": (I, [H, P, I, ctypes.POINTER(Options)]),
    "TivSaveFileAsImage": (I, [H, P, I, ctypes.POINTER(Options)]),
    "TIVReadActiveGIFFile": (H, [S, ctypes.POINTER(I)]),
    "FreeGifHead": (None, [H]),
    "TivLoadEMFfile": (H, [S]),
    "TivLoadWMFfile": (H, [S]),
    "TivLoadWMFfileThumbnail": (H, [S, I, I]),
}

for _name, (_res, _args) in _signatures.items():
    _f = getattr(lib, _name)
    _f.restype = _res
    _f.argtypes = _args
