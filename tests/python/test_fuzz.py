"""Seeded fuzzing of the six module functions with mutated descriptions of
every registered layer type (fuzz_cases.py makes the cases).

Each case runs in its own process under an address-space limit.  A case
passes when the process ends normally (no signal, no hang past its limit) and
the call either failed with a Python exception or returned well-formed output,
and a failure to read the parameters names the layer and the key it is about.

ZELTO_DERAD_FUZZ_CASES sets the number of cases (default 300, about a minute
on two cores), ZELTO_DERAD_FUZZ_SEED the seed and ZELTO_DERAD_FUZZ_GPU=1 lets
the calls use a GPU device.
"""

import concurrent.futures
import json
import os
import pathlib
import re
import resource
import subprocess
import sys

import pytest

import fuzz_cases
from conftest import HANG_BOUND

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent.parent
CASES = int(os.environ.get("ZELTO_DERAD_FUZZ_CASES", "300"))
SEED = os.environ.get("ZELTO_DERAD_FUZZ_SEED", "zelto")
GPU = os.environ.get("ZELTO_DERAD_FUZZ_GPU") == "1"
ADDRESS_SPACE = 6 << 30  # the worker threads' reservations and the GPU driver's need room
CASE_TIME_LIMIT = 240  # generous: the machine may be busy


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def run_case(index, stores_root):
    env = dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp"))
    try:
        done = subprocess.run([sys.executable, str(HERE / "fuzz_cases.py"), SEED, str(index), str(stores_root),
                               "1" if GPU else "0"],
                              capture_output=True, text=True, timeout=CASE_TIME_LIMIT, env=env,
                              preexec_fn=limit_address_space)
    except subprocess.TimeoutExpired:
        return f"ran past {CASE_TIME_LIMIT} s"
    if done.returncode != 0:
        return f"exit status {done.returncode}: {done.stderr[-1500:]}"
    verdict = json.loads(done.stdout.strip().splitlines()[-1])
    if verdict["verdict"] == "malformed":
        return f"{verdict['call']} succeeded with malformed output: {verdict['detail']}"
    if verdict["verdict"] == "bare":
        return f"{verdict['call']} failed naming neither the layer nor the key: {verdict['detail']}"
    return None


@pytest.fixture(scope="module")
def stores_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("fuzz_stores")
    fuzz_cases.write_stores(str(root))
    return root


def test_every_registered_layer_type_has_a_seed():
    registered = set()
    for source in (ROOT / "native").rglob("*.cpp"):
        registered |= set(re.findall(r'RegisterLayer\s+\w+\s*\{\s*"(\w+)"', source.read_text()))
    assert registered and registered <= set(fuzz_cases.SEEDS), sorted(registered - set(fuzz_cases.SEEDS))


def test_seeds_are_valid_descriptions(stores_root):
    # Unmutated, every seed draws without error, so the mutations start from
    # descriptions that reach the layers' own code.
    for layer_type in fuzz_cases.SEEDS:
        code = ("import asyncio, os, sys; sys.path.insert(0, sys.argv[1]); import fuzz_cases as f\n"
                "from zelto_derad import _internal; import zelto_derad.zarr as host\n"
                "stores = {}\n"
                "for n in f.STORES:\n"
                "    host.register_directory_store(n, os.path.join(sys.argv[2], n))\n"
                "    stores[n] = {'store_type': 'LocalStore', 'store_params': {'path': os.path.join(sys.argv[2], n)}}\n"
                "kw = dict(f.TOP_LEVEL, **f.CPU, format='Vector', stores=stores, plot_type='LayeredPlot',\n"
                "          plot_params={'layers': [{'layer_type': sys.argv[3], 'layer_params': f.SEEDS[sys.argv[3]]}]})\n"
                "async def main(): return await _internal.render_py(**kw)\n"
                "out = asyncio.run(main()); f.check_svg(out[:-1].decode()); assert out[-1] == 0\n")
        done = subprocess.run([sys.executable, "-c", code, str(HERE), str(stores_root), layer_type],
                              capture_output=True, text=True, timeout=HANG_BOUND,
                              env=dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp")))
        assert done.returncode == 0, f"{layer_type}: {done.stderr[-1500:]}"


def test_mutated_descriptions_never_crash_hang_or_return_malformed_output(stores_root):
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for index, problem in zip(range(CASES), pool.map(lambda i: run_case(i, stores_root), range(CASES))):
            if problem:
                failures.append(f"{fuzz_cases.describe(SEED, index)}\n  -> {problem}")
    assert not failures, f"{len(failures)} of {CASES} cases failed:\n" + "\n\n".join(failures[:10])
