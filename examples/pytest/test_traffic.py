"""The traffic of a master as a test sees it over the control channel: the
frames after a sequence number, a wait for a request the master sends after
the wait, and one it sent before, found with since."""

from conftest import mbpoll
from varnel_control import ControlError


def test_frames_since_a_sequence_number(bus):
    assert mbpoll(bus.master, "-r", "1", "-c", "4").returncode == 0
    seq = bus.control.status()["seq"]
    read = mbpoll(bus.master, "-r", "1", "-c", "4")
    assert read.returncode == 0, read.stdout
    answer = bus.control.frames(since=seq)
    request, reply = answer["frames"]
    assert answer["seq"] == seq + 1
    assert (request["seq"], request["dir"], request["device"], request["function"]) == (seq + 1, "rx", 17, 3)
    assert request["bytes"].startswith("110300000004")
    assert request["outcome"] == "answered"
    # 100, 200, 300 and 400 from the device file.
    assert (reply["dir"], reply["bytes"][:22]) == ("tx", "110308006400c8012c0190")
    assert "lost" not in answer


def test_wait_for_a_request_the_master_sends_after_it(bus):
    pending = bus.control.wait_request(device=17, function=6, address=10, timeout_ms=5000, block=False)
    assert mbpoll(bus.master, "-r", "10", "7").returncode == 0  # address 9: not the one waited for
    assert mbpoll(bus.master, "-r", "11", "4321").returncode == 0
    frame = pending.result()
    assert frame["bytes"].startswith("1106000a10e1")
    assert frame["outcome"] == "answered"
    assert bus.control.holding(17, 10) == [4321]


def test_since_finds_what_the_master_sent_first(bus):
    seq = bus.control.status()["seq"]
    assert mbpoll(bus.master, "-r", "11", "4321").returncode == 0
    # Both come at once: the write came before the waits, after seq.
    frame = bus.control.wait_request(device=17, address=10, since=seq, timeout_ms=1000)
    assert frame["seq"] == seq + 1
    assert bus.control.wait_write(17, "holdingRegisters", 10, since=seq, timeout_ms=1000) == 4321
    # Without since, a wait is met only by what comes after it.
    try:
        bus.control.wait_write(17, "holdingRegisters", 10, timeout_ms=300)
    except ControlError as timeout:
        assert timeout.error == "timeout"
    else:
        raise AssertionError("a wait without since was met by a write before it")


def test_typed_values_and_refusals(bus):
    bus.control.set_holding(17, 20, [230.5], type="f32", order="CDAB")
    assert bus.control.holding(17, 20, count=2) == [0x8000, 0x4366]
    assert bus.control.holding(17, 20, type="f32", order="CDAB") == [230.5]
    bus.control.set_holding(17, 30, [2**64 - 1], type="u64")
    assert bus.control.holding(17, 30, type="u64") == [2**64 - 1]
    read = mbpoll(bus.master, "-r", "21", "-c", "2")
    assert "[21]: \t32768" in read.stdout
    try:
        bus.control.get(17, "coils", 65535, count=2)
    except ControlError as refused:
        assert "past the table's end" in refused.error
        assert refused.answer["ok"] is False
    else:
        raise AssertionError("a get past the table's end was taken")
