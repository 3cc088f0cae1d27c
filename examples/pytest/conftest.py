"""A headless varnel on a socat pair for each test, steered through its
control channel with python/varnel_control.py.

The fixture `bus` starts socat and the program (VARNEL, or build/varnel of
the project), waits for the ready line (a program that cannot start fails
the test with its message), gives the test the master's end of the pair
and a Control, and stops both after it: the program with SIGTERM, which
must end it with status 0.
"""

import os
import subprocess
import sys
import time
from dataclasses import dataclass

import pytest

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(PROJECT, "python"))

from varnel_control import Control  # noqa: E402

VARNEL = os.environ.get("VARNEL", os.path.join(PROJECT, "build", "varnel"))
DEVICE_FILE = os.path.join(PROJECT, "examples", "device.json")
READY_SECONDS = 10


@dataclass
class Bus:
    master: str        # the master's end of the serial pair
    control: Control   # the slave's control channel
    ready: str         # the ready line


def _stop(process, signal_first=True):
    if process.poll() is None:
        if signal_first:
            process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def bus(tmp_path):
    slave, master = str(tmp_path / "slave"), str(tmp_path / "master")
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={slave}", f"pty,raw,echo=0,link={master}"])
    try:
        deadline = time.monotonic() + READY_SECONDS
        while not (os.path.exists(slave) and os.path.exists(master)):
            assert socat.poll() is None, "socat ended"
            assert time.monotonic() < deadline, "socat made no pair"
            time.sleep(0.05)
        socket_path = str(tmp_path / "control")
        varnel = subprocess.Popen([VARNEL, "--headless", "--device", DEVICE_FILE, "--port", slave, "--baud", "19200",
                                   "--parity", "even", "--control", socket_path],
                                  stderr=subprocess.PIPE, text=True)
        try:
            # The ready line, or the reason the program could not start; the
            # read is bounded by the program's end or by the deadline's kill.
            timer = time.monotonic() + READY_SECONDS
            os.set_blocking(varnel.stderr.fileno(), False)
            ready = ""
            while not ready.endswith("\n"):
                chunk = varnel.stderr.readline()
                ready += chunk or ""
                if not chunk:
                    assert varnel.poll() is None, f"varnel ended: {ready}"
                    assert time.monotonic() < timer, "no ready line"
                    time.sleep(0.02)
            assert ready.startswith("listening on"), ready
            os.set_blocking(varnel.stderr.fileno(), True)
            with Control(socket_path) as control:
                yield Bus(master, control, ready.rstrip("\n"))
            varnel.terminate()
            assert varnel.wait(10) == 0
        finally:
            _stop(varnel)
            varnel.stderr.close()
    finally:
        _stop(socat)


def mbpoll(master, *arguments):
    """One request of device 17 to its holding registers, as a master sends it;
    mbpoll counts registers from 1: -r 11 is address 10."""
    return subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "even", "-a", "17", "-t", "4", "-o", "0.5",
                           "-1", master, *arguments], capture_output=True, text=True, timeout=10)
