#!/bin/sh
# Sets up, builds and runs every test: an optimised build with GCC, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (clang) that
# also runs each libFuzzer target briefly, and runs the kernel-level tests
# again on every other kernel table the processor runs (WZ_ISA).
set -e
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BENCH=ON >/dev/null
cmake --build build

cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
      -DZQ_SANITIZE=ON -DZQ_FUZZ=ON -DZQ_BENCH=OFF >/dev/null
cmake --build build-san

status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
echo "== sanitizer build: tests and short fuzz runs ($(build-san/bin/wz_isa | head -n 1) kernel table)"
ctest --test-dir build-san -j"$jobs" --output-on-failure -LE slow || status=1
# The kernel-level tests once more on each other table this processor runs.
for isa in $(build-san/bin/wz_isa --others); do
  echo "== sanitizer build: kernel tests on the $isa table"
  WZ_ISA=$isa ctest --test-dir build-san -j"$jobs" --output-on-failure -L kernels -LE slow || status=1
done
unset ASAN_OPTIONS UBSAN_OPTIONS
echo "== optimised build: tests"
ctest --test-dir build -j"$jobs" --output-on-failure -LE fuzz || status=1
exit $status
