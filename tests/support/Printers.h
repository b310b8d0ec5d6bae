#pragma once

#include <QString>

#include <ostream>

// Readable failure output for Qt types. In the global namespace, where QString is, so that
// GoogleTest finds it by argument lookup in every file that includes this one.
void PrintTo(const QString &s, std::ostream *os);
