#!/usr/bin/env python3
"""The stranger of off_path.sh: off_path_stranger.py TRANSPORT ATTACK SENDER_PORT SECONDS

Sends, from a raw socket, datagrams of the transport with the sender's and the receiver's addresses as their sources,
for SECONDS, and prints "sent N bytes B" with the bytes of their IP packets.
"""
import random
import socket
import struct
import sys
import time

SENDER, RECEIVER, RECEIVER_PORT = "198.51.100.1", "198.51.100.2", 8607
RELEASE, DATA, ACK, ACK_REQUEST = 2, 10, 11, 12


class Transport:
    def __init__(self, jutp):
        self.numbers = 0x4000 if jutp else 10000
        self.plain, self.scrambled = (2, 3) if jutp else (1, 4)
        self.check_word = None if jutp else 0x6A70
        seed = 0x6A757470 if jutp else 0x70327078
        self.key = bytearray(1400)
        for i in range(1, len(self.key)):
            seed ^= (seed << 13) & 0xFFFFFFFF
            seed ^= seed >> 17
            seed ^= (seed << 5) & 0xFFFFFFFF
            self.key[i] = seed >> 24

    @staticmethod
    def checksum(data):
        padded = data + (b"\0" if len(data) % 2 else b"")
        total = 0
        for (word,) in struct.iter_unpack("<H", padded):
            total ^= word
        return total

    def datagram(self, kind, latest, number, body=b"", flags=0, scramble=False):
        head = bytearray(struct.pack("<BBHHH", kind | self.plain << 4, flags, latest, number, 0))
        data = head + body
        word = self.check_word if self.check_word is not None and not scramble else self.checksum(bytes(data))
        struct.pack_into("<H", data, 6, word)
        if scramble:
            data = bytearray(b ^ k for b, k in zip(data, self.key))
            data[0] = (data[0] & 0x8F) | self.scrambled << 4
        return bytes(data)


class RawSender:
    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.count = 0
        self.bytes = 0

    def send(self, source, source_port, target, target_port, payload):
        udp = struct.pack("!HHHH", source_port, target_port, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(source),
                         socket.inet_aton(target))
        try:
            self.socket.sendto(ip + udp, (target, 0))
        except OSError:
            time.sleep(0.001)
            return
        self.count += 1
        self.bytes += len(ip) + len(udp)


def main():
    kind, attack, sender_port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    wire = Transport(kind == "jutp")
    raw = RawSender()
    rng = random.Random(7)
    n = wire.numbers
    to_receiver = (SENDER, sender_port, RECEIVER, RECEIVER_PORT)
    to_sender = (RECEIVER, RECEIVER_PORT, SENDER, sender_port)

    def releases(step):
        # Unnumbered, old and ahead as for tunnels whose numbers all started at 9001, and any; plain and scrambled.
        # One each way at a time, so that each comes after the ends have settled what the one before stirred.
        kind, scramble = divmod(step % 8, 2)
        number = (n, (9001 + step) % n, (13000 - step) % n, rng.randrange(n))[kind]
        raw.send(*to_receiver, wire.datagram(RELEASE, 0, number, scramble=bool(scramble)))
        raw.send(*to_sender, wire.datagram(RELEASE, 0, number, scramble=bool(scramble)))

    def releases_from_every_port(step):
        # A stranger that knows no port of the sender's tries them all, towards the sender from the receiver's.
        port = 1024 + step % (65536 - 1024)
        for scramble in (False, True):
            raw.send(SENDER, port, RECEIVER, RECEIVER_PORT, wire.datagram(RELEASE, n, n, scramble=scramble))
            raw.send(RECEIVER, RECEIVER_PORT, SENDER, port, wire.datagram(RELEASE, n, n, scramble=scramble))

    def fragments(step):
        # A whole message for link 1, with a picture's time of 0, under every number.
        number = step % n
        body = struct.pack("<HHIQ", number, 12, 1, 0)
        raw.send(*to_receiver, wire.datagram(DATA, number, number, body, flags=0xC0))

    def acks(step):
        for route in (to_receiver, to_sender):
            bases = struct.pack("<HHBBBBQ", rng.randrange(n) | 0x8000, rng.randrange(n), 0, 8, 0, 0,
                                rng.getrandbits(64))
            raw.send(*route, wire.datagram(ACK, rng.randrange(n), rng.randrange(n), bases))
            raw.send(*route, wire.datagram(ACK_REQUEST, 0, rng.randrange(n)))

    # Steps a second: the releases and acks at 400 datagrams a second each way, the sweeps over all in a second.
    plan = {"releases": (releases, 400), "releases_from_every_port": (releases_from_every_port, 64512 // seconds),
            "fragments": (fragments, n), "acks": (acks, 200)}
    act, rate = plan[attack]
    start = time.monotonic()
    step = 0
    while (elapsed := time.monotonic() - start) < seconds:
        due = int(elapsed * rate) + 1
        while step < due:
            act(step)
            step += 1
        time.sleep(0.002)
    print(f"sent {raw.count} bytes {raw.bytes}", flush=True)


if __name__ == "__main__":
    main()
