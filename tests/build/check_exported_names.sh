#!/usr/bin/env bash
# The libcurl functions that the program defines (the loader's forwarders, net/curl_library) are
# its own: no program of the build exports a "curl_" symbol, not even one linked with
# --export-dynamic. Exported, they would stand in for the libcurl of a library the process loads
# later, and handles would cross between two libcurls.
#   check_exported_names.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
    exported=$(nm -D --defined-only "$program" | awk '$3 ~ /^curl_/ {print $3}')
    if [ -n "$exported" ]; then
        echo "$(basename "$program") exports libcurl's names:" $exported >&2
        status=1
    fi
done
exit $status
