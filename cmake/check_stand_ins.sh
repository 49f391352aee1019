#!/usr/bin/env bash
# A program that links the HTTP client exports both nghttp2 stand-ins (src/net/stream_watch.h) from
# its own dynamic symbol table: libcurl binds its nghttp2 calls to the program's definitions only
# when they are there, defined in the program's code. Without them libcurl's HTTP/2 streams are
# not heard, and early HTTP/2 answers fall back on libcurl's own handling.
#   check_stand_ins.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
    exported=$(nm -D --defined-only "$program" | awk '$2 == "T" {print $3}')
    for name in nghttp2_session_callbacks_set_on_frame_recv_callback \
                nghttp2_session_callbacks_set_on_stream_close_callback; do
        if ! grep -qxF "$name" <<<"$exported"; then
            echo "$(basename "$program") does not export $name (nm -D): libcurl's HTTP/2 streams" \
                 "would go unheard" >&2
            status=1
        fi
    done
done
exit $status
