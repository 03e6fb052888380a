"""Whether notifications are allowed, as root of the host decides it: the server-wide and
per-reseller notifier files, and the control-panel helper's two lookups (the user's reseller and
the administrator accounts) with their defaults. Each case checks the answer, the decision's log
record and exactly which platform programs ran, in which order."""

from __future__ import annotations

import dataclasses

import pytest

import expect
from expect import QUERY_DOCUMENT, assert_answer, assert_log, error_document
from policy_support import ADMIN, CUSTOMER_ONLY, FALLBACK, ON_FAULTS_N, ON_FAULTS_Y, OWN, checked
from simplatform import HELPER, RESELLER_CONFIG_DIR, Answer, fakes


GATE = ["panel-feature", "QEV"]
ADMINS = ["admins"]

# The resellers that the example accounts get from the helper.
CAST_RESELLERS = {"alice": "res1", "bob": "res1", "carol": "root", "res1": "root"}

# Stands for a directory in place of a notifier file.
DIRECTORY = object()


def program_calls(platform) -> list[tuple[int, str, list[str]]]:
    return [(call.uid, call.program, call.args()) for call in platform.calls()]


def lookups(uid: int) -> list[tuple[int, str, list[str]]]:
    """The calls of a query by root of the host: the gate, then user-info-sys, then admins."""
    return [(0, HELPER, GATE), (0, HELPER, ["user-info-sys", str(uid)]), (0, HELPER, ADMINS)]


def assert_decided(platform, result, name: str, *, reseller: str, source: str,
                   allowed: bool) -> None:
    uid = platform.user(name).uid
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    assert match.group(2) == b"true"  # nobody here has opted out
    assert match.group(3) == (b"true" if allowed else b"false")
    assert_log(platform.log_bytes(), [
        expect.processing_request(uid, 0),
        expect.querying(uid),
        checked(name, reseller, source, allowed),
    ])
    assert program_calls(platform) == lookups(uid)


def query_as_root(platform, name: str):
    return platform.run(["--json", "--id", str(platform.user(name).uid)])


def write_reseller_files(platform, files: dict) -> None:
    for reseller, content in files.items():
        if content is DIRECTORY:
            platform.make_dir(f"{RESELLER_CONFIG_DIR}/{reseller}_ZeradIrerezer.cfg")
        else:
            platform.set_reseller_config(reseller, content)


def set_answer_script(platform, request: list[str], script: str) -> None:
    """An answer of the fake helper given as a shell snippet of our own (the fake sources it)."""
    key = fakes.request_key(request)
    platform.write_file(f"{fakes.ANSWERS_ROOT}/{fakes.ANSWER_KEYS[HELPER]}/{key}", script)


# --- the decision table ------------------------------------------------------------------------

ALL_YES = "NOTIFY_CUSTOMER=Y\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\nNOTIFY_CUSTOMERS_ON_FAULTS=Y\n"
ALL_NO = "NOTIFY_CUSTOMER=N\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=N\nNOTIFY_CUSTOMERS_ON_FAULTS=N\n"
INCLUDE_ONLY = "NOTIFY_CUSTOMER=N\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\n"


@dataclasses.dataclass(frozen=True)
class Decision:
    case: str
    user: str  # whom root of the host asks about
    server: str | bytes | None  # the server-wide file; None: absent
    allowed: bool
    source: str
    reseller_files: dict = dataclasses.field(default_factory=dict)  # reseller -> its file
    other_files: dict = dataclasses.field(default_factory=dict)  # absolute path -> content
    reseller: str | None = None  # the helper's reseller for the user; None: the cast's
    admins: tuple[str, ...] = ("root",)


