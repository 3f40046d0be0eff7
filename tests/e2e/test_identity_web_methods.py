"""The seventeen identity web methods end to end: qoro-server with Qoro.so in
front of qoro-identity (sign-up open), each method called in both encodings
with its successes and its refusals, from one table of cases."""

import hashlib
import itertools
import uuid
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from qoro_harness import Service, escape_xml, local, soap_fault

DEMO_ORG = "0A8E5C4B-7D21-4F3A-9B6C-5E4D3C2B1A09"
DEAD_SESSION = "00000000-0000-0000-0000-000000000000"
BLANK_SESSION = "Access denied! Session ID cannot be blank."
SESSION_NOT_FOUND = "Failed to get session: Session not found"
BAD_SIGN_IN = "Invalid user name or password"
DENIED = "Permission denied"
_names = itertools.count()


def unique(prefix):
    return f"{prefix}{next(_names)}_{uuid.uuid4().hex[:6]}"


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.fixture(scope="module")
def service():
    svc = Service("sqlite", identity_args=["--allow-signup"]).start()
    yield svc
    svc.stop()


# --- calls in either encoding, answers as plain trees -------------------------


class Fault(Exception):
    pass


def soap_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "".join(f"<{k}>{soap_value(v)}</{k}>" for k, v in value.items())
    return escape_xml(str(value))


def tree(element):
    """An element as text (a leaf) or a dict of its children (lists for
    repeated names)."""
    children = list(element)
    if not children:
        return element.text or ""
    result = {}
    for child in children:
        name, value = local(child.tag), tree(child)
        if name in result:
            if not isinstance(result[name], list):
                result[name] = [result[name]]
            result[name].append(value)
        else:
            result[name] = value
    return result


def call(svc, encoding, method, params, session=None):
    """The method's results as a tree; raises Fault with the error text."""
    if encoding == "json":
        body = dict(params)
        if session is not None:
            body["SessionID"] = session
        response, parsed = svc.json(method, body)
        assert response.status_code == 200
        assert parsed is not None, response.text
        if "__jsonerror__" in parsed:
            raise Fault(parsed["__jsonerror__"])
        return parsed
    body = "".join(f"<{name}>{soap_value(value)}</{name}>" for name, value in params.items())
    response, root = svc.soap(method, body, session)
    assert response.status_code == 200
    assert root is not None, response.text
    fault = soap_fault(root)
    if fault is not None:
        raise Fault(fault[1])
    wrapper = next((e for e in root.iter() if local(e.tag) == method + "Response"), None)
    assert wrapper is not None, response.text
    result = tree(wrapper)
    return result if isinstance(result, dict) else {}


def values(node, key):
    """Every value stored under `key` anywhere in a tree."""
    found = []
    if isinstance(node, dict):
        for name, value in node.items():
            if name == key:
                found.extend(value if isinstance(value, list) else [value])
            found.extend(values(value, key))
    elif isinstance(node, list):
        for item in node:
            found.extend(values(item, key))
    return found


def first(node, key):
    found = values(node, key)
    assert found, f"no {key} in {node}"
    return found[0]


def flag(value):
    return value in (1, True, "1", "true", "True")


# --- what a case may need before it runs --------------------------------------


class Context:
    """Sessions and objects a case asks for, made through JSON calls."""

    def __init__(self, svc):
        self.svc = svc

    def login(self, user, password):
        return call(self.svc, "json", "ISLogin",
                    {"Username": user, "Password": password, "PasswordEncoded": 0}
                    )["UserAccount"]["SessionID"]

    def session(self, kind):
        return {"admin": lambda: self.login("demo", "demo"),
                "plain": lambda: self.login("ann", "ann"),
                "dead": lambda: DEAD_SESSION,
                "blank": lambda: "",
                "own": lambda: self.own_session}[kind]()

    def signed_up(self):
        """A user made through open sign-up, signed in: (name, password)."""
        name, password = unique("self"), unique("pw")
        result = call(self.svc, "json", "ISCreateUserAccount",
                      {"UserAccount": {"Username": name, "Password": password}})
        assert flag(result["CreateResult"]["Success"]), result
        self.own_name, self.own_password = name, password
        self.own_session = self.login(name, password)
        self.own_id = first(call(self.svc, "json", "ISGetSessionInfo", {},
                                 self.own_session), "UserID")
        return name, password

    def added_user(self):
        result = call(self.svc, "json", "ISAddUserAccount",
                      {"UserAccount": {"Username": unique("added")}}, self.login("demo", "demo"))
        assert flag(result["AddResult"]["Success"]), result
        self.user_id = result["AddResult"]["Id"]
        return self.user_id

    def group(self):
        result = call(self.svc, "json", "ISCreateGroup", {"GroupName": unique("group")},
                      self.login("demo", "demo"))
        assert flag(result["CreateResult"]["Success"]), result
        self.group_id = result["CreateResult"]["Id"]
        return self.group_id


