#pragma once

#include "core/Exception.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

namespace Norvale {

/// An entry of an allow list that is no address, or whose prefix is no number in range.
class AllowListError : public Exception
{
public:
    using Exception::Exception;
};

/**
 * The senders a listener takes messages from: IPv4 and IPv6 networks, each an address with an
 * optional prefix length ("192.0.2.0/24", "2001:db8::/32", "::1"; no prefix means the address
 * alone). An empty list allows everyone. An IPv4 entry also matches the same sender seen as an
 * IPv4-mapped IPv6 address (::ffff:192.0.2.1); host bits beyond the prefix are ignored, as
 * routing tables do.
 */
class AllowedSenders
{
public:
    AllowedSenders() = default;

    /// Every entry of every text, each text a comma-separated list; blanks around an entry and
    /// empty entries are skipped. Throws AllowListError naming the first bad entry.
    static AllowedSenders parse(const QStringList &texts);

    bool allowsEveryone() const { return m_networks.empty(); }
    /// Whether a sender at address (AF_INET or AF_INET6; any other family is refused) may send.
    bool allows(const sockaddr *address) const;
    /// The entries as they are matched, e.g. "192.0.2.0/24, ::1/128".
    QString describe() const;

private:
    // Every network as IPv6: an IPv4 one as its IPv4-mapped form, its prefix 96 longer.
    struct Network
    {
        std::array<std::uint8_t, 16> bytes{};
        int prefix = 128;
        bool fromIPv4 = false;
    };
    std::vector<Network> m_networks;
};

} // namespace Norvale
