/*
 * Tests small text helpers: Translate returns its key, GetTagValue reads the value from a line
 * wrapped exactly in one tag, and LocaleCodeFromName and GetLocaleCode turn a locale name, given
 * directly or taken from the environment, into a language-dash-country code. Table tests give each
 * input with its expected output. The last test sets LC_ALL, LC_MESSAGES and LANG in turn inside a
 * fixture that starts with all three cleared, showing which variable wins.
 */
#include "services/Translate.h"
#include "services/WebHelpers.h"

#include <gtest/gtest.h>

#include "tests/support/Environment.h"

#include <cstdlib>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;
using Norvale::Web::GetLocaleCode;
using Norvale::Web::GetTagValue;
using Norvale::Web::LocaleCodeFromName;

namespace {

TEST(Translate, ReturnsEveryKeyUnchanged)
{
    // The keys include empty text, non-ASCII letters and line breaks, so no trimming or
    // normalising is expected.
    for (const QString &key : {u"Directory is not writable!"_s, u""_s, u"feedback"_s, u"Ünïcødé\r\n"_s})
        EXPECT_EQ(Norvale::Translate(key), key);
}

struct TagRow
{
    // The whole line as it would come from an answer.
    QString line;
    // The tag name, compared after lower-casing.
    QString tag;
    QString expected;
};

void PrintTo(const TagRow &row, std::ostream *out)
{
    *out << row.line.toStdString() << " / " << row.tag.toStdString();
}

class GetTagValueTest : public testing::TestWithParam<TagRow>
{ };

TEST_P(GetTagValueTest, ReadsOnlyAnExactlyWrappedLine)
{
    // A line that does not match gives empty text rather than an error.
    EXPECT_EQ(GetTagValue(GetParam().line, GetParam().tag), GetParam().expected);
}

// The match is exact: the line must start with the opening tag and end with the closing one, with
// nothing around them, not even a carriage return. The tag is lower-cased but the line is not, so
// a capitalised Version tag is not found. The value in between is returned as it stands, with its
// blanks and with further angle brackets; an empty value, a half-wrapped line, another tag, an
// empty line and an empty tag name all give empty text.
INSTANTIATE_TEST_SUITE_P(
    Rows, GetTagValueTest,
    testing::Values(TagRow{u"<version>2.5</version>"_s, u"version"_s, u"2.5"_s},
                    // The tag is lower-cased, the line is not.
                    TagRow{u"<result>1</result>"_s, u"RESULT"_s, u"1"_s},
                    TagRow{u"<Version>2.5</Version>"_s, u"version"_s, u""_s},
                    TagRow{u" <version>2.5</version>"_s, u"version"_s, u""_s},
                    TagRow{u"<version>2.5</version> "_s, u"version"_s, u""_s},
                    TagRow{u"<version>2.5</version>\r"_s, u"version"_s, u""_s},
                    TagRow{u"<url></url>"_s, u"url"_s, u""_s}, TagRow{u"<result>1"_s, u"result"_s, u""_s},
                    TagRow{u"1</result>"_s, u"result"_s, u""_s},
                    TagRow{u"<url>http://x/?a=<b></url>"_s, u"url"_s, u"http://x/?a=<b>"_s},
                    TagRow{u"<important> Please update now. </important>"_s, u"important"_s, u" Please update now. "_s},
                    TagRow{u"<url>a</url>"_s, u"version"_s, u""_s}, TagRow{u""_s, u"url"_s, u""_s},
                    TagRow{u"<>x</>"_s, u""_s, u""_s}));

struct LocaleRow
{
    // A locale name in the form the environment variables hold.
    QString name;
    // The expected code: language-COUNTRY, en-US for the system default, xx otherwise.
    QString code;
};

void PrintTo(const LocaleRow &row, std::ostream *out)
{
    *out << row.name.toStdString();
}

class LocaleCodeTest : public testing::TestWithParam<LocaleRow>
{ };

TEST_P(LocaleCodeTest, TurnsALocaleNameIntoLanguageDashCountry)
{
    // LocaleCodeFromName reads no environment, so these rows depend only on their text.
    EXPECT_EQ(LocaleCodeFromName(GetParam().name), GetParam().code);
}

// The code is the part before the underscore, a dash, then the part after it up to a dot or @, so
// encoding and modifier are dropped: de_AT@euro gives de-AT. C and POSIX, with or without an
// encoding, and the empty name give en-US. Any other name gives xx, whether the case is wrong (c,
// DE_de), there is no country (en), the separator is a dash, a third part follows, the country is
// numeric (es_419) or, as qq_ZZ shows, the shape is right but the codes are not accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, LocaleCodeTest,
    testing::Values(LocaleRow{u"de_DE.UTF-8"_s, u"de-DE"_s}, LocaleRow{u"en_US"_s, u"en-US"_s},
                    LocaleRow{u"fr_CA.ISO-8859-1"_s, u"fr-CA"_s}, LocaleRow{u"ca_ES.UTF-8@valencia"_s, u"ca-ES"_s},
                    LocaleRow{u"de_AT@euro"_s, u"de-AT"_s}, LocaleRow{u"fil_PH"_s, u"fil-PH"_s},
                    // The system's own default names no language: US English, as with no locale at all.
                    LocaleRow{u"C"_s, u"en-US"_s}, LocaleRow{u"C.UTF-8"_s, u"en-US"_s},
                    LocaleRow{u"POSIX"_s, u"en-US"_s}, LocaleRow{u""_s, u"en-US"_s}, LocaleRow{u"c"_s, u"xx"_s},
                    LocaleRow{u"CC"_s, u"xx"_s}, LocaleRow{u"POSIX_US"_s, u"xx"_s}, LocaleRow{u"en"_s, u"xx"_s},
                    LocaleRow{u"de-DE"_s, u"xx"_s}, LocaleRow{u"DE_de"_s, u"xx"_s}, LocaleRow{u"qq_ZZ"_s, u"xx"_s},
                    LocaleRow{u"en_US_POSIX"_s, u"xx"_s}, LocaleRow{u"es_419"_s, u"xx"_s}));

