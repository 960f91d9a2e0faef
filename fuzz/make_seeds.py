#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/. Run it again after changing the
input format of a target; the seeds are checked in so the fuzz runs need
no Python."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- fuzz_datagrams: a settings byte, then records ----
PASSES = {0: 0, 1: 1, 2: 2, 3: 3, 8: 5, 40: 6, 101: 7}  # passes -> index


def settings(players, extra_index=0, verbosity=0, wads=False):
    return bytes([(players - 1) | (extra_index << 2) | (verbosity << 4) | (0x40 if wads else 0)])


def control(sender, template, passes=0, raw_checksum=False):
    return bytes([sender | (8 if raw_checksum else 0) | (0x10 if template else 0) | (PASSES[passes] << 5)])


def join(sender, slot=-1, passes=0):
    return control(sender, True, passes) + bytes([0, slot & 0xFF])


def go(sender, slot, passes=0):
    return control(sender, True, passes) + bytes([1, slot])


def tics(sender, slot, n, delta=0, salt=0, passes=0):
    return control(sender, True, passes) + bytes([2, slot, n, delta & 0xFF, salt, 0])


def resend(sender, slot, delta, passes=0):
    return control(sender, True, passes) + bytes([3, slot, delta & 0xFF])


def misc(sender, slot, extra, passes=0):
    return control(sender, True, passes) + bytes([4, 0x42, slot, extra])


def quit_(sender, slot, delta=0, passes=0):
    return control(sender, True, passes) + bytes([5, slot, delta & 0xFF])


def wad(sender, slot, pick, passes=0):
    return control(sender, True, passes) + bytes([6, slot, pick])


def other(sender, type_byte, passes=0):
    return control(sender, True, passes) + bytes([7, type_byte, 0, 3])


def raw(sender, packet, passes=0, seal=True):
    return control(sender, False, passes, raw_checksum=not seal) + struct.pack("<H", len(packet)) + packet


def start_game(players):
    out = b""
    for s in range(players):
        out += join(s, -1)
    for s in range(players):
        out += go(s, s, passes=1 if s == players - 1 else 0)
    for s in range(players):
        out += go(s, s, passes=1 if s == players - 1 else 0)
    return out


def play(players, rounds, n=3):
    out = b""
    for _ in range(rounds):
        for s in range(players):
            out += tics(s, s, n, passes=1 if s == players - 1 else 0)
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
    seeds["window_runs_out"] = settings(2) + join(0) + join(1) + go(0, 0) + go(1, 1, passes=1) + go(0, 0, passes=101)
    seeds["pull_out_and_rejoin"] = settings(2) + join(0) + quit_(0, 0, passes=1) + join(7) + quit_(7, 0) + join(7) + join(1, passes=1)
    seeds["wad_requests"] = settings(2, wads=True, verbosity=1) + wad(5, 0, 0) + wad(5, 1, 1) + wad(5, 2, 2) + wad(5, 3, 3) + wad(5, 0, 4) + wad(5, 0, 5, passes=1)
    seeds["unknown_types"] = settings(1, verbosity=3) + b"".join(other(0, t) for t in (1, 4, 8, 10, 11, 99, 255))
    # Raw datagrams: a join, a large datagram cut to capacity, a bad checksum.
    join_packet = bytes([0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF])
    big = bytes([0, 6, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes(10040)
    bad = bytes([0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    seeds["raw_packets"] = settings(1) + raw(0, join_packet) + raw(0, big) + raw(1, bad, seal=False) + raw(2, b"\x00", passes=1)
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
