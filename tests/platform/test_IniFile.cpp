/*
 * Checks TMemIniFile, a settings store read from its path when constructed (or replaced through
 * SetBytes), queried with ReadString, ReadInteger and ValueExists, changed with WriteString and
 * WriteInteger, rendered by FileBytes and saved by UpdateFile. Every expected output here starts
 * with the UTF-8 byte order mark, ends lines with CRLF and closes each section with a blank line,
 * whatever the input used. The tests cover parsing rules, case-insensitive lookup, integer forms,
 * replacement of the file by rename with its mode kept, and the errors for unreadable or
 * uncreatable paths. The last test forks a child under a system-call filter to show that a new
 * file's mode follows the umask without umask ever being called.
 */
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <csignal>
#include <cstddef>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using Norvale::Test::ReadOrMissing;
using Norvale::Test::WriteAll;

namespace {

// Matches the "[Settings]" header in the expected bytes; lookups with other spellings exercise
// case-insensitivity.
const QString S = QStringLiteral("Settings");

// The path points into a folder that does not exist, so construction finds no file and starts
// empty, and SetBytes then supplies the content; callers only read and render the store, never
// call UpdateFile.
TMemIniFile fromBytes(const QByteArray &bytes)
{
    TMemIniFile ini(QStringLiteral("/nonexistent-dir-for-tests/settings.ini"));
    ini.SetBytes(bytes);
    return ini;
}

} // namespace

// A missing file is no error: reads give the caller's defaults, and nothing is created before a
// write is saved.
TEST(IniFile, MissingFileGivesEmptyStoreAndWritesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    TMemIniFile ini(path);
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("Save"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    EXPECT_EQ(ini.ReadInteger(S, QStringLiteral("Port"), 514), 514);
    EXPECT_FALSE(QFile::exists(path));
    // Counts every entry in the folder, so a stray temporary file fails the test too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
}

// Each key goes to the end of its section in the order first written, and each UpdateFile rewrites
// the whole file, so the result holds one header and three keys.
TEST(IniFile, FirstStartWritesKeysInOrderFirstWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    TMemIniFile ini(path);
    ini.WriteString(S, QStringLiteral("Display"), QStringLiteral("ON"));
    ini.UpdateFile();
    ini.WriteString(S, QStringLiteral("Timestamp"), QStringLiteral("ON"));
    ini.UpdateFile();
    ini.WriteString(S, QStringLiteral("Hostname"), QStringLiteral("ON"));
    ini.UpdateFile();
    EXPECT_EQ(ReadOrMissing(path),
              QByteArray("\xEF\xBB\xBF[Settings]\r\nDisplay=ON\r\nTimestamp=ON\r\nHostname=ON\r\n\r\n"));
}

TEST(IniFile, EmptyStoreWritesOnlyTheByteOrderMark)
{
    EXPECT_EQ(fromBytes(QByteArray()).FileBytes(), QByteArray("\xEF\xBB\xBF"));
}

// Each row: file as found, then the file after one rewrite with nothing changed.
struct RewriteCase
{
    // Becomes the test-name suffix through the lambda that ends the instantiation, so it may hold
    // only letters, digits and underscores.
    const char *name;
    QByteArray in;
    QByteArray out;
};

class IniRewrite : public testing::TestWithParam<RewriteCase>
{ };

TEST_P(IniRewrite, ReadsAndWritesBackExactly)
{
    EXPECT_EQ(fromBytes(GetParam().in).FileBytes(), GetParam().out);
}

// Rules per case: ';' lines and blank lines are dropped and blanks around key and value trimmed;
// an empty section such as [Third] is still written; only the first '=' splits, so " a b = c = d "
// becomes key "a b", value "c = d"; a line without '=' is kept as written; lines before the first
// header are lost; a bare CR ends a line and the last line needs no ending; keys differing only in
// case both stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRewrite,
    testing::Values(
        RewriteCase{"NoBomLfComments", "; comment\n[Settings]\n\n  Port = 515  \n;x=1\nSave=ON\n",
                    "\xEF\xBB\xBF[Settings]\r\nPort=515\r\nSave=ON\r\n\r\n"},
        RewriteCase{"BomCrLfUnknownSectionsSurvive",
                    "\xEF\xBB\xBF[Other]\r\nk=v\r\n[Settings]\r\nPort=1\r\n[Third]\r\n",
                    "\xEF\xBB\xBF[Other]\r\nk=v\r\n\r\n[Settings]\r\nPort=1\r\n\r\n[Third]\r\n\r\n"},
        RewriteCase{"BlanksOnlyAroundFirstEquals", "[S]\r\n a b = c = d \r\n\tTab\t=\tx\t\r\n",
                    "\xEF\xBB\xBF[S]\r\na b=c = d\r\nTab=x\r\n\r\n"},
        RewriteCase{"LineWithoutEqualsSurvivesAsWritten", "[S]\nbare line\nk=v\n",
                    "\xEF\xBB\xBF[S]\r\nbare line\r\nk=v\r\n\r\n"},
        RewriteCase{"LinesBeforeAnySectionAreDropped", "orphan=1\n[S]\nk=v\n", "\xEF\xBB\xBF[S]\r\nk=v\r\n\r\n"},
        RewriteCase{"CrOnlyLineEndsAndEmptyValue", "[S]\rk=\rj=2", "\xEF\xBB\xBF[S]\r\nk=\r\nj=2\r\n\r\n"},
        RewriteCase{"NonAsciiKeepsUtf8", "[S]\nFolder=/home/j\xC3\xBCrgen/\xE6\x97\xA5\xE5\xBF\x97\n",
                    "\xEF\xBB\xBF[S]\r\nFolder=/home/j\xC3\xBCrgen/\xE6\x97\xA5\xE5\xBF\x97\r\n\r\n"},
        RewriteCase{"DuplicateKeysBothSurvive", "[S]\nk=1\nK=2\n", "\xEF\xBB\xBF[S]\r\nk=1\r\nK=2\r\n\r\n"}),
    [](const testing::TestParamInfo<RewriteCase> &info) { return std::string(info.param.name); });

