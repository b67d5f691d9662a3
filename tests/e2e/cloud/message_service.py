"""The cloud's message service: WebSocket consumer and producer sockets in
the manner of Apache Pulsar's WebSocket API.

Consumers:  /ws/v2/consumer/persistent/velquor/agents/<topic...>/<subscription>
            ?subscriptionType=...&receiverQueueSize=...&token=...
Producers:  /ws/v2/producer/persistent/velquor/agents/<topic...>?token=...
Log channels (URLs handed out in channel grants):
            /ws/v2/producer/persistent/velquor/logs/<channel>?token=...

Messages go to a consumer as text frames {"payload": <base64>, "messageId": ...};
every frame a client sends is recorded per connection. Producers get a receipt
{"result": "ok", "messageId": ..., "context": ...} for every published message.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import itertools
import json
import os
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Optional

import aiohttp
from aiohttp import web

from .records import DEFAULT_TIMEOUT, Recorder

CONSUMER_PREFIX = "/ws/v2/consumer/persistent/velquor/agents/"
PRODUCER_PREFIX = "/ws/v2/producer/persistent/velquor/agents/"
LOG_PREFIX = "/ws/v2/producer/persistent/velquor/logs/"
KINDS = ("consumer", "producer", "log")

_FRAME_TYPES = {
    aiohttp.WSMsgType.TEXT: "text",
    aiohttp.WSMsgType.BINARY: "binary",
    aiohttp.WSMsgType.PING: "ping",
    aiohttp.WSMsgType.PONG: "pong",
    aiohttp.WSMsgType.CLOSE: "close",
}


@dataclass(frozen=True)
class Frame:
    direction: str   # "in": sent by the client; "out": sent by the service
    type: str        # "text", "binary", "ping", "pong", "close"
    data: object     # str for text, bytes for binary/ping/pong, (code, reason) for close
    time: float

    def json(self):
        """The text frame's JSON value, or None when it is not JSON."""
        if self.type != "text":
            return None
        try:
            return json.loads(self.data)
        except ValueError:
            return None


@dataclass
class Connection:
    id: int
    kind: str                 # "consumer", "producer" or "log"
    path: str                 # raw request path
    query: dict               # decoded query parameters (last value wins)
    raw_query: str
    headers: list             # [(name, value)] of the handshake request
    topic: str                # topic path; for log channels the channel name
    subscription: Optional[str]
    token: Optional[str]
    opened: float
    state: str = "handshake"  # "open", "closed", "rejected", "refused", "hung", "dropped"
    closed: Optional[float] = None
    frames: list = field(default_factory=list)
    muted: bool = False
    # event-loop side
    _ws: object = field(default=None, repr=False)
    _transport: object = field(default=None, repr=False)
    _unmuted: object = field(default=None, repr=False)
    _closing: object = field(default=None, repr=False)

    @property
    def is_open(self) -> bool:
        return self.state == "open"

    def received(self, type_: Optional[str] = "text") -> list:
        """Frames the client sent, of one type (None: all)."""
        return [f for f in list(self.frames)
                if f.direction == "in" and (type_ is None or f.type == type_)]

    def sent(self, type_: Optional[str] = "text") -> list:
        return [f for f in list(self.frames)
                if f.direction == "out" and (type_ is None or f.type == type_)]


@dataclass(frozen=True)
class Published:
    """One text frame a producer (or log channel) published."""
    conn_id: int
    kind: str
    topic: str
    text: str
    time: float
    message_id: Optional[str]   # id given in the receipt, None when none was sent

    def json(self):
        try:
            return json.loads(self.text)
        except ValueError:
            return None

    @property
    def payload(self) -> Optional[bytes]:
        """The Base64-decoded `payload`, or None when the message has none."""
        obj = self.json()
        if not isinstance(obj, dict) or not isinstance(obj.get("payload"), str):
            return None
        try:
            return base64.b64decode(obj["payload"], validate=True)
        except (binascii.Error, ValueError):
            return None

    def payload_json(self):
        p = self.payload
        return None if p is None else json.loads(p)

    @property
    def context(self):
        obj = self.json()
        return obj.get("context") if isinstance(obj, dict) else None


def b64(data: bytes) -> str:
    """Standard Base64 with padding, as the message service's frames carry it."""
    return base64.b64encode(data).decode()


