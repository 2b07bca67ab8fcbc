#!/bin/sh
# Restarts under load: wrk keeps the json workload (GET /kelvra/version) going at full speed while
# the service is restarted with SIGHUP RESTARTS times in a row, one every INTERVAL seconds. wrk's
# summary gives the requests served, the socket errors and the non-2xx answers; its latency
# maximum is the longest a client waited.
#
#   bench/graceful_restart.sh [BINARY]    (default build/kelvra-workflow)
#   RESTARTS=10 INTERVAL=2 THREADS=4 CONNECTIONS=64 PORT=18431 bench/graceful_restart.sh
set -eu
binary=$(realpath "${1:-build/kelvra-workflow}")
restarts=${RESTARTS:-10}
interval=${INTERVAL:-2}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
port=${PORT:-18431}
duration=$((restarts * interval + 4))

dir=$(mktemp -d)
trap 'kill $(cat "$dir/pid") 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir "$dir/conf"
printf 'HTTPAddr = 127.0.0.1\nHTTPPort = %s\nGraceful = true\n' "$port" >"$dir/conf/app.conf"
cd "$dir"
"$binary" >out.log 2>err.log &
echo $! >pid
sleep 1

wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/kelvra/version" \
    >wrk.log &
wrkPid=$!
sleep 2
i=0
while [ "$i" -lt "$restarts" ]; do
    old=$(cat pid)
    kill -HUP "$old"
    # The successor's pid, from the old process's "restarted" line.
    until grep -q "process $old restarted: process" out.log; do sleep 0.01; done
    sed -n "s/.*process $old restarted: process \([0-9]*\) serves now.*/\1/p" out.log >pid
    i=$((i + 1))
    sleep "$interval"
done
wait "$wrkPid"
cat wrk.log
echo "restarts: $(grep -c 'restarted: process' out.log), drained: $(grep -c 'drained' out.log)"
