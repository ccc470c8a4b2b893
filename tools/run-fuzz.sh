#!/usr/bin/env bash
# run-fuzz.sh FUZZER CORPUS_DIR SECONDS [SEED_DIR...]
# Runs one libFuzzer target for a bounded time over a fresh working corpus
# seeded from the given folders.
set -euo pipefail
fuzzer=$1; corpus=$2; seconds=$3; shift 3
mkdir -p "$corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$@"
