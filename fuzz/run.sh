#!/usr/bin/env bash
# Runs every harness of a fuzzing build: fuzz/run.sh BUILD_DIR [NAME...]
#   FUZZ_SECONDS  run time of each harness (default 60)
#   FUZZ_JOBS     harnesses run at once (default 1)
#   FUZZ_RSS_MB   memory cap of each harness in MB (default 2048)
#   FUZZ_TIMEOUT  time limit of one input in seconds (default 10)
#   FUZZ_MAX_LEN  longest input in bytes (default 16384)
#   FUZZ_FLAGS    further libFuzzer flags, e.g. "-use_value_profile=1"
#   FUZZ_LONG_SECONDS  run time of each harness's second pass on its seeds
#                 with long inputs (default FUZZ_SECONDS / 5, at least 1;
#                 0 leaves that pass out)
#   FUZZ_LONG_LEN longest input of that pass in bytes (default 1048576)
# The working corpus, logs and crash artifacts go to BUILD_DIR/fuzz-run; the
# seeds in fuzz/corpus are copied, never written. The reproducers in
# fuzz/regressions/<name> are replayed first. After its run, each harness
# starts again from its seeds alone with inputs up to FUZZ_LONG_LEN bytes
# (grown at once, not step by step), so that work that grows faster than
# the input shows as a time-out. Fails when any harness reported a crash,
# leak, time-out, memory overrun or sanitizer finding.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [NAME...]}" && pwd)"
shift
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
rss="${FUZZ_RSS_MB:-2048}"
timeout="${FUZZ_TIMEOUT:-10}"
max_len="${FUZZ_MAX_LEN:-16384}"
long_seconds="${FUZZ_LONG_SECONDS:-$(( seconds / 5 > 0 ? seconds / 5 : 1 ))}"
long_len="${FUZZ_LONG_LEN:-1048576}"
read -r -a flags <<<"${FUZZ_FLAGS:-}"
work="$build/fuzz-run"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && names+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no harness built in $build/fuzz" >&2; exit 1; }

# The seeds of a harness: its own folder, and the shared documents for every
# harness that reads XML.
seed_dirs() {
  case "$1" in
    expr | units | vantle_* | session | args | options | env | check_registry) echo "$here/corpus/$1" ;;
    *) echo "$here/corpus/documents"; [ -d "$here/corpus/$1" ] && echo "$here/corpus/$1" ;;
  esac
  return 0
}

dict_of() {
  if [ -f "$here/dict/$1.dict" ]; then echo "$here/dict/$1.dict"; else echo "$here/dict/kivo_xml.dict"; fi
}

# One libFuzzer run: run_pass NAME CORPUS MAX_LEN SECONDS LOG [FLAGS...];
# its exit status.
run_pass() {
  local name="$1" corpus="$2" len="$3" secs="$4" log="$5"
  shift 5
  local artifacts="$work/artifacts/$name"
  mkdir -p "$artifacts"
  local extra=()
  [ -d "$here/regressions/$name" ] && extra+=("$here/regressions/$name")
  local rc=0
  ASAN_OPTIONS="detect_leaks=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/fuzz_$name" -max_total_time="$secs" -rss_limit_mb="$rss" \
      -timeout="$timeout" -max_len="$len" -dict="$(dict_of "$name")" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" ${flags[@]+"${flags[@]}"} \
      "$corpus" "${extra[@]}" >"$log" 2>&1 || rc=$?
  return "$rc"
}

run_one() {
  local name="$1"
  local corpus="$work/corpus/$name" long="$work/corpus-long/$name"
  local log="$work/logs/$name.log" long_log="$work/logs/$name.long.log"
  rm -rf "$long"
  mkdir -p "$corpus" "$long"
  local dir
  for dir in $(seed_dirs "$name"); do
    cp -n "$dir"/* "$corpus"/ 2>/dev/null || true
    cp -n "$dir"/* "$long"/ 2>/dev/null || true
  done
  local rc=0 pass="run"
  run_pass "$name" "$corpus" "$max_len" "$seconds" "$log" || rc=$?
  if [ "$rc" -eq 0 ] && [ "$long_seconds" -gt 0 ]; then
    pass="long-input run"
    run_pass "$name" "$long" "$long_len" "$long_seconds" "$long_log" -len_control=0 || rc=$?
    [ "$rc" -eq 0 ] || log="$long_log"
  fi
  echo "$rc" >"$work/status/$name"
  local execs
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/logs/$name.log" | grep -o '[0-9]*$' || echo '?')"
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $name clean ($execs inputs in ${seconds}s, then ${long_seconds}s up to $long_len bytes)"
  else
    echo "fuzz: $name FAILED in its $pass (exit $rc); log $log, artifacts $work/artifacts/$name"
    grep -E 'ERROR: |SUMMARY: |runtime error|Test unit written' "$log" | head -n 8 | sed 's/^/  /'
  fi
}

rm -rf "$work/status" "$work/logs"
mkdir -p "$work/status" "$work/logs"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  [ "$(cat "$work/status/$name" 2>/dev/null || echo 1)" -eq 0 ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing harnesses: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#names[@]} harnesses clean"
