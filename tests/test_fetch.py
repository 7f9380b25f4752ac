"""fetch against the loopback node (rpc_node.py): the same rows as decoding
the same blocks from memory, whatever the node does (faults retried, or a
clear stop), exactly once across kills and resumes."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("urllib3")
pytest.importorskip("msgspec")

import foreground  # noqa: E402
from rpc_node import FIRST_SLOT, TRANSACTIONS, WATCHED, Chain, Fault, Node  # noqa: E402

if not any(TRANSACTIONS.glob("*.json")):
    pytest.skip("no real transactions beside the repository (the test node serves them)", allow_module_level=True)

IDLS = [p.read_text() for p in sorted((TRANSACTIONS.parent / "idls").glob("pump*-current.json"))]


# --- fetch against the loopback node ----------------------------------------

def _chain(**kw) -> Chain:
    return Chain(FIRST_SLOT, FIRST_SLOT + 39, **kw)


def _read(out: Path) -> dict[str, list[str]]:
    """Every dataset of a fetch, its rows as sorted JSON texts."""
    data = {}
    for folder in sorted({p.parent for p in out.rglob("part-*.parquet")}):
        rows = pa.concat_tables([pq.read_table(p) for p in sorted(folder.glob("part-*.parquet"))]).to_pylist()
        if rows:
            data[str(folder.relative_to(out))] = sorted(json.dumps(r, sort_keys=True, default=str) for r in rows)
    return data


def _from_memory(chain: Chain, first: int, last: int) -> dict[str, list[str]]:
    """The datasets of the same blocks decoded from memory, as fetch writes them."""
    from brisquel import _fetch
    from brisquel._part_writer import parquet_table

    options = _fetch.Options("slots", tuple(IDLS), first, last)
    merged: dict[str, list] = {}
    for slot in range(first, last + 1):
        if chain.has_block(slot):
            for folder, table in _fetch._tables(options, chain.block(slot, "base64"), slot=slot).items():
                merged.setdefault(folder, []).extend(parquet_table(table).to_pylist())
    return {k: sorted(json.dumps(r, sort_keys=True, default=str) for r in v) for k, v in merged.items() if v}


def _fetch(node: Node, out: Path, **kw):
    from brisquel._fetch_run import fetch

    kw.setdefault("slots", f"{FIRST_SLOT}:{FIRST_SLOT + 39}")
    kw.setdefault("chunk", 10)
    return fetch(node.url, out, IDLS, **{"retries": 4, "timeout": 1.0, **kw})


@pytest.fixture(scope="module")
def reference():
    return _from_memory(_chain(), FIRST_SLOT, FIRST_SLOT + 39)


def test_fetch_slots_equals_decoding_from_memory(tmp_path, reference):
    with Node(_chain()) as node:
        summary = _fetch(node, tmp_path / "out")
    assert summary.complete and summary.blocks == 35 and summary.skipped == 5
    assert _read(tmp_path / "out") == reference
    assert "transactions" in reference and "balances" in reference and any(k.startswith("events/") for k in reference)
    manifest = json.loads((tmp_path / "out" / "_fetch.json").read_text())
    assert manifest["done"] == [[FIRST_SLOT, FIRST_SLOT + 39]]
    assert manifest["skipped"] == [s for s in range(FIRST_SLOT, FIRST_SLOT + 40) if (s - FIRST_SLOT) % 7 == 6]
    # Every row knows its slot and time, though getBlock results do not say their slot.
    rows = pq.read_table(tmp_path / "out" / "transactions").to_pylist()
    assert {r["slot"] for r in rows} == {s for s in range(FIRST_SLOT, FIRST_SLOT + 40) if (s - FIRST_SLOT) % 7 != 6}
    assert all(r["block_time"] for r in rows)


@pytest.mark.parametrize("fault", [
    Fault("429", "getBlock", times=2, retry_after="0"), Fault("500", times=2), Fault("502", "getBlock"),
    Fault("503", "getBlocks"), Fault("reset", "getBlock"), Fault("truncated", "getBlock", times=2),
    Fault("malformed", "getBlock"), Fault("slow", "getBlock", delay=1.5), Fault("rpc-32004", "getBlock", times=3),
    Fault("rpc-32005", "getBlocks"),
], ids=lambda f: f.kind)
def test_transient_faults_give_the_same_rows(tmp_path, reference, fault):
    with Node(_chain()) as node:
        node.server.inject(fault)
        summary = _fetch(node, tmp_path / "out")
    assert fault.times == 0 and summary.retries >= 1 and summary.complete
    assert _read(tmp_path / "out") == reference


@pytest.mark.parametrize("fault, message", [
    (Fault("rpc-32015", "getBlock", slot=FIRST_SLOT + 12), "version above 1"),
    (Fault("huge", "getBlock", slot=FIRST_SLOT + 12), "larger than 1 MiB"),
    (Fault("deep", "getBlock", slot=FIRST_SLOT + 12), "cannot be used: `meta.logMessages"),
    (Fault("many", "getBlock", slot=FIRST_SLOT + 12), "larger than 1 MiB"),
    (Fault("500", "getBlock", slot=FIRST_SLOT + 12, times=99), "failed 3 times"),
], ids=lambda x: getattr(x, "kind", ""))
def test_hostile_or_lasting_faults_stop_clearly(tmp_path, reference, fault, message):
    from brisquel._rpc import NodeError

    out = tmp_path / "out"
    with Node(_chain()) as node:
        node.server.inject(fault)
        with pytest.raises(NodeError, match=message) as e:
            _fetch(node, out, retries=2, concurrency=1, max_response_mb=1)
    assert f"slot {FIRST_SLOT + 12}" in str(e.value)
    # Nothing of the failing unit; the units before it are whole.
    assert json.loads((out / "_fetch.json").read_text())["done"] == [[FIRST_SLOT, FIRST_SLOT + 9]]
    assert _read(out) == _from_memory(_chain(), FIRST_SLOT, FIRST_SLOT + 9)
    # Resumed against a sound node, the range completes with every row once.
    with Node(_chain()) as node:
        _fetch(node, out)
    assert _read(out) == reference


def test_cleaned_up_slot_names_the_first_available(tmp_path):
    from brisquel._rpc import NodeError

    with Node(_chain(first_available=FIRST_SLOT + 5)) as node, pytest.raises(NodeError) as e:
        _fetch(node, tmp_path / "out")
    assert f"no longer keeps slot {FIRST_SLOT}: its first available slot is {FIRST_SLOT + 5}" in str(e.value)


def test_other_options_on_the_same_folder_are_refused(tmp_path):
    from brisquel._fetch import FetchError

    with Node(_chain()) as node:
        _fetch(node, tmp_path / "out", slots=f"{FIRST_SLOT}:{FIRST_SLOT + 9}")
        with pytest.raises(FetchError, match=r"other options \(include_failed differ\)"):
            _fetch(node, tmp_path / "out", slots=f"{FIRST_SLOT}:{FIRST_SLOT + 9}", include_failed=True)


def test_secrets_never_show(tmp_path):
    secret = "s3cr3tkey"
    with Node(_chain()) as node:
        port = node.url.rsplit(":", 1)[1]
    url = f"http://user:{secret}@127.0.0.1:{port}/{secret}/?api-key={secret}"  # nothing listens there now
    env = {**os.environ, "BRISQUEL_RPC": url}
    run = subprocess.run([sys.executable, "-m", "brisquel", "fetch", "--out", str(tmp_path / "out"), "--slots",
                          f"{FIRST_SLOT}:{FIRST_SLOT + 9}", "--retries", "1", "--timeout", "1"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "127.0.0.1" in run.stderr
    text = run.stdout + run.stderr + "".join(p.read_text() for p in (tmp_path / "out").glob("*.json"))
    assert secret not in text
    from brisquel._fetch import Secret
    from brisquel._rpc import Client
    assert secret not in repr(Secret(url)) + repr(Client(url))


def test_kill_9_and_resume_gives_every_row_once(tmp_path, reference):
    """A short run of the kill test (make test-fetch-kill runs twenty), a Ctrl-C among them."""
    kills = int(os.environ.get("BRISQUEL_FETCH_KILLS", "3"))
    rng = random.Random(kills)
    out = tmp_path / "out"
    idls = []
    for i, text in enumerate(IDLS):
        idls.append(tmp_path / f"idl{i}.json")
        idls[-1].write_text(text)
    with Node(_chain()) as node:
        command = [sys.executable, "-m", "brisquel", "fetch", "--rpc", node.url, "--out", str(out), *map(str, idls),
                   "--slots", f"{FIRST_SLOT}:{FIRST_SLOT + 39}", "--chunk", "2", "--concurrency", "2"]
        for i in range(kills):
            process = subprocess.Popen(foreground.python(*command[1:]), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.5, 3.0))
            # Every third one a Ctrl-C, which stops cleanly (or finds the run done).
            process.send_signal(signal.SIGINT if i % 3 == 2 else signal.SIGKILL)
            code = process.wait(60)
            assert i % 3 != 2 or code in (0, 130, -signal.SIGINT)
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert _read(out) == reference


def test_follow_keeps_up_until_the_end_it_was_given(tmp_path, reference):
    with Node(_chain(grow_per_second=40)) as node:
        summary = _fetch(node, tmp_path / "out", follow=True, commitment="confirmed")
    assert summary.complete
    assert _read(tmp_path / "out") == reference


def test_dask_workers_split_the_range_a_killed_one_included(tmp_path, reference):
    pytest.importorskip("distributed")
    psutil = pytest.importorskip("psutil")
    import threading

    killed = []

    def kill_a_worker(node: Node) -> None:
        # The workers are processes that their nannies (in this process)
        # spawned. One is killed once blocks are being fetched: killed while
        # the cluster starts, a worker may never register, and the cluster
        # waits for it instead of the run going on without it.
        for _ in range(1200):
            workers = [p for p in psutil.Process().children(recursive=True) if "spawn_main" in " ".join(p.cmdline())]
            if len(workers) >= 2 and len(node.chain.served) >= 2:
                workers[0].kill()
                killed.append(workers[0].pid)
                return
            time.sleep(0.05)

    with Node(_chain()) as node:
        # Every block slow: the run lasts long enough for a worker to die in it
        # however slowly the cluster starts (a sanitizer build starts slowly).
        node.server.inject(Fault("slow", "getBlock", times=1000, delay=0.3))
        killer = threading.Thread(target=kill_a_worker, args=(node,))
        killer.start()
        summary = _fetch(node, tmp_path / "out", workers=2, chunk=2, concurrency=1)
        killer.join()
    assert killed and summary.complete
    assert _read(tmp_path / "out") == reference


def test_address_history_in_batches_a_refusing_node_included(tmp_path):
    with Node(_chain()) as node:
        history = node.chain.history()
        node.server.max_batch = 2  # bigger batches are refused: smaller ones, then
        node.server.inject(Fault("wrong_ids", "getTransaction"))
        summary = _fetch(node, tmp_path / "out", slots=None, address=WATCHED, chunk=7, batch=5)
    assert summary.complete and summary.signatures == len(history)
    rows = pq.read_table(tmp_path / "out" / "transactions").to_pylist()
    import borsh
    assert [r["signature"] for r in sorted(rows, key=lambda r: r["_tx"])] == [borsh.b58encode(s) for s, _, _ in history]
    assert [r["_tx"] for r in sorted(rows, key=lambda r: r["_tx"])] == list(range(len(history)))


def test_account_snapshot(tmp_path):
    from brisquel import AccountDecoder
    from brisquel._part_writer import parquet_table

    idls = [(TRANSACTIONS.parent / "idls" / "meteora-dlmm-current.json").read_text()]
    program = json.loads(idls[0])["address"]
    with Node(_chain()) as node:
        from brisquel._fetch_run import fetch
        summary = fetch(node.url, tmp_path / "out", idls, accounts=program)
        answer = json.dumps(node.server.rpc_getProgramAccounts(program, {"withContext": True}))
    expected = AccountDecoder(idls).decode_tables(answer)
    assert summary.complete and sum(len(t) for t in expected.values()) > 0
    got = _read(tmp_path / "out")
    for (owner, name), table in expected.items():
        rows = parquet_table(pa.table(table)).to_pylist()
        assert got.get(f"accounts/{owner}/{name}", []) == sorted(json.dumps(r, sort_keys=True, default=str)
                                                                  for r in rows)


def test_follow_an_address_takes_each_new_transaction_once(tmp_path):
    import threading

    import borsh
    with Node(_chain(grow_per_second=20)) as node:
        stop = threading.Event()
        threading.Timer(4.0, stop.set).start()
        summary = _fetch(node, tmp_path / "out", slots=None, address=WATCHED, chunk=5, follow=True, stop=stop)
        history = [borsh.b58encode(s) for s, _, _ in node.chain.history()]  # the chain has stopped growing
    assert summary.stopped and len(history) > 20
    rows = pq.read_table(tmp_path / "out" / "transactions").to_pylist()
    assert sorted(r["signature"] for r in rows) == sorted(history)  # each once
    assert sorted(r["_tx"] for r in rows) == list(range(len(history)))
