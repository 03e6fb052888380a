#include "rodereru/core/accounts.hpp"

#include "isolated_child.hpp"
#include "rodereru/core/core_error.hpp"
#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace std::string_literals;
using rodereru::core::CoreError;
using rodereru::core::Uid;
namespace core = rodereru::core;
namespace errors = rodereru::core::errors;

// ---------------------------------------------------------------------------------------------
// The buffer rule, driven by a fake database call

// A stand-in for getpwuid_r / getpwnam_r that answers ERANGE while the buffer is smaller than
// `fits`, then answers `final_rc` and, when `found`, fills the record from the buffer.
struct FakeDatabase {
    explicit FakeDatabase(std::size_t fits_, int final_rc_ = 0, bool found_ = true)
        : fits(fits_)
        , final_rc(final_rc_)
        , found(found_)
    {}

    std::size_t fits;
    int final_rc;
    bool found;
    std::vector<std::size_t> sizes;
    bool buffers_zero_filled = true;
    bool result_cleared = true;

    int operator()(passwd* record, char* buffer, std::size_t size, passwd** result)
    {
        sizes.push_back(size);
        buffers_zero_filled = buffers_zero_filled && std::all_of(buffer, buffer + size, [](char c) { return c == 0; });
        result_cleared = result_cleared && *result == nullptr;
        // Leave rubbish behind, as a real call may, to catch reuse of buffer or result pointer.
        std::memset(buffer, 'x', size);
        *result = record;
        if (size < fits) {
            errno = 0; // the answer is in the return value, not in errno
            return ERANGE;
        }
        errno = EINVAL;
        if (final_rc != 0 || !found) {
            *result = nullptr;
            return final_rc;
        }
        std::strcpy(buffer, "alice");
        std::strcpy(buffer + 6, "/home/alice");
        record->pw_name = buffer;
        record->pw_dir = buffer + 6;
        record->pw_uid = 1001;
        *result = record;
        return 0;
    }
};

std::vector<std::size_t> doubling_sizes(std::size_t last)
{
    std::vector<std::size_t> sizes;
    for (std::size_t size = 4096; size <= last; size *= 2) {
        sizes.push_back(size);
    }
    return sizes;
}

auto copy_home = [](const passwd& record) { return std::string(record.pw_dir); };

TEST(PasswdBufferRule, DoublesFrom4KiBUntilTheEntryFits)
{
    for (const std::size_t fits : {std::size_t {0}, std::size_t {4096}, std::size_t {4097}, std::size_t {16384},
             std::size_t {600000}, std::size_t {1048576}}) {
        SCOPED_TRACE(fits);
        FakeDatabase fake(fits);
        const auto found = core::with_passwd_entry(std::ref(fake), copy_home);
        ASSERT_TRUE(found.has_value());
        ASSERT_TRUE(found->has_value());
        // Copied out while the buffer was alive; the buffer is gone now.
        EXPECT_EQ(**found, "/home/alice");
        std::size_t last = 4096;
        while (last < fits) {
            last *= 2;
        }
        EXPECT_EQ(fake.sizes, doubling_sizes(last));
        EXPECT_TRUE(fake.buffers_zero_filled);
        EXPECT_TRUE(fake.result_cleared);
    }
}

TEST(PasswdBufferRule, GivesUpWithErangeAfterNineCalls)
{
    FakeDatabase fake(2 * 1048576);
    const auto found = core::with_passwd_entry(std::ref(fake), copy_home);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), ERANGE);
    EXPECT_EQ(fake.sizes.size(), 9U);
    EXPECT_EQ(fake.sizes, doubling_sizes(1048576));
    EXPECT_TRUE(fake.buffers_zero_filled);
    EXPECT_TRUE(fake.result_cleared);
}

