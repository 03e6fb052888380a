#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>

#include <nlohmann/json.hpp>

#include "answer.hpp"

namespace {

// operator new of this program counts its allocations while `counting`, and fails the one numbered
// `first_failure` (and, with `failing_from_on`, every later one) as memory that has run out.
bool counting = false;
std::size_t allocations = 0;
std::size_t first_failure = 0;
bool failing_from_on = false;

} // namespace

void* operator new(std::size_t size)
{
    if (counting) {
        ++allocations;
        if (allocations == first_failure || (failing_from_on && first_failure != 0 && allocations > first_failure)) {
            throw std::bad_alloc();
        }
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) { // NOLINT(cppcoreguidelines-no-malloc)
        return block;
    }
    throw std::bad_alloc();
}

// The nothrow form too, so that every block the replaced operator delete frees came from malloc:
// GoogleTest 1.15 allocates through it, and a sanitizer's own nothrow form would not match.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept
{
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}

void operator delete(void* block) noexcept
{
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}

void operator delete(void* block, std::size_t /*size*/) noexcept
{
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}

namespace rodereru::cli {
namespace {

TEST(AnswerDocuments, CompactFormsAndMemberOrder)
{
    EXPECT_EQ(query_document(1, true, false),
        R"({"result":"success","timestamp":1,"notifyUser":true,"notificationsAllowed":false})");
    EXPECT_EQ(update_document(1), R"({"result":"success","timestamp":1})");
    EXPECT_EQ(error_document(kPermissionDenied, 1), R"({"result":"error: permission denied","timestamp":1})");
    EXPECT_EQ(error_document("x", 0), R"({"result":"error: x","timestamp":0})");
    EXPECT_EQ(error_document("", 18446744073709551615ULL), R"({"result":"error: ","timestamp":18446744073709551615})");
}

TEST(AnswerDocuments, EscapesTextAndStaysOnOneLine)
{
    const struct {
        std::string result;
        std::string expected_member;
    } cases[] = {
        {"a\"b\\c", R"("error: a\"b\\c")"},
        {"line\nbreak\r\ttab\b\f", R"("error: line\nbreak\r\ttab\b\f")"},
        {std::string("nul\0x\x01\x1f", 7), R"("error: nul\u0000x\u0001\u001f")"},
        {"/solidus/ \x7f", "\"error: /solidus/ \x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"error: caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff byte", "\"error: bad \xef\xbf\xbd byte\""},
    };
    for (const auto& c : cases) {
        const std::string document = error_document(c.result, 5);
        EXPECT_EQ(document, R"({"result":)" + c.expected_member + R"(,"timestamp":5})");
        EXPECT_EQ(document.find('\n'), std::string::npos);
    }
}

// Every allocation of each answer builder fails in turn, once and from there on: the builder
// either gives the whole answer or throws std::bad_alloc, which the command turns into "out of
// memory". Each try runs in a child, so that a crash is reported as such.
TEST(AnswerDocuments, FailedAllocationsEndInBadAllocOnly)
{
    const struct {
        const char* name;
        std::function<std::string()> build;
        std::string expected;
    } cases[] = {
        {"query", [] { return query_document(7, true, false); },
            R"({"result":"success","timestamp":7,"notifyUser":true,"notificationsAllowed":false})"},
        {"update", [] { return update_document(7); }, R"({"result":"success","timestamp":7})"},
        {"error", [] { return error_document("uid 4321 not found", 7); },
            R"({"result":"error: uid 4321 not found","timestamp":7})"},
    };
    constexpr int kAnswered = 0;
    constexpr int kOutOfMemory = 1;
    constexpr int kWrongAnswer = 2;
    for (const auto& c : cases) {
        allocations = 0;
        first_failure = 0;
        counting = true;
        const std::string whole = c.build();
        counting = false;
        const std::size_t count = allocations;
        ASSERT_EQ(whole, c.expected) << c.name;
        ASSERT_GT(count, 2U) << c.name;
        for (const bool from_on : {false, true}) {
            for (std::size_t failure = 1; failure <= count; ++failure) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    allocations = 0;
                    first_failure = failure;
                    failing_from_on = from_on;
                    counting = true;
                    int status = kAnswered;
                    try {
                        status = c.build() == c.expected ? kAnswered : kWrongAnswer;
                    } catch (const std::bad_alloc&) {
                        status = kOutOfMemory;
                    }
                    ::_exit(status);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                const std::string tried = std::string(c.name) + ", allocation " + std::to_string(failure) + " of "
                                          + std::to_string(count) + (from_on ? " and on" : " once");
                ASSERT_TRUE(WIFEXITED(status)) << tried << ": ended by signal " << WTERMSIG(status);
                EXPECT_TRUE(WEXITSTATUS(status) == kAnswered || WEXITSTATUS(status) == kOutOfMemory)
                    << tried << ": a wrong answer";
                // From the first failure on, nothing can be built.
                if (from_on) {
                    EXPECT_EQ(WEXITSTATUS(status), kOutOfMemory) << tried;
                }
            }
        }
    }
}

TEST(AnswerDocuments, ExitStatusFollowsFirstCharacter)
{
    EXPECT_EQ(exit_status_for(error_document("x", 1)), 0);
    EXPECT_EQ(exit_status_for(query_document(1, true, true)), 0);
    EXPECT_EQ(exit_status_for(update_document(1)), 0);
    EXPECT_EQ(exit_status_for(kOnlyJson), 255);
    EXPECT_EQ(exit_status_for(kSpecifyId), 255);
    EXPECT_EQ(exit_status_for(""), 255);
}

TEST(AnswerDocuments, TimestampIsNow)
{
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto stamp = current_timestamp();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 2);
    // Fractions are dropped by the clock reading itself; a clock before 1970 reads as 0.
    EXPECT_EQ(timestamp_from_clock(-1), 0U);
    EXPECT_EQ(timestamp_from_clock(-86400 * 365), 0U);
    EXPECT_EQ(timestamp_from_clock(0), 0U);
    EXPECT_EQ(timestamp_from_clock(1714564800), 1714564800U);
}

} // namespace
} // namespace rodereru::cli
