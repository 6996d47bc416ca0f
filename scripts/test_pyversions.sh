#!/usr/bin/env bash
# Builds the module and runs the Python tests with every Python the project
# accepts (3.11 or newer) that this machine has, besides the .venv's (which
# `make test-python` tests): pyenv's versions, the python3.N commands on PATH
# and python3.  One interpreter stands for each kind of build (its SOABI:
# version, free-threading, debug).  Each gets an environment of its own made
# by scripts/setup.sh (.venv-3.11, ...) and a release tree of its own that
# builds the module only (build/py3.11, ...).  The trees put their modules
# beside the package sources as the main build does; each module's file name
# carries its SOABI (_internal.cpython-311-x86_64-linux-gnu.so), so every
# interpreter imports its own.  Arguments after the job count go to pytest.
# Fails when any of them does not build or fails a test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-2}"
shift || true

candidates=()
for c in "$HOME"/.pyenv/versions/*/bin/python3; do
  [ -x "$c" ] && candidates+=("$c")
done
for name in $(seq -f 'python3.%g' 11 30) python3; do
  c="$(command -v "$name" || true)"
  [ -n "$c" ] && candidates+=("$c")
done

# SOABI, the environment's suffix (3.11, 3.13t, ...) and the interpreter's
# path, for each usable interpreter (a pyenv shim of a version pyenv does not
# select fails and is left out).
probe='import importlib.util, os, sys, sysconfig
tag = "%d.%d%s" % (sys.version_info[0], sys.version_info[1], sys.abiflags)
if sys.version_info < (3, 11):
    pass
elif not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print("no-headers", tag, os.path.realpath(sys.executable))
elif importlib.util.find_spec("ensurepip") is None:
    print("no-venv", tag, os.path.realpath(sys.executable))
else:
    print(sysconfig.get_config_var("SOABI"), tag, os.path.realpath(sys.executable))'
main_abi="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')"
declare -A by_abi=()
order=()
for c in "${candidates[@]}"; do
  line="$("$c" -c "$probe" 2>/dev/null)" || continue
  [ -n "$line" ] || continue
  read -r abi tag exe <<<"$line"
  case "$abi" in
    no-headers) echo "test-pyversions: $exe has no C headers (its -dev package); left out"; continue ;;
    no-venv) echo "test-pyversions: $exe cannot make environments (its -venv package); left out"; continue ;;
  esac
  [ "$abi" = "$main_abi" ] && continue
  [ -n "${by_abi[$abi]+x}" ] && continue
  by_abi[$abi]="$tag $exe"
  order+=("$abi")
done
if [ "${#order[@]}" -eq 0 ]; then
  echo "test-pyversions: no Python 3.11 or newer other than the .venv's found"
  exit 0
fi

failed=()
for abi in "${order[@]}"; do
  read -r tag exe <<<"${by_abi[$abi]}"
  venv=".venv-$tag"
  tree="build/py$tag"
  echo "test-pyversions: Python $tag ($exe): $venv, $tree"
  if ! VENV="$venv" PYTHON="$exe" bash scripts/setup.sh; then
    failed+=("$tag (setup)")
    continue
  fi
  # CMake keeps the Python it found first (version, headers, SOABI) even when
  # the environment at the same path was made anew from another: a tree
  # configured before its environment was made is configured afresh.
  fresh=()
  [ "$tree/CMakeCache.txt" -ot "$venv/pyvenv.cfg" ] && fresh=(--fresh)
  if ! { cmake "${fresh[@]}" -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DZD_BUILD_TESTS=OFF -DZD_BUILD_BENCH=OFF \
           -DPython_EXECUTABLE="$(pwd)/$venv/bin/python" -DPython_FIND_VIRTUALENV=ONLY >/dev/null &&
         cmake --build "$tree" -j "$jobs" --target _internal; }; then
    failed+=("$tag (build)")
    continue
  fi
  XDG_RUNTIME_DIR=/tmp "$venv/bin/python" -m pytest -q -n "$jobs" "$@" tests/python || failed+=("$tag (tests)")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "test-pyversions: failed: ${failed[*]}" >&2
  exit 1
fi
