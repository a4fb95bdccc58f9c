#!/usr/bin/env bash
# The libFuzzer targets (tests/fuzz), built with clang, AddressSanitizer and UBSan into build-fuzz.
#   bash scripts/fuzz.sh                  replays each seed corpus and a fixed number of runs (CI)
#   bash scripts/fuzz.sh <segundos> [t]   fuzzes each target (or only t) that long, keeping what it
#                                         finds in build-fuzz/corpus/<target>; findings go to
#                                         build-fuzz/hallazgos/
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSKELA_FUZZ=ON >/dev/null
objetivos=(http fastcgi archivos opciones manifiesto)
cmake --build build-fuzz -j "$(nproc)" --target "${objetivos[@]/#/fuzz_}"
mkdir -p build-fuzz/hallazgos
# Runs per target in the fixed mode: a few seconds each on two cores.
declare -A vueltas=([http]=30000 [fastcgi]=300000 [archivos]=40000 [opciones]=200000 [manifiesto]=50000)
for t in "${objetivos[@]}"; do
  [ -n "${2:-}" ] && [ "$t" != "$2" ] && continue
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  cp -n tests/fuzz/semillas/"$t"/* "$corpus"/ 2>/dev/null || true
  if [ -n "${1:-}" ]; then
    limite=(-max_total_time="$1")
  else
    limite=(-runs="${vueltas[$t]}" -seed=1)
  fi
  echo "== fuzz_$t"
  build-fuzz/tests/fuzz/fuzz_"$t" "$corpus" "${limite[@]}" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/hallazgos/"$t"- -print_final_stats=1 2>&1 |
    grep -E "^(INFO: seed|#[0-9]+ +(INITED|DONE))|stat::(number_of_executed_units|average_exec_per_sec)|ERROR|SUMMARY|==[0-9]+==" || true
  # A crash, a hang or a sanitizer report leaves a file behind, and fails the run.
  if compgen -G "build-fuzz/hallazgos/$t-*" >/dev/null; then
    echo "fuzz_$t encontró un fallo: $(ls build-fuzz/hallazgos/"$t"-*)" >&2
    exit 1
  fi
done
