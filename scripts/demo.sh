#!/bin/bash
# The main job: builds what is needed and runs the demo on the virtual codec.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build/wine-run.sh build/bin/orvdemo.exe "$@"