DECISIONS = [
    # A customer of an administrator account: the server-wide NOTIFY_CUSTOMER decides.
    Decision("admin reseller, NOTIFY_CUSTOMER=yes", "carol", "NOTIFY_CUSTOMER=yes\n", True, ADMIN),
    Decision("admin reseller, NOTIFY_CUSTOMER=no, its own file is not read", "carol",
             "NOTIFY_CUSTOMER=no\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\n" + ON_FAULTS_Y,
             False, ADMIN, reseller_files={"root": ON_FAULTS_Y}),
    Decision("admin reseller without a NOTIFY_CUSTOMER line", "carol",
             "NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\nNOTIFY_CUSTOMERS_ON_FAULTS=Y\n", False, ADMIN),
    Decision("admin reseller without a server-wide file", "carol", None, False, ADMIN,
             reseller_files={"root": ON_FAULTS_Y}),
    Decision("admin reseller, server-wide file not valid UTF-8", "carol",
             b"NOTIFY_CUSTOMER=Y\n# caf\xe9\n", False, ADMIN),
    Decision("admin reseller, server-wide file with CRLF line ends", "carol",
             "# settings\r\nNOTIFY_CUSTOMER=Y\r\n", True, ADMIN),
    Decision("admin reseller, lower-case key with blanks", "carol", " notify_customer = yes \n",
             True, ADMIN),
    Decision("admin reseller, key with a dotless i", "carol", "not\u0131fy_customer=ye\u017f\n",
             True, ADMIN),
    Decision("admin reseller, the last line for a key wins (N)", "carol",
             "NOTIFY_CUSTOMER=Y\nNOTIFY_CUSTOMER=N\n", False, ADMIN),
    Decision("admin reseller, the last line for a key wins (Y)", "carol",
             "NOTIFY_CUSTOMER=N\nnotify_customer=Y\n", True, ADMIN),
    Decision("admin reseller, a commented-out setting", "carol", "  #NOTIFY_CUSTOMER=Y\n",
             False, ADMIN),
    Decision("reseller res1 among the administrators", "alice", CUSTOMER_ONLY, True, ADMIN,
             reseller_files={"res1": ON_FAULTS_N}, admins=("root", "res1")),
    Decision("reseller res1 among the administrators, NOTIFY_CUSTOMER=N", "alice", INCLUDE_ONLY,
             False, ADMIN, reseller_files={"res1": ON_FAULTS_Y}, admins=("res1",)),
    # Not an administrator, no file of its own: the server-wide NOTIFY_INCLUDE_RESELLER_CUSTOMER.
    Decision("no own file, NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y", "alice", INCLUDE_ONLY, True,
             FALLBACK),
    Decision("no own file, NOTIFY_INCLUDE_RESELLER_CUSTOMER=N", "alice",
             CUSTOMER_ONLY + ON_FAULTS_Y, False, FALLBACK),
    Decision("no own file, no NOTIFY_INCLUDE_RESELLER_CUSTOMER line", "alice",
             "NOTIFY_CUSTOMER=Y\n", False, FALLBACK),
    Decision("no own file and no server-wide file", "alice", None, False, FALLBACK),
    Decision("other resellers' files do not count", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller_files={"res2": ON_FAULTS_Y, "root": ON_FAULTS_Y, "Res1": ON_FAULTS_Y}),
    Decision("own file of only comments and skipped lines", "alice", INCLUDE_ONLY, True, FALLBACK,
             reseller_files={"res1": "# NOTIFY_CUSTOMERS_ON_FAULTS=N\n\n   ; old\n[main]\n"
                                     "NOTIFY_CUSTOMERS_ON_FAULTS\n \t\n"}),
    Decision("own file empty", "alice", INCLUDE_ONLY, True, FALLBACK, reseller_files={"res1": ""}),
    Decision("own file not valid UTF-8", "alice", INCLUDE_ONLY, True, FALLBACK,
             reseller_files={"res1": b"NOTIFY_CUSTOMERS_ON_FAULTS=N\n# caf\xe9\n"}),
    Decision("own file is a directory", "alice", INCLUDE_ONLY, True, FALLBACK,
             reseller_files={"res1": DIRECTORY}),
    # Not an administrator, with a file of its own: its NOTIFY_CUSTOMERS_ON_FAULTS alone.
    Decision("own file Y, server-wide all N", "alice", ALL_NO, True, OWN,
             reseller_files={"res1": ON_FAULTS_Y}),
    Decision("own file N, server-wide all Y", "alice", ALL_YES, False, OWN,
             reseller_files={"res1": ON_FAULTS_N}),
    Decision("own file, no server-wide file", "alice", None, True, OWN,
             reseller_files={"res1": " notify_customers_on_faults = yes\r\n"}),
    Decision("own file of only other keys: no fallback", "alice", ALL_YES, False, OWN,
             reseller_files={"res1": "NOTIFY_CUSTOMER=Y\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\n"}),
    Decision("own file with an empty value", "alice", ALL_YES, False, OWN,
             reseller_files={"res1": "NOTIFY_CUSTOMERS_ON_FAULTS=\n"}),
    Decision("own file with only an empty key", "alice", ALL_YES, False, OWN,
             reseller_files={"res1": "=Y\n"}),
    # The administrator test compares names byte for byte.
    Decision("Res1 is not the administrator res1, and has no file", "alice", CUSTOMER_ONLY, False,
             FALLBACK, reseller="Res1", admins=("res1",), reseller_files={"res1": ON_FAULTS_Y}),
    Decision("Res1 is not the administrator res1, and has its own file", "alice", ALL_NO, True,
             OWN, reseller="Res1", admins=("res1",),
             reseller_files={"Res1": ON_FAULTS_Y, "res1": ON_FAULTS_N}),
    Decision("res1 is not the administrator Res1", "alice", CUSTOMER_ONLY, False, OWN,
             admins=("Res1", "ROOT"), reseller_files={"res1": ON_FAULTS_N}),
    Decision("ROOT is not the administrator root", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="ROOT"),
    Decision("a reseller name with blanks is taken as it is", "alice", CUSTOMER_ONLY, False,
             FALLBACK, reseller=" res1 ", admins=("res1",), reseller_files={"res1": ON_FAULTS_Y}),
    Decision("a reseller name with blanks has its own file", "alice", ALL_NO, True, OWN,
             reseller=" res1 ", admins=("res1",), reseller_files={" res1 ": ON_FAULTS_Y}),
    Decision("a non-ASCII administrator", "alice", CUSTOMER_ONLY, True, ADMIN,
             reseller="r\u00e9seau", admins=("root", "r\u00e9seau")),
    Decision("composed and decomposed names differ", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="r\u00e9seau", admins=("root", "re\u0301seau")),
    # Nobody is an administrator: root's customers go by root's own file, or the fallback.
    Decision("no administrators, root has its own file", "carol", ALL_NO, True, OWN, admins=(),
             reseller_files={"root": ON_FAULTS_Y}),
    Decision("no administrators, root has no file", "carol", INCLUDE_ONLY, True, FALLBACK,
             admins=()),
    Decision("no administrators, res1 has its own file", "alice", ALL_NO, True, OWN, admins=(),
             reseller_files={"res1": ON_FAULTS_Y}),
    # A reseller name that could lead the path elsewhere has no file of its own, whatever lies
    # where the path would lead.
    # (The reseller directory must exist for a path through it to resolve.)
    Decision("reseller ../../etc/x", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="../../etc/x", reseller_files={"res1": ON_FAULTS_Y},
             other_files={"/etc/sysconfig/etc/x_ZeradIrerezer.cfg": ON_FAULTS_Y}),
    Decision("reseller ../../../../etc/x", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="../../../../etc/x", reseller_files={"res1": ON_FAULTS_Y},
             other_files={"/etc/x_ZeradIrerezer.cfg": ON_FAULTS_Y}),
    Decision("reseller ../resellers.d/res1", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="../resellers.d/res1", reseller_files={"res1": ON_FAULTS_Y}),
    Decision("reseller sub/x", "alice", CUSTOMER_ONLY, False, FALLBACK, reseller="sub/x",
             other_files={f"{RESELLER_CONFIG_DIR}/sub/x_ZeradIrerezer.cfg": ON_FAULTS_Y}),
    Decision("reseller /res1", "alice", CUSTOMER_ONLY, False, FALLBACK, reseller="/res1",
             reseller_files={"res1": ON_FAULTS_Y}),
    Decision("reseller with a NUL byte", "alice", CUSTOMER_ONLY, False, FALLBACK,
             reseller="res1\0", reseller_files={"res1": ON_FAULTS_Y},
             other_files={f"{RESELLER_CONFIG_DIR}/res1": ON_FAULTS_Y}),
]


