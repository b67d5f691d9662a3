"""External images from a real password-protected registry: the credentials
of each provider, the ECR token exchange through the simulated cloud, and
the credentialed pull on the real Engine (through the registry_probe driver)."""

import json
import os
import re
import secrets
import subprocess
import threading
import time

import pytest

from agent import agent_env
from cloud import Answer
from cloud.ecr import get_authorization_token, token_of
from registry import LocalRegistry, RegistryProxy, image_exists, import_unique_image, remove_image, runnable_image

PROBE_ENV = "VQ_REGISTRY_PROBE_BIN"
LINE = re.compile(r"^\S+ \[Velquor Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")
USER = "e2e-robot"
PASSWORD = "pw-" + secrets.token_hex(8)
AWS_KEY_ID = "AKIDE2E" + secrets.token_hex(4).upper()
AWS_SECRET = "aws/secret+" + secrets.token_hex(8)
ECR_PASSWORD = "ecr-" + secrets.token_hex(12)  # what ECR's token would carry for the user "AWS"


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    reg = LocalRegistry(str(tmp_path_factory.mktemp("registry")), USER, PASSWORD,
                        {"AWS": ECR_PASSWORD})
    yield reg
    reg.close()


@pytest.fixture
def pushed(registry):
    """A fresh image in the registry, absent from the Engine; removed afterwards."""
    made = []

    def push(tag="v1"):
        repo = "e2e/app-" + secrets.token_hex(4)
        local = import_unique_image("vqr-test/unique-" + secrets.token_hex(4), "src")
        ref = registry.push(local, repo, tag)
        remove_image(local)
        made.append(ref)
        return ref

    yield push
    for ref in made:
        remove_image(ref)


@pytest.fixture
def probe(tmp_path, cloud_ca):
    binary = os.environ.get(PROBE_ENV)
    if not binary:
        pytest.skip(f"{PROBE_ENV} is not set")
    logs = []

    def run(source: dict, docker_host=None):
        env = agent_env(cloud_ca.ca_file, "debug", docker_host=docker_host)
        p = subprocess.run([binary, json.dumps(source)], cwd=str(tmp_path), env=env,
                           capture_output=True, timeout=180)
        assert p.returncode == 0, p.stderr.decode(errors="replace")
        err = p.stderr.decode(errors="replace")
        logs.append(err)
        records = [LINE.match(l).groups() for l in err.splitlines() if LINE.match(l)]
        return json.loads(p.stdout), records

    yield run
    # No secret of these tests reaches a log line.
    for text in logs:
        for secret in (PASSWORD, AWS_SECRET, ECR_PASSWORD, token_of("AWS", ECR_PASSWORD)):
            assert secret not in text


def custom(registry, ref, username=USER, password=PASSWORD):
    return {"provider": "custom", "registryHost": registry.host, "repositoryPath": "e2e/app",
            "imageTag": "v1", "imageReference": ref,
            "credentials": {"username": username, "accessToken": password}}


def test_custom_registry_pull_with_password(registry, pushed, probe):
    ref = pushed()
    assert not image_exists(ref)
    out, records = probe(custom(registry, ref))
    assert out == {"pulled": True}
    assert ("INFO", f"Successfully pulled image: {ref}") in records
    assert image_exists(ref)


def test_credentialed_pull_uses_the_engine_clients_socket_and_api_version(registry, pushed, probe, tmp_path):
    from test_deploy import FailingRemovals
    ref = pushed()
    relay = FailingRemovals(str(tmp_path / "engine.sock"))
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    try:
        out, _ = probe(custom(registry, ref), docker_host=f"unix://{tmp_path / 'engine.sock'}")
    finally:
        relay.shutdown()
        relay.server_close()
    assert out == {"pulled": True}
    pulls = [l for l in relay.seen if l.startswith("POST /") and "/images/create?" in l]
    assert len(pulls) == 1, relay.seen
    # The version the Engine offered, not a fixed one it may refuse.
    version = pulls[0].split(" ")[1].split("/")[1]
    assert version == "v" + json.loads(subprocess.run(
        ["docker", "version", "--format", "{{json .Server.APIVersion}}"],
        capture_output=True, text=True, check=True).stdout), pulls[0]
    assert image_exists(ref)


