"""Which build of brisquel._tables this process loads.

On x86-64 the package holds two: one for any x86-64 CPU and one for CPUs of
level x86-64-v3 (AVX2, BMI, FMA), which reads JSON several per cent faster.
The newer one is loaded where the CPU runs it; BRISQUEL_TABLES_BUILD=baseline
loads the other anyway (the test suite runs on both). Both are built from the
same source and give the same results."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

_NAME = "brisquel._tables"
# A folder of the package that is no package itself: the build for x86-64-v3
# has the first one's name, and nothing that lists the package's modules
# offers it.
_V3_FOLDER = Path(__file__).parent / "_x86_64_v3"


def _v3_file() -> Path | None:
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if (path := _V3_FOLDER / ("_tables" + suffix)).is_file():
            return path
    return None


def _runs_x86_64_v3() -> bool:
    try:
        from brisquel import _cpu
    except ImportError:  # a copy of the package without it: the build for any CPU
        return False
    return _cpu.x86_64_v3()


def load() -> str:
    """Loads brisquel._tables, unless loaded already; returns which build it is:
    "x86-64-v3" or "baseline"."""
    if _NAME not in sys.modules:
        path = None if os.environ.get("BRISQUEL_TABLES_BUILD") == "baseline" else _v3_file()
        if path is not None and not _runs_x86_64_v3():
            path = None
        if path is not None:
            spec = importlib.util.spec_from_file_location(_NAME, path)
            assert spec is not None and spec.loader is not None
            module = importlib.util.module_from_spec(spec)
            sys.modules[_NAME] = module
            try:
                spec.loader.exec_module(module)
            except BaseException:
                del sys.modules[_NAME]
                raise
            setattr(sys.modules["brisquel"], "_tables", module)
        else:
            importlib.import_module(_NAME)
    return "x86-64-v3" if Path(sys.modules[_NAME].__file__ or "").parent == _V3_FOLDER else "baseline"
