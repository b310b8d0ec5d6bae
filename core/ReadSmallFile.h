#pragma once

// Reading a small file whole, such as a /proc table, without a stream: a stream that cannot open
// its file is no help to a process that has run out of descriptors.

#include "core/Posix.h"

#include <fcntl.h>

#include <string>

namespace Norvale::Posix {

/// The whole of a file that is read to its end; empty when it cannot be opened.
inline std::string ReadSmallFile(const char *path)
{
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0)
        return text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace Norvale::Posix
