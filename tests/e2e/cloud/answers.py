"""Scripted answers of the simulated REST API."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Callable, Optional


@dataclass(frozen=True)
class Answer:
    """One way to answer a request.

    kind: "body" (status, headers and body bytes; an empty body is allowed),
    "hang" (accept the request and never answer until the server stops) or
    "drop" (close the connection without answering).
    """

    kind: str = "body"
    status: int = 200
    body: bytes = b""
    content_type: Optional[str] = None
    headers: tuple = ()
    delay: float = 0.0  # seconds to wait before answering
    # Produces the answer from the recorded request (RestRequest) at answer time.
    fn: Optional[Callable] = field(default=None, compare=False)

    @staticmethod
    def json(body, status: int = 200, headers=()) -> "Answer":
        """Status with a compact JSON body."""
        return Answer("body", status, json.dumps(body, separators=(",", ":")).encode(),
                      "application/json", tuple(headers))

    @staticmethod
    def raw(body, status: int = 200, content_type: Optional[str] = "application/json",
            headers=()) -> "Answer":
        """Status with exactly these bytes (str is UTF-8 encoded)."""
        if isinstance(body, str):
            body = body.encode()
        return Answer("body", status, bytes(body), content_type, tuple(headers))

    @staticmethod
    def text(body: str, status: int = 200) -> "Answer":
        return Answer.raw(body, status, "text/plain; charset=utf-8")

    @staticmethod
    def empty(status: int = 200) -> "Answer":
        """Status with an empty body (Content-Length: 0)."""
        return Answer("body", status, b"", None)

    @staticmethod
    def no_content() -> "Answer":
        return Answer.empty(204)

    @staticmethod
    def error(status: int = 500, message: str = "Internal Server Error") -> "Answer":
        return Answer.text(message, status)

    @staticmethod
    def unauthorized(message: str = "Invalid agent credentials") -> "Answer":
        """401 with an error body of the form {"message": ...}."""
        return Answer.json({"message": message}, 401)

    @staticmethod
    def hang() -> "Answer":
        return Answer("hang")

    @staticmethod
    def drop() -> "Answer":
        return Answer("drop")

    @staticmethod
    def call(fn: Callable) -> "Answer":
        """fn(request: RestRequest) -> Answer, evaluated when the request arrives."""
        return Answer("call", fn=fn)

    def after(self, seconds: float) -> "Answer":
        """The same answer, given after a pause."""
        return Answer(self.kind, self.status, self.body, self.content_type, self.headers,
                      seconds, self.fn)
