/*
 * Builds every address of the maker's site from one host name, read from the environment on each
 * call or else taken from a default that the build must define. A build without that default stops
 * at compile time. The pages and endpoints differ only in the scheme prefix and the path.
 */
#include "services/MakerSite.h"

#include <QtGlobal>

#ifndef NORVALE_MAKER_HOST_DEFAULT
#error "NORVALE_MAKER_HOST_DEFAULT must be defined by the build"
#endif

namespace Norvale {

namespace {

QString schemePrefix(UrlScheme scheme)
{
    return scheme == UrlScheme::Https ? QStringLiteral("https://") : QStringLiteral("http://");
}

} // namespace

QString MakerHost()
{
    // Read on every call: cheap, and staging or tests may point it elsewhere before use.
    const QString fromEnvironment = qEnvironmentVariable("NORVALE_MAKER_HOST");
    // An empty variable counts as unset, so setting it to nothing restores the default.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(NORVALE_MAKER_HOST_DEFAULT);
}

QString UpdateCheckUrl(UrlScheme scheme)
{
    return schemePrefix(scheme) + MakerHost() + QStringLiteral("/php/check2.php");
}

QString FeedbackUrl(UrlScheme scheme)
{
    return schemePrefix(scheme) + MakerHost() + QStringLiteral("/php/feedback.php");
}

QString HelpUrl(const QString &productName)
{
    // Example: "My App" gives "my-app"; only blanks are replaced, and every other character stays
    // as it is.
    QString slug = productName.toLower();
    slug.replace(u' ', u'-');
    return QStringLiteral("http://") + MakerHost() + QStringLiteral("/help/") + slug + QStringLiteral("/");
}

QString HomeUrl()
{
    return QStringLiteral("http://") + MakerHost();
}

QString AboutHomeUrl()
{
    return QStringLiteral("http://") + MakerHost() + QStringLiteral("/");
}

QString CreditsUrl()
{
    return QStringLiteral("https://") + MakerHost() + QStringLiteral("/blog/credits-and-acknowledgements/");
}

QString UninstallUrl()
{
    return QStringLiteral("http://") + MakerHost() + QStringLiteral("/blog/how-to-uninstall-kelmora-software/");
}

} // namespace Norvale