// A write to an existing key changes the value in place and keeps the stored spellings
// "[settings]" and "SAVE"; a new key goes to the end of its section, before "[Other]"; a new
// section goes to the end of the file.
TEST(IniFile, NamesAreCaseInsensitiveAndChangedValuesKeepTheirPlace)
{
    TMemIniFile ini = fromBytes("[settings]\nSAVE=OFF\nPort=1\n[Other]\nx=y\n");
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("Save"), QString()), QStringLiteral("OFF"));
    ini.WriteString(QStringLiteral("SETTINGS"), QStringLiteral("save"), QStringLiteral("ON"));
    ini.WriteString(S, QStringLiteral("Hostname"), QStringLiteral("ON"));
    ini.WriteString(QStringLiteral("New"), QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_EQ(ini.FileBytes(),
              QByteArray("\xEF\xBB\xBF[settings]\r\nSAVE=ON\r\nPort=1\r\nHostname=ON\r\n\r\n"
                         "[Other]\r\nx=y\r\n\r\n[New]\r\na=b\r\n\r\n"));
    // The first of two equal keys is the one read and written.
    TMemIniFile dup = fromBytes("[S]\nk=1\nK=2\n");
    // "k" and "K" both match without regard to case, and the first, holding 1, is the one
    // returned.
    EXPECT_EQ(dup.ReadString(QStringLiteral("s"), QStringLiteral("K"), QString()), QStringLiteral("1"));
}

// A key with nothing after '=' reads as an empty string, not as the default "d".
TEST(IniFile, ReadStringGivesEmptyStoredValueNotDefault)
{
    TMemIniFile ini = fromBytes("[Settings]\nSave Folder=\n");
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("Save Folder"), QStringLiteral("d")), QString());
    EXPECT_TRUE(ini.ValueExists(S, QStringLiteral("save folder")));
    EXPECT_FALSE(ini.ValueExists(S, QStringLiteral("Port")));
}

