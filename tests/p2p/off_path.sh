#!/usr/bin/env bash
# off_path.sh NODE_PROGRAM TRANSPORT: streams from a sender to a receiver, as narrowing_path.sh does, while a stranger
# on their bridge, which sees none of their datagrams, sends datagrams with their addresses for 10 s of each attack.
#
#   sender 198.51.100.1 ---+
#   receiver 198.51.100.2 -+- bridge
#   stranger 198.51.100.3 -+
#
# Prints the receiver's lines, "second S pictures P latency_ms L worst_ms W strange X" and "released V" where its link
# ends, among "calm" once the stream runs, "attack NAME" as each attack starts with the stranger's "sent N bytes B" at
# its end, and "attack none" after the last. The calm and each attack end on "counted MS sender N B receiver N B": how
# long it lasted, and the UDP datagrams that each end sent in it with the bytes of their IP packets. Then the sender's
# "released V" lines, if any, as "sender released V"; and last "closed after MS": how long the receiver took to hear
# that the sender stopped, or "closed never".
# Start it in new network and mount namespaces. Nothing leads out of them, and they vanish with its processes.
set -euo pipefail
program=$1 transport=$2
PATH+=:/usr/sbin:/sbin
here=$(dirname "$0")

if [[ $(ip -oneline address show up | wc -l) != 0 ]]; then
    echo "this network namespace is in use" >&2
    exit 2
fi
mount -t tmpfs tmpfs /run

ip link add name bridge type bridge
ip link set bridge up
host=0
for name in sender receiver stranger; do
    host=$((host + 1))
    ip netns add "$name"
    ip link add name "$name" netns "$name" type veth peer name "to_$name"
    ip link set "to_$name" master bridge up
    ip -netns "$name" link set "$name" up
    ip -netns "$name" address add "198.51.100.$host/24" dev "$name"
done
# What each end sends, counted where its packets leave it, so that the stranger's count of its own compares.
for name in sender receiver; do
    ip netns exec "$name" nft -f - <<<"table ip count { chain out { type filter hook output priority 0; \
        meta l4proto udp counter; }; }"
done
sent() {
    ip netns exec "$1" nft list chain ip count out | sed -n 's/.*counter packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# Starts a node in a namespace, with its input on a descriptor of ours, and waits until it is ready.
start() {
    local namespace=$1 name=$2 role=$3 input
    exec {input}> >(ip netns exec "$namespace" "$program" "$transport" "$role" >>"/run/$name.log" 2>&1)
    eval "input_$name=$input"
    until grep -qsx ready "/run/$name.log"; do
        kill -0 $!
        sleep 0.02
    done
}
trap 'grep -v "^second" /run/*.log | tail -n 50 >&2' EXIT

start receiver receiver receiver
# A sender whose rate stays put, so that a calm and an attack of the same length compare.
start sender sender steady_sender
# The stranger is told the sender's port, as one that has learned it once.
sender_port=$(ip netns exec sender ss -Hun state all | awk '{ split($4, local, ":"); print local[2]; exit }')
# The receiver's lines and ours go to one file, each appended whole.
note() { echo "$*" >>/run/receiver.log; }
sleep 3
# What both ends sent from count_start to count_end, as "counted MS sender N B receiver N B".
snapshot() { echo "$(date +%s%3N) $(sent sender) $(sent receiver)"; }
count_start() { started=$(snapshot); }
count_end() {
    local -a from to
    read -ra from <<<"$started"
    read -ra to <<<"$(snapshot)"
    note "counted $((to[0] - from[0])) sender $((to[1] - from[1])) $((to[2] - from[2]))" \
        "receiver $((to[3] - from[3])) $((to[4] - from[4]))"
}
note calm
count_start
sleep 10
count_end
for attack in releases releases_from_every_port fragments acks; do
    note "attack $attack"
    count_start
    note "$(ip netns exec stranger python3 "$here/off_path_stranger.py" "$transport" "$attack" "$sender_port" 10)"
    count_end
done
note "attack none"
sleep 3

stopped=$(date +%s%3N)
eval "exec $input_sender>&-"
closed=never
for ((wait = 0; wait < 500; ++wait)); do
    if grep -q '^released' /run/receiver.log; then
        closed=$(($(date +%s%3N) - stopped))
        break
    fi
    sleep 0.01
done
grep -Ev '^(ready|$)' /run/receiver.log || true
grep '^released' /run/sender.log | sed 's/^/sender /' || true
echo "closed after $closed"
