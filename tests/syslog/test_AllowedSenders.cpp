#include "syslog/AllowedSenders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

using Norvale::AllowedSenders;

namespace {

/// A sender's address from its text, IPv4 or IPv6.
sockaddr_storage Sender(const char *text)
{
    sockaddr_storage address{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return address;
}

bool Allows(const AllowedSenders &list, const char *sender)
{
    const sockaddr_storage address = Sender(sender);
    return list.allows(reinterpret_cast<const sockaddr *>(&address));
}

} // namespace

TEST(AllowedSenders, MatchesEachFamilyByItsPrefix)
{
    struct Row
    {
        const char *list;
        const char *sender;
        bool allowed;
    };
    const Row rows[] = {
        // An empty list, blanks and empty entries allow everyone.
        {"", "192.0.2.1", true},
        {" , ,", "2001:db8::1", true},
        // A bare address is that host alone.
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1/32", "192.0.2.1", true},
        {"192.0.2.1/32", "192.0.2.0", false},
        // Prefixes cut inside a byte and on its edge; host bits of the entry are ignored.
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        // Prefix 0 is a whole family: IPv4's does not take native IPv6 senders.
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        // IPv6, bare and full length, and a prefix inside a group.
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::1:1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        // An IPv4 entry takes the same sender seen IPv4-mapped, not another.
        {"192.0.2.0/24", "::ffff:192.0.2.7", true},
        {"192.0.2.0/24", "::ffff:192.0.3.7", false},
        {"::ffff:192.0.2.0/120", "192.0.2.7", true},
        // An IPv4 entry never matches an IPv6 address that merely ends in the same bytes.
        {"192.0.2.7", "::192.0.2.7", false},
        {"192.0.2.7", "64:ff9b::192.0.2.7", false},
        // Any entry of the list will do.
        {"198.51.100.0/24, ::1", "::1", true},
        {"198.51.100.0/24,::1", "198.51.100.3", true},
        {"198.51.100.0/24,::1", "127.0.0.1", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.list) + " <- " + row.sender);
        const AllowedSenders list = AllowedSenders::parse({QString::fromLatin1(row.list)});
        EXPECT_EQ(Allows(list, row.sender), row.allowed);
    }
}

TEST(AllowedSenders, TextsAddUpAndDescribeWhatIsMatched)
{
    const AllowedSenders list =
        AllowedSenders::parse({QStringLiteral("192.0.2.0/24"), QStringLiteral(" 2001:db8::/32 ,::1")});
    EXPECT_FALSE(list.allowsEveryone());
    EXPECT_EQ(list.describe(), QStringLiteral("192.0.2.0/24, 2001:db8::/32, ::1/128"));
    EXPECT_TRUE(Allows(list, "192.0.2.9"));
    EXPECT_TRUE(Allows(list, "2001:db8:1::9"));
    EXPECT_FALSE(Allows(list, "::2"));

    // Neither family of the other kinds gets through a list.
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(list.allows(reinterpret_cast<const sockaddr *>(&local)));
    EXPECT_TRUE(AllowedSenders().allows(reinterpret_cast<const sockaddr *>(&local)));
}

TEST(AllowedSenders, ABadEntryIsNamedInTheError)
{
    struct Row
    {
        const char *list;
        const char *error;
    };
    const Row rows[] = {
        {"192.0.2.1,gateway", "not an IPv4 or IPv6 address in the allowed senders: \"gateway\""},
        {"192.0.2.256", "not an IPv4 or IPv6 address in the allowed senders: \"192.0.2.256\""},
        {"192.0.2", "not an IPv4 or IPv6 address in the allowed senders: \"192.0.2\""},
        {"fe80::1%eth0", "not an IPv4 or IPv6 address in the allowed senders: \"fe80::1%eth0\""},
        {"/24", "not an IPv4 or IPv6 address in the allowed senders: \"/24\""},
        {"192.0.2.0/33", "not a prefix length of 0..32 in the allowed senders: \"192.0.2.0/33\""},
        {"::1/129", "not a prefix length of 0..128 in the allowed senders: \"::1/129\""},
        {"::1/", "not a prefix length of 0..128 in the allowed senders: \"::1/\""},
        {"10.0.0.0/-1", "not a prefix length of 0..32 in the allowed senders: \"10.0.0.0/-1\""},
        {"10.0.0.0/+8", "not a prefix length of 0..32 in the allowed senders: \"10.0.0.0/+8\""},
        {"10.0.0.0/8/8", "not a prefix length of 0..32 in the allowed senders: \"10.0.0.0/8/8\""},
        {"10.0.0.0/0008", "not a prefix length of 0..32 in the allowed senders: \"10.0.0.0/0008\""},
        {"10.0.0.0 /8", "not an IPv4 or IPv6 address in the allowed senders: \"10.0.0.0 /8\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.list);
        try {
            AllowedSenders::parse({QString::fromLatin1(row.list)});
            ADD_FAILURE() << "accepted";
        } catch (const Norvale::AllowListError &e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
}
