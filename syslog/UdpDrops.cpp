/*
 * Adds up the kernel's receive-buffer drop counts for a set of UDP sockets. It matches each
 * socket's inode, taken with fstat, against the inode column of /proc/net/udp and /proc/net/udp6.
 * UdpSocketDrops collects the inodes and reads both tables. AddUdpTableDrops splits one table's
 * lines into space-separated columns and adds the drops of matching rows into a total that the two
 * calls share.
 */
#include "syslog/UdpDrops.h"

#include "core/ReadSmallFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace Norvale {

namespace {

// Columns of a socket's line: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops".
constexpr std::size_t InodeColumn = 9;
// Both indexes count from 0, so a row is read only when it has at least 13 columns.
constexpr std::size_t DropsColumn = 12;

// Accepts only a whole unsigned decimal: "12" gives 12, while "", "12a", "-1" or a value above
// 2^64-1 fail.
bool parseNumber(std::string_view text, std::uint64_t &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::size_t AddUdpTableDrops(std::string_view table, std::span<const std::uint64_t> inodes, std::uint64_t &total)
{
    std::size_t found = 0;
    while (!table.empty()) {
        // A last line without a trailing newline still counts: find gives npos, and min turns that
        // into the table's size.
        const std::size_t lineEnd = std::min(table.find('\n'), table.size());
        std::string_view line = table.substr(0, lineEnd);
        table.remove_prefix(std::min(lineEnd + 1, table.size()));
        std::vector<std::string_view> columns;
        while (!line.empty()) {
            // A run of spaces counts as one separator, so columns padded for alignment split the
            // same way as single-spaced ones.
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos)
                break;
            line.remove_prefix(start);
            const std::size_t end = std::min(line.find(' '), line.size());
            columns.push_back(line.substr(0, end));
            line.remove_prefix(end);
        }
        std::uint64_t inode = 0;
        std::uint64_t drops = 0;
        // The heading line and anything malformed fail to parse and are passed over.
        if (columns.size() <= DropsColumn || !parseNumber(columns[InodeColumn], inode)
            || !parseNumber(columns[DropsColumn], drops))
            continue;
        // Each matching row is added once, however often its inode appears in inodes.
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            total += drops;
            ++found;
        }
    }
    return found;
}

std::optional<std::uint64_t> UdpSocketDrops(std::span<const int> fds)
{
    std::vector<std::uint64_t> inodes;
    for (const int fd : fds) {
        struct stat st
        { };
        // Descriptors that are negative, not open or not sockets give no inode, so they are not
        // looked up.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            inodes.push_back(st.st_ino);
    }
    // With no socket to look for, the result is empty rather than 0.
    if (inodes.empty())
        return std::nullopt;
    std::uint64_t total = 0;
    std::size_t found = AddUdpTableDrops(Posix::ReadSmallFile("/proc/net/udp"), inodes, total);
    // found counts matching rows from both tables, so a socket of either family is enough for the
    // result to be a number.
    found += AddUdpTableDrops(Posix::ReadSmallFile("/proc/net/udp6"), inodes, total);
    if (found == 0)
        return std::nullopt;
    return total;
}

} // namespace Norvale
