#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/. Run it again after changing the
input format of a target; the seeds are checked in so the fuzz runs need
no Python."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- fuzz_datagrams: a settings byte, then records ----
PASSES = {0: 0, 1: 1, 2: 2, 3: 3, 8: 5, 40: 6, 101: 7}  # passes -> index


def settings(players, extra_index=0, verbosity=0, wads=False, idle_limit=None, per_host=0):
    """idle_limit (1 to 4 seconds) switches on the timed format: every record
    then carries a wait byte after its control byte; per_host (0 to 3) is
    -H, in the same byte. verbosity 3 runs the server at its highest level,
    where drops print their reasons."""
    first = (players - 1) | (extra_index << 2) | (verbosity << 4) | (0x40 if wads else 0)
    if idle_limit is None:
        return bytes([first])
    return bytes([first | 0x80, (idle_limit - 1) | (per_host << 2)])


def control(sender, template, passes=0, raw_checksum=False, wait=None):
    """wait: in the timed format, the 50 ms steps the loop waited first."""
    out = bytes([sender | (8 if raw_checksum else 0) | (0x10 if template else 0) | (PASSES[passes] << 5)])
    return out if wait is None else out + bytes([wait])


def join(sender, slot=-1, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([0, slot & 0xFF])


def go(sender, slot, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([1, slot])


def tics(sender, slot, n, delta=0, salt=0, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([2, slot, n, delta & 0xFF, salt, 0])


def resend(sender, slot, delta, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([3, slot, delta & 0xFF])


def misc(sender, slot, extra, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([4, 0x42, slot, extra])


def quit_(sender, slot, delta=0, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([5, slot, delta & 0xFF])


def wad(sender, slot, pick, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([6, slot, pick])


def other(sender, type_byte, passes=0, wait=None):
    return control(sender, True, passes, wait=wait) + bytes([7, type_byte, 0, 3])


def raw(sender, packet, passes=0, seal=True, wait=None):
    return control(sender, False, passes, raw_checksum=not seal, wait=wait) + struct.pack("<H", len(packet)) + packet


def start_game(players, wait=None):
    out = b""
    for s in range(players):
        out += join(s, -1, wait=wait)
    for s in range(players):
        out += go(s, s, passes=1 if s == players - 1 else 0, wait=wait)
    for s in range(players):
        out += go(s, s, passes=1 if s == players - 1 else 0, wait=wait)
    return out


def play(players, rounds, n=3, wait=None, slots=None):
    out = b""
    slots = list(range(players)) if slots is None else slots
    for _ in range(rounds):
        for i, s in enumerate(slots):
            last = i == len(slots) - 1
            out += tics(s, s, n, passes=1 if last else 0, wait=wait if i == 0 else (0 if wait is not None else None))
    return out


def datagram_seeds():
    seeds = {}
    seeds["two_player_game"] = settings(2) + start_game(2) + play(2, 12) + quit_(0, 0) + play(1, 2) + quit_(1, 1, passes=1)
    four = settings(4, extra_index=1, wads=True) + start_game(4) + play(4, 6)
    four += quit_(3, 3, passes=1) + play(3, 6) + misc(1, 1, 20, passes=1)
    four += resend(2, 2, -6, passes=1) + play(3, 4)
    for s in range(3):
        four += quit_(s, s, passes=1)
    seeds["four_players_one_leaves"] = four
    # Past the 1024 tics of history, with a rewind to tic 0 on the way and
    # one player far ahead of the other.
    long = settings(2) + start_game(2) + play(2, 30, n=20) + resend(0, 0, -128, passes=1)
    long += play(2, 30, n=20) + tics(0, 0, 20) + tics(0, 0, 20) + tics(0, 0, 20, passes=1)
    long += play(2, 5, n=20) + quit_(0, 0, passes=1) + quit_(1, 1, passes=1)
    seeds["long_game"] = long
    seeds["long_game_extra_127"] = settings(2, extra_index=3) + long[1:]
    # One player 1100 tics ahead of the other, then the slow one asks for
    # everything again from tic -1 (code 0x82) and the game goes on.
    ahead = settings(2) + start_game(2) + play(2, 10, n=20)
    ahead += b"".join(tics(0, 0, 20, passes=1) for _ in range(55))
    ahead += play(2, 5, n=20) + resend(1, 1, -126, passes=1) + play(2, 10, n=20)
    seeds["far_ahead_and_rewind"] = ahead
    # A client takes slot 0, sends tics and a resend request, pulls out;
    # the next player in slot 0 must be relayed only its own commands.
    seeds["pulled_out_leaves_nothing"] = (settings(2) + join(5, 0) + tics(5, 0, 10, salt=0xEE)
                                          + resend(5, 0, 100) + quit_(5, 0, passes=1)
                                          + start_game(2) + play(2, 12))
    seeds["gap_and_resend"] = settings(2) + start_game(2) + tics(0, 0, 4) + tics(1, 1, 4, delta=5, passes=1) + play(2, 4)
    # A hundred passes that heard a player, at one instant, hold the window
    # at its last; a second later the next such pass runs it out.
    hundred = b"".join(go(0, 0, passes=1) for _ in range(110))
    seeds["window_held_within_a_second"] = settings(2) + join(0) + join(1) + go(0, 0) + go(1, 1, passes=1) + hundred
    hundred = b"".join(go(0, 0, passes=1, wait=0) for _ in range(110))
    seeds["window_runs_out"] = (settings(2, idle_limit=4) + join(0, wait=0) + join(1, wait=0) + go(0, 0, wait=0)
                                + go(1, 1, passes=1, wait=0) + hundred + go(0, 0, passes=1, wait=21))
    # Under -N 3 a joined stranger floods the window; the two honest players
    # confirm within its second.
    griefer = settings(3, idle_limit=4) + join(0, wait=0) + join(1, wait=0) + join(2, wait=0)
    griefer += go(0, 0, wait=0) + go(1, 1, wait=0) + go(2, 2, passes=1, wait=0)
    griefer += go(0, 0, passes=1, wait=0)
    griefer += b"".join(other(2, 99, passes=1, wait=0) for _ in range(300))
    griefer += go(1, 1, passes=1, wait=2)
    seeds["window_griefer"] = griefer
    # -H 1: the ports of 127.0.0.1 are one host; 192.0.2.5 another.
    seeds["slots_per_host"] = (settings(4, idle_limit=4, per_host=1) + join(0, wait=0) + join(1, wait=0)
                               + join(5, wait=0) + quit_(0, 0, passes=1, wait=1) + join(1, passes=1, wait=0))
    seeds["pull_out_and_rejoin"] = settings(2) + join(0) + quit_(0, 0, passes=1) + join(7) + quit_(7, 0) + join(7) + join(1, passes=1)
    seeds["wad_requests"] = settings(2, wads=True, verbosity=1) + wad(5, 0, 0) + wad(5, 1, 1) + wad(5, 2, 2) + wad(5, 3, 3) + wad(5, 0, 4) + wad(5, 0, 5, passes=1)
    seeds["unknown_types"] = settings(1, verbosity=3) + b"".join(other(0, t) for t in (1, 4, 8, 10, 11, 99, 255))
    # Raw datagrams: a join, one longer than any packet (dropped whole), a bad checksum.
    join_packet = bytes([0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF])
    big = bytes([0, 6, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes(10040)
    bad = bytes([0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    seeds["raw_packets"] = settings(1) + raw(0, join_packet) + raw(0, big) + raw(1, bad, seal=False) + raw(2, b"\x00", passes=1)
    # Idle limits, with the loop's waits on the fake clock (steps of 50 ms).
    # Slot 1 falls silent; slot 0 goes on a second at a time and slot 1 is
    # timed out at 2 s, then slot 0 quits.
    silent = settings(2, idle_limit=2) + start_game(2, wait=0) + play(2, 5, wait=2)
    silent += play(1, 6, wait=20) + quit_(0, 0, passes=1, wait=20)
    seeds["idle_one_falls_silent"] = silent
    # Slot 0 runs 60 tics ahead and falls silent; slots 1 and 2 deliver a tic
    # every 1.5 s with a 2 s limit until they catch up, then slot 0 holds the
    # game back and is timed out.
    ahead = settings(3, idle_limit=2) + start_game(3, wait=0) + tics(0, 0, 20, wait=0)
    ahead += tics(0, 0, 20, wait=0) + tics(0, 0, 20, passes=1, wait=0)
    ahead += play(3, 70, n=1, wait=30, slots=[1, 2])
    seeds["idle_far_ahead"] = ahead
    # Nobody says anything after a few tics: a stranger's datagram after
    # 12.75 s finds everyone timed out and the game over.
    quiet = settings(3, idle_limit=4, extra_index=1) + start_game(3, wait=1) + play(3, 3, wait=1)
    quiet += other(7, 99, wait=255) + other(7, 99, passes=1, wait=255)
    seeds["idle_everyone_silent"] = quiet
    return seeds


def cmdline_seeds():
    lists = {
        "numbers": ["-N", "3", "-p", "777", "-x", "1"],
        "skill_modes": ["-s", "4", "-d", "-a", "-rfn", "-e2", "-l", "3", "-t", "5"],
        "wads": ["-w", "a.wad", "-w", "b.wad,mirror/b.zip", "-w", "c.wad,", "-w", "d.wad,x,y"],
        "config": ["-v", "-c", "game.cfg", "-s", "2"],
        "config_missing": ["-c", "missing.cfg"],
        "stops": ["-v", "x", "-v"],
        "port_takes_flag": ["-p", "-v"],
        "double_hyphen": ["--v", "-q", "--", "-v"],
        "missing_argument": ["-v", "-N"],
        "out_of_range": ["-N", "9", "-x", "-1"],
        "idle_limit": ["-T", "60", "-T3601", "-T", "-1"],
        "slots_per_host": ["-H", "1", "-H5", "-vH", "2", "-H", "-1"],
    }
    return {name: b"\0".join(w.encode() for w in words) for name, words in lists.items()}


def config_seeds():
    files = {
        "table": "comp_telefrag 1\ncomp_666 300\nmonkeys 0\nplayer_bobbing 0\ncomp_reservedlineflag 9\n",
        "fixed_fields": "default_skill 4\ndefault_compatibility_level -1\n",
        "placeholder": "NOSUCHCONFIGITEM 5\nCOMP_TELEFRAG 1\nunknown_key 3\n",
        "key_alone": "comp_vile\ncomp_god 1\n",
        "last_key_no_value": "comp_pain 1\ncomp_skull",
        "long_fields": "k" * 120 + " " + "9" * 150 + "\n\n\n   comp_zombie   -7 trailing\n",
    }
    out = {}
    for name, text in files.items():
        out[name] = b"\x00" + text.encode()
        out[name + "_verbose"] = b"\x01" + text.encode()
    return out


def write(folder, seeds):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("datagrams", datagram_seeds())
    write("cmdline", cmdline_seeds())
    write("config", config_seeds())
