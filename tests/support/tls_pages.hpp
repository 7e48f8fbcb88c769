/*
 * Serves a fixed table of pages over TLS on a loopback port, for as long as one object lives. The
 * constructor builds the certificate, binds the port and starts an accepting thread, which hands
 * each connection to a thread of its own. Those threads read the page table and the TLS context
 * without a lock, since neither changes after construction. The destructor joins them all before
 * it frees the context.
 */
#pragma once
// A loopback HTTPS server of fixed pages for the real Chromium: a self-signed certificate made at
// start (the test wrapper passes --ignore-certificate-errors), one thread per connection, each
// request answered and the connection closed. Paths not in the table get 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace test_support {

class TlsPages {
public:
    // path → (content type, body)
    using Pages = std::map<std::string, std::pair<std::string, std::string>>;

    explicit TlsPages(Pages pages) : pages_(std::move(pages)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one hour ago until 24 hours from now, counted from construction.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("site.test"), -1, -1, 0);
        // The issuer is the subject itself, which makes the certificate self-signed. The signature
        // covers every field set above, so signing has to come last.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context took its own references to both, so dropping these leaves it usable.
        X509_free(cert);
        EVP_PKEY_free(key);
        auto bound = bind_loopback(true, 256);
        port = bound->port;
        listener_ = std::move(bound->fd);
        // Started last, because run uses the listener at once.
        accept_ = std::jthread([this] { run(); });
    }
    ~TlsPages() {
        // The flag is set before the shutdown wakes accept, so run sees it and returns. Once that
        // thread is joined no new connection can be added, and clearing the vector joins the ones
        // still being served.
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        accept_.join();
        std::lock_guard lock(mu_);
        conns_.clear();
        SSL_CTX_free(ctx_);
    }
    TlsPages(const TlsPages&) = delete;
    TlsPages& operator=(const TlsPages&) = delete;

    std::uint16_t port = 0;
    std::atomic<int> requests{0};

private:
    void run() {
        while (!stop_) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        common::UniqueFd owned(fd);
        // A read waits ten seconds at most, so a browser that holds a connection open without
        // sending cannot block the join in the destructor for good.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1", and the
            // query is then cut to leave "/a". A head with no space at all is taken as "/".
            auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
            if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
            ++requests;
            std::string reply;
            if (auto it = pages_.find(path); it != pages_.end())
                reply = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.first +
                        "\r\nContent-Length: " + std::to_string(it->second.second.size()) + "\r\nConnection: close\r\n\r\n" +
                        it->second.second;
            else
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
        // SSL_free leaves the socket open, as SSL_set_fd does not pass on its ownership; `owned`
        // still holds it.
        SSL_free(ssl);
    }

    Pages pages_;
    SSL_CTX* ctx_ = nullptr;
    common::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::jthread> conns_;
    std::jthread accept_;
};

} // namespace test_support
