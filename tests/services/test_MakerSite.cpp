/*
 * Checks that every maker-site address is built from one host. The host comes from
 * NORVALE_MAKER_HOST when it is set and non-empty, and otherwise from the build's
 * NORVALE_MAKER_HOST_DEFAULT. Each test clears the variable through m_environment first, then sets
 * its own values with setenv.
 */
#include "services/MakerSite.h"

#include <gtest/gtest.h>

#include "tests/support/Environment.h"

#include <cstdlib>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

class MakerSiteTest : public testing::Test
{
protected:
    // Cleared before each test, so a value inherited from the shell cannot change the default
    // case.
    void SetUp() override { m_environment.unset("NORVALE_MAKER_HOST"); }

    // The rows show that each builder picks its own scheme and path. HelpUrl lowercases the
    // product name and joins its words with '-', so "Norvale Demo Edition" becomes
    // "norvale-demo-edition". HomeUrl has no trailing slash, while AboutHomeUrl has one.
    static void expectAddresses(const QString &host)
    {
        using namespace Norvale;
        EXPECT_EQ(MakerHost(), host);
        const std::pair<QString, QString> rows[] = {
            {UpdateCheckUrl(UrlScheme::Https), u"https://"_s + host + u"/php/check2.php"_s},
            {UpdateCheckUrl(UrlScheme::Http), u"http://"_s + host + u"/php/check2.php"_s},
            {FeedbackUrl(UrlScheme::Https), u"https://"_s + host + u"/php/feedback.php"_s},
            {FeedbackUrl(UrlScheme::Http), u"http://"_s + host + u"/php/feedback.php"_s},
            {HelpUrl(u"Norvale"_s), u"http://"_s + host + u"/help/norvale/"_s},
            {HelpUrl(u"Norvale Demo Edition"_s), u"http://"_s + host + u"/help/norvale-demo-edition/"_s},
            {HomeUrl(), u"http://"_s + host},
            {AboutHomeUrl(), u"http://"_s + host + u"/"_s},
            {CreditsUrl(), u"https://"_s + host + u"/blog/credits-and-acknowledgements/"_s},
            {UninstallUrl(), u"http://"_s + host + u"/blog/how-to-uninstall-kelmora-software/"_s},
        };
        for (const auto &[actual, expected] : rows)
            EXPECT_EQ(actual, expected);
    }

    Norvale::Test::ScopedEnvironment m_environment;
};

TEST_F(MakerSiteTest, EveryAddressUsesTheBuildHostByDefault)
{
    expectAddresses(QStringLiteral(NORVALE_MAKER_HOST_DEFAULT));
}

TEST_F(MakerSiteTest, EnvironmentReplacesTheHostUnlessEmpty)
{
    ::setenv("NORVALE_MAKER_HOST", "127.0.0.1:8443", 1);
    // A value with a port is used verbatim as the host part.
    expectAddresses(u"127.0.0.1:8443"_s);

    ::setenv("NORVALE_MAKER_HOST", "", 1);
    expectAddresses(QStringLiteral(NORVALE_MAKER_HOST_DEFAULT));
}

} // namespace