def test_wrong_password_fails_with_the_engine_answer(registry, pushed, probe):
    ref = pushed()
    out, records = probe(custom(registry, ref, password="wrong"))
    assert "pulled" not in out, out
    errors = [m for lvl, m in records if lvl == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith(f"Failed to pull image: {ref}. "), records
    assert not image_exists(ref)


def test_error_inside_a_200_stream_fails_the_pull(registry, pushed, probe):
    ref = pushed()
    blobs = registry.layer_blobs()
    assert blobs
    for path in blobs:  # every layer gone from storage; manifests stay
        os.remove(path)
    out, records = probe(custom(registry, ref))
    assert "pulled" not in out and out.get("message"), out
    assert ("ERROR", f"Failed to pull image: {ref}. {out['message']}") in records
    assert not image_exists(ref)


def test_tagless_reference_pulls_only_latest(registry, pushed, probe):
    latest = pushed("latest")
    repo = latest.rsplit(":", 1)[0]
    # A second tag of the same repository must not come along.
    source = import_unique_image("vqr-test/other-" + secrets.token_hex(3), "src")
    try:
        other = registry.push(source, repo.split("/", 1)[1], "other")
    finally:
        remove_image(source)
    try:
        out, _ = probe(custom(registry, repo))
        assert out == {"pulled": True}
        assert image_exists(latest)
        assert not image_exists(other)
    finally:
        remove_image(other)


REFUSALS = [
    ({"provider": "custom", "credentials": {"username": "u"}},
     "imageSource.credentials.accessToken is required."),
    ({"provider": "docker-hub", "credentials": {"username": "", "accessToken": "t"}},
     "imageSource.credentials.username is required."),
    ({"provider": "azure-container-registry"},
     "imageSource.credentials is required for Azure Container Registry."),
    ({"provider": "azure-container-registry", "credentials": {"clientId": "id"}},
     "imageSource.credentials.clientSecret is required."),
    ({"provider": "amazon-ecr", "credentials": {"awsAccountId": "", "region": ""}},
     "imageSource.credentials.awsAccountId is required."),
    ({"provider": "amazon-ecr", "credentials": {"awsAccountId": "1", "region": "Evil.example/x",
                                                 "awsAccessKeyId": "k", "awsSecretAccessKey": "s"}},
     "Could not authenticate with Amazon ECR: the region 'Evil.example/x' is not a valid region name"),
    ({"provider": "Amazon-ECR"}, "Unsupported external container image provider 'Amazon-ECR'."),
]


@pytest.mark.parametrize("source, reason", REFUSALS)
def test_credentials_refused(cloud, probe, source, reason):
    full = {"registryHost": "127.0.0.1:1", "repositoryPath": "x", "imageTag": "y",
            "imageReference": "127.0.0.1:1/x:y", **source}
    out, records = probe(full)
    assert out == {"refusal": reason}
    assert records == []  # nothing here logs; the deployment does
    assert cloud.rest.requests() == []  # the region is checked before any request


def ecr_source(registry, ref, region="eu-central-1", secret=AWS_SECRET):
    return {"provider": "amazon-ecr", "registryHost": registry.host, "repositoryPath": "e2e/app",
            "imageTag": "v1", "imageReference": ref,
            "credentials": {"awsAccountId": "123456789012", "region": region,
                            "awsAccessKeyId": AWS_KEY_ID, "awsSecretAccessKey": secret}}


def test_ecr_token_flow_pulls_from_the_registry(cloud, registry, pushed, probe):
    ref = pushed()
    seen = []
    cloud.rest.set_default(("POST", "/ecr/eu-central-1"),
                           get_authorization_token(AWS_KEY_ID, AWS_SECRET, "eu-central-1",
                                                   token_of("AWS", ECR_PASSWORD), seen))
    out, records = probe(ecr_source(registry, ref))
    assert out == {"pulled": True}, (out, records)
    assert len(seen) == 1
    assert json.loads(seen[0].body) == {"registryIds": ["123456789012"]}
    assert seen[0].header("Content-Type") == "application/x-amz-json-1.1"
    assert image_exists(ref)


@pytest.mark.parametrize("answer, reason", [
    (None, "Could not authenticate with Amazon ECR: InvalidSignatureException: "
           "The request signature we calculated does not match."),
    (Answer.json({"authorizationData": []}), "Amazon ECR did not return authorization data."),
    (Answer.json({}), "Amazon ECR did not return authorization data."),
    (Answer.json({"authorizationData": [{"expiresAt": 1}]}),
     "Amazon ECR authorization data did not include a token."),
    (Answer.json({"authorizationData": [{"authorizationToken": "QVdTOnBhOnM"}]}),
     "Amazon ECR returned an invalid authorization token."),
    (Answer.json({"authorizationData": [{"authorizationToken": token_of("AWS", "")}]}),
     "Amazon ECR authorization token included an empty username or password."),
])
def test_ecr_error_answers(cloud, registry, probe, answer, reason):
    if answer is None:  # the service rejects a signature made with another secret
        answer = get_authorization_token(AWS_KEY_ID, "another-secret", "eu-central-1", "x")
    cloud.rest.set_default(("POST", "/ecr/eu-central-1"), answer)
    out, _ = probe(ecr_source(registry, f"{registry.host}/e2e/none:v1"))
    assert out == {"refusal": reason}


# ---- the deployment service's external-image path ----

from test_deploy import (AGENT_VERSION, build_lines, bundle_bytes, deploy, inspect, linked,  # noqa: E402,F401
                         manifest, program_id, serve_bundle, sh, statuses)


def assert_no_secret(agent):
    """The agent's whole log holds none of the passwords, keys and tokens."""
    text = "\n".join(agent.lines())
    for secret in (PASSWORD, AWS_SECRET, ECR_PASSWORD, token_of("AWS", ECR_PASSWORD)):
        assert secret not in text


def external_manifest(pid, build_id, source):
    return {"deploymentType": "external-container-image", "deviceName": f"device-{pid}", "buildId": build_id,
            "program": {"id": pid, "name": f"Program {pid}", "imageName": "unused",
                        "environmentVariables": {"GREETING": "hi"}},
            "accessibility": {"isVisibleOnDeviceAppScreen": False},
            "imageSource": source}


@pytest.fixture
def runnable(registry):
    made = []

    def push():
        local = runnable_image("vqr-test/runnable-" + secrets.token_hex(4), "src")
        ref = registry.push(local, "e2e/svc-" + secrets.token_hex(4), "v1")
        remove_image(local)
        made.append(ref)
        return ref

    yield push
    for ref in made:
        remove_image(ref)


def test_external_image_deploys_from_a_password_protected_registry(cloud, linked, registry, runnable, program_id):
    pid = program_id
    ref = runnable()
    agent, conn = linked(pid)
    build_id = f"bext-{pid}"
    deploy(cloud, conn, external_manifest(pid, build_id, custom(registry, ref)), agent=agent)
    info = inspect(pid)
    assert info is not None and info["State"]["Running"] is True
    assert build_lines(cloud, build_id) == [
        ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}."),
        ("info", f"[Agent] Pulling external container image {ref}. This may take some time depending on its size."),
        ("info", "[Agent] Stopping existing program, if required."),
        ("info", f"[Agent] Starting container {info['Id']} on device."),
        ("info", "[Agent] Done."),
    ]
    assert len(statuses(cloud, "build_completed", build_id)) == 1
    assert info["Config"]["Image"] == ref
    assert info["Config"]["Cmd"] == ["sleep", "3600"]  # the image's own command
    assert not info["HostConfig"]["Binds"]
    assert_no_secret(agent)


