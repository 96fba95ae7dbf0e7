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
if ! "$py" -c "import vexl_store" 2>/dev/null; then
  echo "demo: building the module with pip install . (a few minutes the first time)"
fi
# -v lets the build's progress through: Ninja's "[n/N] ..." step lines (steps
# done of total), which pip indents, shown as they come without the indent;
# the rest of pip's chatter is dropped. With pipefail a failed pip ends the
# script; its error lines are shown.
"$py" -m pip install -v --no-build-isolation . 2>&1 |
  { grep --line-buffered -E '^[[:space:]]*\[[0-9]+/[0-9]+\]|^Successfully|rror' || true; } |
  sed -u -E 's/^[[:space:]]+//'
cd "$root/examples"
exec "$py" agent_episode.py "$@"
