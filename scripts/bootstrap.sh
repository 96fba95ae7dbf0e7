#!/usr/bin/env bash
# Installs what a fresh Debian 12/13 machine lacks to build and test vexl_store.
# Idempotent: each step checks first and does nothing when already satisfied.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  build-essential cmake ninja-build pkg-config git
  python3 python3-venv python3-dev
  libonig-dev liblz4-dev libxxhash-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev libtbb-dev libeigen3-dev
  libhnswlib-dev libflatbuffers-dev flatbuffers-compiler libutf8proc-dev
  libcurl4-openssl-dev libfmt-dev libgtest-dev libgmock-dev
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Python tools live in a project-local virtual environment so that the
# machine's interpreter stays untouched (and PEP 668 never gets in the way).
venv="$here/.venv"
if [[ ! -x "$venv/bin/python" ]]; then
  echo "bootstrap: creating $venv"
  python3 -m venv "$venv"
fi
py="$venv/bin/python"
python_packages=(pytest numpy pyarrow xxhash)
need=()
for p in "${python_packages[@]}"; do
  "$py" -c "import $p" 2>/dev/null || need+=("$p")
done
if ((${#need[@]})); then
  echo "bootstrap: installing Python packages: ${need[*]}"
  "$py" -m pip install -q --upgrade pip
  "$py" -m pip install -q "${need[@]}"
fi
