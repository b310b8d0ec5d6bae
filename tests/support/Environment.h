#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The environment of a test and of the programs it starts.
namespace Norvale::Test {

/**
 * Environment variables changed for a while (a test, a block) and put back when this ends: a
 * variable that was set gets its old value back, even an empty one; one that was not set is
 * removed again. A variable is saved the first time it is named here, so the test may also change
 * it directly after that.
 */
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    /// Sets name to the value (a path is stored in the file-name encoding), or removes it for none.
    ScopedEnvironment(const char *name, const std::optional<QString> &value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    /// Only remembers name, to be put back at the end whatever happens to it meanwhile.
    void save(const char *name);
    void set(const char *name, const QByteArray &value);
    void unset(const char *name);
    /// Puts every variable back now (the destructor then has nothing left to do).
    void restore();

private:
    std::vector<std::pair<std::string, std::optional<QByteArray>>> m_saved;
};

/// The built program: NORVALE_BUILD_DIR/norvale, or the configured build's when that is not set.
QString BuiltProgram();

/// The built headless program, beside BuiltProgram(): NORVALE_BUILD_DIR/norvale-headless.
QString BuiltHeadlessProgram();

/// Copies both built programs into folder, side by side as they are installed (`norvale
/// --headless` runs the norvale-headless beside it). Returns the copy of norvale, or an empty
/// string when a copy failed.
QString CopyBuiltPrograms(const QString &folder);

/// "NAME=value" entries for a program started from a temporary tree: its per-user folders
/// (root/config, root/home) inside the tree, and the maker's site pointed at a closed port of this
/// machine, so that nothing a run does reaches beyond it.
std::vector<std::string> TreeEnvironment(const QString &root);

} // namespace Norvale::Test
