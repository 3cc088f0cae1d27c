"""A client of varnel's control channel (see the README, "Control channel").

One JSON object a line each way over a Unix domain socket; standard library
only, Python 3.9 and later.

    from varnel_control import Control

    with Control("/tmp/varnel.sock") as control:
        control.set_holding(17, 20, [4321])
        seq = control.status()["seq"]
        ...  # the master runs
        frame = control.wait_request(device=17, function=3, since=seq, timeout_ms=5000)

Every method sends one request and returns what its answer holds. An answer
with "ok": false raises ControlError, whose .error is the answer's "error"
and .answer the whole answer; a wait whose time is up raises WaitTimeout (a
ControlError). An answer that does not come within the client's timeout
raises TimeoutError. A wait may also be started without waiting for it
(block=False): it returns a Pending whose result() takes the answer later,
so that a test starts a wait, runs the master, then takes the answer.
"""

import itertools
import json
import math
import socket
import time

__all__ = ["Control", "ControlError", "WaitTimeout", "Pending", "TABLES", "TYPES"]

TABLES = ("coils", "discreteInputs", "holdingRegisters", "inputRegisters")
TYPES = ("u16", "i16", "u32", "i32", "f32", "u64", "i64", "f64", "text")


class ControlError(Exception):
    """A request the slave refused: .error is its reason, .answer the answer."""

    def __init__(self, answer):
        self.answer = answer
        self.error = answer.get("error", "")
        super().__init__(self.error)


class WaitTimeout(ControlError):
    """A wait whose timeoutMs passed before it was met."""


class Pending:
    """A request sent whose answer is taken later, with result()."""

    def __init__(self, control, number, timeout):
        self._control = control
        self._number = number
        self._timeout = timeout

    def result(self, timeout=None):
        """The answer; raises as the blocking call would."""
        return self._control._answer(self._number, self._timeout if timeout is None else timeout)


def _typed(value, type_):
    """A value of an answer as Python holds it: texts of 64-bit integers as
    int, of NaN and the infinities as float."""
    if isinstance(value, str):
        if type_ in ("u64", "i64"):
            return int(value, 0)
        if type_ in ("f32", "f64"):
            return float(value)
    return value


def _sent(value):
    """A value for a set: an integer past 2^53 (which a JSON number, a double,
    does not hold exactly) and a float that JSON cannot write (NaN,
    infinite) as their texts."""
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > 2**53:
        return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    return value


