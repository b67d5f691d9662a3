"""Amazon ECR's GetAuthorizationToken, as the simulated cloud answers it:
the SigV4 signature is recomputed from the request received, with the key
pair the test configured, and a good one gets a token for user "AWS"."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json

from .answers import Answer


def _sign(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def signature(req, secret: str, region: str, signed: list, date: str) -> str:
    """The signature AWS computes for a RestRequest and its signed header names."""
    headers = {}
    for k, v in req.headers:
        k = k.lower()
        v = " ".join(v.split())
        headers[k] = headers[k] + "," + v if k in headers else v
    canonical = "\n".join([
        req.method, req.path or "/", req.query,
        "".join(f"{h}:{headers.get(h, '')}\n" for h in signed),
        ";".join(signed), hashlib.sha256(req.body).hexdigest()])
    scope = f"{date[:8]}/{region}/ecr/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = _sign(("AWS4" + secret).encode(), date[:8])
    for part in (region, "ecr", "aws4_request"):
        key = _sign(key, part)
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def token_of(username: str, password: str) -> str:
    return base64.b64encode(f"{username}:{password}".encode()).decode()


def get_authorization_token(key_id: str, secret: str, region: str, token: str,
                            seen: list | None = None) -> Answer:
    """An answer for POST /ecr/{region}: checks the target, the account list and
    the signature, then hands out `token` (Base64 of "AWS:password")."""
    def answer(req):
        if seen is not None:
            seen.append(req)
        fail = lambda t, m: Answer.json({"__type": t, "message": m}, 400)  # noqa: E731
        if req.header("X-Amz-Target") != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken":
            return fail("UnknownOperationException", "unknown operation")
        auth = req.header("Authorization") or ""
        date = req.header("X-Amz-Date") or ""
        try:
            algo, rest = auth.split(" ", 1)
            fields = dict(p.strip().split("=", 1) for p in rest.split(","))
            cred_key, cred_date, cred_region, service, term = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
        except (ValueError, KeyError):
            return fail("MissingAuthenticationTokenException", "malformed Authorization")
        if algo != "AWS4-HMAC-SHA256" or cred_key != key_id:
            return fail("UnrecognizedClientException", "The security token included in the request is invalid.")
        if (cred_region, service, term, cred_date) != (region, "ecr", "aws4_request", date[:8]) \
                or "host" not in signed or "x-amz-date" not in signed:
            return fail("InvalidSignatureException", "bad credential scope")
        if not hmac.compare_digest(fields["Signature"], signature(req, secret, region, signed, date)):
            return fail("InvalidSignatureException", "The request signature we calculated does not match.")
        body = json.loads(req.body or b"{}")
        ids = body.get("registryIds")
        if not isinstance(ids, list) or len(ids) != 1:
            return fail("InvalidParameterException", "registryIds")
        return Answer.json({"authorizationData": [
            {"authorizationToken": token, "expiresAt": 1.7e9,
             "proxyEndpoint": "https://elsewhere.invalid"}]})
    return Answer.call(answer)
