"""The cloud's REST API: scripted answers and a record of every request."""

from __future__ import annotations

import asyncio
import collections
import json
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from aiohttp import web

from .answers import Answer
from .records import DEFAULT_TIMEOUT, Recorder

# Every endpoint the agent calls: name -> (method, path).
ENDPOINTS = {
    "authenticate": ("POST", "/agent/authenticate"),
    "programs": ("GET", "/agent/authenticated/programs"),
    "build_log": ("POST", "/agent/authenticated/builds/add-log"),
    "build_failed": ("POST", "/agent/authenticated/builds/set-status/failed"),
    "build_completed": ("POST", "/agent/authenticated/builds/set-status/completed"),
    "channel_grants": ("GET", "/agent/authenticated/web-socket-channels"),
    "local_state": ("POST", "/agent/authenticated/local-state"),
    "wireguard_config": ("GET", "/agent/authenticated/far-bridge/config"),
    "relay_changes_completed": (
        "POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"),
    "program_state": ("POST", "/agent/authenticated/programs/report-status"),
}
_BY_ROUTE = {route: name for name, route in ENDPOINTS.items()}


@dataclass
class RestRequest:
    seq: int
    method: str
    path: str                 # raw path, without the query
    query: str                # raw query string, without "?"
    headers: list             # [(name, value)] as sent, names in their original case
    body: bytes
    time: float               # time.time() at arrival
    endpoint: Optional[str]   # name from ENDPOINTS, None for unknown routes
    answer: str = ""          # how it was answered, e.g. "200", "hang", "drop"
    peer: tuple = ()          # the client's (address, port): one per connection
    tls_resumed: bool = False  # the connection's TLS handshake resumed a session

    def header(self, name: str) -> Optional[str]:
        """First value of a header, name compared case-insensitively."""
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return None

    def header_names(self) -> list:
        return [k for k, _ in self.headers]

    def json(self):
        return json.loads(self.body)

    def text(self) -> str:
        return self.body.decode("utf-8")


class _Script:
    def __init__(self, default: Answer):
        self.queue: collections.deque = collections.deque()
        self.default = default


