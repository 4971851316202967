"""What the end-to-end tests expect of a run and how they wait for its phases: the flows'
fast polling flag, the "[HH:MM:SS] " stamp of log lines, RFC 3339 times, the token banner
and the final banner, the journal's count of what it did not get, the simulator knobs the
tests share, and step conditions for the phases of a flow."""

import datetime
import re

from harness import REGISTRATION_PATH as REGISTRATION

FAST = ["--observe-interval=200ms"]
STAMP = re.compile(r"\[\d\d:\d\d:\d\d\] ")
CLAIM_PATH = "/device/v3/provisioning/claim/status"
ACCEPTED = "Token accepted, registering device..."
WAITING = "Waiting for you to enter the token in the Vesk Appstore..."
HINT = "  Press Alt+R at any time to reset the token and reboot.\n\n"
# The journal entry that counts the entries that found the journal's queue full or it gone.
NOT_SENT = re.compile(r"warning: (\d+) (?:entry|entries) could not be sent to the journal \(it was busy or gone\)")

# Simulator knobs: snapd never seeds; the payload's POST is never answered; the person claims
# the token before the first poll.
NEVER_SEEDS = {"seed_after": None}
POST_HANGS = {"overrides": {f"POST {REGISTRATION}": {"hang": 60}}}
CLAIM_AT_ONCE = {"claim_polls": 0}


def stamped(text: str) -> list[str]:
    """The lines of `text` that carry a "[HH:MM:SS] " stamp, without it."""
    return [line[11:] for line in text.splitlines() if STAMP.match(line)]


def unstamped(text: str) -> str:
    """`text` with every stamp made "[T] ", for comparing whole outputs."""
    return STAMP.sub("[T] ", text)


def utc(stamp: str) -> float:
    """Seconds since the epoch of an RFC 3339 UTC time ("...Z", fractions of a second dropped)."""
    stamp = re.sub(r"\.\d+Z$", "Z", stamp)
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def final_banner(serial: str, brand: str, model: str) -> str:
    return ("\n+--------------------------------------+\n"
            "|        Provisioning complete         |\n"
            "+--------------------------------------+\n"
            f"\n  OS-Serial: {serial}\n  Brand:     {brand}\n  Model:     {model}\n\n")


def token_banner(token: str) -> str:
    return ("\n+--------------------------------------+\n"
            "|     Enter this token in the Vesk     |\n"
            "|     Appstore to bind this device     |\n"
            "|           to your account:           |\n"
            "|                                      |\n"
            f"|            {token}            |\n"
            "|                                      |\n"
            "+--------------------------------------+\n\n")


# -- step conditions: the phases of a flow ---------------------------------------------------

def observing_after_submission(live, since) -> bool:
    """snapd has answered the payload: the observer polls again after the POST."""
    requests = live.requests()
    posts = [r["seq"] for r in requests if r["path"] == REGISTRATION]
    return bool(posts) and any(r["path"] == "/v2/system-info" and r["seq"] > posts[0] for r in requests)


def polling(live, since) -> bool:
    """The Appstore has been asked about the token at least once."""
    return any(r["server"] == "store" and r["path"] == CLAIM_PATH for r in live.requests())
