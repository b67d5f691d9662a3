"""Thread-safe record keeping shared by the services.

The services append records on the simulator's event loop thread; tests read
them from their own thread. Every change notifies one condition so that tests
can wait for a state with a time-out instead of sleeping.
"""

from __future__ import annotations

import threading
import time
from typing import Callable, TypeVar

T = TypeVar("T")

DEFAULT_TIMEOUT = 10.0


class WaitTimeout(AssertionError):
    """A waited-for condition did not come true in time."""


class Recorder:
    def __init__(self):
        self.cond = threading.Condition(threading.RLock())

    def changed(self):
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, probe: Callable[[], T], timeout: float, what: str) -> T:
        """Wait until probe() returns something truthy and return it.

        probe runs with the record lock held, so it sees a consistent state.
        """
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = probe()
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout(f"timed out after {timeout:g}s waiting for {what}")
                # Wake up now and then as well: a probe may depend on time.
                self.cond.wait(min(left, 0.25))
