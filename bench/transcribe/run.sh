#!/usr/bin/env bash
# File transcription figures (bench/, not CI): WER against the two-pass finals, ten minutes at
# --jobs 1 and 2, a short request behind a long one, live streams beside files, a one-hour
# upload's memory (bench/transcribe/transcribe_bench.py).
#   bench/transcribe/run.sh [STREAMS]     live streams beside the files (default 8)
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUERN_BUILD_TESTS=OFF >&2
cmake --build build-release --target quern >&2
/usr/bin/python3 bench/transcribe/transcribe_bench.py build-release/tools/quern \
  build-release/transcribe "${1:-8}"
