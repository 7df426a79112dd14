// A TCP viewer for the sender tests: connects on loopback and reads packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

class TestViewer {
public:
    explicit TestViewer(uint16_t port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~TestViewer() { Close(); }
    void Close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Exactly n bytes, or false on EOF, error or time-out.
    bool ReadExact(std::vector<uint8_t>& out, size_t n)
    {
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // One whole packet (header, data and checksum).
    bool ReadPacket(std::vector<uint8_t>& packet)
    {
        std::vector<uint8_t> head, rest;
        if (!ReadExact(head, 25)) return false;
        uint32_t n;
        std::memcpy(&n, head.data() + 21, 4);
        if (!ReadExact(rest, n + 4)) return false;
        packet = head;
        packet.insert(packet.end(), rest.begin(), rest.end());
        return true;
    }

    // True when the sender closed the connection (EOF or reset), reading
    // and discarding whatever was still under way.
    bool SeesClose()
    {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }

    int fd = -1;
    bool connected = false;
};