// Hex after "0x", "0X" or "$" is a 32-bit pattern: "$ffffffff" gives -1 and "0x202" gives 2*256+2
// = 514. "2147483648" is one past the int range and "0x1FFFFFFFF" needs 33 bits, so both fall back
// to the default 99, as do trailing text, inner blanks, decimals, and a prefix or sign with no
// digits.
TEST(IniFile, ReadIntegerForms)
{
    const struct
    {
        const char *stored;
        int expected;
    } rows[] = {
        {"515", 515},
        {"0x202", 514},
        {"0X1f", 31},
        {"$202", 514},
        {"$ffffffff", -1},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648LL},
        {"2147483648", 99},
        {"abc", 99},
        {"", 99},
        {"12a", 99},
        {"0x", 99},
        {"$", 99},
        {"0x1FFFFFFFF", 99},
        {"5 5", 99},
        {"-", 99},
        {"1.5", 99},
        {"0x00000202", 514},
    };
    for (const auto &row : rows) {
        TMemIniFile ini = fromBytes(QByteArray("[Settings]\nPort=") + row.stored + '\n');
        // Stored as "Port" but looked up as "port", so each row also tests case-insensitive
        // lookup.
        EXPECT_EQ(ini.ReadInteger(S, QStringLiteral("port"), 99), row.expected) << row.stored;
    }
    TMemIniFile ini = fromBytes({});
    ini.WriteInteger(S, QStringLiteral("Port"), -42);
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("Port"), QString()), QStringLiteral("-42"));
}

// The input has no mark, LF endings, a comment and blanks around '='. 0x202 reads as 514, plus one
// is written back as decimal 515, and after saving the comment and blanks are gone while the
// unknown [Extra] section stays.
TEST(IniFile, RoundTripThroughTheFileKeepsUnknownEntries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    WriteAll(path, "[Extra]\n; note\nColour = blue\n[Settings]\nPort=0x202\n");
    {
        // This store lives only in the block, so the one opened afterwards sees only what
        // UpdateFile put on disk.
        TMemIniFile ini(path);
        ini.WriteInteger(S, QStringLiteral("Port"), ini.ReadInteger(S, QStringLiteral("Port"), 514) + 1);
        ini.UpdateFile();
    }
    TMemIniFile again(path);
    EXPECT_EQ(again.ReadString(QStringLiteral("extra"), QStringLiteral("colour"), QString()), QStringLiteral("blue"));
    EXPECT_EQ(again.ReadInteger(S, QStringLiteral("Port"), 0), 515);
    EXPECT_EQ(ReadOrMissing(path),
              QByteArray("\xEF\xBB\xBF[Extra]\r\nColour=blue\r\n\r\n[Settings]\r\nPort=515\r\n\r\n"));
}

TEST(IniFile, RewriteReplacesTheFileAndLeavesNoTemporaryBehind)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    WriteAll(path, "[Settings]\nSave=OFF\n");
    ::chmod(QFile::encodeName(path).constData(), 0640);
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);

    TMemIniFile ini(path);
    ini.WriteString(S, QStringLiteral("Save"), QStringLiteral("ON"));
    ini.UpdateFile();

    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    // A new inode proves the content arrived by rename, not by truncating the old file in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The permission bits must stay the old file's 0640 rather than what a fresh file would get
    // from the umask.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadOrMissing(path), QByteArray("\xEF\xBB\xBF[Settings]\r\nSave=ON\r\n\r\n"));
    // Only the settings file is left, so the temporary used for the rename is gone.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("settings.ini")});
}

