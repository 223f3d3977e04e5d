// link_net.cpp: the UDP ends of encode and decode: one frame per datagram, as it is on the air.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link_tool.h"

namespace tessel::link::tool {

// Accepts only "udp:HOST:PORT", splitting at the last colon so that a bracketed IPv6 host keeps
// its own colons. For example, "udp:[::1]:9000" gives host "::1" and port 9000, and "udp::9000"
// gives an empty host.
std::optional<UdpAddress> parse_udp(std::string_view text) {
    constexpr std::string_view prefix = "udp:";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    UdpAddress a;
    a.host = std::string(text.substr(0, colon));
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    const std::string_view port = text.substr(colon + 1);
    // Five digits at most keeps p far below uint32 overflow. The range check then rejects 0 and
    // values such as 70000.
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t p = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(p);
    return a;
}

// Brackets any host that contains a colon, so the text parses back through parse_udp to the same
// address.
std::string udp_text(const UdpAddress &a) {
    return "udp:" + (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

namespace {

// On success the caller owns the returned list and must freeaddrinfo it. An empty host passes null
// to getaddrinfo, which with AI_PASSIVE means the wildcard address.
addrinfo *resolve(std::string_view cmd, const UdpAddress &a, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(a.port);
    const int rc = ::getaddrinfo(a.host.empty() ? nullptr : a.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        error(cmd, udp_text(a) + ": cannot resolve: " + ::gai_strerror(rc));
        return nullptr;
    }
    return res;
}

}  // namespace

int udp_open(std::string_view cmd, const UdpAddress &a, bool receive) {
    addrinfo *res = resolve(cmd, a, receive);
    if (res == nullptr) return -1;
    // A passive address of any host: the IPv4 one first (udp::PORT), as most links are.
    addrinfo *pick = res;
    // Takes the first IPv4 entry; if there is none, the first entry of any family is kept.
    for (addrinfo *r = res; r != nullptr; r = r->ai_next)
        if (r->ai_family == AF_INET) {
            pick = r;
            break;
        }
    const int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
    // Saves errno from socket() before setsockopt can overwrite it; a bind or connect failure
    // replaces it below.
    int err = errno;
    bool ok = fd >= 0;
    // Setsockopt results are ignored: a refused option still leaves a usable socket.
    if (ok && receive) {
        const int one = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int big = 4 << 20;  // room for bursts while a batch is rebuilt
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ok = ::bind(fd, pick->ai_addr, pick->ai_addrlen) == 0;
    } else if (ok) {
        // Connecting fixes the destination, so udp_send can use send() without an address.
        ok = ::connect(fd, pick->ai_addr, pick->ai_addrlen) == 0;
    }
    if (!ok) err = errno;
    ::freeaddrinfo(res);
    if (!ok) {
        error(cmd, udp_text(a) + (receive ? ": cannot listen: " : ": cannot send: ") + std::strerror(err));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool udp_send(std::string_view cmd, int fd, const UdpAddress &a, Bytes frame) {
    for (;;) {
        // Each frame goes out whole as one datagram.
        if (::send(fd, frame.data(), frame.size(), 0) >= 0) return true;
        // Nobody listening yet, or the kernel's queue full: the frame is lost, as on the air.
        if (errno == EINTR) continue;
        // Any other errno is reported and returns false, which the caller treats as a send
        // failure.
        if (errno == ECONNREFUSED || errno == ENOBUFS || errno == EAGAIN) return true;
        error(cmd, udp_text(a) + ": cannot send: " + std::strerror(errno));
        return false;
    }
}

}  // namespace tessel::link::tool