@pytest.mark.parametrize("case", ["wrong password", "missing layer", "missing token"])
def test_external_image_failures_fail_the_build(cloud, linked, registry, runnable, pushed, program_id, case):
    pid = program_id
    ref = runnable()
    agent, conn = linked(pid)
    build_id = f"bextf-{pid}"
    if case == "wrong password":
        source = custom(registry, ref, password="not-" + PASSWORD)
        last = "Deployment failed. Could not perform external image pull step successfully."
    elif case == "missing layer":
        # A layer of its own (no Engine has it), gone from the registry's
        # storage: the Engine answers 200 and reports the error in the stream.
        ref = pushed()
        for path in registry.layer_blobs():
            os.remove(path)
        source = custom(registry, ref)
        last = "Deployment failed. Could not perform external image pull step successfully."
    else:
        source = custom(registry, ref)
        del source["credentials"]["accessToken"]
        last = "Deployment failed. imageSource.credentials.accessToken is required."
        agent_line = "imageSource.credentials.accessToken is required."
    deploy(cloud, conn, external_manifest(pid, build_id, source), agent=agent)
    lines = build_lines(cloud, build_id)
    assert lines[0] == ("info", f"[Agent] Received deployment request. Agent version is {AGENT_VERSION}.")
    assert lines[-1] == ("error", "[Agent] " + last)
    assert len(statuses(cloud, "build_failed", build_id)) == 1
    assert inspect(pid) is None
    if case == "missing token":
        assert len(lines) == 2
        agent.wait_for_line(agent_line, level="ERROR")
    if case == "missing layer":
        agent.wait_for_line(f"Failed to pull image: {ref}. ", level="ERROR")
    assert_no_secret(agent)