// Sets or clears the locale variables for one test and puts the old values back afterwards.
class LocaleEnvironment : public testing::Test
{
protected:
    // Every test starts with the three variables cleared, so results depend only on what the test
    // itself sets.
    void SetUp() override
    {
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            m_environment.unset(name);
    }

    // Restores the variables this fixture clears and the test sets, so other tests see the
    // environment as it was.
    Norvale::Test::ScopedEnvironment m_environment;
};

TEST_F(LocaleEnvironment, FollowsTheUsersLocaleWithTheLibraryPrecedence)
{
    // No locale at all is the system's default, US English.
    EXPECT_EQ(GetLocaleCode(), u"en-US"_s);
    ::setenv("LANG", "", 1);
    // An empty LANG counts as unset.
    EXPECT_EQ(GetLocaleCode(), u"en-US"_s);
    ::setenv("LANG", "POSIX", 1);
    // POSIX is the system default too.
    EXPECT_EQ(GetLocaleCode(), u"en-US"_s);
    ::setenv("LANG", "klingon", 1);
    // A name of the wrong shape is not the default: it gives xx, not en-US.
    EXPECT_EQ(GetLocaleCode(), u"xx"_s);

    ::setenv("LANG", "en_GB.UTF-8", 1);
    // LANG alone decides while the other two are unset.
    EXPECT_EQ(GetLocaleCode(), u"en-GB"_s);

    ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    // LC_MESSAGES outranks LANG.
    EXPECT_EQ(GetLocaleCode(), u"de-DE"_s);

    ::setenv("LC_ALL", "C.UTF-8", 1);
    // LC_ALL outranks both, and its default name gives en-US even though LC_MESSAGES names German.
    EXPECT_EQ(GetLocaleCode(), u"en-US"_s);
    ::setenv("LC_ALL", "qq_ZZ.UTF-8", 1);
    // An unaccepted LC_ALL gives xx; it does not fall through to LC_MESSAGES.
    EXPECT_EQ(GetLocaleCode(), u"xx"_s);

    ::setenv("LC_ALL", "", 1);
    // An empty LC_ALL is skipped, so LC_MESSAGES decides again.
    EXPECT_EQ(GetLocaleCode(), u"de-DE"_s);
}

} // namespace
