#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_reception (corpus/reception/), in the input
layout described at the top of fuzz_reception.cpp. Run from any folder."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "reception")

# Indexes into GapTable / CostTable / CountTable of fuzz_reception.cpp.
GAP = {0: 0, 1: 1, 5: 5, 10: 10, 11: 11, 12: 12, 20: 18, 100: 29, 1000: 34}
COST = {0: 0, 2: 3, 5: 4, 11: 6, 100: 10}
COUNT_65537 = 7


def header(before_wrap, cost=0, fail_mask=0, poll=0):
    return bytes([before_wrap, COST[cost], fail_mask, COST[poll]])


def data(byte, gap=0):
    return bytes([GAP[gap], byte])


def crc(gap=0):
    return bytes([0x40 | GAP[gap]])


def frame(hex_text, first_gap, gap=1):
    """The bytes of a request, `gap` ms between one and the next, then its CRC."""
    out = b""
    for i, b in enumerate(bytes.fromhex(hex_text)):
        out += data(b, first_gap if i == 0 else gap)
    return out + crc(gap)


def run(hex_text):
    """The bytes of a request at one time (op 11nnnnnn), then its CRC."""
    raw = bytes.fromhex(hex_text)
    return bytes([0xC0 | (len(raw) - 1)]) + raw + crc(0)


SEEDS = {
    "one_request": header(200) + frame("01 03 00 00 00 0A", 0),
    "second_half_10ms_joins": header(200) + frame("01 03 00 00", 0)[:-1] + data(0x00, 10) + data(0x0A, 1) + crc(1),
    "second_half_12ms_splits": header(200) + frame("01 03 00 00", 0)[:-1] + data(0x00, 12) + data(0x0A, 1) + crc(1),
    "byte_at_exactly_11ms": header(200) + frame("01 06 00", 0)[:-1] + data(0x01, 11) + data(0x00, 1)
    + data(0x03, 1) + crc(1),
    "across_the_wrap": header(3) + frame("01 03 00 00 00 01", 0, gap=1) + frame("02 06 00 01 00 03", 12, gap=10),
    "back_to_back_then_gap": header(100) + run("01 03 00 00 00 0A") + run("01 03 00 00 00 0A")
    + frame("01 01 00 00 00 08", 20),
    "arrives_while_answering": header(50, cost=5) + frame("01 03 00 00 00 0A", 0) + frame("02 06 00 01 00 03", 12),
    "failing_answer_leaves_rest_queued": header(50, cost=11, fail_mask=0x01) + frame("01 03 00 00 00 0A", 0)
    + frame("01 06 00 01 00 09", 12),
    "late_poll_joins_queued_bytes": header(30, poll=100) + frame("01 03 00", 0)[:-1] + data(0x00, 100)
    + data(0x00, 1) + data(0x01, 1) + crc(1),
    "stray_bytes_then_request_read_late": header(200, poll=100) + data(0xFF, 0) + data(0x00, 1)
    + frame("01 03 00 00 00 0A", 20),
    "overflow_burst_then_request": header(10) + bytes([0x80 | (COUNT_65537 << 3) | 0, 0x55])
    + frame("01 03 00 00 00 0A", 20),
}

os.makedirs(OUT, exist_ok=True)
for name, seed in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(seed)