def test_external_image_deploys_through_the_ecr_token_flow(cloud, linked, registry, runnable, program_id):
    pid = program_id
    ref = runnable()
    agent, conn = linked(pid)
    seen = []
    cloud.rest.set_default(("POST", "/ecr/eu-central-1"),
                           get_authorization_token(AWS_KEY_ID, AWS_SECRET, "eu-central-1",
                                                   token_of("AWS", ECR_PASSWORD), seen))
    build_id = f"becr-{pid}"
    deploy(cloud, conn, external_manifest(pid, build_id, ecr_source(registry, ref)), agent=agent)
    assert len(seen) == 1
    info = inspect(pid)
    assert info is not None and info["State"]["Running"] is True
    assert info["Config"]["Image"] == ref
    assert len(statuses(cloud, "build_completed", build_id)) == 1
    assert not statuses(cloud, "build_failed", build_id)
    assert_no_secret(agent)


@pytest.mark.parametrize("right", [True, False])
def test_program_image_pulls_with_the_registry_password_of_the_manifest(cloud, linked, registry, runnable, program_id,
                                                                        right):
    """The user-defined program path sends the manifest's registry user and
    password to a registry that checks them."""
    pid = program_id
    ref = runnable()
    agent, conn = linked(pid)
    build_id = f"bprog-{pid}"
    data = manifest(registry.host, pid, build_id, bundle_url=serve_bundle(cloud, pid, bundle_bytes()),
                    image=ref.split("/", 1)[1], env={})
    data["registry"].update(username=USER, password=PASSWORD if right else "not-" + PASSWORD)
    deploy(cloud, conn, data, agent=agent)
    if right:
        assert len(statuses(cloud, "build_completed", build_id)) == 1
        info = inspect(pid)
        assert info["Config"]["Image"] == ref and info["State"]["Running"] is True
    else:
        assert build_lines(cloud, build_id)[-1] == (
            "error", "[Agent] Deployment failed. Could not perform image pull step successfully.")
        assert inspect(pid) is None
    assert_no_secret(agent)


# ---- a registry that stalls or crawls mid-layer ----

