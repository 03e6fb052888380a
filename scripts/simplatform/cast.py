"""The example accounts of a small hosting server, shared by the demo and the tests.

    res1   uid 1100  a reseller (itself a customer of the administrator)
    alice  uid 1001  customer of res1
    bob    uid 1002  customer of res1
    carol  uid 1003  customer of the administrator (reseller root)
"""

from __future__ import annotations

from .platform import Platform, User

RESELLER = "res1"


def add_example_accounts(platform: Platform) -> dict[str, User]:
    users = {
        RESELLER: platform.add_user(RESELLER, 1100, reseller="root"),
        "alice": platform.add_user("alice", 1001, reseller=RESELLER),
        "bob": platform.add_user("bob", 1002, reseller=RESELLER),
        "carol": platform.add_user("carol", 1003, reseller="root"),
    }
    return users


def add_example_notifier_files(platform: Platform) -> None:
    """Customers of the administrator are notified; res1 notifies its own customers."""
    platform.set_server_config(
        "# Notifier settings of the administrator\n"
        "NOTIFY_CUSTOMER=yes\n"
        "NOTIFY_INCLUDE_RESELLER_CUSTOMER=no\n")
    platform.set_reseller_config(RESELLER, "NOTIFY_CUSTOMERS_ON_FAULTS=Y\n")
