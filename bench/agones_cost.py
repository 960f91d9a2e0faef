#!/usr/bin/python3
"""What lumdra_agones costs in one game: its CPU time per second of game,
the memory of the adapter and of the server it runs, and the calls it makes
to the SDK server (Health, labels, the rest), measured on loopback against
the stand-in SDK server of tests/agones/.

It starts the stand-in, the adapter with a server of PLAYERS, and
lumdra_testclient playing TICS tics at the game's pace; samples
/proc/PID/schedstat and smaps_rollup of both every 0.2 s; and prints one line of
figures. Every process it starts is ended by pid; all traffic is on
127.0.0.1; its scratch folder is kept only when the game fails.

usage: agones_cost.py --adapter PATH --testclient PATH [--players N]
                      [--tics N] [--adapter-args "ARGS"]
"""
import argparse
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "tests", "agones", "sdk_standin.py")
API = os.path.join(HERE, "..", "tests", "agones", "agones", "api")


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    """Time on a CPU so far, from the scheduler's nanosecond count."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


def memory_kib(pid):
    """(Rss, Pss) in KiB."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rss = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
    pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
    return rss, pss


def wait_for(what, test, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.05)
    raise SystemExit("agones_cost: timed out waiting for %s" % what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adapter", required=True)
    parser.add_argument("--testclient", required=True)
    parser.add_argument("--players", type=int, default=2)
    parser.add_argument("--tics", type=int, default=1050)
    parser.add_argument("--adapter-args", default="")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="agones_cost.")
    sdk_port, game_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    sdk_log = open(os.path.join(work, "sdk.log"), "w")
    children = []
    try:
        sdk = subprocess.Popen([sys.executable, STANDIN, "--api", API, "--version", "1.56.0", "--http-port",
                                str(sdk_port), "--counter", "players=1000"], stdout=sdk_log, stderr=subprocess.STDOUT)
        children.append(sdk)
        wait_for("the stand-in", lambda: "Starting SDKServer" in open(sdk_log.name).read(), 20)
        env = dict(os.environ, AGONES_SDK_HTTP_PORT=str(sdk_port))
        out = open(os.path.join(work, "adapter.out"), "w")
        adapter = subprocess.Popen([args.adapter] + shlex.split(args.adapter_args)
                                   + ["--", "-p", str(game_port), "-N", str(args.players)],
                                   env=env, stdout=out, stderr=subprocess.STDOUT)
        children.append(adapter)
        wait_for("the server's start", lambda: "(pid " in open(out.name).read(), 10)
        server = int(re.search(r"\(pid (\d+)\)", open(out.name).read()).group(1))
        wait_for("Ready", lambda: "Ready: the GameServer" in open(out.name).read(), 20)
        started = time.monotonic()
        client = subprocess.Popen([args.testclient, "-q", "-t", str(args.tics), "127.0.0.1", str(game_port)])
        children.append(client)
        began = None
        samples = {"adapter": [0.0, 0, 0], "server": [0.0, 0, 0]}
        deadline = time.monotonic() + args.tics / 35 + 60
        while adapter.poll() is None and time.monotonic() < deadline:
            if began is None and "beginning game" in open(out.name).read():
                began = (time.monotonic(), cpu_seconds(adapter.pid) or 0.0)
            for name, pid in (("adapter", adapter.pid), ("server", server)):
                cpu, mem = cpu_seconds(pid), memory_kib(pid)
                if cpu is not None:
                    samples[name][0] = cpu
                if mem is not None:
                    samples[name][1] = max(samples[name][1], mem[0])
                    samples[name][2] = max(samples[name][2], mem[1])
            time.sleep(0.2)
        client.wait(timeout=30)
        adapter.wait(timeout=30)
        if client.returncode != 0 or adapter.returncode != 0 or began is None:
            raise SystemExit("agones_cost: the game did not end cleanly (client %s, adapter %s); see %s"
                             % (client.returncode, adapter.returncode, work))
        game_seconds = args.tics / 35
        life = time.monotonic() - started
        calls = {}
        for line in open(sdk_log.name):
            try:
                message = json.loads(line).get("message", "")
            except ValueError:
                continue
            calls[message] = calls.get(message, 0) + 1
        health = calls.get("Health Ping Received!", 0)
        labels = calls.get("Setting label", 0)
        counter = calls.get("Updating counter", 0)
        adapter_cpu = samples["adapter"][0]
        print("agones_cost: %d players, %.0f s of game: adapter CPU %.2f ms per game-second (%.0f ms in all); "
              "peak RSS adapter %.1f MiB, server %.1f MiB; PSS adapter %.1f MiB, server %.1f MiB; "
              "SDK calls in the game's %.0f s: %d Health (%.2f a second), %d labels, %d Counter updates, %d in all"
              % (args.players, game_seconds, 1000 * adapter_cpu / game_seconds, 1000 * adapter_cpu,
                 samples["adapter"][1] / 1024, samples["server"][1] / 1024,
                 samples["adapter"][2] / 1024, samples["server"][2] / 1024,
                 life, health, health / life, labels, counter, sum(calls.values()) - 1))
        shutil.rmtree(work)  # kept only when the game failed, for its logs
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
