"""Noise_NK_25519_ChaChaPoly_BLAKE2s, initiator side, written independently of the agent.

X25519 and ChaCha20-Poly1305 come from python3-cryptography, BLAKE2s and HMAC from the
standard library. Used by the tests as the terminal client's end of the tunnel.

    init = NKInitiator(agent_public_key)
    first = init.write_message1()            # send to the agent
    init.read_message2(agent_reply)          # returns the reply's payload
    channel = init.transport()
    ciphertext = channel.seal(b"frame")
    plaintext = channel.open(agent_ciphertext)
"""

from __future__ import annotations

import hashlib
import hmac
from typing import Optional, Tuple

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

PROTOCOL_NAME = b"Noise_NK_25519_ChaChaPoly_BLAKE2s"
DHLEN = 32
HASHLEN = 32
TAGLEN = 16
MAX_MESSAGE_LEN = 65535
MAX_PLAINTEXT_LEN = MAX_MESSAGE_LEN - TAGLEN
_NONCE_LIMIT = 2**64 - 1


class NoiseError(Exception):
    """A handshake or transport message that cannot be processed."""


def blake2s(data: bytes) -> bytes:
    return hashlib.blake2s(data, digest_size=HASHLEN).digest()


def hmac_blake2s(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.blake2s).digest()


def hkdf2(chaining_key: bytes, ikm: bytes) -> Tuple[bytes, bytes]:
    temp = hmac_blake2s(chaining_key, ikm)
    out1 = hmac_blake2s(temp, b"\x01")
    out2 = hmac_blake2s(temp, out1 + b"\x02")
    return out1, out2


def public_key_of(private_key: bytes) -> bytes:
    """The X25519 public key of a 32-byte private key."""
    key = X25519PrivateKey.from_private_bytes(private_key)
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def generate_keypair() -> Tuple[bytes, bytes]:
    """A new X25519 key pair as (private, public) raw bytes."""
    key = X25519PrivateKey.generate()
    private = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    return private, public_key_of(private)


def dh(private_key: bytes, public_key: bytes) -> bytes:
    try:
        shared = X25519PrivateKey.from_private_bytes(private_key).exchange(X25519PublicKey.from_public_bytes(public_key))
    except ValueError as exc:  # the library refuses an all-zero result
        raise NoiseError(f"key agreement failed: {exc}") from exc
    if shared == bytes(DHLEN):
        raise NoiseError("key agreement failed: all-zero shared secret")
    return shared


class CipherState:
    """One key and its message counter; the counter moves only on success."""

    def __init__(self, key: Optional[bytes] = None) -> None:
        self.key = key
        self.n = 0

    @staticmethod
    def _nonce(n: int) -> bytes:
        return bytes(4) + n.to_bytes(8, "little")

    def encrypt(self, ad: bytes, plaintext: bytes) -> bytes:
        if self.key is None:
            return plaintext
        if self.n >= _NONCE_LIMIT:
            raise NoiseError("nonce exhausted")
        out = ChaCha20Poly1305(self.key).encrypt(self._nonce(self.n), plaintext, ad)
        self.n += 1
        return out

    def decrypt(self, ad: bytes, ciphertext: bytes) -> bytes:
        if self.key is None:
            return ciphertext
        if self.n >= _NONCE_LIMIT:
            raise NoiseError("nonce exhausted")
        if len(ciphertext) < TAGLEN:
            raise NoiseError("message too short")
        try:
            out = ChaCha20Poly1305(self.key).decrypt(self._nonce(self.n), ciphertext, ad)
        except InvalidTag as exc:
            raise NoiseError("decryption failed") from exc
        self.n += 1
        return out


class SymmetricState:
    def __init__(self) -> None:
        self.h = PROTOCOL_NAME.ljust(HASHLEN, b"\0") if len(PROTOCOL_NAME) <= HASHLEN else blake2s(PROTOCOL_NAME)
        self.ck = self.h
        self.cipher = CipherState()

    def mix_hash(self, data: bytes) -> None:
        self.h = blake2s(self.h + data)

    def mix_key(self, ikm: bytes) -> None:
        self.ck, key = hkdf2(self.ck, ikm)
        self.cipher = CipherState(key)

    def encrypt_and_hash(self, plaintext: bytes) -> bytes:
        ciphertext = self.cipher.encrypt(self.h, plaintext)
        self.mix_hash(ciphertext)
        return ciphertext

    def decrypt_and_hash(self, ciphertext: bytes) -> bytes:
        plaintext = self.cipher.decrypt(self.h, ciphertext)
        self.mix_hash(ciphertext)
        return plaintext

    def split(self) -> Tuple[CipherState, CipherState]:
        k1, k2 = hkdf2(self.ck, b"")
        return CipherState(k1), CipherState(k2)


class NoiseTransport:
    """Transport mode: every message is opened once, in the order it was sealed."""

    def __init__(self, send: CipherState, recv: CipherState, handshake_hash: bytes) -> None:
        self._send = send
        self._recv = recv
        self.handshake_hash = handshake_hash

    def seal(self, plaintext: bytes) -> bytes:
        if len(plaintext) > MAX_PLAINTEXT_LEN:
            raise NoiseError("message longer than 65535 bytes")
        return self._send.encrypt(b"", plaintext)

    def open(self, ciphertext: bytes) -> bytes:
        if len(ciphertext) > MAX_MESSAGE_LEN:
            raise NoiseError("message longer than 65535 bytes")
        return self._recv.decrypt(b"", ciphertext)


class NKInitiator:
    """The client side of the NK handshake: it knows the responder's static public key.

    `prologue` and `ephemeral_private` exist for the published test vectors only.
    """

    def __init__(self, responder_public: bytes, *, prologue: bytes = b"", ephemeral_private: Optional[bytes] = None) -> None:
        if len(responder_public) != DHLEN:
            raise NoiseError("invalid key length")
        self._rs = responder_public
        self._e = ephemeral_private
        self._sym = SymmetricState()
        self._sym.mix_hash(prologue)
        self._sym.mix_hash(responder_public)
        self._stage = 1
        self._transport: Optional[NoiseTransport] = None

    def write_message1(self, payload: bytes = b"") -> bytes:
        """-> e, es, then the encrypted payload."""
        if self._stage != 1:
            raise NoiseError("handshake message out of order")
        if self._e is None:
            self._e, _ = generate_keypair()
        e_pub = public_key_of(self._e)
        self._sym.mix_hash(e_pub)
        self._sym.mix_key(dh(self._e, self._rs))
        self._stage = 2
        return e_pub + self._sym.encrypt_and_hash(payload)

    def read_message2(self, message: bytes) -> bytes:
        """<- e, ee, then the encrypted payload, which is returned."""
        if self._stage != 2:
            raise NoiseError("handshake message out of order")
        if len(message) > MAX_MESSAGE_LEN:
            raise NoiseError("message longer than 65535 bytes")
        if len(message) < DHLEN + TAGLEN:
            raise NoiseError("message too short")
        re = message[:DHLEN]
        self._sym.mix_hash(re)
        self._sym.mix_key(dh(self._e, re))
        payload = self._sym.decrypt_and_hash(message[DHLEN:])
        send, recv = self._sym.split()
        self._transport = NoiseTransport(send, recv, self._sym.h)
        self._e = None
        self._stage = 3
        return payload

    def transport(self) -> NoiseTransport:
        if self._transport is None:
            raise NoiseError("handshake not finished")
        return self._transport
