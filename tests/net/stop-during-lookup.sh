#!/bin/sh
# Ctrl-C or SIGTERM while the server's name is being looked up ends movara-cli at once with
# the stop's status, and a broker's name that is never answered does not hold up monitor's
# readings. Runs under with-silent-name-server.sh: the name server on 127.0.0.1:53 is a socat
# that takes every question and never answers.
set -u
cli=$1
sim=$2
socat -u UDP-RECV:53,bind=127.0.0.1 /dev/null &
server=$!
trap 'kill $server 2>/dev/null' EXIT
sleep 0.2
failed=0
for case in "read INT 130" "read TERM 143" "monitor INT 130" "monitor TERM 143"; do
    set -- $case
    err=$(mktemp)
    start=$(date +%s%N)
    "$cli" "$1" --port tcp://line-server.example:4001 --timeout 20000 2>"$err" &
    pid=$!
    sleep 0.5
    kill -"$2" $pid
    wait $pid
    status=$?
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    if [ "$status" != "$3" ] || [ "$took" -gt 4000 ] || [ -s "$err" ]; then
        echo "$1 stopped by SIG$2 during the lookup: exit $status after $took ms (want $3 within 4000 ms): $(cat "$err")"
        failed=1
    fi
    rm -f "$err"
done

# Five readings, 0.2 s apart, then up to 5 s for the queue: well within 12 s, none published.
folder=$(mktemp -d)
"$sim" > "$folder/sim" &
simulator=$!
trap 'kill $server $simulator 2>/dev/null; rm -rf "$folder"' EXIT
while [ ! -s "$folder/sim" ]; do sleep 0.05; done
start=$(date +%s%N)
timeout -s KILL 30 "$cli" monitor --port "$(head -n 1 "$folder/sim")" --interval 0.2 --count 5 \
    --mqtt mqtt://broker.example:1883 --site lookup >"$folder/out" 2>"$folder/err"
status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
readings=$(grep -c temperature "$folder/out")
if [ "$status" != 6 ] || [ "$took" -gt 12000 ] || [ "$readings" != 5 ]; then
    echo "monitor with a broker whose name is never answered: exit $status after $took ms, $readings readings (want 6 within 12000 ms, 5 readings): $(cat "$folder/err")"
    failed=1
fi
exit $failed
