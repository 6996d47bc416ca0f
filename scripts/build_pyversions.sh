#!/usr/bin/env bash
# Compiles the Python boundary's sources (the target zelto_bindings_compile)
# against every Python the project accepts (3.11 or newer) that this machine
# has: pyenv's versions, the python3.N commands on PATH, python3 and the
# .venv's.  One interpreter stands for each kind of build (its SOABI: version,
# free-threading, debug); each is compiled in a tree of its own under
# build/pyversions.  Nothing is linked or installed: the WebGPU declarations
# come from the .venv's wgpu package.  Fails when any of them does not
# compile, or when none is found.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-2}"

wgpu="$(.venv/bin/python -c "import importlib.util, os; s = importlib.util.find_spec('wgpu'); print(os.path.join(list(s.submodule_search_locations)[0], 'resources'))")"

candidates=()
for c in "$HOME"/.pyenv/versions/*/bin/python3; do
  [ -x "$c" ] && candidates+=("$c")
done
for name in $(seq -f 'python3.%g' 11 30) python3; do
  c="$(command -v "$name" || true)"
  [ -n "$c" ] && candidates+=("$c")
done
candidates+=(.venv/bin/python)

# SOABI, then the interpreter's path, for each usable interpreter (a pyenv
# shim of a version pyenv does not select fails and is left out).
probe='import os, sys, sysconfig
if sys.version_info >= (3, 11) and os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print(sysconfig.get_config_var("SOABI"), os.path.realpath(sys.executable))
elif sys.version_info >= (3, 11):
    print("no-headers", os.path.realpath(sys.executable))'
declare -A by_abi=()
order=()
for c in "${candidates[@]}"; do
  line="$("$c" -c "$probe" 2>/dev/null)" || continue
  [ -n "$line" ] || continue
  abi="${line%% *}"
  exe="${line#* }"
  if [ "$abi" = no-headers ]; then
    echo "build-pyversions: $exe has no C headers (its -dev package); left out"
    continue
  fi
  [ -n "${by_abi[$abi]+x}" ] && continue
  by_abi[$abi]="$exe"
  order+=("$abi")
done
if [ "${#order[@]}" -eq 0 ]; then
  echo "build-pyversions: no Python 3.11 or newer with C headers found" >&2
  exit 1
fi

# Each tree compiles one batch (a single compiler run), without optimisation
# (only whether it compiles counts): the versions compile side by side, `jobs`
# at a time.
compile() {
  local dir="build/pyversions/$1"
  rm -f "$dir.ok"
  {
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DZD_BUILD_MODULE=OFF -DZD_BUILD_TESTS=OFF \
      -DZD_BUILD_BENCH=OFF -DPython_EXECUTABLE="$2" -DZD_WGPU_RESOURCES="$wgpu" &&
      cmake --build "$dir" --target zelto_bindings_compile
  } >"$dir.log" 2>&1 && touch "$dir.ok"
}
mkdir -p build/pyversions
for abi in "${order[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  compile "$abi" "${by_abi[$abi]}" &
done
wait
failed=0
for abi in "${order[@]}"; do
  if [ -f "build/pyversions/$abi.ok" ]; then
    echo "build-pyversions: $abi (${by_abi[$abi]}) compiles"
  else
    echo "build-pyversions: $abi (${by_abi[$abi]}) does not compile:" >&2
    grep -E "error" "build/pyversions/$abi.log" | head -n 20 >&2 || tail -n 20 "build/pyversions/$abi.log" >&2
    failed=1
  fi
done
exit "$failed"
