#pragma once

#include <QString>

namespace Norvale {

enum class UrlScheme { Https, Http };

/// Host name of the maker's web site: the build's default, replaced at run time by the
/// environment variable NORVALE_MAKER_HOST when it is set and not empty.
QString MakerHost();

/// Form endpoint of the update check ("/php/check2.php") over the given scheme.
QString UpdateCheckUrl(UrlScheme scheme);
/// Form endpoint of the feedback window ("/php/feedback.php") over the given scheme.
QString FeedbackUrl(UrlScheme scheme);
/// Online help page of a product: its name lower-cased, blanks turned into "-".
QString HelpUrl(const QString &productName);
/// Site root without a trailing slash (update notice without a download address).
QString HomeUrl();
/// Site root with a trailing slash (About window link).
QString AboutHomeUrl();
QString CreditsUrl();
QString UninstallUrl();

} // namespace Norvale
