#!/usr/bin/env bash
# tests/readme_examples.sh examples|shared README TESSEL_CLI TESSEL_LINK SOURCE_DIR SHARED_DIR
#
# Runs the examples of README.md that are marked runnable: a code block whose line before is
#   <!-- example: runs -->           each command must exit 0
#   <!-- example: runs, output -->   also, on the example files, print exactly what the block shows
# In a ```sh block every line is a command; in a plain ``` block the lines that start with "$ "
# are the commands and the lines after each, up to the next command, its output (standard output
# and standard error). Blocks that need something installed first (an install prefix, the Python
# environment, cross tools) or run the checks themselves carry no marker.
#
# The marked blocks run in order, in one scratch folder holding a copy of examples/, as one
# session: "./tessel link" becomes TESSEL_LINK, "./tessel" TESSEL_CLI and "/tmp/" the scratch
# folder. Every example whose block encodes a file with "tessel link encode ... IN > F"
# and decodes with "tessel link decode ... > OUT" is a round trip: OUT must equal IN byte for byte.
#
# examples: one session on the repository's files.
# shared:   one session per log of SHARED_DIR/data/telemetry, the log standing in for
#           examples/survey_nmea.log; exit 77 (skipped) when that folder is absent.
set -uo pipefail
[ $# -eq 6 ] || { echo "usage: $0 examples|shared README TESSEL_CLI TESSEL_LINK SOURCE_DIR SHARED_DIR" >&2; exit 2; }
data="$1" readme="$2" cli="$3" link="$4" src="$5" shared="$6"
logs_dir="$shared/data/telemetry"
if [ "$data" = shared ] && ! compgen -G "$logs_dir/*" >/dev/null; then
  echo "Skipped: no shared logs in $logs_dir"
  exit 77
fi
for tool in "$cli" "$link"; do
  [ -x "$tool" ] || { echo "readme_examples: $tool is not built" >&2; exit 2; }
done
# Absolute paths: the examples run in a scratch folder.
cli="$(realpath "$cli")" link="$(realpath "$link")" src="$(realpath "$src")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each marked block as three files: N.mode (runs or output), N.kind (sh or transcript), N.body.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  function fail(msg) { print FILENAME ":" FNR ": " msg > "/dev/stderr"; bad = 1; exit 1 }
  inblock && /^```/ { inblock = 0; close(dir "/" n ".body"); next }
  inblock { print > (dir "/" n ".body"); next }
  marker && !/^```/ { fail("an example marker must be followed by a code block") }
  marker {
    n++
    printf "%s\n", marker > (dir "/" n ".mode"); close(dir "/" n ".mode")
    printf "%s\n", ($0 ~ /^```sh *$/ ? "sh" : "transcript") > (dir "/" n ".kind"); close(dir "/" n ".kind")
    printf "" > (dir "/" n ".body")
    inblock = 1; marker = ""; next
  }
  /^<!-- example: runs -->$/ { marker = "runs"; next }
  /^<!-- example: runs, output -->$/ { marker = "output"; next }
  /^<!-- example:/ { fail("unknown example marker: " $0) }
  END { if (!bad && (marker || inblock)) fail("example marker or block left open at the end") }
' "$readme" || exit 1
blocks="$(find "$work/blocks" -name '*.body' | wc -l)"
[ "$blocks" -gt 0 ] || { echo "readme_examples: no marked examples in $readme" >&2; exit 1; }

# subst COMMAND LOG: the command with the tool paths, /tmp of this run and LOG (when given) for
# examples/survey_nmea.log.
subst() {
  local c="$1"
  c="${c//.\/tessel link/$(printf '%q' "$link")}"
  c="${c//.\/tessel/$(printf '%q' "$cli")}"
  c="${c//\/tmp\//$(printf '%q' "$scratch")/}"
  [ -z "$2" ] || c="${c//examples\/survey_nmea.log/$(printf '%q' "$2")}"
  printf '%s' "$c"
}

failures=0 commands=0 round_trips=0
encode_re='link encode .* ([^ ]+) > [^ ]+$'
decode_re='link decode .*> ([^ ]+)$'
fail() { echo "FAIL [$run] $*" >&2; failures=$((failures + 1)); }

# run_session NAME LOG: every marked block in a fresh scratch folder; LOG (may be empty) stands
# in for examples/survey_nmea.log.
run_session() {
  run="$1"
  local log="$2" i kind mode line cmd expected encoded out status ran
  scratch="$work/run-$run"
  mkdir "$scratch"
  cp -R "$src/examples" "$scratch/examples"
  for ((i = 1; i <= blocks; i++)); do
    kind="$(cat "$work/blocks/$i.kind")" mode="$(cat "$work/blocks/$i.mode")"
    # The commands of the block, one per line, each followed by its expected output lines
    # prefixed with a tab.
    if [ "$kind" = sh ]; then
      grep -v '^[[:space:]]*\(#.*\)\?$' "$work/blocks/$i.body"
    else
      awk '/^\$ / { print substr($0, 3); next } { print "\t" $0 }' "$work/blocks/$i.body"
    fi >"$work/steps"
    printf '\n' >>"$work/steps"   # ends the last command
    cmd="" expected="" encoded="" ran=0
    while IFS= read -r line; do
      if [ "${line:0:1}" = $'\t' ]; then
        expected+="${line:1}"$'\n'
        continue
      fi
      if [ -n "$cmd" ]; then
        commands=$((commands + 1)) ran=$((ran + 1))
        (cd "$scratch" && bash -o pipefail -c "$(subst "$cmd" "$log")") >"$work/out" 2>&1
        status=$?
        if [ $status -ne 0 ]; then
          fail "block $i: \`$cmd\` exited $status:"
          sed 's/^/    /' "$work/out" >&2
        elif [ "$mode" = output ] && [ "$run" = examples ] &&
             ! diff <(printf '%s' "$expected") "$work/out" >"$work/diff"; then
          fail "block $i: \`$cmd\` printed other than the README shows (< README, > printed):"
          sed 's/^/    /' "$work/diff" >&2
        fi
        # Round trips: "tessel link encode ... IN > F" then "tessel link decode ... > OUT".
        if [[ "$cmd" =~ $encode_re ]]; then
          encoded="${BASH_REMATCH[1]}"
        elif [[ "$cmd" =~ $decode_re ]] && [ -n "$encoded" ] && [ $status -eq 0 ]; then
          out="${BASH_REMATCH[1]}"
          round_trips=$((round_trips + 1))
          (cd "$scratch" && eval "cmp -- $(subst "$encoded" "$log") $(subst "$out" "$log")") >"$work/out" 2>&1 ||
            { fail "block $i: decoded $out differs from $encoded:"; sed 's/^/    /' "$work/out" >&2; }
        fi
      fi
      cmd="$line" expected=""
    done <"$work/steps"
    [ $ran -gt 0 ] || fail "block $i: a marked block without a command"
  done
}

if [ "$data" = examples ]; then
  run_session examples ""
  sessions=1
else
  sessions=0
  for log in "$logs_dir"/*; do
    run_session "$(basename "$log")" "$log"
    sessions=$((sessions + 1))
  done
fi
echo "$blocks marked examples, $sessions session(s): $commands commands, $round_trips round trips, $failures failures"
# A marker set lost from the link examples would leave nothing to compare: that is a failure too.
[ $round_trips -ge $sessions ] || { echo "readme_examples: no round trip among the examples" >&2; exit 1; }
[ $failures -eq 0 ]
