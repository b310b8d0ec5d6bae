#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Norvale {

/// Datagrams the kernel dropped on these UDP sockets (their receive buffers were full), as
/// /proc/net/udp and /proc/net/udp6 count them since each socket was opened. Empty when none of
/// the sockets is listed there (no /proc, or another network namespace's view).
std::optional<std::uint64_t> UdpSocketDrops(std::span<const int> fds);

/// The drops of the sockets with these inodes in one /proc/net/udp table's text; adds to total
/// and returns how many of the inodes it found.
std::size_t AddUdpTableDrops(std::string_view table, std::span<const std::uint64_t> inodes, std::uint64_t &total);

} // namespace Norvale
