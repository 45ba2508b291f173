#!/usr/bin/env bash
# tools/run-fuzz must fail when a fuzz program finds something or a corpus is missing, and pass
# when every program ends cleanly. The programs here are stand-ins that behave like libFuzzer.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run_fuzz=$here/../run-fuzz
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/mod/fuzz/corpus/clean" "$tmp/src/mod/fuzz/corpus/crashy" "$tmp/build/mod"
echo seed >"$tmp/src/mod/fuzz/corpus/clean/a"
echo seed >"$tmp/src/mod/fuzz/corpus/crashy/a"
printf '#!/usr/bin/env bash\necho "Done 10 runs"\nexit 0\n' >"$tmp/build/mod/fuzz_clean"
printf '#!/usr/bin/env bash\necho "==1==ERROR: AddressSanitizer: heap-buffer-overflow"\nkill -SEGV $$\n' >"$tmp/build/mod/fuzz_crashy"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tmp/build/mod/fuzz_nocorpus"
chmod +x "$tmp/build/mod/"fuzz_*
failures=0
expect() {
  local want=$1; shift
  TW_SOURCE_DIR=$tmp/src "$run_fuzz" 1 "$@" >/dev/null 2>&1
  local got=$?
  if { [ "$want" = pass ] && [ $got -ne 0 ]; } || { [ "$want" = fail ] && [ $got -eq 0 ]; }; then
    echo "expected $want for $*, status $got"
    failures=$((failures + 1))
  fi
}
expect pass "$tmp/build/mod/fuzz_clean"
expect fail "$tmp/build/mod/fuzz_crashy"
expect fail "$tmp/build/mod/fuzz_crashy" "$tmp/build/mod/fuzz_clean"
expect fail "$tmp/build/mod/fuzz_clean" "$tmp/build/mod/fuzz_crashy"
expect fail "$tmp/build/mod/fuzz_nocorpus"
expect fail "$tmp/build/mod/fuzz_missing"
[ $failures -eq 0 ] && echo "run-fuzz: all cases behave" || exit 1
