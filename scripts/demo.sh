#!/usr/bin/env bash
# The main job: installs what the machine lacks (Debian packages, a
# project-local virtual environment, the embedding model's files), builds and
# installs the vexl_store module with pip, and runs the agent-episode demo.
# Runs offline once the packages are installed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh run
py="$root/.venv/bin/python"
"$py" -m pip install -q --no-build-isolation .
cd "$root/examples"
exec "$py" agent_episode.py "$@"