class Control:
    """A connection to the control channel at path.

    timeout: seconds an answer is waited for (a wait with timeout_ms: that
    much more). connect_timeout: seconds to keep trying while nothing listens
    at path yet (a run still starting); 0 tries once.
    """

    def __init__(self, path, timeout=10.0, connect_timeout=0.0):
        self.timeout = timeout
        deadline = time.monotonic() + connect_timeout
        while True:
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self._socket.settimeout(max(timeout, 0.1))
                self._socket.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self._socket.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
            except BaseException:
                self._socket.close()
                raise
        self._buffer = b""
        self._numbers = itertools.count(1)
        self._answers = {}

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    # The line-JSON exchange.

    def request(self, cmd, timeout=None, **fields):
        """Sends {"cmd": cmd, **fields} and returns its answer (a dict)."""
        return self.send(cmd, timeout, **fields).result()

    def send(self, cmd, timeout=None, **fields):
        """Sends a request; its answer is taken with the Pending's result()."""
        number = next(self._numbers)
        line = json.dumps({"cmd": cmd, **fields, "id": number}, allow_nan=False) + "\n"
        self._socket.sendall(line.encode())
        return Pending(self, number, self.timeout if timeout is None else timeout)

    def _answer(self, number, timeout):
        deadline = time.monotonic() + timeout
        while number not in self._answers:
            newline = self._buffer.find(b"\n")
            if newline >= 0:
                line, self._buffer = self._buffer[:newline], self._buffer[newline + 1:]
                answer = json.loads(line)
                self._answers[answer.get("id")] = answer
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer to request {number} within {timeout} s")
            self._socket.settimeout(left)
            try:
                chunk = self._socket.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise ConnectionError("the control channel closed the connection")
            self._buffer += chunk
        answer = self._answers.pop(number)
        answer.pop("id", None)
        if not answer.get("ok"):
            raise (WaitTimeout if answer.get("error") == "timeout" else ControlError)(answer)
        return answer

    # One method a command.

    def status(self):
        """{"portOpen", "devices", "faultSeeds", "seq", "version", ...}."""
        return self.request("status")

    def get(self, device, table, address, count=1, type=None, order=None, registers=None, pad=None):
        """The values of count cells (or typed values) from address."""
        fields = _format(type, order, registers, pad)
        values = self.request("get", device=device, table=table, address=address, count=count, **fields)["values"]
        return [_typed(value, type) for value in values]

    def set(self, device, table, address, values, type=None, order=None, registers=None, pad=None):
        """Stores values (a list, or one value) from address."""
        if not isinstance(values, (list, tuple)):
            values = [values]
        fields = _format(type, order, registers, pad)
        self.request("set", device=device, table=table, address=address, values=[_sent(v) for v in values], **fields)

    def faults(self, device, faults, for_requests=None):
        """Replaces the device's faults (a device file's "faults" object)."""
        fields = {} if for_requests is None else {"forRequests": for_requests}
        self.request("faults", device=device, faults=faults, **fields)

    def counters(self):
        """{"devices": [...], "bus": {...}}."""
        return self.request("counters")

    def reset_counters(self):
        self.request("reset-counters")

    def save(self, path):
        """Writes the devices to path (absolute)."""
        self.request("save", path=path)

    def frames(self, since=0, max=None):
        """{"seq", "frames": [...], "lost"?, "more"?}: what came after frame since."""
        fields = {} if max is None else {"max": max}
        return self.request("frames", since=since, **fields)

    def behaviours(self, do, **fields):
        """The behaviours command as given; see pause_behaviours and set_behaviour."""
        return self.request("behaviours", do=do, **fields)

    def pause_behaviours(self):
        return self.behaviours("pause")

    def resume_behaviours(self):
        return self.behaviours("resume")

    def set_behaviour(self, device, table, address, behaviour):
        """A row's behaviour (a device file's row "behaviour"), or None to take it off."""
        return self.behaviours("set", device=device, table=table, address=address, behaviour=behaviour)

    # The waits: each with timeout_ms (the slave's time limit), since (look
    # back at what came after that frame) and block (False: a Pending).

    def wait_write(self, device, table, address, since=None, timeout_ms=None, block=True):
        """The value a master writes to a coil or holding register."""
        return self._wait(lambda answer: answer["value"], block, timeout_ms, since, "write", device=device,
                          table=table, address=address)

    def wait_requests(self, device, count, since=None, timeout_ms=None, block=True):
        """Until the device has taken count more requests (after since)."""
        return self._wait(lambda answer: None, block, timeout_ms, since, "requests", device=device, count=count)

    def wait_request(self, device=None, function=None, address=None, since=None, timeout_ms=None, block=True):
        """The frames entry of a request that names the device, the function
        and a range that covers the address (each left out: any)."""
        fields = {key: value for key, value in (("device", device), ("function", function), ("address", address))
                  if value is not None}
        return self._wait(lambda answer: answer["frame"], block, timeout_ms, since, "request", **fields)

    def wait_port(self, timeout_ms=None, block=True):
        """Until the serial port is open."""
        return self._wait(lambda answer: None, block, timeout_ms, None, "port")

    def _wait(self, take, block, timeout_ms, since, for_, **fields):
        if timeout_ms is not None:
            fields["timeoutMs"] = timeout_ms
        if since is not None:
            fields["since"] = since
        # The answer comes by the slave's time limit; a second more for the way.
        timeout = self.timeout if timeout_ms is None else timeout_ms / 1000 + max(self.timeout, 1.0)
        pending = self.send("wait", timeout, **{"for": for_}, **fields)
        if not block:
            return _Taken(pending, take)
        return take(pending.result())

    # Typed helpers by table.

    def coils(self, device, address, count=1):
        return self.get(device, "coils", address, count)

    def set_coils(self, device, address, values):
        self.set(device, "coils", address, values)

    def discrete_inputs(self, device, address, count=1):
        return self.get(device, "discreteInputs", address, count)

    def set_discrete_inputs(self, device, address, values):
        self.set(device, "discreteInputs", address, values)

    def holding(self, device, address, count=1, type=None, order=None, registers=None, pad=None):
        return self.get(device, "holdingRegisters", address, count, type, order, registers, pad)

    def set_holding(self, device, address, values, type=None, order=None, registers=None, pad=None):
        self.set(device, "holdingRegisters", address, values, type, order, registers, pad)

    def input_registers(self, device, address, count=1, type=None, order=None, registers=None, pad=None):
        return self.get(device, "inputRegisters", address, count, type, order, registers, pad)

    def set_input_registers(self, device, address, values, type=None, order=None, registers=None, pad=None):
        self.set(device, "inputRegisters", address, values, type, order, registers, pad)


class _Taken(Pending):
    """A wait's Pending whose result() is what the blocking wait returns."""

    def __init__(self, pending, take):
        super().__init__(pending._control, pending._number, pending._timeout)
        self._take = take

    def result(self, timeout=None):
        return self._take(super().result(timeout))


def _format(type_, order, registers, pad):
    fields = {}
    for key, value in (("type", type_), ("order", order), ("registers", registers), ("pad", pad)):
        if value is not None:
            fields[key] = value
    return fields
