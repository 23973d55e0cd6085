#!/usr/bin/env bash
# Installs what is missing, builds the optimised binary and starts MovraDNS with the given
# options (./run.sh --help lists them). Build output goes to the error stream.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build >&2
cmake --preset release >&2
cmake --build --preset release --target movradns >&2
exec build/release/src/cmd/movradns/movradns "$@"
