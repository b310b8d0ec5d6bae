// Sends N syslog datagrams of about S bytes at a chosen rate to 127.0.0.1 or ::1, each carrying
// a ten-digit sequence number ("seq=0000000042"), and reports what it achieved. With --mix the
// datagrams take turns among several real senders' layouts instead of one template. With --tcp
// the messages go as frames over C connections instead, message i on connection i mod C, so each
// connection carries an ascending run of numbers. With --tls those connections speak TLS.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Writes to stderr. Every caller then returns status 2.
void usage()
{
    std::fprintf(stderr,
                 "Usage: norvale_loadgen --port P [--count N] [--rate R] [--target 127.0.0.1|::1] [--size S]\n"
                 "                       [--mix] [--progress T] [--first K]\n"
                 "                       [--tcp [--connections C] [--framing octet|lf]]\n"
                 "  --count N     datagrams to send (default 1000000)\n"
                 "  --rate R      datagrams per second; 0 sends as fast as possible (default 0)\n"
                 "  --target A    loopback address to send to (default 127.0.0.1)\n"
                 "  --size S      bytes per datagram, at least 64 (default 100); not used with --mix\n"
                 "  --mix         take turns among several senders' layouts (RFC 3164 with and without\n"
                 "                PRI and hostname, RFC 5424 with structured data, tag and pid, a long\n"
                 "                line, non-ASCII UTF-8, a few binary bytes), no line breaks in any\n"
                 "  --progress T  every T seconds print \"progress <seconds> s: sent <n>\" (default: never)\n"
                 "  --first K     the first sequence number (default 0), for two generators at once\n"
                 "  --hosts H     datagram i names host \"host-NNNN\" with NNNN = i mod H (1..10000;\n"
                 "                default: one host, \"loadgen\"); not with --mix\n"
                 "  --tcp         send over TCP instead, one message per frame\n"
                 "  --connections C  TCP connections, message i going over connection i mod C (default 1)\n"
                 "  --framing F   octet: \"LEN SP MSG\" (default); lf: the message and a line feed\n"
                 "  --tls         as --tcp, each connection over TLS (1.2 or later)\n"
                 "  --tls-ca F    check the receiver's certificate against the CAs in F\n"
                 "  --tls-cert F  --tls-key K: show this client certificate and key\n");
}

// One datagram layout: the text and where its ten sequence digits go.
struct Layout
{
    // The whole datagram, with ten zeros where the sequence number goes.
    std::string text;
    // Offset of the first of the ten digits within text.
    std::size_t seqAt;
};

// The offset skips the four characters of "seq=": a before of 20 bytes gives seqAt 24.
Layout layout(const std::string &before, const std::string &after)
{
    return {before + "seq=0000000000" + after, before.size() + 4};
}

// The sequence number comes early in each, so it survives a receiver that keeps only the first
// kilobyte. None holds CR or LF.
std::vector<Layout> mixedLayouts(const char *bsdStamp, const char *isoStamp, int pid)
{
    // Holds a NUL byte, so the string is built from an explicit length below, with sizeof minus 1
    // dropping the terminator.
    static const char binary[] = " binary:\x00\x01\x02\x1B\x7F\x80\xFE\xFF end";
    const std::string p = std::to_string(pid);
    std::string longTail = " long line:";
    // Letters cycle a to z by position until the tail is 1900 bytes, so this layout comes to about
    // two kilobytes.
    while (longTail.size() < 1900)
        longTail += static_cast<char>('a' + longTail.size() % 26);
    // Nine layouts. In main, datagram i uses layout i mod 9.
    return {
        layout(std::string("<134>") + bsdStamp + " loadhost soak: ", " RFC 3164 with PRI and hostname"),
        layout(std::string(bsdStamp) + " loadhost soak: ", " no PRI"),
        layout(std::string("<13>") + bsdStamp + " soak: ", " no hostname"),
        layout("", " neither PRI nor header"),
        layout(std::string("<165>1 ") + isoStamp + " loadhost.example.com soak " + p
                   + " ID47 [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]"
                     "[examplePriority@32473 class=\"high\"] \xEF\xBB\xBF",
               " RFC 5424 with structured data"),
        layout(std::string("<38>") + bsdStamp + " loadhost sshd[" + p + "]: ",
               " Accepted publickey for soak from 127.0.0.1 port 50022 ssh2"),
        layout(std::string("<134>") + bsdStamp + " loadhost soak[" + p + "]: ", longTail),
        layout(std::string("<134>") + bsdStamp + " loadhost soak: ",
               " Gr\xC3\xBC\xC3\x9F"
               "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x9C"),
        layout(std::string("<134>") + bsdStamp + " loadhost soak: ", std::string(binary, sizeof binary - 1)),
    };
}

