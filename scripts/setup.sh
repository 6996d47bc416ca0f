#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, a virtual
# environment and the pinned Python packages.  Quick when nothing is missing.
#
# PYTHON (a command or a path) chooses the environment's interpreter; without
# it an existing environment is kept, and a new one takes Python 3.13, else
# the newest Python 3.11 or newer.  An environment of another interpreter than
# the one PYTHON names is made anew.  VENV names the environment's folder
# (default .venv; scripts/test_pyversions.sh makes one per Python version).
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${VENV:-.venv}"

APT_PACKAGES=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libasio-dev libfreetype-dev libpng-dev
  libblosc-dev libzstd-dev liblz4-dev zlib1g-dev
  googletest libgtest-dev mesa-vulkan-drivers libvulkan1 fonts-urw-base35
  librsvg2-bin chromium
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A recent enough CMake may come from elsewhere (pip); Debian's is only a fallback.
if command -v cmake >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = cmake ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

pick_python() {
  local c
  for c in "$HOME"/.pyenv/versions/3.13*/bin/python3 "$(command -v python3.13 || true)"; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  for v in 3.14 3.12 3.11; do
    c="$(command -v python$v || true)"
    [ -n "$c" ] && { echo "$c"; return; }
    for c in "$HOME"/.pyenv/versions/$v*/bin/python3; do
      [ -x "$c" ] && { echo "$c"; return; }
    done
  done
  c="$(command -v python3)"
  "$c" -c 'import sys; sys.exit(sys.version_info < (3, 11))' && { echo "$c"; return; }
  echo "setup: no Python 3.11 or newer found" >&2
  exit 1
}

# The interpreter a command or path runs, with its links resolved: an
# environment's own `python` resolves to the one it was made from.  Ends with
# status 3 for a Python older than 3.11, and with the command's own status when
# it runs no Python at all (a pyenv shim of a version that pyenv has not
# selected prints why and ends with 127).
base_python() {
  "$1" -c 'import os, sys; sys.exit(3) if sys.version_info < (3, 11) else sys.stdout.write(os.path.realpath(sys._base_executable) + "\n")'
}

if [ -n "${PYTHON:-}" ]; then
  command -v "$PYTHON" >/dev/null 2>&1 || { echo "setup: PYTHON=$PYTHON is not a command" >&2; exit 1; }
  status=0
  want="$(base_python "$PYTHON")" || status=$?
  if [ "$status" -eq 3 ]; then
    echo "setup: PYTHON=$PYTHON runs a Python older than 3.11" >&2
    exit 1
  elif [ "$status" -ne 0 ]; then
    echo "setup: PYTHON=$PYTHON did not run at all: the command ended with status $status before running any Python" \
      "(a pyenv shim does so for a version that pyenv has not selected: its message above says which; select it with" \
      "'pyenv shell', or give the interpreter's path)" >&2
    exit 1
  fi
  if [ -x "$venv/bin/python" ] && [ "$(base_python "$venv/bin/python" || true)" != "$want" ]; then
    echo "setup: $venv was made from another Python than $PYTHON ($want): making it anew"
    rm -rf "$venv"
  fi
fi
if [ ! -x "$venv/bin/python" ]; then
  py="${want:-$(pick_python)}"
  echo "setup: creating $venv from $py"
  "$py" -m venv "$venv"
fi

stamp="$venv/.requirements-stamp"
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# The development build puts the module beside the package sources; the
# environment finds the package there.
site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$(pwd)/python" > "$site/zelto_derad_dev.pth"
