#!/usr/bin/env bash
# Every program that links the HTTP client exports the nghttp2 stand-ins, the program itself among
# them, and the check says so of a planted twin linked the way that lost them (an archive's
# stand-ins made local), so that it cannot pass by finding nothing.
#   check_stand_ins_exported.sh CHECK PROGRAM_LIST PROGRAM TWIN
set -euo pipefail
check=$1
list=$2
program=$3
twin=$4
mapfile -t programs < "$list"
grep -qxF "$program" "$list" || { echo "$list does not list $program" >&2; exit 1; }
"$check" "${programs[@]}"
if refusal=$("$check" "$twin" 2>&1); then
    echo "the check passed $twin, whose stand-ins are local" >&2
    exit 1
fi
grep -q "does not export nghttp2_session_callbacks_set_on_frame_recv_callback" <<<"$refusal" || {
    echo "the check refused $twin for another reason: $refusal" >&2
    exit 1
}
echo "${#programs[@]} programs export the stand-ins; the planted twin is refused"
