#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the shell.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
exec build/release/src/tavro "$@"