@pytest.mark.parametrize("case", DECISIONS, ids=[case.case for case in DECISIONS])
def test_decision(platform, case):
    if case.server is not None:
        platform.set_server_config(case.server)
    write_reseller_files(platform, case.reseller_files)
    for path, content in case.other_files.items():
        platform.write_file(path, content)
    reseller = CAST_RESELLERS[case.user]
    if case.reseller is not None:
        reseller = case.reseller
        platform.set_reseller(platform.user(case.user).uid, reseller)
    platform.set_admins(list(case.admins))
    result = query_as_root(platform, case.user)
    assert_decided(platform, result, case.user, reseller=reseller, source=case.source,
                   allowed=case.allowed)


FLAG_VALUES = [
    ("Y", True), ("y", True), ("1", True), ("YES", True), ("yes", True), ("Yes", True),
    ("TRUE", True), ("true", True), ("tRuE", True), ("ye\u017f", True), ("  yes\t", True),
    ("\u00a0Y\u3000", True),
    ("On", False), ("ON", False), ("N", False), ("no", False), ("0", False), ("FALSE", False),
    ("", False), ('"Y"', False), ("'yes'", False), ("Y # notify", False), ("2", False),
    ("yes!", False), ("Y Y", False), ("01", False), ("1.0", False), ("\u0130", False),
]

