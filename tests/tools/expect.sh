#!/usr/bin/env bash
# Runs a command and checks its exit status and combined output.
# usage: expect.sh STATUS [--stdin TEXT] [--match RE]... [--line TEXT]... [--reject RE]...
#                         [--count N RE]... [--file PATH]... [--sequence RE]... -- COMMAND [ARG]...
# --stdin TEXT may hold \n escapes; RE is an extended regular expression matched per line;
# --line TEXT must be a whole line as it stands; the --sequence REs must match lines in the
# order given (other lines may come between).
set -uo pipefail

fail() { echo "expect.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "no expected status"
want_status="$1"; shift
input=""; matches=(); lines=(); rejects=(); counts=(); files=(); sequence=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case "$1" in
        --stdin) input="$2"; shift 2 ;;
        --match) matches+=("$2"); shift 2 ;;
        --line) lines+=("$2"); shift 2 ;;
        --reject) rejects+=("$2"); shift 2 ;;
        --count) counts+=("$2" "$3"); shift 3 ;;
        --file) files+=("$2"); shift 2 ;;
        --sequence) sequence+=("$2"); shift 2 ;;
        *) fail "unknown option $1" ;;
    esac
done
[ $# -ge 2 ] || fail "no command after --"
shift

output="$(printf '%b' "$input" | "$@" 2>&1)"
status=$?
printf '%s\n' "$output"
echo "---- exit status $status"

[ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
for re in "${matches[@]+"${matches[@]}"}"; do
    grep -Eq -- "$re" <<<"$output" || fail "no line matches: $re"
done
for line in "${lines[@]+"${lines[@]}"}"; do
    grep -Fxq -- "$line" <<<"$output" || fail "no line reads: $line"
done
for re in "${rejects[@]+"${rejects[@]}"}"; do
    ! grep -Eq -- "$re" <<<"$output" || fail "a line matches: $re"
done
for ((i = 0; i < ${#counts[@]}; i += 2)); do
    n="$(grep -Ec -- "${counts[i + 1]}" <<<"$output")"
    [ "$n" -eq "${counts[i]}" ] || fail "$n lines match ${counts[i + 1]}, expected ${counts[i]}"
done
for f in "${files[@]+"${files[@]}"}"; do
    [ -s "$f" ] || fail "missing or empty file: $f"
done
next=0
while IFS= read -r line && [ "$next" -lt "${#sequence[@]}" ]; do
    [[ "$line" =~ ${sequence[next]} ]] && next=$((next + 1))
done <<<"$output"
[ "$next" -eq "${#sequence[@]}" ] || fail "no line matches, in sequence: ${sequence[next]}"
echo "expect.sh: ok"