def progress_stall_limit() -> int:
    """The agent's stall limit on pull progress, as its build set it."""
    cache = os.path.join(os.environ.get("VQ_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("VQ_DOCKER_PROGRESS_STALL_SECONDS:"):
                    return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    pytest.skip("the build's stall limit is unknown (VQ_BUILD_DIR)")


@pytest.fixture
def stall_limit():
    limit = progress_stall_limit()
    if limit > 60:
        pytest.skip(f"the agent was built with a stall limit of {limit} s (the test preset shortens it)")
    return limit


@pytest.fixture
def proxies():
    made = []

    def make(*args, **kwargs):
        proxy = RegistryProxy(*args, **kwargs)
        made.append(proxy)
        return proxy

    yield make
    for proxy in made:
        proxy.close()


def overview_follows(cloud, conn, after):
    """Another command is carried out and acknowledged, its state report sent
    before the acknowledgement: the command link and the state report go on."""
    mid = cloud.ms.deliver(conn, {"type": "request:program-overview", "data": {}})
    _, ack = cloud.ms.wait_for_ack(mid, timeout=30)
    assert [r for r in cloud.rest.requests("program_state") if after <= r.time <= ack.time]


def stall_manifest(kind, cloud, registry_host, ref, pid, build_id):
    """The deployment of `ref` (an image of the proxied registry) of either
    kind, and the build-log line of its failed pull."""
    image = ref.split("/", 1)[1]
    if kind == "program":
        data = manifest(registry_host, pid, build_id, bundle_url=serve_bundle(cloud, pid, bundle_bytes()),
                        image=image, env={})
        data["registry"].update(username=USER, password=PASSWORD)
        return data, "Deployment failed. Could not perform image pull step successfully."
    repo, tag = image.rsplit(":", 1)
    source = {"provider": "custom", "registryHost": registry_host, "repositoryPath": repo, "imageTag": tag,
              "imageReference": f"{registry_host}/{image}",
              "credentials": {"username": USER, "accessToken": PASSWORD}}
    return (external_manifest(pid, build_id, source),
            "Deployment failed. Could not perform external image pull step successfully.")


@pytest.mark.parametrize("kind", ["program", "external"])
def test_a_registry_that_stalls_mid_layer_fails_the_pull_after_the_stall_limit(
        cloud, linked, registry, pushed, proxies, program_id, stall_limit, kind):
    pid = program_id
    ref = pushed()
    proxy = proxies(registry.host, registry.layer_digests(ref), "stall")
    agent, conn = linked(pid)
    build_id = f"bstall-{pid}"
    data, last = stall_manifest(kind, cloud, proxy.host, ref, pid, build_id)
    pulled = f"{proxy.host}/{ref.split('/', 1)[1]}"
    try:
        start = time.monotonic()
        _, ack = deploy(cloud, conn, data, timeout=stall_limit + 90, agent=agent)
        took = time.monotonic() - start
        assert proxy.stalled.is_set()  # the layer's head and first bytes had gone out
        assert took >= stall_limit
        lines = build_lines(cloud, build_id)
        assert lines[-1] == ("error", "[Agent] " + last)
        assert len(statuses(cloud, "build_failed", build_id)) == 1
        assert not statuses(cloud, "build_completed", build_id)
        assert inspect(pid) is None and not image_exists(pulled)
        if kind == "program":
            rec = agent.wait_for_line(f"Unexpected error while pulling image {data['program']['imageName']}: ",
                                      level="ERROR")
            assert "kind: Timeout" in rec.message and f"for {stall_limit} s" in rec.message, rec.message
        else:  # the credentialed pull reports a broken stream through the build log only
            assert not [m for m in agent.messages("ERROR") if m.startswith("Failed to pull image")]
        overview_follows(cloud, conn, ack.time)
        assert_no_secret(agent)
    finally:
        remove_image(pulled)


def test_a_slow_registry_that_keeps_sending_is_not_cut(cloud, linked, registry, proxies, program_id, stall_limit):
    """The layer comes in pieces a quarter of a second apart, over one and a
    half times the stall limit in all."""
    pid = program_id
    local = runnable_image("vqr-test/slow-" + secrets.token_hex(4), "src", payload=1024 * 1024)
    try:
        ref = registry.push(local, "e2e/slow-" + secrets.token_hex(4), "v1")
    finally:
        remove_image(local)
    interval = 0.25
    proxy = proxies(registry.host, registry.layer_digests(ref), "trickle",
                    pieces=int(stall_limit * 1.5 / interval), interval=interval)
    agent, conn = linked(pid)
    build_id = f"bslow-{pid}"
    data, _ = stall_manifest("program", cloud, proxy.host, ref, pid, build_id)
    pulled = f"{proxy.host}/{ref.split('/', 1)[1]}"
    try:
        start = time.monotonic()
        deploy(cloud, conn, data, timeout=stall_limit * 1.5 + 90, agent=agent)
        assert time.monotonic() - start >= stall_limit
        assert proxy.trickled, "no layer came through the proxy"
        assert len(statuses(cloud, "build_completed", build_id)) == 1, build_lines(cloud, build_id)
        info = inspect(pid)
        assert info["Config"]["Image"] == pulled and info["State"]["Running"] is True
        agent.wait_for_line(f"Successfully pulled image: {data['program']['imageName']}", level="INFO")
    finally:
        sh("docker", "rm", "-f", pid, check=False)
        remove_image(pulled)
        remove_image(ref)
