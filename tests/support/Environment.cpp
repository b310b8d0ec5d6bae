/*
 * ScopedEnvironment records each variable's state the first time it is changed or named and puts
 * those states back in restore(). The free functions locate the built programs, either under the
 * NORVALE_BUILD_DIR variable or under the compiled-in default, and produce the environment entries
 * for a program run inside a temporary tree.
 */
#include "tests/support/Environment.h"

#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>

namespace Norvale::Test {

ScopedEnvironment::ScopedEnvironment(const char *name, const std::optional<QString> &value)
{
    if (value)
        set(name, QFile::encodeName(*value));
    else
        unset(name);
}

ScopedEnvironment::~ScopedEnvironment()
{
    restore();
}

void ScopedEnvironment::restore()
{
    // save() skips names it already holds, so each variable appears once here and gets back
    // exactly the state it had before this object first touched it.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            qputenv(it->first.c_str(), *it->second);
        else
            qunsetenv(it->first.c_str());
    }
    // Emptying the list makes a later restore(), such as the one in the destructor after an
    // explicit call, do nothing.
    m_saved.clear();
}

void ScopedEnvironment::save(const char *name)
{
    // Only the first state is kept: set("A", "1") and then set("A", "2") still brings back A's
    // value from before both calls, not "1".
    const bool known = std::any_of(m_saved.begin(), m_saved.end(), [&](const auto &s) { return s.first == name; });
    if (known)
        return;
    // An unset variable is stored as nullopt and a set but empty one as an empty QByteArray, so
    // restore() can tell them apart.
    m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
}

void ScopedEnvironment::set(const char *name, const QByteArray &value)
{
    save(name);
    qputenv(name, value);
}

void ScopedEnvironment::unset(const char *name)
{
    save(name);
    qunsetenv(name);
}

namespace {

QString builtFile(const char *name)
{
    const char *dir = std::getenv("NORVALE_BUILD_DIR");
    // A NORVALE_BUILD_DIR set at run time wins over the compiled-in NORVALE_BUILD_DIR_DEFAULT.
    return QFile::decodeName(dir ? dir : NORVALE_BUILD_DIR_DEFAULT) + u'/' + QLatin1String(name);
}

} // namespace

QString BuiltProgram()
{
    return builtFile("norvale");
}

QString BuiltHeadlessProgram()
{
    return builtFile("norvale-headless");
}

QString CopyBuiltPrograms(const QString &folder)
{
    const QString norvale = folder + QStringLiteral("/norvale");
    // If the first copy fails, the second is not tried. If the second fails, the first copy stays
    // in the folder.
    if (!QFile::copy(BuiltProgram(), norvale)
        || !QFile::copy(BuiltHeadlessProgram(), folder + QStringLiteral("/norvale-headless")))
        return {};
    return norvale;
}

std::vector<std::string> TreeEnvironment(const QString &root)
{
    // These entries go to ChildProcess, where they replace the inherited variables of the same
    // name.
    return {
        "XDG_CONFIG_HOME=" + QFile::encodeName(root + QStringLiteral("/config")).toStdString(),
        "HOME=" + QFile::encodeName(root + QStringLiteral("/home")).toStdString(),
        "NORVALE_MAKER_HOST=127.0.0.1:9",
    };
}

} // namespace Norvale::Test
