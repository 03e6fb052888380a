/*
 * Checks how a finished helper run is turned into either its exact output or one line of error
 * text, and how request arguments and the feature answer are handled. Most run cases go through
 * judge_script, which starts a real /bin/sh, so output bytes, exit codes and signals come from a
 * live child process. The last test calls the request builders and the answer check directly, with
 * no process involved.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {
namespace {

// Only a label here: it is passed to judge_helper_run so that messages can name it, while the
// processes started are /bin/sh or a missing path.
constexpr std::string_view kPath = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper";

std::expected<std::string, std::string> judge_script(
    const std::string& script, std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    core::RunLimits limits;
    limits.time_limit = limit;
    const core::Command command {"/bin/sh", {"-c", script}, core::StdinMode::inherit};
    return judge_helper_run(kPath, core::run_captured(command, limits));
}

TEST(HelperClient, SuccessKeepsOutputExactly)
{
    // Doubled backslashes leave the escape for the shell's printf, so \\303\\251 reaches the
    // output as the two bytes C3 A9. Standard error is dropped on success, and neither blanks nor
    // newlines are trimmed.
    const struct {
        std::string script;
        std::string output;
    } cases[] = {
        {"printf 'true\\n'", "true\n"},
        {"exit 0", ""},
        {"printf '  spaced  \\n\\n'; printf 'ignored' >&2", "  spaced  \n\n"},
        {"printf 'caf\\303\\251'", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const auto result = judge_script(c.script);
        // ASSERT leaves the test before the dereference below, and error() is evaluated only when
        // the check has failed.
        ASSERT_TRUE(result.has_value()) << c.script << ": " << result.error();
        EXPECT_EQ(*result, c.output);
    }
}

TEST(HelperClient, FailureTexts)
{
    const std::string p(kPath);
    const std::string long_err(2000, 'e');
    // 499 ASCII bytes, then a two-byte character that straddles byte 500.
    const std::string straddle = std::string(499, 'a') + "\xc3\xa9" + "tail";
    // Error text comes from standard error, trimmed and cut to 500 bytes without splitting a
    // character: 499 letters plus a two-byte one yields 499. An invalid byte becomes U+FFFD there,
    // but on standard output it fails the run, even with exit status 0.
    const struct {
        std::string script;
        std::string text;
    } cases[] = {
        {"printf '  boom\\n' >&2; exit 2", p + " exited with exit status: 2: boom"},
        {"printf 'true\\n'; exit 1", p + " exited with exit status: 1: "},
        {"kill -9 $$", p + " exited with signal: 9 (SIGKILL): "},
        {"printf 'dying\\n' >&2; kill -TERM $$", p + " exited with signal: 15 (SIGTERM): dying"},
        {"printf '" + long_err + "' >&2; exit 3", p + " exited with exit status: 3: " + std::string(500, 'e')},
        {"printf '" + straddle + "' >&2; exit 4", p + " exited with exit status: 4: " + std::string(499, 'a')},
        {"printf 'bad\\377\\n' >&2; exit 5", p + " exited with exit status: 5: bad\xef\xbf\xbd"},
        {"printf '\\377'", "helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"printf 'ok\\342\\202'", "helper output is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        const auto result = judge_script(c.script);
        ASSERT_FALSE(result.has_value()) << c.script;
        EXPECT_EQ(result.error(), c.text) << c.script;
    }
}

TEST(HelperClient, StartAndTimeLimitFailures)
{
    // The message names kPath, not the path that failed to start.
    const auto missing =
        judge_helper_run(kPath, core::run_captured({"/nonexistent/helper", {}, core::StdinMode::inherit}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
        std::string("failed to spawn ") + std::string(kPath) + ": No such file or directory (os error 2)");

    const auto waited = judge_helper_run(kPath, std::unexpected(core::RunError {core::RunStage::wait, ECHILD}));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), "failed to wait for helper: No child processes (os error 10)");

    const auto start = std::chrono::steady_clock::now();
    const auto slow = judge_script("printf 'partial'; sleep 5", std::chrono::milliseconds(200));
    // The bound lies below the five-second sleep, so passing shows that the limit ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), std::string(kPath) + " timed out after 30s");
}

TEST(HelperClient, RequestsAndFeatureAnswer)
{
    EXPECT_EQ(panel_feature_request(), (std::vector<std::string> {"panel-feature", "QEV"}));
    EXPECT_EQ(user_info_request(0), (std::vector<std::string> {"user-info-sys", "0"}));
    EXPECT_EQ(user_info_request(4294967295U), (std::vector<std::string> {"user-info-sys", "4294967295"}));
    EXPECT_EQ(admins_request(), (std::vector<std::string> {"admins"}));
    // The last entry wraps the word in U+00A0 and U+3000, so trimming must cover Unicode blanks,
    // not just ASCII ones.
    for (const std::string yes : {"true", "true\n", " \t true \r\n", "\xc2\xa0true\xe3\x80\x80"}) {
        EXPECT_TRUE(feature_answer_is_yes(yes)) << yes;
    }
    for (const std::string no : {"", "True", "TRUE", "false", "true true", "\"true\"", "tru", "true\xff"}) {
        EXPECT_FALSE(feature_answer_is_yes(no)) << no;
    }
}

} // namespace
} // namespace rodereru::plugins
