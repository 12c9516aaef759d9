#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS
# (default 20), one line per target:
#   fuzz <name>: <executions> execs, ok      (or the failure in place of "ok")
# Every run first replays the target's seeds (fuzz/corpus/<name>/) and the inputs
# that once failed it (fuzz/regressions/<name>/); what it finds is kept in
# build-fuzz/corpus/<name>/ for the next run, a failing input in build-fuzz/artifacts/.
# Exits non-zero when any target fails. Long runs: ./scripts/fuzz.sh 3600
# Names after SECONDS run only those targets: ./scripts/fuzz.sh 3600 dns_answer
# FUZZ_INPUT_LIMIT (seconds, default 10) is how long one input may take before it
# counts as a hang; raise it when the machine is busy with other work.
set -euo pipefail
seconds=${1:-20}
shift || true
only=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
"$root/scripts/install-deps.sh"
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DKESTRUNE_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" >/dev/null
fi
if ! cmake --build "$out" --target fuzz_targets --parallel "$(nproc)" >"$out/build.log" 2>&1; then
  tail -n 30 "$out/build.log" >&2
  echo "fuzz: the build failed; see $out/build.log" >&2
  exit 1
fi

mkdir -p "$out/logs" "$out/artifacts"
failed=0
for target in "$out"/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " =~ " $name " ]]; then continue; fi
  log="$out/logs/$name.log"
  mkdir -p "$out/corpus/$name"
  status=ok
  # stdout is closed: the code under test logs every line it would log in the client.
  inputs=("$out/corpus/$name" "$root/fuzz/corpus/$name")
  [ -d "$root/fuzz/regressions/$name" ] && inputs+=("$root/fuzz/regressions/$name")
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
      -timeout="${FUZZ_INPUT_LIMIT:-10}" -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$name-" \
      "${inputs[@]}" >"$log" 2>&1; then
    summary=$(grep -m1 -E 'runtime error:|^==[0-9]+==ERROR|fuzz expectation broken|^SUMMARY:' "$log" || echo "failed")
    kept=$(grep -m1 -o "Test unit written to [^ ]*" "$log" | sed 's/Test unit written to //' || true)
    status="FAILED: $summary${kept:+; input kept in $kept}; log $log"
    failed=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  echo "fuzz $name: ${execs:-0} execs, $status"
done
exit $failed
