#!/usr/bin/env bash
# two_nats.sh NODE_PROGRAM TRANSPORT: has a caller reach a callee through a relay, each behind a NAT of its own.
#
#   caller 10.0.2.2 -- nat2 198.51.100.2 --+-- 198.51.100.3 nat3 -- 10.0.3.2 callee
#                                  relay 198.51.100.1
#
# Start it in new network and mount namespaces. Nothing leads out of them, and they vanish with its processes.
set -euo pipefail
program=$1 transport=$2
PATH+=:/usr/sbin:/sbin

if [[ $(ip -oneline address show up | wc -l) != 0 ]]; then
    echo "this network namespace is in use" >&2
    exit 2
fi
mount -t tmpfs tmpfs /run

ip link add internet up type bridge
ip address add 198.51.100.1/24 dev internet

add_home() {
    local nat=nat$1 home=home$1
    ip netns add "$nat"
    ip netns add "$home"
    ip link add "$nat" up master internet type veth peer name wan netns "$nat"
    ip -netns "$nat" link add lan up type veth peer name eth0 netns "$home"
    ip -netns "$nat" link set wan up
    ip -netns "$nat" address add "198.51.100.$1/24" dev wan
    ip -netns "$nat" address add "10.0.$1.1/24" dev lan
    ip -netns "$home" link set eth0 up
    ip -netns "$home" address add "10.0.$1.2/24" dev eth0
    ip -netns "$home" route add default via "10.0.$1.1"
    ip netns exec "$nat" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
    # A home router: only answers come in.
    ip netns exec "$nat" nft -f - <<'RULES'
table ip router {
    chain input { type filter hook input priority filter; policy drop; }
    chain forward { type filter hook forward priority filter; iifname wan ct state != established drop; }
    chain postrouting { type nat hook postrouting priority srcnat; oifname wan masquerade; }
}
RULES
}
add_home 2
add_home 3

# Starts a node that runs until this script ends, and waits until it is ready.
start() {
    local name=$1 input
    shift
    exec {input}> >("$@" "$program" "$transport" "$name" >"/run/$name.log" 2>&1)
    until grep -qsx ready "/run/$name.log"; do
        kill -0 $!
        sleep 0.02
    done
}
trap 'tail -n 50 /run/*.log' EXIT

start relay
start callee ip netns exec home3
ip netns exec home2 "$program" "$transport" caller
