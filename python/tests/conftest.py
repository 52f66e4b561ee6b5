import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(ROOT, "tests", "data")
try:
    import tiv  # noqa: F401  (the installed package)
except ImportError:
    sys.path.insert(0, os.path.dirname(HERE))  # else the one in the checkout


def data(*parts):
    return os.path.join(DATA, *parts)


def tool_path():
    tool = os.environ.get("TIV_TOOL") or os.path.join(ROOT, "build", "tools", "tiv")
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        tool = shutil.which("tiv")
    if not tool:
        pytest.fail("the tiv command-line tool is missing (build it, or set TIV_TOOL)")
    return tool


def tool_info(path):
    out = subprocess.run([tool_path(), "info", "-q", path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def tool_json(path):
    import json
    out = subprocess.run([tool_path(), "info", "--json", "-q", path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)
