"""Expected records of the notification decision, shared by the end-to-end tests: the decision's
own record with its source label, the configs reader's records, and notifier file texts."""

from __future__ import annotations

import expect
from expect import record

ALICE = 1001

ADMIN = "admin NOTIFY_CUSTOMER"
FALLBACK = "admin NOTIFY_INCLUDE_RESELLER_CUSTOMER (no reseller config)"
OWN = "reseller NOTIFY_CUSTOMERS_ON_FAULTS"


def log_text(value: str) -> str:
    """A text field value as a log record writes it (for the characters these cases use)."""
    return '"' + expect.log_value(value, quotes=True) + '"'


def checked(username: str, reseller: str, source: str, allowed: bool) -> bytes:
    """The decision's record (131, 138 or 142 by its source label)."""
    return record("INFO", f"checked notifications_allowed username={log_text(username)} "
                          f"reseller={log_text(reseller)} source={log_text(source)} "
                          f"allowed={str(allowed).lower()}")


CUSTOMER_ONLY = "NOTIFY_CUSTOMER=Y\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=N\n"
ON_FAULTS_Y = "NOTIFY_CUSTOMERS_ON_FAULTS=Y\n"
ON_FAULTS_N = "NOTIFY_CUSTOMERS_ON_FAULTS=N\n"
PREFIX = 'Unable to get "notifications_enabled" parameter, reason: '


def reader_checked(allowed: bool) -> bytes:
    """Event 172."""
    return record("INFO", "checked notifications_allowed via configs_reader "
                          f"allowed={str(allowed).lower()}")


def reader_failed(failure: str) -> bytes:
    """Event 164."""
    return record("ERROR", f'configs_reader failed msg="{expect.log_value(failure, quotes=True)}"')


def reader_not_started(error: str) -> bytes:
    """Event 154."""
    return record("ERROR", f"failed to run rod_ereru_configs_reader error={error}")


def reader_query_failed(failure: str) -> bytes:
    return expect.query_failed(ALICE, expect.log_value(failure, quotes=False))
