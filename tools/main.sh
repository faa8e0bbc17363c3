#!/bin/sh
# Sets up, builds and starts zq_talk.
#   tools/main.sh               chat with a small demo model (random weights)
#   tools/main.sh model.gguf    import a llama-family GGUF model and chat with it
#   tools/main.sh model.wzm     chat with a model file of ours
# Options after the model are passed to zq_talk.
set -e
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zq_talk mkmodel gguf2wz
mkdir -p build/models

model="${1:-}"
[ $# -gt 0 ] && shift
case "$model" in
"")
    model=build/models/demo.wzm
    if [ ! -f "$model" ]; then
        build/bin/mkmodel --type llama --vocab words --d-model 256 --layers 4 --heads 8 \
            --kv-heads 4 --n-ctx 2048 --seed 7 -o "$model" >/dev/null
    fi
    echo "Demo model with random weights: its replies are random words."
    echo "To chat with a real model: tools/main.sh path/to/model.gguf"
    set -- -t 0.8 -l 80 "$@"
    ;;
*.gguf)
    out="build/models/$(basename "$model" .gguf).wzm"
    if [ ! -f "$out" ] || [ "$model" -nt "$out" ]; then
        build/bin/gguf2wz "$model" "$out"
    fi
    model="$out"
    ;;
esac
exec build/bin/zq_talk -m "$model" "$@"
