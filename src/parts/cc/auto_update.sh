#!/bin/bash
# Velquor agent self-update. The agent writes this script and starts it as a
# transient systemd service, so it outlives the agent's own service when it
# restarts it. Every step before the final rename leaves the installed agent
# untouched; the cloud's answer is only ever read as data, never run.
set -u

export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Fixed when the agent is built; the build refuses values that would need quoting here.
readonly CHECK_HOST='{{UPGRADE_CHECK_HOST}}'
# Base64 of the DER public key (Ed25519) that signs agent releases; empty: no update is trusted.
readonly PUBLIC_KEY='{{UPDATE_PUBLIC_KEY}}'

readonly AGENT_PATH="/opt/velquor/agent/agent"
readonly AGENT_DIR="/opt/velquor/agent"
readonly STAGING="${AGENT_DIR}/.agent.update.$$"
readonly LOCK_FILE="/run/velquor-updater.lock"
WORK_DIR=""

log_info() { logger -t velquor-updater -p user.info -- "[Velquor Updater] $*"; }
log_error() { logger -t velquor-updater -p user.err -- "[Velquor Updater] $*"; }

cleanup() {
  rm -f -- "$STAGING"
  if [ -n "$WORK_DIR" ]; then rm -rf -- "$WORK_DIR"; fi
}
trap cleanup EXIT

# One updater at a time; the lock goes with the process, however it ends.
if ! exec 9>>"$LOCK_FILE"; then
  log_error "Could not open the lock file ${LOCK_FILE}"
  exit 1
fi
if ! flock -n 9; then
  log_info "Another updater already holds the lock. Nothing to do."
  exit 0
fi

log_info "Updater started. Agent path: ${AGENT_PATH}"
shopt -s nullglob
for leftover in "${AGENT_DIR}"/.agent.update.*; do
  rm -f -- "$leftover"
done
shopt -u nullglob

pkg_arch="$(dpkg --print-architecture 2>/dev/null)"
case "$pkg_arch" in
  amd64) agent_arch="amd64" ;;
  aarch64 | arm64) agent_arch="arm64" ;;
  armhf) agent_arch="armv7" ;;
  *)
    log_error "Unsupported package architecture: ${pkg_arch}"
    exit 1
    ;;
esac
log_info "Mapped package architecture '${pkg_arch}' to agent architecture '${agent_arch}'"

if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
  log_error "Agent binary is missing or not executable at ${AGENT_PATH}"
  exit 1
fi

log_info "Reading current agent version"
version_output="$(timeout 60 "$AGENT_PATH" version 2>/dev/null)"
current_version="$(printf '%s\n' "$version_output" | head -n 1 | tr -d '[:space:]')"
if [ -z "$current_version" ]; then
  log_error "Could not determine current agent version"
  exit 1
fi
current_variant="$(printf '%s\n' "$version_output" | awk '/^variant:/ { print $2; exit }' | tr -d '[:space:]')"
log_info "Current agent version: ${current_version} (variant: ${current_variant:-pre-manifest})"

check_url="${CHECK_HOST}/api/agents/upgrade-agent/check?currentVersion=${current_version}&architecture=${agent_arch}"
if [ -n "$current_variant" ]; then
  check_url="${check_url}&variant=${current_variant//+/%2B}"
fi
log_info "Checking for update using ${check_url}"

if ! WORK_DIR="$(mktemp -d)"; then
  WORK_DIR=""
  log_error "Could not create a working directory"
  exit 1
fi

if ! check_answer="$(curl -sS --proto =https --connect-timeout 15 --max-time 60 "$check_url" 2>"${WORK_DIR}/curl.err")"; then
  log_error "Upgrade check request failed: $(cat -- "${WORK_DIR}/curl.err")"
  exit 1
fi
log_info "Upgrade check response: ${check_answer}"

if ! command -v jq >/dev/null 2>&1; then
  log_error "jq is needed to read the upgrade check response"
  exit 1
fi
# A member as text; a missing member, null, or an answer that is not a JSON object gives "".
json_member() {
  printf '%s' "$check_answer" | jq -r --arg name "$1" \
    'if type == "object" and has($name) and .[$name] != null then .[$name] | tostring else "" end' 2>/dev/null
}
has_latest="$(json_member hasLatest)"
latest_version="$(json_member latestVersion)"
download_url="$(json_member downloadUrl)"
signature="$(json_member signature)"
log_info "Parsed upgrade check. hasLatest='${has_latest}', latestVersion='${latest_version}', downloadUrl='${download_url}'"

if [ "$has_latest" = "true" ]; then
  log_info "Agent is already on the latest version. No update required."
  exit 0
fi

case "$download_url" in
  https://*) ;;
  *)
    log_error "Upgrade is required, but Brimcove returned no usable download URL"
    exit 1
    ;;
esac

# Nothing is downloaded that could not be verified.
if [ -z "$PUBLIC_KEY" ]; then
  log_error "No update signing key was built into this agent. Refusing to update."
  exit 1
fi
if [ -z "$signature" ]; then
  log_error "The upgrade check response carries no signature. Refusing to update."
  exit 1
fi

log_info "Update available. Current version '${current_version}', target version '${latest_version}'"
log_info "Downloading replacement agent binary to ${STAGING}"
if ! curl -sS --fail --location --proto =https --proto-redir =https --connect-timeout 15 --max-time 600 \
  --output "$STAGING" "$download_url" 2>"${WORK_DIR}/curl.err"; then
  log_error "Agent binary download failed: $(cat -- "${WORK_DIR}/curl.err")"
  exit 1
fi

if [ ! -s "$STAGING" ]; then
  log_error "Downloaded agent binary is missing or empty at ${STAGING}"
  exit 1
fi
log_info "Downloaded replacement agent binary. Size: $(stat -c %s -- "$STAGING") bytes"

printf -- '-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n' "$PUBLIC_KEY" >"${WORK_DIR}/key.pem"
if ! printf '%s' "$signature" | base64 -d >"${WORK_DIR}/signature" 2>/dev/null; then
  log_error "The signature of the downloaded agent binary is not valid Base64. Refusing to update."
  exit 1
fi
if ! openssl pkeyutl -verify -pubin -inkey "${WORK_DIR}/key.pem" -rawin -in "$STAGING" \
  -sigfile "${WORK_DIR}/signature" >/dev/null 2>&1; then
  log_error "Downloaded agent binary failed signature verification. Refusing to update."
  exit 1
fi
log_info "Downloaded agent binary signature verified"

if ! chmod 0755 -- "$STAGING"; then
  log_error "Failed to make the downloaded agent executable"
  exit 1
fi

new_version="$(timeout 60 "$STAGING" version 2>/dev/null | head -n 1 | tr -d '[:space:]')"
if [ -z "$new_version" ]; then
  log_error "Downloaded agent binary failed version check"
  exit 1
fi
if [ -n "$latest_version" ] && [ "$new_version" != "$latest_version" ]; then
  log_error "Downloaded agent binary version '${new_version}' does not match expected '${latest_version}'"
  exit 1
fi
log_info "Downloaded agent binary verified as version ${new_version}"

if ! mv -f -T -- "$STAGING" "$AGENT_PATH"; then
  log_error "Failed to replace agent binary. The running agent is untouched."
  exit 1
fi
log_info "Agent binary replaced successfully"

log_info "Restarting velquor service"
if ! timeout 120 service velquor restart >/dev/null 2>&1; then
  log_error "Failed to restart velquor service after replacement"
  exit 1
fi
log_info "Update to ${new_version} completed successfully. Velquor service restarted."
exit 0
