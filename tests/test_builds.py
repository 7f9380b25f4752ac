"""The two builds of the tables module, for any x86-64 CPU and for x86-64-v3:
the package loads the one this CPU runs best, and both make the same tables,
values and errors of the same inputs."""

from __future__ import annotations

import importlib.util
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import brisquel
from conftest import SHARED_IDLS

FOLDER = Path(brisquel.__file__).parent
V3 = next(FOLDER.glob("_x86_64_v3/_tables.*.so"), None)


def runs_v3() -> bool:
    from brisquel import _cpu

    return _cpu.x86_64_v3()


@pytest.mark.parametrize("setting", ["", "baseline"])
def test_the_package_loads_the_build_this_cpu_runs_best(setting):
    env = {**os.environ, "BRISQUEL_TABLES_BUILD": setting}
    shown = subprocess.run([sys.executable, "-c", "import brisquel, brisquel._tables as t; "
                            "print(brisquel._TABLES_BUILD, t.__file__, t.__name__, t.TableDecoder.__module__)"],
                           env=env, capture_output=True, text=True, check=True).stdout.split()
    newer = setting == "" and V3 is not None and runs_v3()
    assert shown[0] == ("x86-64-v3" if newer else "baseline")
    assert Path(shown[1]) == (V3 if newer else next(FOLDER.glob("_tables.*.so")))
    assert shown[2:] == ["brisquel._tables", "brisquel"]


def other_build():
    """The tables module the package did not load, under a name of its own."""
    if V3 is None or not runs_v3():
        pytest.skip("one build of the tables module here (not x86-64, or a CPU older than x86-64-v3)")
    loaded = Path(sys.modules["brisquel._tables"].__file__)
    path = next(FOLDER.glob("_tables.*.so")) if loaded == V3 else V3
    spec = importlib.util.spec_from_file_location("other_build._tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def outcome(make, pa):
    """What a call gives, in a form two builds' results compare in: tables as
    pyarrow tables, named tuples as tuples, an error as its type's name and text."""
    try:
        result = make()
    except Exception as e:  # noqa: BLE001 - both builds must fail alike
        return type(e).__name__, str(e)

    def plain(value):
        if isinstance(value, tuple):
            return tuple(plain(v) for v in value)
        if isinstance(value, list):
            return [plain(v) for v in value]
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if hasattr(value, "items") and hasattr(value, "errors"):
            told = {a: getattr(value, a) for a in ("inputs", "counts", "other_owners") if hasattr(value, a)}
            return {**{k: pa.table(t) for k, t in value.items()}, "errors": pa.table(value.errors), **told}
        if hasattr(value, "__arrow_c_stream__"):
            return pa.table(value)
        return value
    return plain(result)


def inputs(json_lines, idls) -> list[tuple[list[str], str]]:
    """(IDLs, transactions text): generated ones in every shape a line takes, and the real ones beside the repository."""
    rng = random.Random(11)
    cases = [(idls, json_lines(rng, 0, 400))]
    real = sorted((SHARED_IDLS.parent / "transactions").glob("*.json"))
    anchor = [p.read_text() for p in sorted(SHARED_IDLS.glob("*-current.json"))]
    if real and anchor:
        cases += [(anchor, p.read_text()) for p in real]
    return cases


def test_both_builds_make_the_same_tables_values_and_errors():
    pa = pytest.importorskip("pyarrow")
    from test_dataset import ACCOUNT_IDLS, ACCOUNT_OPTIONS, IDL_A, IDLS, account_entry, json_lines, random_tx
    from transactions import encode

    mine, other = sys.modules["brisquel._tables"], other_build()
    for idls, text in inputs(json_lines, IDLS):
        decoders = []
        for module in (mine, other):
            d = module.TransactionDecoder(idls, short_events="null")
            decoders.append(lambda d=d: [outcome(lambda: d.block_tables(text, include_failed=True), pa),
                                         outcome(lambda: d.decode(text, include_failed=True, json_fields=True), pa),
                                         outcome(lambda: d.calls(text, include_failed=True), pa)])
        assert decoders[0]() == decoders[1](), text[:200]

    rng = random.Random(12)
    lines = [line for n in range(300) for line in encode(random_tx(rng, n))["meta"]["logMessages"]]
    decoded = [outcome(lambda m=m: m.TableDecoder(json.dumps(IDL_A)).decode(lines), pa) for m in (mine, other)]
    assert decoded[0] == decoded[1]

    entries = json.dumps([account_entry(rng, n) for n in range(300)])
    accounts = [[outcome(lambda: d.decode_tables(entries), pa), outcome(lambda: d.decode(entries, json_fields=True), pa)]
                for d in (m.AccountDecoder(ACCOUNT_IDLS, **ACCOUNT_OPTIONS) for m in (mine, other))]
    assert accounts[0] == accounts[1]
