/*
 * Checks the settings parser, the file reader built on the same rules, the yes/no lookup and the
 * path of a reseller's settings file. One table of contents and expected results serves both
 * parsing in memory and reading from disk, so the two ways cannot drift apart unnoticed. Files
 * live in a directory made for each test by the fixture. Reading a file without permission needs
 * an unprivileged process, which is forked when the tests run as root.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "notifier_config.hpp"

namespace rodereru::cli {
namespace {

using namespace std::string_literals;

// A private directory for the files of one test, removed afterwards.
class NotifierFiles : public testing::Test {
protected:
    // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
    // writable string. dir_ is set after the check, and stays empty when the directory could not
    // be made.
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "notifier-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // An empty dir_ means that SetUp failed and there is nothing to remove. The error_code
        // form keeps a failed clean-up from throwing out of the fixture.
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // Returns the full path as text, ready for read_notifier_config. The bytes are written with an
    // explicit length in binary mode, so carriage returns, NULs and invalid UTF-8 reach the file
    // unchanged.
    std::string write_file(const std::string& name, const std::string& content)
    {
        const auto path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closed before the check, because an error in the final flush shows only then.
        out.close();
        EXPECT_TRUE(out.good()) << path;
        return path.string();
    }

    std::filesystem::path dir_;
};

struct ParseCase {
    std::string content;
    // The complete table: an entry too many fails as surely as one missing.
    NotifierConfig expected;
};

// Contents and the table they give; each is checked both parsed in memory and read from a file.
const ParseCase kParseCases[] = {
    {"notify_customer = yes\n", {{"NOTIFY_CUSTOMER", "yes"}}},
    {"NOTIFY_CUSTOMER=Y # notify\n", {{"NOTIFY_CUSTOMER", "Y # notify"}}},
    {"NOTIFY_CUSTOMER=\"Y\"\n", {{"NOTIFY_CUSTOMER", "\"Y\""}}},
    {"K=Yes\n", {{"K", "Yes"}}},
    {"A=B=C\n", {{"A", "B=C"}}},
    {"=x\n", {{"", "x"}}},
    {" = \n", {{"", ""}}},
    {"A=\n", {{"A", ""}}},
    {" a b = c d \n", {{"A B", "c d"}}},
    {"A=1\nA=2\n", {{"A", "2"}}},
    {"A=2\nA=1\n", {{"A", "1"}}},
    {"a=1\nA=2\n", {{"A", "2"}}},           // keys meet after upper-casing
    {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}}, // a last line without a line feed counts
    {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"A=1\rB=2\n", {{"A", "1\rB=2"}}}, // a lone carriage return does not end a line
    {"  # NOTIFY_CUSTOMER=Y\n\t; X=1\n#A=1\n;B=2\n", {}},
    {"NOTIFY_CUSTOMER\n[main]\n", {}},
    {"# only comments\n\n;and blanks\n   \n\t\n", {}},
    {"", {}},
    {"\n\n", {}},
    {"K=v ; not a comment\n", {{"K", "v ; not a comment"}}},
    {"K=#v\n", {{"K", "#v"}}},
    {"[main]\nK=v\n", {{"K", "v"}}},
    {"A=1\n\xFF\nB=2\n", {}}, // one invalid byte spoils the whole file
    {"A=1\nB=\xC3\n", {}},
    {"A=\xED\xA0\x80\n", {}}, // an encoded surrogate is not UTF-8
    {"\xC2\xA0key\xE3\x80\x80=\xE3\x80\x80value\xC2\xA0\n", {{"KEY", "value"}}},
    {"\xE2\x80\x83\xC2\x85K=v\xE2\x80\xA8\n", {{"K", "v"}}},
    {"\xC2\xA0# comment after a no-break space\n", {}},
    {"stra\xC3\x9F"
     "e=x\n",
        {{"STRASSE", "x"}}},
    {"not\xC4\xB1"
     "fy_customer=ye\xC5\xBF\n",
        {{"NOTIFY_CUSTOMER", "ye\xC5\xBF"}}},
    {"K=a\0b\n"s, {{"K", "a\0b"s}}},
};

// A line is split at its first "=", so "A=B=C" gives key A and value "B=C". Both sides are
// trimmed, also of Unicode spaces; the key is upper-cased and the value keeps its case.
// Upper-casing can change the length, as a sharp s becomes SS. The later of two equal keys wins,
// and "#" or ";" starts a comment only as the first character after leading blanks.
TEST(NotifierConfigParse, LinesBecomeTheTable)
{
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(parse_notifier_config(c.content), c.expected);
    }
}

TEST_F(NotifierFiles, ReadingAFileGivesTheSameTable)
{
    int index = 0;
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        // The running number gives each case a file of its own, so no case can read what an
        // earlier one left.
        const std::string path = write_file("case" + std::to_string(index++) + ".cfg", c.content);
        EXPECT_EQ(read_notifier_config(path), c.expected);
    }
}

// The content comes to 37,788 bytes, 37,780 for the numbered lines and 8 for the last. That last
// line has no line feed, so a reader that loses the tail of its input fails here.
TEST_F(NotifierFiles, ReadsALargeFileWhole)
{
    std::string content;
    for (int i = 0; i < 2000; ++i) {
        content += "KEY_" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    }
    content += "LAST=yes";
    const auto config = read_notifier_config(write_file("large.cfg", content));
    // The 2000 numbered keys, KEY_0 to KEY_1999, and LAST.
    EXPECT_EQ(config.size(), 2001U);
    EXPECT_EQ(config.at("KEY_1999"), "value 1999");
    EXPECT_TRUE(config_flag(config, "LAST"));
}

// Whatever keeps the file from being read gives an empty table, not an exception. The cases are a
// directory, a missing name, a path that goes on below a regular file, an empty path and a path
// with a NUL.
TEST_F(NotifierFiles, UnusableFileGivesEmptyTable)
{
    const std::string valid = write_file("valid.cfg", "NOTIFY_CUSTOMER=Y\n");
    ASSERT_FALSE(read_notifier_config(valid).empty()); // the file itself is fine

    std::filesystem::create_directory(dir_ / "dir.cfg");
    EXPECT_TRUE(read_notifier_config((dir_ / "dir.cfg").string()).empty());
    EXPECT_TRUE(read_notifier_config((dir_ / "missing.cfg").string()).empty());
    EXPECT_TRUE(read_notifier_config((dir_ / "valid.cfg" / "below").string()).empty());
    EXPECT_TRUE(read_notifier_config("").empty());
    // A NUL byte must not cut the path short and open valid.cfg.
    EXPECT_TRUE(read_notifier_config(valid + "\0.other"s).empty());
}

// Reads the file as an unprivileged user: directly when the test already runs as one, otherwise
// in a forked child that gives up root first (root reads files regardless of permission bits).
// Gives the table's size, or nothing when the child could not be set up.
std::optional<std::size_t> entries_read_unprivileged(const std::string& path)
{
    // An unprivileged process is already subject to permission bits, so no child is needed and the
    // size is not capped.
    if (::geteuid() != 0) {
        return read_notifier_config(path).size();
    }
    constexpr uid_t kNobody = 65534;
    // An exit status carries eight bits, so 255 is kept for a failed set-up and the size is capped
    // at 100. A count can therefore not be mistaken for a failure.
    constexpr int kSetupFailed = 255;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // The order matters: groups and group ids go first, because the right to change them is
        // lost with the root user id. Setting the real, effective and saved ids together leaves no
        // way back to root. The child ends through _exit, so it does not run the exit handlers it
        // shares with the test program.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
            || ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(kSetupFailed);
        }
        ::_exit(static_cast<int>(std::min<std::size_t>(read_notifier_config(path).size(), 100)));
    }
    int status = 0;
    // An interrupted wait or a child killed by a signal also counts as "could not be set up", not
    // as a size.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == kSetupFailed) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(WEXITSTATUS(status));
}

TEST_F(NotifierFiles, UnreadableFileGivesEmptyTable)
{
    // mkdtemp makes the directory accessible to its owner alone. The execute bits let the
    // unprivileged user reach the files by name, so that the mode of each file is what decides.
    std::filesystem::permissions(dir_,
        std::filesystem::perms::owner_all | std::filesystem::perms::others_exec | std::filesystem::perms::group_exec);
    const std::string readable = write_file("readable.cfg", "NOTIFY_CUSTOMER=Y\nOTHER=1\n");
    std::filesystem::permissions(readable,
        std::filesystem::perms::owner_read | std::filesystem::perms::others_read | std::filesystem::perms::group_read);
    const std::string secret = write_file("secret.cfg", "NOTIFY_CUSTOMER=Y\nOTHER=1\n");
    // The mode is removed after writing. With no bits left, even the owner is refused unless it is
    // root.
    std::filesystem::permissions(secret, std::filesystem::perms::none);

    // The readable file is the control. Without it, an empty result for the second file could just
    // as well come from a child that cannot reach the directory.
    const auto control = entries_read_unprivileged(readable);
    if (!control) {
        GTEST_SKIP() << "cannot run a child as an unprivileged user";
    }
    ASSERT_EQ(*control, 2U) << "the unprivileged reader must be able to read a readable file";
    // Compared with an optional holding 0, so a child that failed to start does not pass as an
    // empty table.
    EXPECT_EQ(entries_read_unprivileged(secret), std::optional<std::size_t>(0));
}

// After upper-casing, a value is true when it is exactly Y, YES, 1 or TRUE. Quotes and trailing
// comments belong to the value, so "Y" in quotes and "Y # notify" are both no. The long s
// upper-cases to S and makes a yes, while the fullwidth Y stays a different letter.
TEST(NotifierConfigFlag, OnlyYesValuesAreTrue)
{
    const struct {
        std::string content;
        std::string key;
        bool expected;
    } cases[] = {
        {"notify_customer = yes", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=Y", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=y", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=1", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=True", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=TRUE", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=YeS", "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=\tyes\xE3\x80\x80", "NOTIFY_CUSTOMER", true},
        {"not\xC4\xB1"
         "fy_customer=ye\xC5\xBF",
            "NOTIFY_CUSTOMER", true},
        {"NOTIFY_CUSTOMER=On", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=\"Y\"", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER='yes'", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=Y # notify", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=N", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=NO", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=0", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=FALSE", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=2", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=YESS", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=Y E S", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=\xEF\xBC\xB9", "NOTIFY_CUSTOMER", false}, // fullwidth Y
        {"NOTIFY_CUSTOMER=Y\nNOTIFY_CUSTOMER=N", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=N\nNOTIFY_CUSTOMER=Y", "NOTIFY_CUSTOMER", true},
        {"#NOTIFY_CUSTOMER=Y", "NOTIFY_CUSTOMER", false},
        {"  ;NOTIFY_CUSTOMER=Y", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER", "NOTIFY_CUSTOMER", false},
        {"OTHER=Y", "NOTIFY_CUSTOMER", false},
        {"", "NOTIFY_CUSTOMER", false},
        {"NOTIFY_CUSTOMER=Y\n\xFF", "NOTIFY_CUSTOMER", false},
        // The key is looked up exactly as given.
        {"notify_customer=Y", "notify_customer", false},
        {"NOTIFY_CUSTOMER=Y", " NOTIFY_CUSTOMER", false},
        {"=Y", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content) + " key " + testing::PrintToString(c.key));
        EXPECT_EQ(config_flag(parse_notifier_config(c.content), c.key), c.expected);
    }
}

// The parser leaves the case of values alone, so config_flag has to upper-case them itself. The
// key gets no such treatment: "a" does not find the entry "A".
TEST(NotifierConfigFlag, UpperCasesValuesOfATableBuiltDirectly)
{
    const NotifierConfig config = {{"A", "yes"}, {"B", "tRuE"}, {"C", "no"}, {"D", "ye\xC5\xBF"}};
    EXPECT_TRUE(config_flag(config, "A"));
    EXPECT_TRUE(config_flag(config, "B"));
    EXPECT_FALSE(config_flag(config, "C"));
    EXPECT_TRUE(config_flag(config, "D"));
    EXPECT_FALSE(config_flag(config, "a"));
}

// A slash would lead to another directory and a NUL would cut the path short, so a name holding
// either gives no path. The name ".." is accepted because the suffix joins it to form the ordinary
// file name ".._ZeradIrerezer.cfg". Other characters go in without quoting or decoding.
TEST(ResellerConfigPath, InsertsTheNameUnchangedOrRefusesIt)
{
    const struct {
        std::string reseller;
        std::optional<std::string> expected;
    } cases[] = {
        {"res1", "/etc/sysconfig/rodereru.config/resellers.d/res1_ZeradIrerezer.cfg"},
        {"Res1", "/etc/sysconfig/rodereru.config/resellers.d/Res1_ZeradIrerezer.cfg"},
        {"root", "/etc/sysconfig/rodereru.config/resellers.d/root_ZeradIrerezer.cfg"},
        {"r e\"s%2F", "/etc/sysconfig/rodereru.config/resellers.d/r e\"s%2F_ZeradIrerezer.cfg"},
        {"..", "/etc/sysconfig/rodereru.config/resellers.d/.._ZeradIrerezer.cfg"},
        {"a/b", std::nullopt},
        {"../x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"x/", std::nullopt},
        {"x\0y"s, std::nullopt},
        {"\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reseller));
        EXPECT_EQ(reseller_config_path(c.reseller), c.expected);
    }
}

} // namespace
} // namespace rodereru::cli
