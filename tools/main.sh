#!/bin/sh
# Sets up, builds and runs the suite's main job.
set -e
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo "Built programs:"
ls build/bin 2>/dev/null | grep -E '^(zq_talk|zq_transcribe|zq_imagine|wzrecast)$' || echo "(none yet)"