// Writes until every byte has gone. Each call is capped at 2^30 bytes because SSL_write takes an
// int length. Any result of zero or less returns false, with no retry.
bool sendAllTls(SSL *ssl, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const int n =
            SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30)));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. EINTR
// retries. Any other failure, or a send of zero bytes, returns false.
bool sendAll(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults, which the command-line loop below overrides.
    long long count = 1000000;
    double rate = 0;
    std::string target = "127.0.0.1";
    int port = 0;
    std::size_t size = 100;
    bool mix = false;
    double progressEvery = 0;
    bool tcp = false;
    int connections = 1;
    // Octet counting unless --framing lf is given.
    bool octetCounting = true;
    long long first = 0;
    // Zero means no --hosts: every datagram names the single host "loadgen".
    int hosts = 0;
    bool tls = false;
    std::string tlsCa, tlsCert, tlsKey;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // v is the following argument, if there is one. An option that needs a value but has none
        // falls through to usage.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--count" && v) {
            count = std::atoll(v);
            ++i;
        } else if (a == "--rate" && v) {
            rate = std::atof(v);
            ++i;
        } else if (a == "--target" && v) {
            target = v;
            ++i;
        } else if (a == "--port" && v) {
            port = std::atoi(v);
            ++i;
        } else if (a == "--size" && v) {
            // Values below 64 are raised to 64. atoi gives 0 for a non-number and a negative
            // number stays negative, so both become 64 as well.
            size = static_cast<std::size_t>(std::max(64, std::atoi(v)));
            ++i;
        } else if (a == "--mix") {
            mix = true;
        } else if (a == "--tcp") {
            tcp = true;
        } else if (a == "--tls") {
            // --tls implies --tcp.
            tcp = true;
            tls = true;
        } else if (a == "--tls-ca" && v) {
            tlsCa = v;
            ++i;
        } else if (a == "--tls-cert" && v) {
            tlsCert = v;
            ++i;
        } else if (a == "--tls-key" && v) {
            tlsKey = v;
            ++i;
        } else if (a == "--connections" && v) {
            connections = std::atoi(v);
            ++i;
        } else if (a == "--framing" && v && (std::strcmp(v, "octet") == 0 || std::strcmp(v, "lf") == 0)) {
            octetCounting = std::strcmp(v, "octet") == 0;
            ++i;
        } else if (a == "--hosts" && v) {
            hosts = std::atoi(v);
            ++i;
            if (hosts < 1 || hosts > 10000) {
                usage();
                return 2;
            }
        } else if (a == "--first" && v) {
            first = std::atoll(v);
            ++i;
        } else if (a == "--progress" && v) {
            progressEvery = std::atof(v);
            ++i;
        } else {
            usage();
            return 2;
        }
    }
    // Only the two loopback addresses are accepted, and connections must be between 1 and 1000.
    if (port <= 0 || port > 65535 || (target != "127.0.0.1" && target != "::1") || connections < 1
        || connections > 1000) {
        usage(); // loopback only
        return 2;
    }

    // sockaddr_storage is large enough for either family. toLength records which structure was
    // filled in, for connect.
    sockaddr_storage to{};
    socklen_t toLength = 0;
    int family = AF_INET;
    if (target == "::1") {
        family = AF_INET6;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        toLength = sizeof(sockaddr_in6);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        toLength = sizeof(sockaddr_in);
    }
    std::vector<int> streams;
    // One blocking stream socket per connection, all connected before any TLS or sending starts.
    // Any failure ends the program with status 1.
    for (int c = 0; tcp && c < connections; ++c) {
        const int s = ::socket(family, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&to), toLength) != 0) {
            std::perror("TCP connect");
            return 1;
        }
        streams.push_back(s);
    }
    // TLS on each connection, handshakes done before the clock starts.
    SSL_CTX *context = nullptr;
    std::vector<SSL *> sessions;
    if (tls) {
        context = SSL_CTX_new(TLS_client_method());
        // TLS 1.0 and 1.1 are refused.
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // Peer verification is turned on only when a CA file is given. Without one, the context
        // keeps OpenSSL's default for clients, which is no verification.
        if (!tlsCa.empty()) {
            SSL_CTX_load_verify_locations(context, tlsCa.c_str(), nullptr);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        }
        // A certificate needs its key. With --tls-cert but no --tls-key, tlsKey is empty and
        // loading the key fails here.
        if (!tlsCert.empty()
            && (SSL_CTX_use_certificate_chain_file(context, tlsCert.c_str()) != 1
                || SSL_CTX_use_PrivateKey_file(context, tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)) {
            std::fprintf(stderr, "cannot use the client certificate %s and key %s\n", tlsCert.c_str(), tlsKey.c_str());
            return 1;
        }
        // Each session is bound to an already connected socket, and the handshakes run one after
        // another. sessions[c] pairs with streams[c] from here on.
        for (const int s : streams) {
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, s);
            if (SSL_connect(ssl) != 1) {
                const unsigned long code = ERR_get_error();
                std::fprintf(stderr, "TLS handshake failed: %s\n",
                             code != 0 ? ERR_reason_error_string(code) : "connection closed");
                return 1;
            }
            sessions.push_back(ssl);
        }
    }
    // In UDP mode one connected socket lets sendmmsg go without an address per message. In TCP
    // mode fd stays -1.
    const int fd = tcp ? -1 : ::socket(family, SOCK_DGRAM, 0);
    if (!tcp && (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), toLength) != 0)) {
        std::perror("socket");
        return 1;
    }
    // Asks for a 4 MiB send buffer. The kernel may grant less.
    const int sndbuf = 4 * 1024 * 1024;
    if (!tcp)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // A batch's frames gather per connection and go in one write each.
    std::vector<std::string> frames(streams.size());

    // One template: a classic header with the current time, the sequence number, padding.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    // %e pads the day with a space, as in "Oct  3". The stamp is taken once, so every datagram
    // carries the start time.
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", std::localtime(&now));
    std::string text = std::string("<134>") + stamp + (hosts > 0 ? " host-" : " loadgen");
    // Where the four host digits go. They are written only with --hosts.
    const std::size_t hostAt = text.size();
    if (hosts > 0)
        text += "0000";
    // The sequence number follows the tag and this process's pid.
    text += " bench[" + std::to_string(::getpid()) + "]: seq=";
    const std::size_t seqAt = text.size();
    text += "0000000000 ";
    // Padding letters cycle by position. resize then cuts the text to exactly size bytes.
    while (text.size() < size)
        text += static_cast<char>('a' + text.size() % 26);
    text.resize(size);

    // Without --mix the template is the only layout. With --mix it is replaced entirely, so --size
    // and --hosts no longer shape the text.
    std::vector<Layout> layouts{{text, seqAt}};
    if (mix) {
        char iso[40];
        // The RFC 5424 layout gets a UTC stamp from the same instant as the classic one.
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        layouts = mixedLayouts(stamp, iso, ::getpid());
    }
    // The shortest and longest lengths are used only in the final report.
    std::size_t shortest = layouts.front().text.size();
    std::size_t longest = shortest;
    for (const Layout &l : layouts) {
        shortest = std::min(shortest, l.text.size());
        longest = std::max(longest, l.text.size());
    }

    constexpr int kBatch = 32;
    // Thirty-two buffers start as copies of the template. Each reserves room for the longest
    // layout, so the assign in the loop never reallocates and the iov pointers stay valid.
    std::vector<std::string> buffers(kBatch, text);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        buffers[static_cast<std::size_t>(i)].reserve(longest);
        // The iov length starts at size. With --mix it is reset for each datagram to the length of
        // the chosen layout.
        iov[i] = {buffers[static_cast<std::size_t>(i)].data(), size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long long sent = 0;
    long long failed = 0;
    // The first report is due one interval after start. It is only checked when progressEvery is
    // above zero.
    auto nextProgress =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(progressEvery));
    while (sent < count) {
        // Batches of up to 32, the last one possibly shorter: count 100 gives 32, 32, 32 and 4.
        const int n = static_cast<int>(std::min<long long>(kBatch, count - sent));
        for (int i = 0; i < n; ++i) {
            std::string &buffer = buffers[static_cast<std::size_t>(i)];
            // Chosen by the global message index, so the layouts keep cycling in order whatever
            // size the batches turn out to be.
            const Layout &l = layouts[static_cast<std::size_t>(sent + i) % layouts.size()];
            if (mix) {
                buffer.assign(l.text); // within the reserved capacity: the data pointer stays
                iov[i] = {buffer.data(), buffer.size()};
            }
            char digits[11];
            // first plus the global index, zero-padded to ten digits. snprintf needs an eleventh
            // byte for the NUL, which memcpy leaves out. For example, first 0, sent 64 and i 3
            // give 0000000067.
            std::snprintf(digits, sizeof digits, "%010lld", first + sent + i);
            std::memcpy(buffer.data() + l.seqAt, digits, 10);
            if (hosts > 0 && !mix) {
                char host[5];
                // Same index mod H. For example, H 100 and index 250 give 0050.
                std::snprintf(host, sizeof host, "%04d", static_cast<int>((first + sent + i) % hosts));
                std::memcpy(buffer.data() + hostAt, host, 4);
            }
        }
        if (progressEvery > 0 && Clock::now() >= nextProgress) {
            // The count excludes failed datagrams.
            std::printf("progress %.1f s: sent %lld\n", std::chrono::duration<double>(Clock::now() - start).count(),
                        sent - failed);
            std::fflush(stdout);
            nextProgress += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(progressEvery));
        }
        // Each batch waits until sent/rate seconds after start: at rate 1000, the batch that
        // begins at message 5000 waits for the 5-second mark. When the sender is behind, the batch
        // goes at once.
        if (rate > 0) {
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(sent) / rate));
            if (due > Clock::now())
                std::this_thread::sleep_until(due);
        }
        if (tcp) {
            for (int i = 0; i < n; ++i) {
                const std::string &buffer = buffers[static_cast<std::size_t>(i)];
                const std::string_view message(buffer.data(), iov[i].iov_len);
                // Message i goes to connection i mod C, so each connection carries an ascending
                // run of numbers.
                std::string &to = frames[static_cast<std::size_t>((sent + i) % connections)];
                // A 100-byte message becomes "100 " followed by the message.
                if (octetCounting) {
                    to += std::to_string(message.size());
                    to += ' ';
                    to += message;
                } else {
                    to += message;
                    to += '\n';
                }
            }
            // Each connection's frames for the batch go in one write, then the string is cleared
            // and reused with its capacity.
            for (std::size_t c = 0; c < frames.size(); ++c) {
                if (tls ? !sendAllTls(sessions[c], frames[c]) : !sendAll(streams[c], frames[c])) {
                    std::perror("TCP send");
                    return 1;
                }
                frames[c].clear();
            }
            // In TCP mode the whole batch is sent or the program exits, so sent grows by n.
            sent += n;
            continue;
        }
        // sendmmsg may accept fewer than n. sent grows only by done, so the next pass rebuilds the
        // rest with the right numbers.
        const int done = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
        if (done < 0) {
            // An interrupted call retries the same batch.
            if (errno == EINTR)
                continue;
            // ECONNREFUSED and buffer shortages drop datagrams; count them and go on.
            ++failed;
            sent += 1;
            continue;
        }
        sent += done;
    }
    // The rates printed below divide every attempted message, failed ones included, by the elapsed
    // time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (tcp)
        std::printf("sent %lld messages over %d %s connections (%s framing) to %s port %d in %.3f s: %.0f per "
                    "second\n",
                    sent, connections, tls ? "TLS" : "TCP", octetCounting ? "octet-counted" : "line-feed",
                    target.c_str(), port, seconds, double(sent) / seconds);
    else if (mix)
        std::printf("sent %lld datagrams of %zu layouts, %zu to %zu bytes, to %s port %d in %.3f s: %.0f per second "
                    "(%lld send errors)\n",
                    sent - failed, layouts.size(), shortest, longest, target.c_str(), port, seconds,
                    double(sent) / seconds, failed);
    else
        std::printf("sent %lld datagrams of %zu bytes to %s port %d in %.3f s: %.0f per second (%lld send errors)\n",
                    sent - failed, size, target.c_str(), port, seconds, double(sent) / seconds, failed);
    // An orderly end: whatever the receiver sent is read, so that the close is no reset.
    for (std::size_t c = 0; c < sessions.size(); ++c) {
        // Sends the TLS close alert, half-closes the socket and reads until the peer closes or
        // errors, and only then frees the session.
        SSL_shutdown(sessions[c]);
        ::shutdown(streams[c], SHUT_WR);
        char rest[4096];
        while (::recv(streams[c], rest, sizeof rest, 0) > 0) { }
        SSL_free(sessions[c]);
    }
    // SSL_CTX_free accepts null, so this also runs without --tls.
    SSL_CTX_free(context);
    // Sockets are closed after their sessions are freed.
    for (const int s : streams)
        ::close(s);
    // In TCP mode fd is -1, so no datagram socket is closed.
    if (fd >= 0)
        ::close(fd);
    return 0;
}