TEST(PasswdBufferRule, ReturnValueDecidesNotErrno)
{
    const struct {
        int rc;
        bool found;
        bool failed;
        bool present;
    } cases[] = {
        {0, true, false, true},    // found, although errno is EINVAL
        {0, false, false, false},  // no such account, although errno is EINVAL
        {EIO, false, true, false}, // failure carries the returned number, not errno
        {ENOMEM, false, true, false},
        {EINVAL, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        FakeDatabase fake(8192, c.rc, c.found);
        const auto found = core::with_passwd_entry(std::ref(fake), copy_home);
        EXPECT_EQ(fake.sizes, doubling_sizes(8192)); // other errors are not retried
        ASSERT_EQ(!found.has_value(), c.failed);
        if (c.failed) {
            EXPECT_EQ(found.error(), c.rc);
        } else {
            EXPECT_EQ(found->has_value(), c.present);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The real password database of this machine

TEST(AccountLookup, RootAccount)
{
    EXPECT_EQ(core::user_name_by_uid(0), "root");
    EXPECT_EQ(core::home_by_uid(0), "/root");
    EXPECT_EQ(core::home_by_name("root"), "/root");
    const auto uid = core::uid_by_name("root");
    ASSERT_TRUE(uid.has_value()) << core::to_string(uid.error());
    EXPECT_EQ(*uid, 0U);
}

// Every account of this machine, compared with the non-reentrant C library calls.
TEST(AccountLookup, AgreesWithTheCLibraryForEveryAccount)
{
    std::vector<std::string> names;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        names.emplace_back(entry->pw_name);
    }
    ::endpwent();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const passwd* by_name = ::getpwnam(name.c_str());
        ASSERT_NE(by_name, nullptr);
        const Uid uid = by_name->pw_uid;
        const std::string home = by_name->pw_dir;
        const passwd* by_uid = ::getpwuid(uid);
        ASSERT_NE(by_uid, nullptr);
        const std::string first_name = by_uid->pw_name;
        const std::string first_home = by_uid->pw_dir;

        EXPECT_EQ(core::home_by_name(name), home);
        const auto looked_up = core::uid_by_name(name);
        ASSERT_TRUE(looked_up.has_value());
        EXPECT_EQ(*looked_up, uid);
        EXPECT_EQ(core::user_name_by_uid(uid), first_name);
        EXPECT_EQ(core::home_by_uid(uid), first_home);
    }
}

Uid unused_uid()
{
    for (Uid uid = 4000000000U;; --uid) {
        if (::getpwuid(uid) == nullptr) {
            return uid;
        }
    }
}

TEST(AccountLookup, MissingAccountsGiveNothingOrUserNotFound)
{
    const Uid uid = unused_uid();
    EXPECT_EQ(core::user_name_by_uid(uid), std::nullopt);
    EXPECT_EQ(core::home_by_uid(uid), std::nullopt);

    for (const std::string& name : {"rodereru-no-such-account"s, ""s, "ROOT"s, "root "s, " root"s}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::getpwnam(name.c_str()), nullptr);
        EXPECT_EQ(core::home_by_name(name), std::nullopt);
        const auto looked_up = core::uid_by_name(name);
        ASSERT_FALSE(looked_up.has_value());
        ASSERT_TRUE(std::holds_alternative<errors::UserNotFound>(looked_up.error()));
        EXPECT_EQ(std::get<errors::UserNotFound>(looked_up.error()).name, name);
        EXPECT_EQ(core::to_string(looked_up.error()), "User not found: " + name);
    }
}

// The C library would read these names only up to the NUL and find root.
TEST(AccountLookup, NameWithNulIsNeverTruncated)
{
    for (const std::string& name : {"root\0x"s, "root\0"s, "\0root"s, "\0"s}) {
        SCOPED_TRACE(core::decode_utf8_lossy(name));
        EXPECT_EQ(core::home_by_name(name), std::nullopt);
        const auto looked_up = core::uid_by_name(name);
        ASSERT_FALSE(looked_up.has_value());
        ASSERT_TRUE(std::holds_alternative<errors::UserNotFound>(looked_up.error()));
        EXPECT_EQ(std::get<errors::UserNotFound>(looked_up.error()).name, name);
        EXPECT_EQ(core::to_string(looked_up.error()), "User not found: " + name);
    }
}

// ---------------------------------------------------------------------------------------------
// Password files of our own, bind-mounted over /etc/passwd in a private mount namespace

// Writes each (system path, text) pair to a file of a fresh temporary directory, then runs `body`
// in a private mount namespace with each file bound over its system path; the files are gone
// afterwards.
rodereru::test::ChildOutcome run_over_fixture_files(
    const std::vector<std::pair<std::string, std::string>>& files, const std::function<std::string()>& body)
{
    const rodereru::test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> bindings; // (fixture file, system path)
    for (const auto& [target, text] : files) {
        const std::string path = (dir.path() / std::to_string(bindings.size())).string();
        bindings.emplace_back(path, target);
        if (!(std::ofstream(path, std::ios::binary) << text)) {
            return {rodereru::test::ChildOutcome::Kind::setup_failed, "cannot write " + path};
        }
    }
    return rodereru::test::run_in_private_mount_namespace([&]() -> std::expected<std::string, std::string> {
        for (const auto& [source, target] : bindings) {
            if (auto bound = rodereru::test::bind_mount(source, target); !bound) {
                return std::unexpected(bound.error());
            }
        }
        return body();
    });
}

// The child's "key=value" lines; a line without "=" is a key whose value says so.
std::map<std::string, std::string> key_values(const std::string& text)
{
    std::map<std::string, std::string> results;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        results[line.substr(0, eq)] = eq == std::string::npos ? "(no value)" : line.substr(eq + 1);
    }
    return results;
}

