#!/bin/bash
# The main job: builds what is needed (the DLL, the virtual codec and the demo,
# registered in the build's Wine prefix) and runs the demo on the virtual
# codec's laptop: arm, the codec hears the keyword, the client is woken and
# reads the speech after the keyword into build/demo/speech.wav, with the
# timeline in build/demo/timeline.svg.
#   scripts/demo.sh [--machine FILE] [--delay-ms N]   (FILE as a Windows path)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build/demo
build/wine-run.sh build/bin/orvdemo.exe --out-dir 'build\demo' "$@"
echo
echo "demo: the speech read:   $(pwd)/build/demo/speech.wav"
echo "demo: the timeline:      $(pwd)/build/demo/timeline.svg"
