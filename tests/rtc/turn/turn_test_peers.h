// Scripted TURN servers on 127.0.0.1 for the TURN stream and bridge tests: a plain TCP peer that keeps every byte
// it receives and writes what the test says, a listener whose connects never complete (its accept queue is full),
// and a TLS peer (a certificate of the test CA) that records the offered ALPN list and server name and echoes the
// TURN messages it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace tessel::test {

// A listening socket on 127.0.0.1 at a free port.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and bind() picks a free one, which getsockname() then reads
    // back. Tests can run side by side without agreeing on ports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The caller owns the descriptor and must close it. `port` is already in host byte order.
    return fd;
}

// A thread accepts one connection and collects its bytes until the client ends it or the peer is
// destroyed. The test thread writes on the same socket meanwhile; the two share the buffer under
// mutex_ and the flags as atomics.
class PlainTurnPeer {
public:
    PlainTurnPeer() : listener_(listen_on_loopback(4, port_)) {
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // Stored before connected_ is set, so a test that has seen connected() can call
            // write() or end() and find the descriptor.
            connection_ = fd;
            connected_ = true;
            std::uint8_t chunk[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                // 0 is the client's end of stream and a negative value an error; both set ended_.
                if (n <= 0) break;
                std::lock_guard hold(mutex_);
                received_.insert(received_.end(), chunk, chunk + n);
            }
            ended_ = true;
        });
    }
    // The shutdowns wake the thread from accept() or recv(), and the join follows. The descriptors
    // are closed last, because a closed number could be given to another socket while the thread
    // still used it.
    ~PlainTurnPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        thread_.join();
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    bool connected() const { return connected_; }
    // The client's end of stream reached us.
    bool ended() const { return ended_; }
    std::vector<std::uint8_t> received() const {
        std::lock_guard hold(mutex_);
        return received_;
    }
    // Call it only after connected() is true. MSG_NOSIGNAL turns a write to a connection the
    // client has closed into an error instead of a SIGPIPE that would kill the test program.
    void write(const std::vector<std::uint8_t>& bytes) { (void)::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Ends only the sending direction; the thread goes on collecting what the client sends.
    void end() { ::shutdown(connection_, SHUT_WR); }

private:
    // Must stay declared before listener_, whose initialiser stores the port here. In the other
    // order this default would overwrite it with 0.
    std::uint16_t port_ = 0;
    int listener_;
    // -1 until a client has been accepted.
    std::atomic<int> connection_{-1};
    std::atomic<bool> connected_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> received_;
    std::thread thread_;
};

// Connects to it never complete: one connection fills its accept queue and the kernel drops later SYNs.
class HangingListener {
public:
    // With a backlog of 0 the Linux queue has room for one finished connection. The filler takes
    // that place, and as accept() is never called it stays taken.
    HangingListener() : listener_(listen_on_loopback(0, port_)) {
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~HangingListener() {
        ::close(filler_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Declared before listener_ because the initialiser of listener_ fills it.
    std::uint16_t port_ = 0;
    int listener_;
    int filler_;
};

// Serves one connection after another on its own thread, using blocking calls, so io_ is never
// run. What the handshakes reveal is kept under mutex_ for the test thread.
class TlsTurnPeer {
public:
    TlsTurnPeer(const std::string& cert_file, const std::string& key_file)
        : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
        tls_.use_certificate_chain_file(cert_file);
        tls_.use_private_key_file(key_file, boost::asio::ssl::context::pem);
        // The callback gets `this` and runs on the serving thread during a handshake, so the peer
        // must stay at its address while the thread lives.
        SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &TlsTurnPeer::select_alpn, this);
        const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
        acceptor_.open(loopback.protocol());
        acceptor_.bind(loopback);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Started last, when the port is known and the listener is open.
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsTurnPeer() {
        boost::system::error_code ignored;
        // Set before the shutdowns, so that the loop finds it when a broken connection brings it
        // back to its condition. A blocked accept() fails instead and ends the thread directly.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (const int fd = connection_fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        acceptor_.close(ignored);
    }
    std::uint16_t port() const { return port_; }
    bool handshake_done() const { return handshake_done_; }
    std::vector<std::string> offered_alpn() const {
        std::lock_guard hold(mutex_);
        return alpn_;
    }
    std::string server_name() const {
        std::lock_guard hold(mutex_);
        return server_name_;
    }
    int messages_echoed() const { return echoed_; }

private:
    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                           unsigned int in_length, void* self) {
        auto* peer = static_cast<TlsTurnPeer*>(self);
        std::lock_guard hold(peer->mutex_);
        // The list is a run of entries, each a length byte followed by that many characters.
        // "stun.turn" has 9, so its entry takes 10 bytes and `at` goes from 0 to 10. The protocol
        // selected is the last one offered.
        for (unsigned at = 0; at < in_length; at += 1 + in[at]) {
            peer->alpn_.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
            *out = in + at + 1;
            *out_length = in[at];
        }
        return SSL_TLSEXT_ERR_OK;
    }

    void serve() {
        while (!stopping_) {
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
            boost::system::error_code error;
            acceptor_.accept(stream.next_layer(), error);
            if (error) return;
            connection_fd_ = stream.next_layer().native_handle();
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (error) continue;
            {
                std::lock_guard hold(mutex_);
                // Null when the client sent no server name, as for an address literal;
                // server_name_ then keeps its value, empty on a new peer.
                if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
                    server_name_ = name;
            }
            // Set after the name is stored, so a test that waits for the flag reads finished
            // records.
            handshake_done_ = true;
            // Echo whole messages: STUN (20 + length) or ChannelData (4 + length, padded to four).
            std::vector<std::uint8_t> message(4);
            while (boost::asio::read(stream, boost::asio::buffer(message.data(), 4), error) == 4) {
                const std::size_t length = (std::size_t{message[2]} << 8) | message[3];
                // Top bits 00 mean STUN: 4 of its 20 header bytes are already read, which leaves
                // 16 plus the length. Otherwise the data is rounded up to four: length 1 gives (1
                // + 3) & ~3 = 4, a message of 8 bytes.
                const std::size_t rest = (message[0] >> 6) == 0 ? 16 + length : ((length + 3) & ~std::size_t{3});
                message.resize(4 + rest);
                if (boost::asio::read(stream, boost::asio::buffer(message.data() + 4, rest), error) != rest) break;
                ++echoed_;  // counted before it goes back, so whoever reads the echo sees the count
                boost::asio::write(stream, boost::asio::buffer(message), error);
                message.resize(4);
            }
            // Cleared before the stream closes its socket at the end of this round, so the
            // destructor does not shut down a number that may by then belong to another socket.
            connection_fd_ = -1;
        }
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connection_fd_{-1};
    std::atomic<bool> handshake_done_{false};
    std::atomic<int> echoed_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> alpn_;
    std::string server_name_;
    std::thread thread_;
};

}  // namespace tessel::test