std::string render(const std::optional<std::string>& value)
{
    return value ? "some:" + *value : "none";
}

std::string render(const std::expected<Uid, CoreError>& value)
{
    return value ? "uid:" + std::to_string(*value) : "error:" + core::to_string(value.error());
}

TEST(AccountLookup, FieldsAndEntrySizesFromAFixturePasswordFile)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to bind-mount a password file over /etc/passwd";
    }
    std::ostringstream passwd;
    passwd << "root:x:0:0:root:/root:/bin/sh\n"
           << "bad\xFFname:x:5001:5001::/home/badname:/bin/sh\n"
           << "badhome:x:5002:5002::/home/bad\xC3home:/bin/sh\n"
           << "emptyhome:x:5003:5003:::/bin/sh\n"
           << "big:x:5004:5004:" << std::string(10000, 'g') << ":/home/big:/bin/sh\n"
           << "bigger:x:5005:5005:" << std::string(600000, 'g')
           << ":/home/bigger:/bin/sh\n"
           // Last, because every line read before the wanted one must fit the buffer too.
           << "huge:x:5006:5006:" << std::string(1100000, 'h') << ":/home/huge:/bin/sh\n";
    const auto outcome = run_over_fixture_files({{"/etc/passwd", passwd.str()}}, [] {
        std::ostringstream out;
        out << "name 5001=" << render(core::user_name_by_uid(5001)) << '\n'
            << "home 5001=" << render(core::home_by_uid(5001)) << '\n'
            << "uid bad\\xFFname=" << render(core::uid_by_name("bad\xFFname")) << '\n'
            << "name 5002=" << render(core::user_name_by_uid(5002)) << '\n'
            << "home 5002=" << render(core::home_by_uid(5002)) << '\n'
            << "home badhome=" << render(core::home_by_name("badhome")) << '\n'
            << "home 5003=" << render(core::home_by_uid(5003)) << '\n'
            << "home emptyhome=" << render(core::home_by_name("emptyhome")) << '\n'
            << "name 5004=" << render(core::user_name_by_uid(5004)) << '\n'
            << "home big=" << render(core::home_by_name("big")) << '\n'
            << "uid big=" << render(core::uid_by_name("big")) << '\n'
            << "home 5005=" << render(core::home_by_uid(5005)) << '\n'
            << "uid bigger=" << render(core::uid_by_name("bigger")) << '\n'
            << "name 5006=" << render(core::user_name_by_uid(5006)) << '\n'
            << "home 5006=" << render(core::home_by_uid(5006)) << '\n'
            << "home huge=" << render(core::home_by_name("huge")) << '\n'
            << "uid huge=" << render(core::uid_by_name("huge")) << '\n'
            << "uid root\\0huge=" << render(core::uid_by_name("root\0huge"s)) << '\n';
        return out.str();
    });
    RODERERU_ASSERT_CHILD_DONE(outcome);

    const std::map<std::string, std::string> results = key_values(outcome.text);
    const std::map<std::string, std::string> expected {
        // A field that is not UTF-8 gives nothing; the other fields of the entry still serve.
        {"name 5001", "none"},
        {"home 5001", "some:/home/badname"},
        {"uid bad\\xFFname", "uid:5001"},
        {"name 5002", "some:badhome"},
        {"home 5002", "none"},
        {"home badhome", "none"},
        // An empty home directory is a valid answer.
        {"home 5003", "some:"},
        {"home emptyhome", "some:"},
        // Entries beyond 4 KiB are found after the buffer grew.
        {"name 5004", "some:big"},
        {"home big", "some:/home/big"},
        {"uid big", "uid:5004"},
        {"home 5005", "some:/home/bigger"},
        {"uid bigger", "uid:5005"},
        // An entry that does not fit in 1 MiB: nothing, or a lookup failure with ERANGE.
        {"name 5006", "none"},
        {"home 5006", "none"},
        {"home huge", "none"},
        {"uid huge", "error:User lookup failed for huge: errno 34"},
        {"uid root\\0huge", "error:User not found: root\0huge"s},
    };
    EXPECT_EQ(results, expected);
}

