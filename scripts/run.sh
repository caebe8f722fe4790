#!/usr/bin/env bash
# Installs the packages, builds, and runs the program on its embedded demo server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/corvane-desktop "$@"