def _b64(data) -> str:
    if isinstance(data, (dict, list)):
        data = json.dumps(data, separators=(",", ":"))
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


class MessageService:
    def __init__(self, recorder: Recorder, cloud):
        self._rec = recorder
        self._cloud = cloud
        self._ids = itertools.count(1)
        self._msg_ids = itertools.count(1)
        self._conns: list = []
        self._published: list = []
        self._pending: dict = {}          # topic -> [(text, message_id)] waiting for a consumer
        self.reset()

    # ---- settings (any thread) ----

    def reset(self):
        """Forget records, tokens and switches. Open connections are dropped."""
        with self._rec.cond:
            for c in self._conns:
                if c.is_open or c.state in ("handshake", "hung"):
                    self._cloud.call_soon(self._abort, c)
            self._conns.clear()
            self._published.clear()
            self._pending.clear()
            self.consumer_tokens = set()
            self.producer_tokens = set()
            self.log_tokens = {}          # channel -> token
            self.check_tokens = True
            self.modes = {k: ("accept",) for k in KINDS}
            self.start_muted = {k: False for k in KINDS}
            self.receipts = {"producer": True, "log": True}
            self.answer_pings = True

    def register_auth_tokens(self, body: bytes):
        """Accept the tokens of an authentication answer on the sockets."""
        try:
            obj = json.loads(body)
        except ValueError:
            return
        if not isinstance(obj, dict):
            return

        def get(rec, key):
            return rec.get(key) if isinstance(rec, dict) else None

        cc, lt, tt = (obj.get(k) for k in
                      ("commandAndControlChannel", "lumivexTunnel", "terminalTunnel"))
        consumer = [get(cc, "token"), get(lt, "consumerToken"), get(tt, "requestsToken")]
        producer = [get(lt, "producerToken"), get(tt, "responsesToken")]
        with self._rec.cond:
            self.consumer_tokens.update(t for t in consumer if isinstance(t, str))
            self.producer_tokens.update(t for t in producer if isinstance(t, str))

    def allow_log_channel(self, channel: str, token: str):
        with self._rec.cond:
            self.log_tokens[channel] = token

    def refuse(self, kind: str, status: int = 503):
        """New connections of this kind get an HTTP error instead of the upgrade."""
        self._set_mode(kind, ("refuse", status))

    def hang_handshake(self, kind: str):
        """New connections of this kind never get an answer to their upgrade."""
        self._set_mode(kind, ("hang",))

    def drop_new(self, kind: str):
        """New connections of this kind are closed before the upgrade is answered."""
        self._set_mode(kind, ("drop",))

    def accept(self, kind: str):
        self._set_mode(kind, ("accept",))

    def _set_mode(self, kind: str, mode: tuple):
        if kind not in KINDS:
            raise KeyError(kind)
        with self._rec.cond:
            self.modes[kind] = mode

    def set_receipts(self, kind: str, on: bool):
        with self._rec.cond:
            self.receipts[kind] = on

    # ---- records (any thread) ----

    def connections(self, kind: Optional[str] = None, topic: Optional[str] = None,
                    open_only: bool = False) -> list:
        with self._rec.cond:
            return [c for c in self._conns if self._conn_matches(c, kind, topic)
                    and (not open_only or c.is_open)]

    def connection(self, conn_id: int) -> Connection:
        with self._rec.cond:
            for c in self._conns:
                if c.id == conn_id:
                    return c
        raise KeyError(conn_id)

    @staticmethod
    def _conn_matches(c: Connection, kind, topic) -> bool:
        return (kind is None or c.kind == kind) and (topic is None or c.topic == topic)

    def wait_for_connection(self, kind: Optional[str] = None, topic: Optional[str] = None,
                            count: int = 1, state: Optional[str] = "open",
                            predicate: Callable = None,
                            timeout: float = DEFAULT_TIMEOUT) -> Connection:
        """Wait until `count` matching connections have been seen; return the
        count-th. With state="open" only connections whose upgrade succeeded count
        (they may have closed since); state=None counts every attempt."""
        def ok(c):
            if not self._conn_matches(c, kind, topic):
                return False
            if state == "open" and c.state in ("handshake", "rejected", "refused", "hung"):
                return False
            if state not in (None, "open") and c.state != state:
                return False
            return predicate is None or predicate(c)

        def probe():
            found = [c for c in self._conns if ok(c)]
            return found[count - 1] if len(found) >= count else None
        return self._rec.wait_for(probe, timeout, f"connection #{count} kind={kind} topic={topic}")

    def wait_closed(self, conn, timeout: float = DEFAULT_TIMEOUT) -> Connection:
        c = self._get(conn)
        return self._rec.wait_for(lambda: c if c.closed is not None else None, timeout,
                                  f"connection {c.id} to close")

    def wait_for_frame(self, conn=None, kind: Optional[str] = None, type_: str = "text",
                       predicate: Callable = None, count: int = 1,
                       timeout: float = DEFAULT_TIMEOUT):
        """Wait for the count-th frame a client sent (optionally on one connection,
        of one kind, matching predicate(frame)); returns (connection, frame)."""
        target = self._get(conn) if conn is not None else None

        def probe():
            found = []
            for c in ([target] if target else self._conns):
                if kind is not None and c.kind != kind:
                    continue
                for f in c.frames:
                    if f.direction == "in" and (type_ is None or f.type == type_) and \
                            (predicate is None or predicate(f)):
                        found.append((c, f))
            found.sort(key=lambda cf: cf[1].time)
            return found[count - 1] if len(found) >= count else None
        return self._rec.wait_for(probe, timeout, f"frame #{count} type={type_}")

    def acks(self, conn=None) -> list:
        """Parsed text frames carrying a `messageId` sent on consumer sockets:
        [(connection, parsed object)]."""
        out = []
        with self._rec.cond:
            conns = [self._get(conn)] if conn is not None else \
                [c for c in self._conns if c.kind == "consumer"]
            for c in conns:
                for f in c.received("text"):
                    obj = f.json()
                    if isinstance(obj, dict) and "messageId" in obj:
                        out.append((c, obj))
        return out

    def wait_for_ack(self, message_id: str, timeout: float = DEFAULT_TIMEOUT):
        """Wait for a text frame naming message_id; returns (connection, frame)."""
        def is_ack(f):
            obj = f.json()
            return isinstance(obj, dict) and obj.get("messageId") == message_id
        return self.wait_for_frame(kind="consumer", predicate=is_ack, timeout=timeout)

    def published(self, topic: Optional[str] = None, kind: Optional[str] = None) -> list:
        """Messages published on producer sockets and log channels, in order."""
        with self._rec.cond:
            return [p for p in self._published
                    if (topic is None or p.topic == topic) and (kind is None or p.kind == kind)]

    def forget_published(self):
        """Drop the records of published messages and of every connection's
        frames (long runs with large messages); connections stay as they are."""
        with self._rec.cond:
            self._published.clear()
            for c in self._conns:
                c.frames.clear()

    def log_messages(self, channel: str) -> list:
        return self.published(topic=channel, kind="log")

    def wait_for_published(self, topic: Optional[str] = None, kind: Optional[str] = None,
                           count: int = 1, predicate: Callable = None,
                           timeout: float = DEFAULT_TIMEOUT) -> Published:
        def probe():
            found = [p for p in self._published
                     if (topic is None or p.topic == topic) and (kind is None or p.kind == kind)
                     and (predicate is None or predicate(p))]
            return found[count - 1] if len(found) >= count else None
        return self._rec.wait_for(probe, timeout, f"published message #{count} on {topic}")

    def _get(self, conn) -> Connection:
        return conn if isinstance(conn, Connection) else self.connection(conn)

    # ---- actions (any thread) ----

    def new_message_id(self) -> str:
        n = next(self._msg_ids)
        # Opaque Base64 text like the service's own ids (with "+", "/" or "=").
        return base64.b64encode(b"\x08" + n.to_bytes(4, "big") + os.urandom(2)).decode()

    def deliver(self, conn, payload, message_id: Optional[str] = None, **extra) -> str:
        """Send one message to a consumer connection: payload bytes, text, or a
        JSON value (dumped compactly), Base64-encoded into the envelope.
        Extra keyword members are added to the envelope. Returns the message id."""
        message_id = message_id or self.new_message_id()
        envelope = {"payload": _b64(payload), "messageId": message_id, **extra}
        self.send_text(conn, json.dumps(envelope, separators=(",", ":")))
        return message_id

    def publish(self, topic: str, payload, message_id: Optional[str] = None) -> str:
        """Deliver to the newest open consumer of a topic, or keep the message
        until a consumer of that topic connects. Returns the message id."""
        message_id = message_id or self.new_message_id()
        text = json.dumps({"payload": _b64(payload), "messageId": message_id},
                          separators=(",", ":"))
        with self._rec.cond:
            live = [c for c in self._conns if c.kind == "consumer" and c.topic == topic
                    and c.is_open]
            if not live:
                self._pending.setdefault(topic, []).append(text)
                return message_id
        self.send_text(live[-1], text)
        return message_id

    def send_text(self, conn, text: str):
        """Send a raw text frame (malformed envelopes, arrays, anything)."""
        self._cloud.call(self._send(self._get(conn), "text", text))

    def send_binary(self, conn, data: bytes):
        self._cloud.call(self._send(self._get(conn), "binary", data))

    def send_ping(self, conn, data: bytes = b""):
        self._cloud.call(self._send(self._get(conn), "ping", data))

    def close(self, conn, code: int = 1000, reason: str = ""):
        """Close with a closing handshake."""
        self._cloud.call(self._close(self._get(conn), code, reason))

    def drop(self, conn):
        """Cut the TCP connection without a closing handshake."""
        self._cloud.call(self._drop(self._get(conn)))

    def mute(self, conn):
        """Stop reading the socket (pings go unanswered, nothing is recorded,
        the client's writes eventually block) until unmute()."""
        self._cloud.call(self._mute(self._get(conn), True))

    def unmute(self, conn):
        self._cloud.call(self._mute(self._get(conn), False))

    # ---- event loop side ----

    def routes(self) -> list:
        return [
            web.get(CONSUMER_PREFIX + "{tail:.*}", self._handle("consumer")),
            web.get(PRODUCER_PREFIX + "{tail:.*}", self._handle("producer")),
            web.get(LOG_PREFIX + "{tail:.*}", self._handle("log")),
        ]

    def _handle(self, kind: str):
        async def handler(request):
            return await self._serve(kind, request)
        return handler

    def _record_frame(self, c: Connection, direction: str, type_: str, data):
        with self._rec.cond:
            c.frames.append(Frame(direction, type_, data, time.time()))
            self._rec.cond.notify_all()

    def _set_state(self, c: Connection, state: str, closed: bool = False):
        with self._rec.cond:
            c.state = state
            if closed and c.closed is None:
                c.closed = time.time()
            self._rec.cond.notify_all()

    def _new_connection(self, kind: str, request: web.Request) -> Connection:
        raw = request.raw_path
        path, _, raw_query = raw.partition("?")
        prefix = {"consumer": CONSUMER_PREFIX, "producer": PRODUCER_PREFIX,
                  "log": LOG_PREFIX}[kind]
        tail = urllib.parse.unquote(path[len(prefix):])
        subscription = None
        topic = tail
        if kind == "consumer":
            topic, _, subscription = tail.rpartition("/")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        c = Connection(
            id=next(self._ids), kind=kind, path=path, query=query, raw_query=raw_query,
            headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
            topic=topic, subscription=subscription, token=query.get("token"),
            opened=time.time(), _transport=request.transport,
        )
        with self._rec.cond:
            self._conns.append(c)
            self._rec.cond.notify_all()
        return c

    def _token_ok(self, c: Connection) -> bool:
        if not self.check_tokens:
            return True
        if c.kind == "consumer":
            return c.token in self.consumer_tokens
        if c.kind == "producer":
            return c.token in self.producer_tokens
        return c.token is not None and self.log_tokens.get(c.topic) == c.token

    async def _serve(self, kind: str, request: web.Request):
        c = self._new_connection(kind, request)
        with self._rec.cond:
            mode = self.modes[kind]
            muted = self.start_muted[kind]
        if kind == "consumer" and not c.subscription:
            self._set_state(c, "rejected", closed=True)
            return web.json_response({"message": "missing subscription"}, status=400)
        if not self._token_ok(c):
            self._set_state(c, "rejected", closed=True)
            return web.json_response({"message": "Unauthorized"}, status=401)
        if mode[0] == "refuse":
            self._set_state(c, "refused", closed=True)
            return web.Response(status=mode[1], text="refused by test")
        if mode[0] == "hang":
            self._set_state(c, "hung")
            try:
                await self._cloud.stopping.wait()
            finally:
                self._set_state(c, "hung", closed=True)
            mode = ("drop",)
        if mode[0] == "drop":
            self._set_state(c, "dropped", closed=True)
            request.transport.abort()
            raise asyncio.CancelledError()

        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        await ws.prepare(request)
        c._ws = ws
        c._unmuted = asyncio.Event()
        c._unmuted.set()
        self._set_state(c, "open")
        if muted:
            await self._mute(c, True)
        try:
            if kind == "consumer":
                with self._rec.cond:
                    pending = self._pending.pop(c.topic, [])
                for text in pending:
                    await self._send(c, "text", text)
            await self._read_loop(c, ws)
            if c._closing is not None:
                await asyncio.wait_for(asyncio.shield(c._closing), 5)
        finally:
            self._set_state(c, "closed", closed=True)
        return ws

    async def _read_loop(self, c: Connection, ws: web.WebSocketResponse):
        while True:
            try:
                msg = await ws.receive()
            except (asyncio.CancelledError, ConnectionError):
                raise
            except Exception:
                return
            # A muted connection keeps what it already read until unmuted.
            await c._unmuted.wait()
            type_ = _FRAME_TYPES.get(msg.type)
            if type_ is None:  # CLOSING, CLOSED, ERROR: the connection is gone
                return
            data = (msg.data, msg.extra) if type_ == "close" else msg.data
            self._record_frame(c, "in", type_, data)
            if type_ == "close":
                return
            if type_ == "ping" and self.answer_pings:
                await self._send(c, "pong", msg.data)
            elif type_ == "text" and c.kind in ("producer", "log"):
                await self._on_published(c, msg.data)

    async def _on_published(self, c: Connection, text: str):
        with self._rec.cond:
            receipts = self.receipts.get(c.kind, True)
        message_id = None
        try:
            obj = json.loads(text)
        except ValueError:
            obj = None
        if isinstance(obj, dict) and isinstance(obj.get("payload"), str):
            message_id = self.new_message_id()
            receipt = {"result": "ok", "messageId": message_id}
        else:
            receipt = {"result": "send-error:3", "errorMsg": "Invalid message: no payload"}
        if isinstance(obj, dict) and "context" in obj:
            receipt["context"] = obj["context"]
        with self._rec.cond:
            self._published.append(Published(c.id, c.kind, c.topic, text, time.time(),
                                              message_id if receipts else None))
            self._rec.cond.notify_all()
        if receipts:
            await self._send(c, "text", json.dumps(receipt, separators=(",", ":")))

    async def _send(self, c: Connection, type_: str, data):
        ws = c._ws
        if ws is None or ws.closed:
            raise ConnectionError(f"connection {c.id} is not open")
        if type_ == "text":
            await ws.send_str(data)
        elif type_ == "binary":
            await ws.send_bytes(data)
        elif type_ == "ping":
            await ws.ping(data)
        elif type_ == "pong":
            await ws.pong(data)
        self._record_frame(c, "out", type_, data)

    async def _close(self, c: Connection, code: int, reason: str):
        if c._ws is not None and not c._ws.closed:
            self._record_frame(c, "out", "close", (code, reason))
            # close() waits for the client's answer; do not let a silent peer
            # hold the caller. The handler waits for the same task, so that it
            # does not finish the socket with a close of its own meanwhile.
            c._closing = asyncio.ensure_future(c._ws.close(code=code, message=reason.encode()))
            try:
                await asyncio.wait_for(asyncio.shield(c._closing), 5)
            except asyncio.TimeoutError:
                self._abort(c)

    async def _drop(self, c: Connection):
        self._abort(c)

    def _abort(self, c: Connection):
        if c._transport is not None:
            c._transport.abort()

    async def _mute(self, c: Connection, on: bool):
        with self._rec.cond:
            c.muted = on
            self._rec.cond.notify_all()
        if c._unmuted is None:
            return
        if on:
            c._unmuted.clear()
            if c._transport is not None and not c._transport.is_closing():
                c._transport.pause_reading()
        else:
            c._unmuted.set()
            if c._transport is not None and not c._transport.is_closing():
                c._transport.resume_reading()

    async def shutdown(self):
        with self._rec.cond:
            conns = list(self._conns)
        for c in conns:
            self._abort(c)
