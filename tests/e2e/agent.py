"""Run the agent binary as a subprocess with a scratch working directory."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Optional, Union

AGENT_BIN_ENV = "VQ_AGENT_BIN"

# "2025-03-01T09:30:05Z [Velquor Agent] INFO: message"
LINE_RE = re.compile(
    r"^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) \[Velquor Agent\] "
    r"(?P<level>ERROR|WARN|INFO|DEBUG|TRACE): (?P<message>.*)$", re.S)

_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "ftp_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY")


@dataclass
class LogRecord:
    index: int        # position among the agent's records
    time: str         # as written, e.g. 2025-03-01T09:30:05Z
    level: str        # "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
    message: str      # may span several lines
    raw: str          # the line(s) exactly as written, without the final line feed


def agent_binary() -> Optional[str]:
    return os.environ.get(AGENT_BIN_ENV) or None


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path: str, values: dict):
    """Write a YAML mapping. Values are written as JSON scalars, which YAML reads
    back with the same type (strings stay strings, integers integers)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for k, v in values.items():
            f.write(f"{k}: {json.dumps(v)}\n")
    os.chmod(path, 0o600)


class AgentProcess:
    """One run of the agent.

    stderr is read line by line in a thread and parsed into records; a line
    that does not start a record continues the previous one (messages may
    hold line feeds).
    """

    def __init__(self, binary: str, workdir: str, env: dict, args=("start",)):
        self.binary = binary
        self.workdir = workdir
        self.env = env
        self.args = list(args)
        self.proc: Optional[subprocess.Popen] = None
        self._lines: list = []
        self._records: list = []
        self._stdout: list = []
        self._cond = threading.Condition()
        self._threads: list = []

    @property
    def config_path(self) -> str:
        return os.path.join(self.workdir, "config", "default.yml")

    def start(self) -> "AgentProcess":
        self.proc = subprocess.Popen(
            [self.binary, *self.args], cwd=self.workdir, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        for stream, sink in ((self.proc.stderr, self._on_stderr),
                             (self.proc.stdout, self._on_stdout)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            sink(raw.decode("utf-8", "replace").rstrip("\n"))
        with self._cond:
            self._cond.notify_all()

    def _on_stdout(self, line: str):
        with self._cond:
            self._stdout.append(line)
            self._cond.notify_all()

    def _on_stderr(self, line: str):
        with self._cond:
            self._lines.append(line)
            m = LINE_RE.match(line)
            if m:
                self._records.append(LogRecord(len(self._records), m["time"], m["level"],
                                               m["message"], line))
            elif self._records:
                last = self._records[-1]
                last.message += "\n" + line
                last.raw += "\n" + line
            self._cond.notify_all()

    # ---- output ----

    def lines(self) -> list:
        """Every stderr line as written."""
        with self._cond:
            return list(self._lines)

    def stdout(self) -> list:
        with self._cond:
            return list(self._stdout)

    def records(self, level: Optional[str] = None) -> list:
        with self._cond:
            return [r for r in self._records if level is None or r.level == level]

    def messages(self, level: Optional[str] = None) -> list:
        return [r.message for r in self.records(level)]

    @staticmethod
    def _matches(r: LogRecord, pattern, level) -> bool:
        if level is not None and r.level != level:
            return False
        if isinstance(pattern, re.Pattern):
            return pattern.search(r.message) is not None
        return pattern in r.message

    def find(self, pattern: Union[str, re.Pattern], level: Optional[str] = None,
             start: int = 0) -> list:
        """Records from index `start` on whose message contains the text (or
        matches the compiled regex)."""
        return [r for r in self.records()[start:] if self._matches(r, pattern, level)]

    def wait_for_line(self, pattern: Union[str, re.Pattern], timeout: float = 20,
                      level: Optional[str] = None, start: int = 0, count: int = 1) -> LogRecord:
        """Wait for the count-th record (from index `start`) whose message
        contains the text or matches the regex. Fails early if the agent exits."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._records[start:] if self._matches(r, pattern, level)]
                if len(found) >= count:
                    return found[count - 1]
                exited = self.proc.poll() is not None and all(not t.is_alive()
                                                              for t in self._threads)
                left = deadline - time.monotonic()
                if exited or left <= 0:
                    tail = "\n".join(self._lines[-40:])
                    why = f"agent exited with {self.proc.returncode}" if exited \
                        else f"timed out after {timeout:g}s"
                    raise AssertionError(
                        f"{why} waiting for log line {pattern!r}"
                        f"{' at ' + level if level else ''}; last lines:\n{tail}")
                self._cond.wait(min(left, 0.25))

    def mark(self) -> int:
        """Index of the next record, for wait_for_line(start=...)."""
        with self._cond:
            return len(self._records)

    # ---- process ----

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll() if self.proc else None

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout: float = 20) -> int:
        """Wait for the agent to exit on its own; returns the exit status."""
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return rc

    def stop(self, timeout: float = 5) -> Optional[int]:
        """SIGTERM, then SIGKILL after `timeout`. Returns the exit status
        (negative: ended by that signal)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return self.proc.returncode

    # ---- configuration ----

    def read_config(self) -> str:
        with open(self.config_path) as f:
            return f.read()

    def write_config(self, values: dict):
        write_config(self.config_path, values)


def agent_env(ca_file: Optional[str], log_level: Optional[str] = "debug",
              docker_host: Optional[str] = None, extra: Optional[dict] = None) -> dict:
    """The environment the agent runs with: no proxies, the test CA trusted."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    env.pop("LOG_FILTER_LEVEL", None)
    if ca_file:
        env["SSL_CERT_FILE"] = ca_file
    if log_level is not None:
        env["LOG_FILTER_LEVEL"] = log_level
    if docker_host is not None:
        env["DOCKER_HOST"] = docker_host
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env