def succeeded(result_name, expected=True, message=None):
    """A check of a result record's Success (and Message)."""
    def check(result, ctx):
        record = result[result_name]
        assert flag(record["Success"]) == expected, record
        if message is not None:
            assert record["Message"] == message, record
    return check


@dataclass
class Case:
    name: str
    method: str
    session: Optional[str]          # a Context.session kind, or None (no session sent)
    params: Callable = lambda ctx: {}
    prepare: Callable = lambda ctx: None
    # A check(result, ctx), or the text of the expected error; a dict by
    # encoding where the two differ.
    expect: object = None


def logged_in_as(name):
    def check(result, ctx):
        account = result["UserAccount"]
        assert account["Username"] == name
        assert len(account["SessionID"]) == 36
    return check


def session_ends(result, ctx):
    with pytest.raises(Fault, match="Session not found"):
        call(ctx.svc, "json", "ISGetSessionInfo", {}, ctx.own_session)


def password_changed(result, ctx):
    assert ctx.login(ctx.own_name, "changed-" + ctx.own_password)
    with pytest.raises(Fault, match=BAD_SIGN_IN):
        ctx.login(ctx.own_name, ctx.own_password)


def found_users(*names):
    def check(result, ctx):
        assert flag(result["QueryResult"]["Success"]), result
        assert sorted(values(result["QueryResult"], "Username")) == sorted(names)
    return check


def is_demo(record_name, result_name):
    def check(result, ctx):
        assert first(result[record_name], "Username") == "demo"
        assert flag(result[result_name]["Success"])
    return check


def demo_org(result, ctx):
    assert first(result["OrgAccount"], "AccountID") == DEMO_ORG
    assert "demo" in values(result["OrgAccount"], "Username")
    assert flag(result["OrgResult"]["Success"])


def demo_spaces(result, ctx):
    # One space (only spaces have a DefaultLanguage); its tools name it too.
    assert values(result["Spaces"], "DefaultLanguage") == ["en"]
    assert set(values(result["Spaces"], "SpaceID")) == {"7E8F9012-3A4B-4C5D-8E6F-708192A3B4C5"}
    assert flag(result["GetResult"]["Success"])


def created(result_name):
    def check(result, ctx):
        record = result[result_name]
        assert flag(record["Success"]), record
        assert len(record["Id"]) == 36, record
    return check


def no_results(result, ctx):
    assert result == {}


