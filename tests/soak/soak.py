"""Runs churn.js in jme_host while peers connect, stall and are killed: soak.py JME_HOST MINUTES [--sanitized]

Fails unless the host answers throughout, its threads, descriptors and memory stay flat, and it ends cleanly. A
sanitizer's allocator holds memory back, so with --sanitized leaks are left to the sanitizer.
"""
import json
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CHURN_SECONDS, REST_SECONDS = 26, 4
PEERS = 6
PATIENCE = 120
FFMPEG = ["ffmpeg", "-nostdin", "-y", "-v", "quiet"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


class Host:
    """The addresses of one jme_host that serves all four protocols, and the command that starts it."""

    def __init__(self, program):
        self.program = program
        self.ports = {scheme: free_port() for scheme in ("rtmp", "rtsp", "rtdp", "jutp")}
        self.urls = {scheme: f"{scheme}://127.0.0.1:{port}" for scheme, port in self.ports.items()}
        self.urls["trtsp"] = "t" + self.urls["rtsp"]

    def command(self, folder, other, churn_seconds):
        module = {scheme: {"net": {"port": port}, "proxy": {"local": 1, "port": port}}
                  for scheme, port in self.ports.items()}
        setup = {"folder": str(folder), "own": self.urls, "other": other.urls,
                 "churn_ms": 1000 * churn_seconds, "rest_ms": 1000 * REST_SECONDS}
        return [self.program, "--headless", "--camera", "pattern", "--mic", "tone", "--speaker", "null",
                "--host", json.dumps({"module": module}), "--params", '{vhosts: [{name: "/live", type: "all"}]}',
                str(Path(__file__).with_name("churn.js")), json.dumps(setup)]


class Peers:
    """A second jme_host and a few ffmpegs, of which now one and now another is stopped, continued or killed."""

    def __init__(self, subject, other, folder):
        self.subject, self.other, self.folder = subject, other, folder
        self.running = [None] * PEERS
        self.started = 0

    def command(self, place):
        if place == 0:
            return self.other.command(self.folder, self.subject, 3600)
        url = self.subject.urls[random.choice(["rtmp", "rtsp"])] + "/live/"
        transport = ["-rtsp_transport", random.choice(["udp", "tcp"])] if url.startswith("rtsp") else []
        if place == 1:
            return FFMPEG + ["-re", "-stream_loop", "-1", "-i", str(self.folder / "clip.mp4"), "-c", "copy", *transport,
                             "-f", "rtsp" if transport else "flv", url + "relay"]
        return FFMPEG + [*transport, "-i", url + random.choice(["cam", "relay"]), "-c", "copy", "-f", "null", "-"]

    def stir(self):
        for place, process in enumerate(self.running):
            if not process or process.poll() is not None:
                self.running[place] = subprocess.Popen(self.command(place), stdout=subprocess.DEVNULL)
                self.started += 1
        random.choice(self.running).send_signal(
            random.choice([signal.SIGSTOP, signal.SIGCONT, signal.SIGCONT, signal.SIGKILL]))

    def kill(self):
        for process in filter(None, self.running):
            process.kill()
            process.wait()


def make_folder(path):
    path.mkdir()
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-f", "lavfi", "-i", "sine=r=16000",
                             "-t", "6", "-bf", "0", "-g", "10", str(path / "clip.mp4")], check=True)
    subprocess.run(FFMPEG + ["-i", str(path / "clip.mp4"), "-c", "copy", str(path / "clip.h264")], check=True)
    return path


def holdings(pid):
    """Threads, descriptors and resident MiB."""
    pages = int(Path(f"/proc/{pid}/statm").read_text().split()[1])
    return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")),
            pages * os.sysconf("SC_PAGE_SIZE") / 2**20)


def next_line(host, lines, meanwhile):
    deadline = time.monotonic() + PATIENCE
    while host.poll() is None and time.monotonic() < deadline:
        try:
            return lines.get(timeout=0.5)
        except queue.Empty:
            meanwhile()
    sys.exit("soak: the host hangs" if host.poll() is None else f"soak: the host died with {host.returncode}")


def soak(host, peers, rounds):
    """Returns what the host held in each rest."""
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in host.stdout], daemon=True).start()
    rests = []
    next_line(host, lines, lambda: None)
    for number in range(1, rounds + 1):
        _, channels, pictures = next_line(host, lines, peers.stir).split()
        peers.kill()
        time.sleep(REST_SECONDS / 2)
        rests.append(holdings(host.pid))
        print("round %d: %d threads, %d descriptors, %.0f MiB" % (number, *rests[-1]),
              f"after {channels} channels, {pictures} pictures and {peers.started} peers", flush=True)
        next_line(host, lines, lambda: None)

    # The end comes in the midst of traffic.
    for _ in range(6):
        peers.stir()
        time.sleep(0.5)
    host.terminate()
    if host.wait(PATIENCE) != 0:
        sys.exit(f"soak: the host ended with {host.returncode}")
    return rests


def judge(rests, sanitized):
    early, late = rests[:len(rests) // 2], rests[len(rests) // 2:]
    for column, (name, allowance) in enumerate([("threads", 1), ("descriptors", 1), ("memory", 1.15)]):
        before, after = (max(rest[column] for rest in half) for half in (early, late))
        if after > before * allowance and not (sanitized and name == "memory"):
            sys.exit(f"soak: {name} grew from {before:.0f} to {after:.0f}")
    print("soak: flat, and a clean end")


def main():
    program, minutes, *options = sys.argv[1:]
    rounds = max(2, round(float(minutes) * 60 / (CHURN_SECONDS + REST_SECONDS)))
    os.environ["printf_ex_level"] = "0"
    subject, other = Host(program), Host(program)
    with tempfile.TemporaryDirectory(prefix="jme-soak-") as scratch:
        peers = Peers(subject, other, make_folder(Path(scratch, "peers")))
        command = subject.command(make_folder(Path(scratch, "host")), other, CHURN_SECONDS)
        host = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            judge(soak(host, peers, rounds), "--sanitized" in options)
        finally:
            peers.kill()
            host.kill()
            host.wait()


main()
