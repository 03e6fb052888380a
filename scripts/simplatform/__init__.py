"""A simulated hosting platform for running vornel-zeradirerezer at its real paths without
touching the host: overlays over /etc, /usr, /var, /home and /root in a private mount namespace,
fake platform programs that record their calls, and helpers to prepare and read back state."""

from .cast import RESELLER, add_example_accounts, add_example_notifier_files
from .fakes import (CALL_LOG, CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY, Answer, Call,
                    parse_call_log)
from .platform import (BINARY_NAME, INSTALLED_BINARY, LOG_PATH, RESELLER_CONFIG_DIR,
                       SERVER_CONFIG, Platform, PlatformError, RunResult, User, install_binary,
                       unavailable_reason)

__all__ = [
    "Answer", "BINARY_NAME", "CALL_LOG", "CONFIGS_READER", "Call", "HELPER", "HOST_ENTRY",
    "INSTALLED_BINARY", "LOG_PATH", "Platform", "PlatformError", "RESELLER", "RESELLER_CONFIG_DIR",
    "RunResult", "SERVER_CONFIG", "USER_ENTRY", "User", "add_example_accounts",
    "add_example_notifier_files", "install_binary", "parse_call_log", "unavailable_reason",
]