std::string render(const std::expected<std::optional<core::Account>, int>& value)
{
    if (!value) {
        return "errno:" + std::to_string(value.error());
    }
    return *value ? "uid:" + std::to_string((**value).uid) : "none";
}

// A lookup's result, or the fault it threw.
template <typename Lookup> std::string outcome_of(Lookup&& lookup)
{
    try {
        return render(lookup());
    } catch (const core::PasswordDatabaseFault& fault) {
        return std::string("fault:") + fault.what();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

// From here on every openat of this process fails with ENOMEM, as when the C library cannot get
// the memory to open the password file. 0, or the error number of the prctl that failed.
int fail_every_open_for_want_of_memory() noexcept
{
    std::array<sock_filter, 7> filter = {{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return errno;
    }
    return 0;
}

// A lookup that finds nothing, or fails, never says "no such account" from a database that does
// not work: without root in it, every such lookup throws, whichever way it asks; an entry that is
// there is still found. A lookup that fails for want of memory is out of memory.
TEST(AccountLookup, NoAnswerFromADatabaseThatDoesNotWork)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to bind-mount a password file over /etc/passwd";
    }
    const std::string alice = "alice:x:1001:1001::/home/alice:/bin/sh\n";
    // Every lookup of an entry that is not there reads past it, and fails with ERANGE.
    const std::string huge = "huge:x:5006:5006:" + std::string(1100000, 'h') + ":/home/huge:/bin/sh\n";
    const std::string fault = "fault:the password database does not work";
    const std::map<std::string, std::string> without_root {
        {"account 1001", "uid:1001"},
        {"account alice", "uid:1001"},
        {"name 1001", "some:alice"},
        {"uid alice", "uid:1001"},
        {"account 0", fault},
        {"account 4321", fault},
        {"account nobody", fault},
        {"name 4321", fault},
        {"home 4321", fault},
        {"home nobody", fault},
        {"uid nobody", fault},
        {"uid huge", fault},
        // A name with a NUL byte is never asked for.
        {"uid alice\\0", "error:User not found: alice\0"s},
    };
    std::map<std::string, std::string> no_memory;
    for (const auto& [key, value] : without_root) {
        no_memory[key] = key.starts_with("uid alice\\0") ? value : "out of memory";
    }
    const struct {
        const char* name;
        std::string passwd;
        bool opens_fail;
        const std::map<std::string, std::string>& expected;
    } cases[] = {
        {"no root: the lookups find nothing", alice, false, without_root},
        {"no root: the lookups fail", alice + huge, false, without_root},
        {"root there, every open fails with ENOMEM", "root:x:0:0:root:/root:/bin/sh\n" + alice, true, no_memory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file: another service (systemd's) would make up root.
        const auto outcome = run_over_fixture_files(
            {{"/etc/passwd", c.passwd}, {"/etc/nsswitch.conf", "passwd: files\n"}}, [opens_fail = c.opens_fail] {
                if (opens_fail) {
                    if (const int error = fail_every_open_for_want_of_memory(); error != 0) {
                        return std::string("seccomp: ") + std::strerror(error);
                    }
                }
                std::ostringstream out;
                out << "account 1001=" << outcome_of([] { return core::account_by_uid(1001); }) << '\n'
                    << "account alice=" << outcome_of([] { return core::account_by_name("alice"); }) << '\n'
                    << "name 1001=" << outcome_of([] { return core::user_name_by_uid(1001); }) << '\n'
                    << "uid alice=" << outcome_of([] { return core::uid_by_name("alice"); }) << '\n'
                    << "account 0=" << outcome_of([] { return core::account_by_uid(0); }) << '\n'
                    << "account 4321=" << outcome_of([] { return core::account_by_uid(4321); }) << '\n'
                    << "account nobody=" << outcome_of([] { return core::account_by_name("nobody-here"); }) << '\n'
                    << "name 4321=" << outcome_of([] { return core::user_name_by_uid(4321); }) << '\n'
                    << "home 4321=" << outcome_of([] { return core::home_by_uid(4321); }) << '\n'
                    << "home nobody=" << outcome_of([] { return core::home_by_name("nobody-here"); }) << '\n'
                    << "uid nobody=" << outcome_of([] { return core::uid_by_name("nobody-here"); }) << '\n'
                    << "uid huge=" << outcome_of([] { return core::uid_by_name("huge"); }) << '\n'
                    << "uid alice\\0=" << outcome_of([] { return core::uid_by_name("alice\0"s); }) << '\n';
                return out.str();
            });
        RODERERU_ASSERT_CHILD_DONE(outcome);
        EXPECT_EQ(key_values(outcome.text), c.expected);
    }
}

} // namespace