# Which setting a flag is read from, per row of the decision: (row, user, how to write it).
FLAG_ROWS = [
    (ADMIN, "carol", lambda platform, value: platform.set_server_config(
        f"NOTIFY_CUSTOMER={value}\n")),
    (FALLBACK, "alice", lambda platform, value: platform.set_server_config(
        f"NOTIFY_INCLUDE_RESELLER_CUSTOMER={value}\n")),
    (OWN, "alice", lambda platform, value: platform.set_reseller_config(
        "res1", f"NOTIFY_CUSTOMERS_ON_FAULTS={value}\n")),
]


@pytest.mark.parametrize("source, user, write", FLAG_ROWS, ids=[row[0] for row in FLAG_ROWS])
@pytest.mark.parametrize("value, allowed", FLAG_VALUES,
                         ids=[repr(value) for value, _ in FLAG_VALUES])
def test_flag_values(platform, source, user, write, value, allowed):
    write(platform, value)
    result = query_as_root(platform, user)
    assert_decided(platform, result, user, reseller=CAST_RESELLERS[user], source=source,
                   allowed=allowed)


@pytest.mark.parametrize("name, uid", [("root", 0), ("big", 4000000000)])
def test_the_helper_is_asked_by_the_uid_in_decimal(platform, name, uid):
    if name != "root":
        platform.add_user(name, uid, reseller="res1")
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_Y)
    result = platform.run(["--json", "--id", str(uid)])
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    assert match.group(3) == b"true"
    # No answer is configured for root's uid, so the helper fails and root is the reseller.
    reseller, source = ("root", ADMIN) if name == "root" else ("res1", OWN)
    assert_log(platform.log_bytes(), [
        expect.processing_request(uid, 0),
        expect.querying(uid),
        checked(name, reseller, source, True),
    ])
    assert program_calls(platform) == lookups(uid)


# --- the helper's answer naming the reseller ----------------------------------------------------

def _users(*entries: str) -> str:
    return '{"users":[' + ",".join(entries) + "]}"