CASES = [
    # ISLogin
    Case("clear password", "ISLogin", None,
         lambda ctx: {"Username": "demo", "Password": "demo", "PasswordEncoded": False},
         expect=logged_in_as("demo")),
    # An absent PasswordEncoded is the serializer's absent boolean: true
    # through JSON (NilBoolean), false through SOAP (the field stays 0).
    Case("digest without PasswordEncoded", "ISLogin", None,
         lambda ctx: {"Username": "demo", "Password": md5("demo")},
         expect={"json": logged_in_as("demo"), "soap": BAD_SIGN_IN}),
    Case("clear password without PasswordEncoded", "ISLogin", None,
         lambda ctx: {"Username": "demo", "Password": "demo"},
         expect={"json": BAD_SIGN_IN, "soap": logged_in_as("demo")}),
    Case("wrong password (401)", "ISLogin", None,
         lambda ctx: {"Username": "demo", "Password": "nope", "PasswordEncoded": False},
         expect=BAD_SIGN_IN),
    Case("live session", "ISLogin", None,
         lambda ctx: {"SessionID": ctx.session("plain"), "Username": "", "Password": ""},
         expect=logged_in_as("ann")),
    Case("dead session falls back to the password", "ISLogin", None,
         lambda ctx: {"SessionID": DEAD_SESSION, "Username": "ann", "Password": "ann",
                      "PasswordEncoded": False},
         expect=logged_in_as("ann")),
    # ISResetPassword: the same for every name
    Case("known user", "ISResetPassword", None, lambda ctx: {"UserName": "demo"},
         expect=no_results),
    Case("unknown user", "ISResetPassword", None, lambda ctx: {"UserName": "nobody"},
         expect=no_results),
    # ISLogout
    Case("own session", "ISLogout", "own", prepare=Context.signed_up, expect=session_ends),
    Case("dead session (402)", "ISLogout", "dead", expect=SESSION_NOT_FOUND),
    # ISUpdatePassword
    Case("own password", "ISUpdatePassword", "own",
         lambda ctx: {"Password": "changed-" + ctx.own_password},
         prepare=Context.signed_up, expect=password_changed),
    Case("blank session", "ISUpdatePassword", "blank", lambda ctx: {"Password": "x"},
         expect=BLANK_SESSION),
    # ISGetSessionInfo
    Case("live session", "ISGetSessionInfo", "admin", lambda ctx: {"DontUseCache": True},
         expect=logged_in_as("demo")),
    Case("dead session (402)", "ISGetSessionInfo", "dead", expect=SESSION_NOT_FOUND),
    # Absent (no header element, no "SessionID" key) is refused by name.
    Case("no session", "ISGetSessionInfo", None, expect=BLANK_SESSION),
    # ISDeleteUserAccount
    Case("user of the account", "ISDeleteUserAccount", "admin",
         lambda ctx: {"UserID": ctx.user_id}, prepare=Context.added_user,
         expect=succeeded("DeleteResult")),
    Case("unknown user (404)", "ISDeleteUserAccount", "admin",
         lambda ctx: {"UserID": "no-such-user"},
         expect=succeeded("DeleteResult", False, "Failed to delete user account: User not found")),
    Case("by a plain user", "ISDeleteUserAccount", "plain",
         lambda ctx: {"UserID": ctx.user_id}, prepare=Context.added_user,
         expect=succeeded("DeleteResult", False, "Failed to delete user account: " + DENIED)),
    Case("dead session (402)", "ISDeleteUserAccount", "dead", lambda ctx: {"UserID": "x"},
         expect=SESSION_NOT_FOUND),
    # ISLogoutUserAccount
    Case("itself", "ISLogoutUserAccount", "own", lambda ctx: {"UserID": ctx.own_id},
         prepare=Context.signed_up,
         expect=lambda result, ctx: (succeeded("LogoutResult")(result, ctx),
                                     session_ends(result, ctx))),
    Case("unknown user (404)", "ISLogoutUserAccount", "admin",
         lambda ctx: {"UserID": "no-such-user"},
         expect=succeeded("LogoutResult", False,
                          "Failed to logout user account: User not found")),
    Case("another user, by a plain user", "ISLogoutUserAccount", "plain",
         lambda ctx: {"UserID": ctx.user_id}, prepare=Context.added_user,
         expect=succeeded("LogoutResult", False, "Failed to logout user account: " + DENIED)),
    # ISGetUserAccount
    Case("signed-in user", "ISGetUserAccount", "admin",
         expect=is_demo("UserAccount", "UserResult")),
    Case("dead session (402)", "ISGetUserAccount", "dead", expect=SESSION_NOT_FOUND),
    # ISCreateUserAccount (open sign-up)
    Case("new user", "ISCreateUserAccount", None,
         lambda ctx: {"UserAccount": {"Username": unique("new"), "Password": "pw"}},
         expect=created("CreateResult")),
    Case("name taken (409)", "ISCreateUserAccount", None,
         lambda ctx: {"UserAccount": {"Username": "demo", "Password": "pw"}},
         expect=succeeded("CreateResult", False,
                          'Failed to create user account: The user "demo" already exists')),
    Case("no password", "ISCreateUserAccount", None,
         lambda ctx: {"UserAccount": {"Username": unique("new")}},
         expect=succeeded("CreateResult", False,
                          "Failed to create user account: The password is empty")),
    # ISAddUserAccount
    Case("by the administrator", "ISAddUserAccount", "admin",
         lambda ctx: {"UserAccount": {"Username": unique("added")}},
         expect=created("AddResult")),
    Case("by a plain user", "ISAddUserAccount", "plain",
         lambda ctx: {"UserAccount": {"Username": unique("added")}},
         expect=succeeded("AddResult", False, "Failed to create user account: " + DENIED)),
    # ISUpdateUserAccount
    Case("user of the account", "ISUpdateUserAccount", "admin",
         lambda ctx: {"UserAccount": {"UserID": ctx.user_id, "Username": unique("renamed"),
                                      "FullName": "Renamed"}},
         prepare=Context.added_user, expect=succeeded("UpdateResult")),
    Case("another user, by a plain user", "ISUpdateUserAccount", "plain",
         lambda ctx: {"UserAccount": {"UserID": ctx.user_id, "Username": "x"}},
         prepare=Context.added_user,
         expect=succeeded("UpdateResult", False, "Failed to update user account: " + DENIED)),
    Case("unknown user (404)", "ISUpdateUserAccount", "admin",
         lambda ctx: {"UserAccount": {"UserID": "no-such-user", "Username": "x"}},
         expect=succeeded("UpdateResult", False,
                          "Failed to update user account: User not found")),
    # ISQueryUserAccount: an absent Exact is true through JSON, false
    # through SOAP, as for PasswordEncoded.
    Case("part of a name without Exact", "ISQueryUserAccount", "plain",
         lambda ctx: {"Query": "UserName=dem", "AccountId": DEMO_ORG},
         expect={"json": found_users(), "soap": found_users("demo")}),
    Case("part of a name, Exact false", "ISQueryUserAccount", "plain",
         lambda ctx: {"Query": "UserName=dem", "AccountId": DEMO_ORG, "Exact": False},
         expect=found_users("demo")),
    Case("whole name, Exact true", "ISQueryUserAccount", "plain",
         lambda ctx: {"Query": "UserName=ANN", "AccountId": DEMO_ORG, "Exact": True},
         expect=found_users("ann")),
    Case("dead session (402)", "ISQueryUserAccount", "dead", lambda ctx: {"Query": "*"},
         expect=SESSION_NOT_FOUND),
    # ISCreateGroup
    Case("by the administrator", "ISCreateGroup", "admin",
         lambda ctx: {"GroupName": unique("group")}, expect=created("CreateResult")),
    Case("by a plain user", "ISCreateGroup", "plain", lambda ctx: {"GroupName": "g"},
         expect=succeeded("CreateResult", False, DENIED)),
    # ISDeleteGroup
    Case("group of the account", "ISDeleteGroup", "admin", lambda ctx: {"GroupId": ctx.group_id},
         prepare=Context.group, expect=succeeded("DeleteResult")),
    Case("unknown group (404)", "ISDeleteGroup", "admin", lambda ctx: {"GroupId": "no-such"},
         expect=succeeded("DeleteResult", False, "Group not found")),
    # ISGetOrgAccount
    Case("own organisation", "ISGetOrgAccount", "plain", expect=demo_org),
    Case("dead session (402)", "ISGetOrgAccount", "dead", expect=SESSION_NOT_FOUND),
    # ISUpdateOrgAccount
    Case("by the administrator", "ISUpdateOrgAccount", "admin",
         lambda ctx: {"OrgAccount": {"AccountID": DEMO_ORG, "AccountName": "Example Org",
                                     "Site": "http://localhost:8080/"}},
         expect=succeeded("UpdateResult")),
    Case("by a plain user", "ISUpdateOrgAccount", "plain",
         lambda ctx: {"OrgAccount": {"AccountID": DEMO_ORG, "AccountName": "Taken"}},
         expect=succeeded("UpdateResult", False,
                          "Failed to update organisation account: " + DENIED)),
    Case("another organisation (404)", "ISUpdateOrgAccount", "admin",
         lambda ctx: {"OrgAccount": {"AccountID": "ACC-OTHER", "AccountName": "x"}},
         expect=succeeded("UpdateResult", False,
                          "Failed to update organisation account: Account not found")),
    # ISGetUserSpaces
    Case("spaces of the user", "ISGetUserSpaces", "admin", expect=demo_spaces),
    Case("dead session (402)", "ISGetUserSpaces", "dead", expect=SESSION_NOT_FOUND),
]


def expected_for(case, encoding):
    return case.expect[encoding] if isinstance(case.expect, dict) else case.expect


@pytest.mark.parametrize("encoding", ["json", "soap"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c.method}: {c.name}")
def test_identity_web_method(service, case, encoding):
    ctx = Context(service)
    case.prepare(ctx)
    session = None if case.session is None else ctx.session(case.session)
    expect = expected_for(case, encoding)
    if isinstance(expect, str):
        with pytest.raises(Fault) as error:
            call(service, encoding, case.method, case.params(ctx), session)
        assert str(error.value) == expect
    else:
        expect(call(service, encoding, case.method, case.params(ctx), session), ctx)


def test_every_identity_web_method_is_in_the_table():
    methods = {case.method for case in CASES}
    assert methods == {
        "ISLogin", "ISResetPassword", "ISLogout", "ISUpdatePassword", "ISGetSessionInfo",
        "ISDeleteUserAccount", "ISLogoutUserAccount", "ISGetUserAccount",
        "ISCreateUserAccount", "ISAddUserAccount", "ISUpdateUserAccount",
        "ISQueryUserAccount", "ISCreateGroup", "ISDeleteGroup", "ISGetOrgAccount",
        "ISUpdateOrgAccount", "ISGetUserSpaces"}
