/*
 * Turns comma-separated address texts into a list of networks and tests socket senders against it.
 * Every network is held as 16 IPv6 bytes, with IPv4 ones in their mapped form. parse builds the
 * list and throws on the first bad entry. allows maps the sender the same way and accepts it when
 * the leading prefix bits of any network agree with it. describe writes each network back in its
 * own family.
 */
#include "syslog/AllowedSenders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace Norvale {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last 4.
constexpr std::array<std::uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Whole bytes are compared by memcmp, then the leading rest bits of the next byte under a mask. A
// prefix of 0 compares nothing and matches every address; 128 compares all 16 bytes and reads no
// further.
bool matches(const std::array<std::uint8_t, 16> &address, const std::array<std::uint8_t, 16> &network, int prefix)
{
    const int whole = prefix / 8;
    if (std::memcmp(address.data(), network.data(), std::size_t(whole)) != 0)
        return false;
    const int rest = prefix % 8;
    if (rest == 0)
        return true;
    // Keeps the high rest bits: for /20, whole is 2, rest is 4 and the mask is 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address[std::size_t(whole)] & mask) == (network[std::size_t(whole)] & mask);
}

/// A prefix length of digits only, 0..most.
bool readPrefix(const QString &text, int most, int &prefix)
{
    // At most three digits, so toInt cannot overflow; values above most are refused below.
    if (text.isEmpty() || text.size() > 3)
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    prefix = text.toInt();
    return prefix <= most;
}

} // namespace

AllowedSenders AllowedSenders::parse(const QStringList &texts)
{
    AllowedSenders list;
    for (const QString &text : texts) {
        for (const QString &item : text.split(u',')) {
            const QString entry = item.trimmed();
            if (entry.isEmpty())
                continue;
            const qsizetype slash = entry.indexOf(u'/');
            const QByteArray address = (slash < 0 ? entry : entry.left(slash)).toLatin1();
            Network network;
            in_addr v4{};
            in6_addr v6{};
            // The largest prefix for the family, and the default when the entry has no slash.
            int most = 128;
            if (::inet_pton(AF_INET, address.constData(), &v4) == 1) {
                std::copy(MappedPrefix.begin(), MappedPrefix.end(), network.bytes.begin());
                std::memcpy(network.bytes.data() + 12, &v4, 4);
                network.fromIPv4 = true;
                most = 32;
            } else if (::inet_pton(AF_INET6, address.constData(), &v6) == 1) {
                std::memcpy(network.bytes.data(), &v6, 16);
            } else {
                throw AllowListError(
                    QStringLiteral("not an IPv4 or IPv6 address in the allowed senders: \"%1\"").arg(entry));
            }
            int prefix = most;
            if (slash >= 0 && !readPrefix(entry.mid(slash + 1), most, prefix))
                throw AllowListError(
                    QStringLiteral("not a prefix length of 0..%1 in the allowed senders: \"%2\"").arg(most).arg(entry));
            network.prefix = network.fromIPv4 ? prefix + 96 : prefix;
            list.m_networks.push_back(network);
        }
    }
    return list;
}

bool AllowedSenders::allows(const sockaddr *address) const
{
    // Checked before the family, so with no entries even a non-IP sender passes.
    if (m_networks.empty())
        return true;
    std::array<std::uint8_t, 16> bytes{};
    if (address->sa_family == AF_INET) {
        std::copy(MappedPrefix.begin(), MappedPrefix.end(), bytes.begin());
        std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
    } else {
        return false;
    }
    return std::any_of(m_networks.begin(), m_networks.end(),
                       [&](const Network &n) { return matches(bytes, n.bytes, n.prefix); });
}

QString AllowedSenders::describe() const
{
    QStringList entries;
    for (const Network &n : m_networks) {
        char text[INET6_ADDRSTRLEN];
        if (n.fromIPv4)
            ::inet_ntop(AF_INET, n.bytes.data() + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, n.bytes.data(), text, sizeof text);
        // Subtracting 96 gives back the IPv4 prefix. Host bits print as entered, since parse does
        // not clear them.
        entries.append(QStringLiteral("%1/%2").arg(QLatin1String(text)).arg(n.fromIPv4 ? n.prefix - 96 : n.prefix));
    }
    return entries.join(QStringLiteral(", "));
}

} // namespace Norvale
