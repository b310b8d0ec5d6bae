#pragma once

#include <chrono>
#include <thread>

// How long a test waits for something that it expects to happen, in one place.
namespace Norvale::Test {

/**
 * The longest a test waits for an event it expects: a thread to end, a child to start or exit, a
 * datagram or a line to arrive. A passing test never waits it out, so it is set for a sanitizer
 * build on a loaded machine, not for a fast one; a wait that runs out means a fault.
 */
inline constexpr std::chrono::seconds WaitLimit{30};

/// Whether condition() holds within limit, asked every millisecond. For a thread without an event
/// loop to serve (TestSupport.h's WaitFor serves the Qt events meanwhile).
template <class Condition>
bool WaitUntil(Condition &&condition, std::chrono::milliseconds limit = WaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Norvale::Test
