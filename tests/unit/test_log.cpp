#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log.hpp"
#include "test_fixtures.hpp"

namespace rodereru::cli {
namespace {

constexpr std::string_view kTarget = "vornel_zeradirerezer";

TEST(LogFilter, DirectivesDecidePerTargetAndLevel)
{
    const struct {
        std::string filter_text;
        bool info;
        bool error;
    } cases[] = {
        {"info", true, true},
        {"INFO", true, true},
        {"error", false, true},
        {"warn", false, true},
        {"trace", true, true},
        {"off", false, false},
        {"vornel_zeradirerezer=off", false, false},
        {"vornel_zeradirerezer=error", false, true},
        {"info,vornel_zeradirerezer=off", false, false},
        {"vornel_zeradirerezer=off,info", false, false}, // the target directive is more specific
        {"vornel=error", false, true},                   // a prefix of the target matches
        {"vornel=off,vornel_zeradirerezer=info", true, true},
        {"other_target=trace", false, false}, // nothing matches our target
        {" error , other=info ", false, true},
        {"error,", false, true},
    };
    for (const auto& c : cases) {
        const auto filter = parse_log_filter(c.filter_text);
        ASSERT_TRUE(filter.has_value()) << c.filter_text;
        EXPECT_EQ(filter->enabled(kTarget, Level::info), c.info) << c.filter_text;
        EXPECT_EQ(filter->enabled(kTarget, Level::error), c.error) << c.filter_text;
    }
}

TEST(LogFilter, UnparsableSpecsAreRejectedWhole)
{
    for (const std::string filter_text :
        {"", " ", ",", "bogus!!", "info,bogus", "verbose", "=info", "a b=info", "x=", "x=loud"}) {
        EXPECT_FALSE(parse_log_filter(filter_text).has_value()) << filter_text;
    }
    const auto fallback = default_log_filter();
    EXPECT_TRUE(fallback.enabled(kTarget, Level::info));
    EXPECT_FALSE(fallback.enabled(kTarget, Level::debug));
}

TEST(LogRecord, LayoutAndLevelColumn)
{
    const std::string time = "2024-05-01T12:00:00.123456Z";
    EXPECT_EQ(render_record(time, Level::info, "processing request",
                  {{"uid", std::uint64_t {1001}}, {"caller_uid", std::uint64_t {0}}}),
        "2024-05-01T12:00:00.123456Z  INFO processing request uid=1001 caller_uid=0\n");
    EXPECT_EQ(
        render_record(time, Level::error, "m", {{"error", UnquotedText {"No such file or directory (os error 2)"}}}),
        "2024-05-01T12:00:00.123456Z ERROR m error=No such file or directory (os error 2)\n");
    EXPECT_EQ(render_record(time, Level::warn, "w", {{"allowed", false}, {"notify", true}}),
        "2024-05-01T12:00:00.123456Z  WARN w allowed=false notify=true\n");
    EXPECT_EQ(render_record(time, Level::trace, "t", {}), "2024-05-01T12:00:00.123456Z TRACE t\n");
    EXPECT_EQ(render_record(time, Level::debug, "d", {}), "2024-05-01T12:00:00.123456Z DEBUG d\n");
}

TEST(LogRecord, TextValuesAreQuotedAndEscaped)
{
    const struct {
        std::string value;
        std::string rendered;
    } cases[] = {
        {"alice", R"("alice")"},
        {"al\"ice", R"("al\"ice")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
        {"esc\x1b[31m", R"("esc\u{1b}[31m")"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"e\xcc\x81", R"("e\u{301}")"},            // combining acute accent
        {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},       // no-break space is not printable here
        {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"}, // format character
        {"ls\xe2\x80\xa8", R"("ls\u{2028}")"},     // line separator
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_record("T", Level::info, "m", {{"username", QuotedText {c.value}}}),
            "T  INFO m username=" + c.rendered + "\n")
            << c.value;
    }
}

TEST(LogRecord, DisplayValuesStayUnquotedButOnOneLine)
{
    const struct {
        std::string value;
        std::string rendered;
    } cases[] = {
        {"no access\n", R"(no access\n)"},
        {"two\nlines\r\n", R"(two\nlines\r\n)"},
        {"quote \" and \\ stay", R"(quote " and \ stay)"},
        {"forged\n2024-05-01T12:00:00.000000Z  INFO fake", R"(forged\n2024-05-01T12:00:00.000000Z  INFO fake)"},
        {"\x1b[2J", R"(\u{1b}[2J)"},
        {"para\xe2\x80\xa9", R"(para\u{2029})"},
        // Bidirectional embeddings, overrides and isolates would reorder what a terminal shows.
        {"a\xe2\x80\xaa\xe2\x80\xab"
         "b\xe2\x80\xac"
         "c\xe2\x80\xad\xe2\x80\xae",
            R"(a\u{202a}\u{202b}b\u{202c}c\u{202d}\u{202e})"},
        {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", R"(\u{2066}x\u{2067}y\u{2068}z\u{2069})"},
        // Neighbours of those ranges, and marks that only set a direction, are shown as they are.
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f",
            "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string record =
            render_record("T", Level::error, "pendrel command failed", {{"error", UnquotedText {c.value}}});
        EXPECT_EQ(record, "T ERROR pendrel command failed error=" + c.rendered + "\n");
        EXPECT_EQ(record.find('\n'), record.size() - 1);
    }
}

// ASCII characters are escaped without asking ICU: the C0 controls and DEL as code points (or
// their short escapes), the quote and the backslash of a text value with a backslash, everything
// else as it is. ICU must agree on what that rests on: among ASCII, exactly those controls are
// control characters, only the blank separates, and nothing is another class that is escaped or
// extends a grapheme.
TEST(LogRecord, AsciiCharactersEscapeAsIcuClassifiesThem)
{
    for (UChar32 c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        const bool control = c < 0x20 || c == 0x7F;
        const std::int8_t type = u_charType(c);
        EXPECT_EQ(type == U_CONTROL_CHAR, control);
        EXPECT_EQ(type == U_SPACE_SEPARATOR, c == ' ');
        for (const UCharCategory escaped :
            {U_FORMAT_CHAR, U_SURROGATE, U_PRIVATE_USE_CHAR, U_UNASSIGNED, U_LINE_SEPARATOR, U_PARAGRAPH_SEPARATOR}) {
            EXPECT_NE(type, escaped);
        }
        EXPECT_FALSE(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));

        const std::string alone(1, static_cast<char>(c));
        std::string shown = alone;
        if (c == '\t' || c == '\r' || c == '\n' || c == 0) {
            shown = std::string("\\") + "trn0"[c == '\t' ? 0 : c == '\r' ? 1 : c == '\n' ? 2 : 3];
        } else if (control) {
            std::array<char, 16> escape {};
            (void)std::snprintf(escape.data(), escape.size(), "\\u{%x}", static_cast<unsigned>(c));
            shown = escape.data();
        }
        const std::string quoted = c == '"' || c == '\\' ? "\\" + alone : shown;
        EXPECT_EQ(
            render_record("T", Level::info, "m", {{"v", QuotedText {alone}}}), "T  INFO m v=\"" + quoted + "\"\n");
        EXPECT_EQ(render_record("T", Level::info, "m", {{"v", UnquotedText {alone}}}), "T  INFO m v=" + shown + "\n");
    }
}

TEST(LogRecord, TimeFormat)
{
    EXPECT_EQ(format_log_time(1714564800, 123456789), "2024-05-01T12:00:00.123456Z");
    EXPECT_EQ(format_log_time(0, 0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_log_time(-1, 999999999), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(format_log_time(0, -1), "<unknown time>");
    EXPECT_EQ(format_log_time(std::numeric_limits<std::int64_t>::max(), 0), "<unknown time>");
    EXPECT_EQ(format_log_time(std::numeric_limits<std::int64_t>::min(), 0), "<unknown time>");
}

// The calendar is computed without the C library; it must agree with gmtime_r wherever gmtime_r
// gives a year that fits an int, and give "<unknown time>" wherever it does not.
std::string rendered_by_the_c_library(std::int64_t seconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm parts {};
    if (::gmtime_r(&whole, &parts) == nullptr || parts.tm_year > std::numeric_limits<int>::max() - 1900) {
        return "<unknown time>";
    }
    std::array<char, 64> buffer {};
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d.000000Z", parts.tm_year + 1900,
        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer.data();
}

TEST(LogRecord, TimeFormatAgreesWithTheCLibrary)
{
    constexpr std::int64_t day = 86'400;
    constexpr std::int64_t int_max = std::numeric_limits<int>::max();
    // Around the turns of months, years, centuries and 400-year eras, on both sides of 1970.
    std::vector<std::int64_t> seconds {0, -1, 1, day - 1, day, -day, -day - 1, 951'782'400 /* 2000-02-29 */,
        951'868'799, 4'107'542'400 /* 2100-03-01 */, -2'203'891'200 /* 1900-03-01 */, 253'402'300'799 /* 9999 */,
        253'402'300'800, -62'135'596'800 /* 0001-01-01 */, -62'135'596'801, -62'167'219'200 /* 0000-01-01 */};
    for (std::int64_t s = -400 * 366 * day; s <= 400 * 366 * day; s += 7 * day + 3'607) {
        seconds.push_back(s);
    }
    // Where the year stops fitting an int, in both directions.
    const std::int64_t seconds_per_year = 31'556'952; // the Gregorian average
    for (const std::int64_t year : {int_max - 1, int_max, int_max + 1, -int_max + 1899, -int_max + 1900}) {
        const std::int64_t near = (year - 1970) * seconds_per_year;
        for (std::int64_t s = near - 3 * seconds_per_year; s <= near + 3 * seconds_per_year; s += 5 * day + 7) {
            seconds.push_back(s);
        }
    }
    for (const std::int64_t s : seconds) {
        SCOPED_TRACE(s);
        ASSERT_EQ(format_log_time(s, 0), rendered_by_the_c_library(s));
    }
    // The microseconds: six digits, zero-padded, whatever is left of the nanoseconds dropped.
    for (std::int64_t ns = 0; ns < 1'000'000'000; ns += 999'983) {
        std::array<char, 16> fraction {};
        (void)std::snprintf(fraction.data(), fraction.size(), ".%06dZ", static_cast<int>(ns / 1000));
        ASSERT_EQ(format_log_time(0, ns), std::string("1970-01-01T00:00:00") + fraction.data()) << ns;
    }
    EXPECT_EQ(format_log_time(0, 999'999'999), "1970-01-01T00:00:00.999999Z");
    EXPECT_EQ(format_log_time(0, 1'000'000'000), "<unknown time>");
}

// --- the log file ---------------------------------------------------------------------------------

namespace fs = std::filesystem;

std::optional<std::string> content_of(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Sets the process's umask for the scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : old_(::umask(mask))
    {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ScopedUmask(ScopedUmask&&) = delete;
    ScopedUmask& operator=(ScopedUmask&&) = delete;
    ~ScopedUmask() { (void)::umask(old_); }

private:
    mode_t old_;
};

constexpr uid_t kOtherUid = 1001;
constexpr gid_t kOtherGid = 1001;

TEST(LogFile, RootMakesAMissingLogWithMode0640OwnedByRootWhateverTheUmask)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to see the owner given";
    }
    for (const mode_t mask : {0000, 0022, 0027, 0077, 0277}) {
        SCOPED_TRACE(mask);
        const test::TempDir dir;
        // A set-group-id directory of another group would hand its group to a new file.
        ASSERT_EQ(::chown(dir.path().c_str(), 0, kOtherGid), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
        const fs::path path = dir.path() / "log";
        {
            const ScopedUmask scoped(mask);
            LogSink sink = open_log(path.c_str(), true);
            ASSERT_TRUE(sink.file);
            append_record(sink, "first\n");
        }
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0640U);
        EXPECT_EQ(info.st_uid, 0U);
        EXPECT_EQ(info.st_gid, 0U);
        EXPECT_EQ(content_of(path), "first\n");
    }
}

TEST(LogFile, AHostingUserMakesNoLog)
{
    const test::TempDir dir;
    const fs::path path = dir.path() / "log";
    const LogSink sink = open_log(path.c_str(), false);
    EXPECT_FALSE(sink.file);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// What is at the log's path, and whether root's records and a hosting user's go there.
TEST(LogFile, RootWritesOnlyToARegularFileOfRootsWithOneName)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files other owners";
    }
    const auto owned = [](uid_t uid, gid_t gid, mode_t mode) {
        return [=](const fs::path& path) {
            test::write_file(path, "earlier\n", fs::perms::owner_read);
            ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    const struct {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool for_root;
        bool for_user;
    } cases[] = {
        {"root's, 0640", owned(0, 0, 0640), true, true},
        {"root's, group adm-like, 0640", owned(0, kOtherGid, 0640), true, true},
        {"root's, 0600, as it is", owned(0, 0, 0600), true, true},
        {"root's, 0666", owned(0, 0, 0666), true, true},
        {"a hosting user's", owned(kOtherUid, kOtherGid, 0666), false, true},
        {"a hosting user's, group root", owned(kOtherUid, 0, 0640), false, true},
        {"root's with a second name",
            [&](const fs::path& path) {
                owned(0, 0, 0640)(path);
                fs::create_hard_link(path, path.parent_path() / "second-name");
            },
            false, true},
        {"a symbolic link to root's file",
            [&](const fs::path& path) {
                owned(0, 0, 0640)(path.parent_path() / "target");
                fs::create_symlink("target", path);
            },
            false, false},
        {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, false, false},
        {"a directory", [](const fs::path& path) { fs::create_directory(path); }, false, false},
    };
    for (const auto& c : cases) {
        for (const bool root : {true, false}) {
            SCOPED_TRACE(c.name + (root ? ", root" : ", a hosting user"));
            const test::TempDir dir;
            const fs::path path = dir.path() / "log";
            c.prepare(path);
            const bool regular = fs::is_regular_file(fs::symlink_status(path));
            // The user's side is shown with root's process: only the rules of the open differ.
            LogSink sink = open_log(path.c_str(), root);
            const bool used = root ? c.for_root : c.for_user;
            EXPECT_EQ(static_cast<bool>(sink.file), used);
            append_record(sink, "new\n");
            if (regular) {
                EXPECT_EQ(content_of(path), used ? "earlier\nnew\n" : "earlier\n");
            }
            if (fs::exists(dir.path() / "target")) {
                EXPECT_EQ(content_of(dir.path() / "target"), "earlier\n");
            }
        }
    }
}

// Sets the file-size limit for the scope, with SIGXFSZ ignored as the command has it: a write
// that passes the limit is cut there, and the next one fails with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t limit)
    {
        (void)::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered {.rlim_cur = limit, .rlim_max = old_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit(ScopedFileSizeLimit&&) = delete;
    ScopedFileSizeLimit& operator=(ScopedFileSizeLimit&&) = delete;
    ~ScopedFileSizeLimit()
    {
        (void)::setrlimit(RLIMIT_FSIZE, &old_);
        (void)std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
};

// A record cut where the file could not grow (a full file system) ends at a line feed: the next
// record, of this run or of a later one, starts on a line of its own, and no empty line appears
// where nothing was cut.
TEST(LogFile, ACutRecordNeverRunsIntoTheNext)
{
    const struct {
        std::string name;
        std::string before;              // the file as the run finds it
        std::optional<std::size_t> room; // bytes the file may still grow by for the first record
        std::string after;               // the file after "first record\n", then "next\n"
    } cases[] = {
        {"an empty file", "", std::nullopt, "first record\nnext\n"},
        {"whole records", "old\n", std::nullopt, "old\nfirst record\nnext\n"},
        {"cut by an earlier run", "old\ncu", std::nullopt, "old\ncu\nfirst record\nnext\n"},
        {"cut by an earlier run, one byte", "o", std::nullopt, "o\nfirst record\nnext\n"},
        {"a line feed alone", "\n", std::nullopt, "\nfirst record\nnext\n"},
        {"cut now", "old\n", 5, "old\nfirst\nnext\n"},
        {"cut now, one byte", "old\n", 1, "old\nf\nnext\n"},
        {"cut now, all but the line feed", "old\n", 12, "old\nfirst record\nnext\n"},
        {"not written at all", "old\n", 0, "old\nnext\n"},
        {"cut before, not written at all", "old\ncu", 0, "old\ncu\nnext\n"},
        {"cut before, only its line feed written", "old\ncu", 1, "old\ncu\nnext\n"},
        {"cut before and now", "old\ncu", 4, "old\ncu\nfir\nnext\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path path = dir.path() / "log";
        test::write_file(path, c.before, fs::perms::owner_read | fs::perms::owner_write);
        LogSink sink = open_log(path.c_str(), ::geteuid() == 0);
        ASSERT_TRUE(sink.file);
        if (c.room) {
            const ScopedFileSizeLimit limit(c.before.size() + *c.room);
            append_record(sink, "first record\n");
        } else {
            append_record(sink, "first record\n");
        }
        append_record(sink, "next\n");
        EXPECT_EQ(content_of(path), c.after);

        // A later run finds the file as this one left it.
        LogSink later = open_log(path.c_str(), ::geteuid() == 0);
        append_record(later, "later\n");
        EXPECT_EQ(content_of(path), c.after + "later\n");
    }
}

// A log holding `before`, in a directory of its own, opened as the command opens it.
struct OpenedLog {
    explicit OpenedLog(std::string_view before)
    {
        test::write_file(path, before, fs::perms::owner_read | fs::perms::owner_write);
        sink = open_log(path.c_str(), ::geteuid() == 0);
    }
    test::TempDir dir;
    fs::path path = dir.path() / "log";
    LogSink sink;
};

// Appends `text` to the file at `path` with one write, as another run of the command does.
void append_as_another_run(const fs::path& path, std::string_view text)
{
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Other runs append to the log while this one holds it open (an opt-out holds it while its cage
// programs run): each record goes by how the file ends when it is written, not when it was
// opened. A record of another run cut meanwhile is ended before this run's next one, and a cut
// line that another run ended meanwhile gets no second line feed.
TEST(LogFile, EachRecordGoesByHowTheFileEndsWhenItIsWritten)
{
    const struct {
        std::string name;
        std::string before;               // the file as the run opens it
        std::optional<std::string> first; // a record of this run before the others write
        std::string meanwhile;            // what other runs append before this run's next record
        std::string after;                // the file after this run's "next\n"
    } cases[] = {
        {"another run's record cut", "old\n", "first\n", "cu", "old\nfirst\ncu\nnext\n"},
        {"another run's record cut before this run's first", "old\n", std::nullopt, "cu", "old\ncu\nnext\n"},
        {"another run's whole record, then a cut one", "old\n", "first\n", "rec\ncu", "old\nfirst\nrec\ncu\nnext\n"},
        {"the cut line ended by another run", "old\ncu", std::nullopt, "\nrec\n", "old\ncu\nrec\nnext\n"},
        {"the cut line grown but still cut", "old\ncu", std::nullopt, "t again", "old\ncut again\nnext\n"},
        {"whole records of another run", "old\n", "first\n", "rec\n", "old\nfirst\nrec\nnext\n"},
        {"nothing meanwhile", "old\n", "first\n", "", "old\nfirst\nnext\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedLog log(c.before);
        ASSERT_TRUE(log.sink.file);
        if (c.first) {
            append_record(log.sink, *c.first);
        }
        append_as_another_run(log.path, c.meanwhile);
        append_record(log.sink, "next\n");
        EXPECT_EQ(content_of(log.path), c.after);
    }
}

// Another run's record still becoming visible when this run looks (a write that crosses a page
// shows page by page) is not a cut: the look waits for it to settle, so that this run's record
// neither runs into it nor leaves an empty line after it once it is complete.
TEST(LogFile, ARecordStillBeingWrittenIsNotTakenForACut)
{
    using namespace std::chrono_literals;
    const struct {
        std::string name;
        std::chrono::microseconds delay; // after this run starts its record
        std::string rest;                // what the other run's write adds then
    } cases[] = {
        {"completed 2 ms later", 2000us, "ial\n"},
        {"completed 3 ms later, with a further record", 3000us, "ial\nrec\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedLog log("old\npart");
        ASSERT_TRUE(log.sink.file);
        const auto start = std::chrono::steady_clock::now();
        std::thread other([&] {
            std::this_thread::sleep_until(start + c.delay);
            append_as_another_run(log.path, c.rest);
        });
        append_record(log.sink, "mine\n");
        other.join();
        EXPECT_EQ(content_of(log.path), "old\npart" + c.rest + "mine\n");
    }
}

} // namespace
} // namespace rodereru::cli