class RestService:
    """REST endpoints. Scripts are per endpoint: a queue of answers used one per
    request, then the endpoint's default answer."""

    def __init__(self, recorder: Recorder, cloud):
        self._rec = recorder
        self._cloud = cloud
        self._requests: list = []
        self._scripts: dict = {}
        self._unknown_default = Answer.json({"message": "Not Found"}, 404)
        # (agent_id, agent_secret) the cloud accepts; None accepts anyone.
        self.credentials: Optional[tuple] = None
        self.reset()

    # ---- scripting (any thread) ----

    def reset(self):
        with self._rec.cond:
            self._requests.clear()
            self._scripts = {name: _Script(self._builtin_default(name)) for name in ENDPOINTS}
            self.credentials = (self._cloud.agent_id, self._cloud.agent_secret)

    def _builtin_default(self, name: str) -> Answer:
        if name == "authenticate":
            return Answer.call(self._default_auth)
        if name == "programs":
            return Answer.json({"programs": []})
        if name == "channel_grants":
            return Answer.json([])
        if name == "wireguard_config":
            # Without a configuration the agent's refresh run stops before it
            # touches the interface; tests that want one script it.
            return Answer.json({"message": "No WireGuard configuration for this agent"}, 404)
        return Answer.empty(200)

    def _script(self, endpoint) -> _Script:
        key = self._name(endpoint)
        if key not in self._scripts:  # a route of the test's own
            self._scripts[key] = _Script(self._unknown_default)
        return self._scripts[key]

    @staticmethod
    def _name(endpoint):
        """ENDPOINTS name, or (method, path) for a route outside the table."""
        if isinstance(endpoint, tuple):
            return _BY_ROUTE.get(endpoint, endpoint)
        if endpoint not in ENDPOINTS:
            raise KeyError(f"unknown endpoint {endpoint!r}; known: {sorted(ENDPOINTS)}"
                           " (use (method, path) for other routes)")
        return endpoint

    def push(self, endpoint, *answers: Answer):
        """Queue answers for the next requests to an endpoint (one each)."""
        with self._rec.cond:
            self._script(endpoint).queue.extend(answers)

    def set_default(self, endpoint, answer: Answer):
        """The answer given once the endpoint's queue is empty."""
        with self._rec.cond:
            self._script(endpoint).default = answer

    def restore_default(self, endpoint):
        with self._rec.cond:
            key = self._name(endpoint)
            if isinstance(key, tuple):
                self._scripts.pop(key, None)
            else:
                self._scripts[key].default = self._builtin_default(key)

    def clear_queue(self, endpoint):
        with self._rec.cond:
            self._script(endpoint).queue.clear()

    def set_grants(self, grants: list):
        """Answer the channel-grant request with this list from now on."""
        self.set_default("channel_grants", Answer.json(grants))

    def set_programs(self, programs: list):
        """Answer the device-programs request with these programs from now on."""
        self.set_default("programs", Answer.json({"programs": programs}))

    # ---- records (any thread) ----

    def requests(self, endpoint=None) -> list:
        """Recorded requests in arrival order, all or those of one endpoint
        (an ENDPOINTS name, or a raw path for routes the API does not have)."""
        with self._rec.cond:
            return [r for r in self._requests if self._matches(r, endpoint)]

    def wait_for(self, endpoint=None, count: int = 1, predicate: Callable = None,
                 timeout: float = DEFAULT_TIMEOUT) -> RestRequest:
        """Wait until `count` matching requests arrived; return the count-th."""
        def probe():
            found = [r for r in self._requests
                     if self._matches(r, endpoint) and (predicate is None or predicate(r))]
            return found[count - 1] if len(found) >= count else None
        return self._rec.wait_for(probe, timeout, f"{count} request(s) to {endpoint or 'any'}")

    @staticmethod
    def _matches(r: RestRequest, endpoint) -> bool:
        if endpoint is None:
            return True
        if isinstance(endpoint, tuple):
            return (r.method, r.path) == endpoint
        if endpoint in ENDPOINTS:
            return r.endpoint == endpoint
        return r.path == endpoint

    # ---- serving (event loop) ----

    def routes(self) -> list:
        return [web.route("*", "/{tail:.*}", self._handle)]

    def _default_auth(self, req: RestRequest) -> Answer:
        try:
            agent_id = req.json().get("agentId", "")
        except (ValueError, AttributeError):
            agent_id = ""
        return Answer.json(self._cloud.auth_response(agent_id=agent_id or "agent"))

    def _check_credentials(self, req: RestRequest) -> bool:
        if self.credentials is None:
            return True
        if req.endpoint == "authenticate":
            try:
                body = req.json()
                got = (body.get("agentId"), body.get("agentSecret"))
            except (ValueError, AttributeError):
                return False
        else:
            got = (req.header("Agent-Id"), req.header("Agent-Secret"))
        return got == tuple(self.credentials)

    def _next_answer(self, req: RestRequest) -> Answer:
        if req.endpoint is None:
            script = self._scripts.get((req.method, req.path))
            if script is None:
                return self._unknown_default
        elif not self._check_credentials(req):
            return Answer.unauthorized("The provided agent ID and secret are not correct.")
        else:
            script = self._scripts[req.endpoint]
        answer = script.queue.popleft() if script.queue else script.default
        while answer.kind == "call":
            answer = answer.fn(req)
        return answer

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw = request.raw_path
        path, _, query = raw.partition("?")
        with self._rec.cond:
            req = RestRequest(
                seq=len(self._requests) + 1,
                method=request.method,
                path=path,
                query=query,
                headers=[(k.decode("latin-1"), v.decode("latin-1"))
                         for k, v in request.raw_headers],
                body=body,
                time=time.time(),
                endpoint=_BY_ROUTE.get((request.method, path)),
            )
            if request.transport is not None:
                req.peer = tuple(request.transport.get_extra_info("peername") or ())[:2]
                tls = request.transport.get_extra_info("ssl_object")
                req.tls_resumed = bool(tls is not None and tls.session_reused)
            try:
                answer = self._next_answer(req)
            except Exception as e:  # a broken script must show up, not hang the agent
                answer = Answer.error(500, f"simulator script error: {e!r}")
            req.answer = answer.kind if answer.kind != "body" else str(answer.status)
            self._requests.append(req)
            self._rec.cond.notify_all()

        if req.endpoint == "authenticate" and answer.kind == "body" and answer.status == 200:
            self._cloud.ms.register_auth_tokens(answer.body)
        if answer.delay:
            await asyncio.sleep(answer.delay)
        if answer.kind == "hang":
            await self._cloud.stopping.wait()
            answer = Answer.drop()
        if answer.kind == "drop":
            if request.transport is not None:
                request.transport.abort()
            raise asyncio.CancelledError()
        resp = web.Response(status=answer.status, body=answer.body,
                            headers=dict(answer.headers))
        if answer.content_type:
            resp.headers["Content-Type"] = answer.content_type
        return resp