// One path lies under a missing folder, one under a regular file. Each UpdateFile must throw
// FileCreateError naming the path and the system's reason, and the written value must stay
// readable in memory.
TEST(IniFile, UnwritableLocationRaisesCreateErrorAndKeepsTheValue)
{
    QTemporaryDir dir;
    // A folder that was removed, and a plain file standing where the folder should be.
    const QString gone = dir.filePath(QStringLiteral("gone/settings.ini"));
    const QString blocker = dir.filePath(QStringLiteral("file"));
    WriteAll(blocker, "x");
    const struct
    {
        QString path;
        const char *reason;
    } rows[] = {
        {gone, "No such file or directory"},
        {blocker + QStringLiteral("/settings.ini"), "Not a directory"},
    };
    for (const auto &row : rows) {
        TMemIniFile ini(row.path);
        ini.WriteString(S, QStringLiteral("Save"), QStringLiteral("ON"));
        try {
            ini.UpdateFile();
            ADD_FAILURE() << "no error for " << qPrintable(row.path);
        } catch (const Norvale::FileCreateError &e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Cannot create file \"%1\". %2").arg(row.path, QLatin1StringView(row.reason)));
        }
        EXPECT_EQ(ini.ReadString(S, QStringLiteral("Save"), QString()), QStringLiteral("ON"));
    }
    EXPECT_EQ(ReadOrMissing(blocker), QByteArray("x"));
}

TEST(IniFile, UnreadableExistingFileRaisesOpenError)
{
    QTemporaryDir dir;
    // A folder in place of the file cannot be read as one, even by root.
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    ASSERT_TRUE(QDir().mkdir(path));
    // The constructor reads the file, so the error comes from constructing the store.
    EXPECT_THROW(TMemIniFile ini(path), Norvale::FileOpenError);
}

namespace {

#if defined(__x86_64__)
// Architecture code the kernel puts in the filter's input; 0 marks an architecture without a value
// here, and the test then skips.
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned NativeArch = 0;
#endif

/// From here on any umask() call kills the process.
bool ForbidUmask()
{
    // Calls under another architecture are allowed, since call numbers differ between
    // architectures; then the call number is loaded, umask kills the process and everything else
    // is allowed. In the first jump, true skips one instruction (the allow) and false falls into
    // it.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel accepts a filter from an unprivileged process only after PR_SET_NO_NEW_PRIVS; &&
    // stops at the first failure, and false means filtering is unavailable.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// A new settings file gets the mode that the process's umask leaves of 0666, found without ever
// changing the umask: it is shared by every thread, and a file that another thread creates
// while it is 0 comes out writable by everyone. Each write runs in a child in which a umask()
// call ends the process.
TEST(IniFile, NewFileTakesTheUmaskWithoutEverChangingIt)
{
    if (NativeArch == 0)
        GTEST_SKIP() << "no system-call filter for this architecture in the test";
    QTemporaryDir dir;
    // Expected modes: 0666 & ~022 = 0644, ~027 gives 0640, ~077 gives 0600, 0 leaves 0666, and
    // 0222 gives 0444, a file the owner cannot write, yet UpdateFile must still succeed.
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(0), mode_t(0222)}) {
        SCOPED_TRACE(mask);
        const QString path = dir.filePath(QStringLiteral("settings-%1.ini").arg(mask, 0, 8));
        // Only the child changes its umask and installs the filter. It reports by exit code: 0
        // saved, 1 UpdateFile threw, 77 no filter. A umask call kills it with SIGSYS.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::umask(mask);
            if (!ForbidUmask())
                ::_exit(77);
            TMemIniFile ini(path);
            ini.WriteString(S, QStringLiteral("Save"), QStringLiteral("ON"));
            try {
                ini.UpdateFile();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The skip ends the whole test, including masks not yet tried.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "this machine does not let the test filter system calls";
        ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "the umask was changed";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        struct stat st = {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(ReadOrMissing(path), QByteArray("\xEF\xBB\xBF[Settings]\r\nSave=ON\r\n\r\n"));
    }
}
