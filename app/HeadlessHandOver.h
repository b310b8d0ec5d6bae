#pragma once

#include <QString>

namespace Norvale {

/// Where `norvale --headless` finds the headless program: beside the running executable.
QString HeadlessProgramPath();

/**
 * Replaces this process with the headless program (HeadlessProgramPath()) with the same arguments
 * (argv, argv[0] included), environment, standard streams and process id, so that what started
 * `norvale --headless` (a shell, a script, a service manager) goes on talking to the receiver.
 * Called before any window library has done anything. Returns only when the program could not be
 * run, having said so in one line on standard error that names the path; the return value is
 * then the exit status (1).
 */
int HandOverToHeadlessProgram(char **argv);

} // namespace Norvale
