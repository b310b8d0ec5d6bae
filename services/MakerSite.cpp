#include "services/MakerSite.h"

#include <QtGlobal>

#ifndef NORVALE_MAKER_HOST_DEFAULT
#error "NORVALE_MAKER_HOST_DEFAULT must be defined by the build"
#endif

using namespace Qt::StringLiterals;

namespace Norvale {

namespace {

QString schemePrefix(UrlScheme scheme)
{
    return scheme == UrlScheme::Https ? u"https://"_s : u"http://"_s;
}

} // namespace

QString MakerHost()
{
    // Read on every call: cheap, and staging or tests may point it elsewhere before use.
    const QString fromEnvironment = qEnvironmentVariable("NORVALE_MAKER_HOST");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(NORVALE_MAKER_HOST_DEFAULT);
}

QString UpdateCheckUrl(UrlScheme scheme)
{
    return schemePrefix(scheme) + MakerHost() + u"/php/check2.php"_s;
}

QString FeedbackUrl(UrlScheme scheme)
{
    return schemePrefix(scheme) + MakerHost() + u"/php/feedback.php"_s;
}

QString HelpUrl(const QString &productName)
{
    QString slug = productName.toLower();
    slug.replace(u' ', u'-');
    return u"http://"_s + MakerHost() + u"/help/"_s + slug + u"/"_s;
}

QString HomeUrl()
{
    return u"http://"_s + MakerHost();
}

QString AboutHomeUrl()
{
    return u"http://"_s + MakerHost() + u"/"_s;
}

QString CreditsUrl()
{
    return u"https://"_s + MakerHost() + u"/blog/credits-and-acknowledgements/"_s;
}

QString UninstallUrl()
{
    return u"http://"_s + MakerHost() + u"/blog/how-to-uninstall-kelmora-software/"_s;
}

} // namespace Norvale
