/*
 * Checks how a finished helper run becomes a reseller name or a list of admins. No process is
 * started: each case builds a core::Finished by hand from a raw wait status and output text, then
 * compares the parsed result. Both functions fall back to root when the run did not exit with 0 or
 * its output does not parse.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "zidav_lookups.hpp"

namespace rodereru::cli {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// W_EXITCODE puts the exit code in the high byte and the signal in the low bits, so exit code 1 is
// stored as 256, while a bare signal number means death by that signal.
constexpr int kExit0 = W_EXITCODE(0, 0);
constexpr int kExit1 = W_EXITCODE(1, 0);
constexpr int kExit255 = W_EXITCODE(255, 0);
constexpr int kKilled = SIGKILL; // terminated by a signal, no core dump

core::Finished finished(int wait_status, std::string out, std::string err = {})
{
    return core::Finished {.wait_status = wait_status, .out = std::move(out), .err = std::move(err)};
}

TEST(ZidavLookupsReseller, FirstEntryOfASuccessfulAnswerOrRoot)
{
    // Arrays may stand in for objects, read by position: in [[["res1"]]] the outer one holds the
    // users list, whose single entry holds the reseller. The whole answer must parse, so a number
    // as the second reseller discards a good first one. The s suffix on the last case keeps the
    // trailing NUL in the string; without it the text would be valid JSON and give res1.
    const struct {
        core::Finished run;
        std::string expected;
    } cases[] = {
        {finished(kExit0, R"({"users":[{"reseller":"res1","name":"u1"}]})"), "res1"},
        {finished(kExit0, "{\"users\":[{\"reseller\":\"res1\"}]}\n", "warning on stderr\n"), "res1"},
        {finished(kExit0, R"({"users":[{"reseller":"res1"},{"reseller":"res2"}]})"), "res1"},
        {finished(kExit0, R"({"users":[{"reseller":" Res1"}]})"), " Res1"},
        {finished(kExit0, R"([[["res1"]]])"), "res1"},
        {finished(kExit0, R"({"users":[]})"), "root"},
        {finished(kExit0, R"({"users":[{"reseller":""}]})"), "root"},
        {finished(kExit0, R"({"users":[{"name":"u1"}]})"), "root"},
        {finished(kExit0, R"({"users":[{"reseller":null}]})"), "root"},
        {finished(kExit0, R"({"users":[{"reseller":"res1"},{"reseller":2}]})"), "root"},
        {finished(kExit0, R"({"users":[{"reseller":"res1"}]} trailing)"), "root"},
        {finished(kExit0, ""), "root"},
        {finished(kExit1, R"({"users":[{"reseller":"res1"}]})"), "root"},
        {finished(kExit255, R"({"users":[{"reseller":"res1"}]})"), "root"},
        {finished(kKilled, R"({"users":[{"reseller":"res1"}]})"), "root"},
        // Output is decoded before it is read: an invalid byte becomes U+FFFD, even in the name.
        {finished(kExit0, "{\"users\":[{\"reseller\":\"res\xFF\"}]}"), "res\xEF\xBF\xBD"},
        {finished(kExit0, "{\"users\":[{\"reseller\":\"res1\"}]}\0"s), "root"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes newlines and NUL bytes, which keeps the failing case readable.
        SCOPED_TRACE(testing::PrintToString(c.run.out) + " status " + std::to_string(c.run.wait_status));
        EXPECT_EQ(reseller_from_run(c.run), c.expected);
    }
}

TEST(ZidavLookupsAdmins, ParsedListOrRootAlone)
{
    // An empty list from a successful run stays empty, whereas the same text with exit code 1
    // gives root. Callers can therefore tell "no admins" from a failed lookup.
    const struct {
        core::Finished run;
        Strings expected;
    } cases[] = {
        {finished(kExit0, R"(["root","admin2"])"), {"root", "admin2"}},
        {finished(kExit0, "[\"admin2\"]\n", "noise"), {"admin2"}},
        {finished(kExit0, "[]"), {}},
        {finished(kExit0, " [ ] \n"), {}},
        {finished(kExit0, R"(["root",1])"), {"root"}},
        {finished(kExit0, R"({"admins":["admin2"]})"), {"root"}},
        {finished(kExit0, R"(["admin2"] x)"), {"root"}},
        {finished(kExit0, ""), {"root"}},
        {finished(kExit1, R"(["admin2"])"), {"root"}},
        {finished(kExit1, "[]"), {"root"}},
        {finished(kKilled, R"(["admin2"])"), {"root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.run.out) + " status " + std::to_string(c.run.wait_status));
        EXPECT_EQ(admins_from_run(c.run), c.expected);
    }
}

} // namespace
} // namespace rodereru::cli