RES1 = '{"reseller":"res1"}'
RESELLER_ANSWERS = [
    # (case, the helper's answer to user-info-sys 1001, the reseller used)
    ("one entry", Answer(stdout=_users(RES1)), "res1"),
    ("further members", Answer(stdout='{"total":1,"users":[{"login":"alice","reseller":"res1",'
                                      '"uid":1001,"tags":[null,{}]}],"more":{"users":7}}'), "res1"),
    ("surrounded by space, tab, CR and LF", Answer(stdout=" \t\r\n" + _users(RES1) + "\r\n\t "),
     "res1"),
    ("standard error is disregarded", Answer(stdout=_users(RES1), stderr="warning: slow\n"),
     "res1"),
    ("two entries: the first counts", Answer(stdout=_users(RES1, '{"reseller":"res2"}')), "res1"),
    ("first entry root, second res1", Answer(stdout=_users('{"reseller":"root"}', RES1)), "root"),
    ("reseller taken as it is", Answer(stdout=_users('{"reseller":"Res\\u00e9 1"}')),
     "Res\u00e9 1"),
    ("invalid UTF-8 in the reseller", Answer(stdout=b'{"users":[{"reseller":"res\xff1"}]}'),
     "res\ufffd1"),
    ("array form of both records", Answer(stdout='[[["res1"]]]'), "res1"),
    ("array form of LookupResult", Answer(stdout='[[{"reseller":"res1"}]]'), "res1"),
    ("array form of UserInfo", Answer(stdout='{"users":[["res1"]]}'), "res1"),
    ("array forms, the first entry counts", Answer(stdout='[[["res1"],["res2"]]]'), "res1"),
    # Every other answer gives root.
    ("empty users", Answer(stdout='{"users":[]}'), "root"),
    ("empty users, array form", Answer(stdout="[[]]"), "root"),
    ("empty reseller", Answer(stdout=_users('{"reseller":""}')), "root"),
    ("empty reseller, array form", Answer(stdout='[[[""]]]'), "root"),
    ("null reseller", Answer(stdout=_users('{"reseller":null}')), "root"),
    ("entry without reseller", Answer(stdout=_users('{"login":"alice"}')), "root"),
    ("reseller not a string", Answer(stdout=_users('{"reseller":5}')), "root"),
    ("duplicate reseller", Answer(stdout=_users('{"reseller":"res1","reseller":"res1"}')), "root"),
    ("duplicate users", Answer(stdout='{"users":[' + RES1 + '],"users":[' + RES1 + ']}'), "root"),
    ("a later entry without reseller", Answer(stdout=_users(RES1, '{"login":"bob"}')), "root"),
    ("a later entry of another type", Answer(stdout=_users(RES1, "7")), "root"),
    ("a later entry with a duplicate reseller",
     Answer(stdout=_users(RES1, '{"reseller":"a","reseller":"b"}')), "root"),
    ("users not an array", Answer(stdout='{"users":{"reseller":"res1"}}'), "root"),
    ("no users member", Answer(stdout='{"reseller":"res1"}'), "root"),
    ("an array of entries instead of LookupResult", Answer(stdout="[" + RES1 + "]"), "root"),
    ("LookupResult array of the wrong length", Answer(stdout='[[["res1"]],[]]'), "root"),
    ("UserInfo array of the wrong length", Answer(stdout='[[["res1","x"]]]'), "root"),
    ("empty LookupResult array", Answer(stdout="[]"), "root"),
    ("a bare string", Answer(stdout='"res1"'), "root"),
    ("a valid document followed by text", Answer(stdout=_users(RES1) + "\nok\n"), "root"),
    ("two documents", Answer(stdout=_users(RES1) + _users(RES1)), "root"),
    ("text before the document", Answer(stdout="users: " + _users(RES1)), "root"),
    ("a byte-order mark before the document", Answer(stdout="\ufeff" + _users(RES1)), "root"),
    ("a no-break space before the document", Answer(stdout="\u00a0" + _users(RES1)), "root"),
    ("a NUL byte after the document", Answer(stdout=_users(RES1) + "\0junk"), "root"),
    ("a comment", Answer(stdout="/* who */" + _users(RES1)), "root"),
    ("truncated", Answer(stdout=_users(RES1)[:-1]), "root"),
    ("empty output", Answer(stdout=""), "root"),
    ("a valid document with exit status 1", Answer(stdout=_users(RES1), status=1), "root"),
    ("a valid document, then killed", Answer(stdout=_users(RES1), signal="KILL"), "root"),
]


