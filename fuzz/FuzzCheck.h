#pragma once

#include <cstdio>
#include <cstdlib>

namespace Norvale::Fuzz {

/// Stops the run at a broken invariant, naming it: the fuzzer keeps the input that did it.
inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace Norvale::Fuzz
