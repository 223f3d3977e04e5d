#!/usr/bin/env bash
# scripts/memcheck.sh: valgrind memcheck over the command-line tool: the self-test, every
# command on the example files (examples/) and on the inputs of its failure paths, then the
# command tests (cli_tests, whose handlers run in-process). A run passes when valgrind
# reports nothing (no invalid access, no use of uninitialised memory, no leak) and the exit
# status and standard output are those of the same run without valgrind.
#
#   scripts/memcheck.sh                   uses build/release (./check builds it first)
#   scripts/memcheck.sh --build DIR       another build directory (not a sanitizer build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "${2:?--build needs a directory}" && pwd)"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "memcheck.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ! command -v valgrind >/dev/null 2>&1; then
  echo "memcheck.sh: valgrind is not installed" >&2
  exit 2
fi
cli="$build/cli/tessel_cli"
if [ ! -x "$cli" ]; then
  # shellcheck source=scripts/setup.sh
  source "$root/scripts/setup.sh"
  tessel_build "$(basename "$build")" Release
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# Definite, indirect and possible leaks count as errors; still-reachable memory does not.
vg=(valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes)
failures=0
runs=0

# check ARGS...: the tool natively, then under memcheck, with the same arguments.
check() {
  local want=0 got=0
  runs=$((runs + 1))
  (cd "$tmp" && "$cli" "$@") >"$tmp/native.out" 2>/dev/null || want=$?
  (cd "$tmp" && "${vg[@]}" --log-file="$tmp/vg.log" "$cli" "$@") >"$tmp/vg.out" 2>/dev/null || got=$?
  if [ -s "$tmp/vg.log" ] || [ "$got" != "$want" ] || ! cmp -s "$tmp/native.out" "$tmp/vg.out"; then
    failures=$((failures + 1))
    echo "memcheck FAILED: tessel_cli $* (status $got, $want without valgrind)"
    cat "$tmp/vg.log"
  fi
}

ex="$root/examples"
head -c 200 "$ex/harbour_cam.pgm" >"$tmp/short.pgm"
printf 'P5\n# a comment\n4 4\n255\n0123456789abcdef' >"$tmp/comment.pgm"
mkdir "$tmp/dir"

check --self-test
check
check no-such-command x
check dora-check "$ex/vendor_register.tsv"
check dora-check /dev/null
check dora-check "$tmp/dir"
check dora-check "$tmp/missing.tsv"
for sample in "$ex"/*.log "$ex"/*.txt; do
  [ -f "$sample" ] && check seatrac32-demo "$sample"
done
check seatrac32-demo /dev/null
check seatrac32-demo "$tmp/dir"
check seatrac32-demo "$tmp/missing.txt"
check gdpr-scrub "$ex/harbour_cam.pgm" "$tmp/out.pgm" 8 8 40 30
check gdpr-scrub "$ex/harbour_cam.pgm" "$tmp/out.pgm" 0 0 -1 -1
check gdpr-scrub "$ex/harbour_cam.pgm" "$tmp/out.pgm" 8 8 x 30
check gdpr-scrub "$ex/harbour_cam.pgm" "$tmp/out.pgm" 500 500 600 600
check gdpr-scrub "$ex/harbour_cam.pgm" /dev/full 8 8 40 30
check gdpr-scrub "$ex/harbour_cam.pgm" "$tmp/dir/none/out.pgm" 8 8 40 30
check gdpr-scrub "$tmp/short.pgm" "$tmp/out2.pgm" 8 8 40 30
check gdpr-scrub "$tmp/comment.pgm" "$tmp/out2.pgm" 0 0 2 2
check gdpr-scrub "$ex/vendor_register.tsv" "$tmp/out2.pgm" 0 0 2 2
check gdpr-scrub "$tmp/missing.pgm" "$tmp/out2.pgm" 0 0 2 2
echo "memcheck: $runs tool runs, $failures with findings"

# The command tests call the handlers in-process. The tool processes they also start are not
# followed: the runs above cover the tool, and following every child takes minutes (and
# changes the program name that some tests check).
tests="$build/tests/cli_tests"
if [ -x "$tests" ]; then
  status=0
  (cd "$root/tests" && "${vg[@]}" --log-file="$tmp/tests.log" "$tests" --gtest_brief=1) \
      >"$tmp/tests.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -s "$tmp/tests.log" ]; then
    failures=$((failures + 1))
    echo "memcheck FAILED: cli_tests (status $status)"
    tail -n 20 "$tmp/tests.out"
    cat "$tmp/tests.log"
  else
    echo "memcheck: cli_tests clean"
  fi
fi
[ "$failures" -eq 0 ]