@pytest.mark.parametrize("case, answer, reseller", RESELLER_ANSWERS,
                         ids=[case for case, _, _ in RESELLER_ANSWERS])
def test_reseller_lookup(platform, case, answer, reseller):
    # Each outcome is told by its row: root is an administrator, res1 has its own file that
    # allows, every other reseller falls back to a server-wide setting that does not.
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_Y)
    platform.set_answer(HELPER, ["user-info-sys", "1001"], answer)
    result = query_as_root(platform, "alice")
    source, allowed = {"root": (ADMIN, True), "res1": (OWN, True)}.get(reseller, (FALLBACK, False))
    assert_decided(platform, result, "alice", reseller=reseller, source=source, allowed=allowed)


ADMIN_ANSWERS = [
    # (case, the user, the helper's answer to admins, whether the user's reseller is one)
    ("res1 listed", "alice", Answer(stdout='["root","res1"]'), True),
    ("res1 alone, with white space", "alice", Answer(stdout=' \n["res1"]\r\n\t'), True),
    ("res1 listed among further names", "alice", Answer(stdout='["a","b","res1","c"]'), True),
    ("root only", "alice", Answer(stdout='["root"]'), False),
    ("Res1 is not res1", "alice", Answer(stdout='["Res1"]'), False),
    ("res1 with a blank is not res1", "alice", Answer(stdout='["res1 "]'), False),
    ("an empty array: no administrators", "carol", Answer(stdout="[]"), False),
    ("an empty array with white space", "carol", Answer(stdout="\t[ ]\n"), False),
    ("standard error is disregarded", "carol", Answer(stdout="[]", stderr="warning\n"), False),
    # Every unusable answer gives the list holding root alone.
    ("a number among the names", "alice", Answer(stdout='["root",5,"res1"]'), False),
    ("a number among the names, root's customer", "carol", Answer(stdout='["res1",5]'), True),
    ("null among the names", "carol", Answer(stdout='[null]'), True),
    ("nested arrays", "alice", Answer(stdout='[["res1"]]'), False),
    ("an object", "alice", Answer(stdout='{"admins":["res1"]}'), False),
    ("an object, root's customer", "carol", Answer(stdout='{"admins":[]}'), True),
    ("a bare string", "carol", Answer(stdout='"res1"'), True),
    ("null", "carol", Answer(stdout="null"), True),
    ("followed by text", "alice", Answer(stdout='["res1"] and more'), False),
    ("followed by text, root's customer", "carol", Answer(stdout="[]\nok\n"), True),
    ("a byte-order mark", "carol", Answer(stdout="\ufeff[]"), True),
    ("a NUL byte after the array", "carol", Answer(stdout="[]\0"), True),
    ("empty output", "carol", Answer(stdout=""), True),
    ("exit status 1", "alice", Answer(stdout='["res1"]', status=1), False),
    ("exit status 1, root's customer", "carol", Answer(stdout="[]", status=1), True),
    ("killed", "carol", Answer(stdout="[]", signal="KILL"), True),
]


@pytest.mark.parametrize("case, user, answer, is_admin", ADMIN_ANSWERS,
                         ids=[case for case, _, _, _ in ADMIN_ANSWERS])
def test_admin_lookup(platform, case, user, answer, is_admin):
    # An administrator's customer is allowed by the server-wide NOTIFY_CUSTOMER; res1's own file
    # forbids; root has no file and the server-wide fallback forbids.
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_N)
    platform.set_answer(HELPER, ADMINS, answer)
    result = query_as_root(platform, user)
    reseller = CAST_RESELLERS[user]
    if is_admin:
        source = ADMIN
    else:
        source = OWN if reseller == "res1" else FALLBACK
    assert_decided(platform, result, user, reseller=reseller, source=source, allowed=is_admin)


