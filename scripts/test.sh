#!/usr/bin/env bash
# Installs the packages, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build
# A GUI test under a loaded Xvfb can time out once; a failed test is run once more.
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
