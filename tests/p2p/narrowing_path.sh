#!/usr/bin/env bash
# narrowing_path.sh NODE_PROGRAM TRANSPORT HIGH_KBIT HIGH_SECONDS LOW_KBIT LOW_SECONDS [joined|bulk]: streams from a
# sender to a receiver over a path whose rate falls from HIGH_KBIT to LOW_KBIT after HIGH_SECONDS. With "joined", a
# second sender on the same host, the joiner, starts its own stream at the fall; with "bulk", a TCP download from a
# server behind the sender's host starts then, through the same queue, as a browser fetching a file beside a call.
#
#   sender, joiner 198.51.100.1 --[ rate limit, 250 ms of queue ]--> 198.51.100.2 receiver
#   server 203.0.113.1 --------------^
#
# Prints for each second after the fall "after N dropped D": the datagrams that the narrow hop dropped in it; then the
# lines of the ends, for the last seconds at the high rate and all at the low one: the receiver's
# "second S pictures P latency_ms L worst_ms W" (of the last picture, and of the latest), the sender's
# "second S share_kbps K" with its tunnel's figures, and the joiner's the same as "joiner second S share_kbps K".
# Start it in new network and mount namespaces. Nothing leads out of them, and they vanish with its processes.
set -euo pipefail
program=$1 transport=$2 high=$3 high_seconds=$4 low=$5 low_seconds=$6 beside=${7:-}
PATH+=:/usr/sbin:/sbin

if [[ $(ip -oneline address show up | wc -l) != 0 ]]; then
    echo "this network namespace is in use" >&2
    exit 2
fi
mount -t tmpfs tmpfs /run

ip netns add sender
ip netns add receiver
ip link add name narrow netns sender type veth peer name wide netns receiver
ip -netns sender link set narrow up
ip -netns receiver link set wide up
ip -netns sender address add 198.51.100.1/24 dev narrow
ip -netns receiver address add 198.51.100.2/24 dev wide

# A queue of a quarter of a second at the rate, as a modest router or modem has.
limit() {
    ip netns exec sender tc qdisc "$1" dev narrow root handle 1: tbf rate "${2}kbit" burst 3000 \
        limit $(($2 * 1000 / 8 / 4 + 3000))
}
limit add "$high"

dropped() {
    ip netns exec sender tc -s qdisc show dev narrow | sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' | tail -n 1
}

# Starts a node in a namespace that runs until this script ends, and waits until it is ready.
start() {
    local namespace=$1 name=$2 input
    exec {input}> >(ip netns exec "$namespace" "$program" "$transport" "$name" >"/run/$name.log" 2>&1)
    until grep -qsx ready "/run/$name.log"; do
        kill -0 $!
        sleep 0.02
    done
}
# The download's server sends as fast as TCP lets it, for as long as the script runs, and its sink reads and forgets.
# The server has a host of its own, so that its queue is the router's and not one that its own sockets hold back.
ip netns add server
ip link add name serve netns server type veth peer name route netns sender
ip -netns server link set serve up
ip -netns sender link set route up
ip -netns server address add 203.0.113.1/24 dev serve
ip -netns sender address add 203.0.113.2/24 dev route
ip -netns server route add default via 203.0.113.2
ip -netns receiver route add 203.0.113.0/24 via 198.51.100.1
ip netns exec sender sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
bulk_port=8700
bulk_sink="
import socket
server = socket.create_server(('198.51.100.2', $bulk_port))
connection, _ = server.accept()
while connection.recv(65536):
    pass"
bulk_source="
import socket
connection = socket.create_connection(('198.51.100.2', $bulk_port))
block = bytes(65536)
while True:
    connection.sendall(block)"

bulk=()
trap 'kill "${bulk[@]}" 2>/dev/null || true; grep -v "^second" /run/*.log | tail -n 50 >&2' EXIT

start receiver receiver
start sender sender
sleep "$high_seconds"
limit change "$low"
[[ $beside == joined ]] && start sender joiner
if [[ $beside == bulk ]]; then
    ip netns exec receiver python3 -c "$bulk_sink" >/dev/null 2>&1 &
    bulk+=($!)
    until ip netns exec receiver ss -Htln | grep -q ":$bulk_port "; do sleep 0.02; done
    ip netns exec server python3 -c "$bulk_source" >/dev/null 2>&1 &
    bulk+=($!)
fi
before=$(dropped)
for ((second = 1; second <= low_seconds; ++second)); do
    sleep 1
    now=$(dropped)
    echo "after $second dropped $((now - before))"
    before=$now
done
for name in receiver sender; do
    grep '^second' "/run/$name.log" | tail -n $((low_seconds + 10))
done
if [[ $beside == joined ]]; then
    grep '^second' /run/joiner.log | tail -n "$low_seconds" | sed 's/^/joiner /'
fi