HELPER_FAILURES = [
    Answer(stderr="internal error\n", status=1),
    Answer(stdout='{"users":[{"reseller":"res1"}]}\n["res1"]\n', status=2),
    Answer(stdout="[]", status=255),
    Answer(stderr="terminated\n", signal="TERM"),
    Answer(stdout="not json\n"),
]


@pytest.mark.parametrize("answer", HELPER_FAILURES,
                         ids=["status 1", "status 2 with answers", "status 255", "SIGTERM",
                              "status 0 with text that is no JSON"])
def test_helper_failing_both_lookups_while_the_gate_passes(platform, answer):
    # Defaults: reseller root, root the only administrator, so NOTIFY_CUSTOMER decides, even for
    # a customer of res1 whose own file would forbid.
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_N)
    platform.set_answer(HELPER, ["user-info-sys", "1001"], answer)
    platform.set_answer(HELPER, ADMINS, answer)
    result = query_as_root(platform, "alice")
    assert_decided(platform, result, "alice", reseller="root", source=ADMIN, allowed=True)


# --- a helper that cannot be started -------------------------------------------------------------

# The gate runs the same program before the lookups, so a helper missing from the start only gets
# the gate's notice. A helper that answers and then removes itself (or takes away its execute
# permission) lets the gate pass and makes the next start fail.
REMOVE_ITSELF = f"rm -f {HELPER}"
NO_EXECUTE = f"chmod 0644 {HELPER}"
NOT_FOUND = "No such file or directory (os error 2)"
NO_PERMISSION = "Permission denied (os error 13)"


def answer_then(output: str, action: str) -> str:
    """A helper answer that writes the output, then runs a shell command, then exits with 0."""
    script = Answer(stdout=output).script()
    assert script.endswith("exit 0\n")
    return script[:-len("exit 0\n")] + action + "\nexit 0\n"


START_FAILURES = [
    # (case, the request whose answer breaks the helper, its output, the error, helper requests run)
    ("removed after the gate", GATE, "true\n", REMOVE_ITSELF, NOT_FOUND, [GATE]),
    ("made non-executable after the gate", GATE, "true\n", NO_EXECUTE, NO_PERMISSION, [GATE]),
    ("removed after naming the reseller", ["user-info-sys", "1001"],
     '{"users":[{"reseller":"root"}]}', REMOVE_ITSELF, NOT_FOUND,
     [GATE, ["user-info-sys", "1001"]]),
    ("made non-executable after naming the reseller", ["user-info-sys", "1001"],
     '{"users":[{"reseller":"root"}]}', NO_EXECUTE, NO_PERMISSION,
     [GATE, ["user-info-sys", "1001"]]),
]


@pytest.mark.parametrize("case, breaking, output, action, error, requests", START_FAILURES,
                         ids=[case[0] for case in START_FAILURES])
def test_a_helper_that_cannot_be_started_fails_the_query(platform, case, breaking, output, action,
                                                         error, requests):
    platform.set_server_config(ALL_YES)
    set_answer_script(platform, breaking, answer_then(output, action))
    result = query_as_root(platform, "alice")
    failure = f"failed to run zidav helper: {error}"
    assert_answer(result, error_document("error: " + failure), status=0)
    assert_log(platform.log_bytes(), [
        expect.processing_request(1001, 0),
        expect.querying(1001),
        expect.query_failed(1001, failure),
    ])
    assert program_calls(platform) == [(0, HELPER, args) for args in requests]


def test_a_helper_missing_from_the_start_only_gets_the_notice(platform):
    platform.remove_program(HELPER)
    result = query_as_root(platform, "alice")
    assert result.status == 0 and result.stderr == b""
    assert result.stdout.startswith(
        b"Command is skipped as QEV feature is not supported in current environment\n")
    expect.assert_no_records(platform.log_bytes())
    assert platform.calls() == []
