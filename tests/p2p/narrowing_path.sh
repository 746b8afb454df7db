#!/usr/bin/env bash
# narrowing_path.sh NODE_PROGRAM TRANSPORT HIGH_KBIT HIGH_SECONDS LOW_KBIT LOW_SECONDS [joined]: streams from a sender
# to a receiver over a path whose rate falls from HIGH_KBIT to LOW_KBIT after HIGH_SECONDS. With "joined", a second
# sender on the same host, the joiner, starts its own stream at the fall.
#
#   sender, joiner 198.51.100.1 --[ rate limit, 250 ms of queue ]--> 198.51.100.2 receiver
#
# Prints for each second after the fall "after N dropped D": the datagrams that the narrow hop dropped in it; then the
# lines of the ends, for the last seconds at the high rate and all at the low one: the receiver's
# "second S pictures P latency_ms L", the sender's "second S share_kbps K" with its tunnel's figures, and the joiner's
# the same as "joiner second S share_kbps K".
# Start it in new network and mount namespaces. Nothing leads out of them, and they vanish with its processes.
set -euo pipefail
program=$1 transport=$2 high=$3 high_seconds=$4 low=$5 low_seconds=$6 joined=${7:-}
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
trap 'grep -v "^second" /run/*.log | tail -n 50 >&2' EXIT

start receiver receiver
start sender sender
sleep "$high_seconds"
limit change "$low"
[[ $joined == joined ]] && start sender joiner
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
if [[ $joined == joined ]]; then
    grep '^second' /run/joiner.log | tail -n "$low_seconds" | sed 's/^/joiner /'
fi
