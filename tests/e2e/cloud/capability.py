"""The cloud's issuer of terminal capability tokens.

A token is "header.payload.signature", each part Base64url without padding, signed with
HMAC-SHA256 under a key derived from the agent secret: HKDF-SHA256, no salt, info
"velquor-cap-token1", 32 bytes.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import time
from typing import Optional

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HKDF_INFO = b"velquor-cap-token1"
_MISSING = object()


def token_key(agent_secret: str) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=HKDF_INFO).derive(agent_secret.encode())


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(agent_secret: str, header_part: str, payload_part: str) -> str:
    mac = hmac.new(token_key(agent_secret), f"{header_part}.{payload_part}".encode(), hashlib.sha256).digest()
    return f"{header_part}.{payload_part}.{b64url(mac)}"


def issue(agent_secret: str, sid: str, *, ttl: int = 300, exp=_MISSING, jti=_MISSING, svc="terminal",
          extra: Optional[dict] = None, header_part: Optional[str] = None) -> str:
    """A token for session `sid`. Pass exp/jti/svc=None to leave the claim out; exp and jti
    may be of any JSON type, for tokens the agent must refuse."""
    claims = {}
    if svc is not None:
        claims["svc"] = svc
    exp = int(time.time()) + ttl if exp is _MISSING else exp
    if exp is not None:
        claims["exp"] = exp
    claims["sid"] = sid
    jti = os.urandom(8).hex() if jti is _MISSING else jti
    if jti is not None:
        claims["jti"] = jti
    claims.update(extra or {})
    if header_part is None:
        header_part = b64url(json.dumps({"alg": "HS256", "typ": "VCT"}, separators=(",", ":")).encode())
    return sign(agent_secret, header_part, b64url(json.dumps(claims, separators=(",", ":")).encode()))
