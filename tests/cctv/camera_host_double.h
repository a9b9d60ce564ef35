/*
 * Runs a small TLS server on a background thread for as long as the object lives. The constructor
 * makes the certificate, binds a free port and starts the thread, so a client may connect as soon
 * as it returns. The thread takes one connection at a time, stores the request under a mutex and
 * sends the canned answer, while the test thread reads copies and counters. The destructor stops
 * and joins the thread before it frees what the thread uses.
 */
#pragma once
// A camera host for tests: HTTPS on 127.0.0.1 with a key and a self-signed
// certificate made on the spot, answering every request with one canned
// answer and keeping each request it read whole.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::testing {

class CameraHostDouble {
 public:
  // `answer` is the whole HTTP answer sent after each request.
  explicit CameraHostDouble(std::string answer) : answer_(std::move(answer)) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago to an hour ahead, so it is already in force when the first client
    // connects.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("camera-host"), -1, -1, 0);
    // The issuer equals the subject, which makes the certificate self-signed. All fields must be
    // set before X509_sign, because the signature covers them.
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() uses the context and the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~CameraHostDouble() {
    // serve() sees the flag at its next 20 ms poll, or after the connection it is handling. Only
    // after the join may the socket and the OpenSSL objects go.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // SHA-256 of the certificate's DER, lower-case hex.
  std::string pin() const {
    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free must release.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert_, &der);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(der, static_cast<std::size_t>(n), digest, &len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string hex;
    for (unsigned char b : digest) {
      // High half first: the byte 0xA7 gives 'a' and then '7'.
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }
  // Every request read (head and body), in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections whose TLS handshake failed.
  int failed_handshakes() const { return failed_handshakes_; }
  // The client gives up on a handshake before this side's accept returns, so
  // a count the test expects to have grown is read once it has (or after 5 s).
  int failed_handshakes_reaching(int expected) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (failed_handshakes_ < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return failed_handshakes_;
  }

  // The length is counted in bytes from the body: status 200 with "{}" announces Content-Length:
  // 2.
  static std::string json_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short wait lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that goes quiet holds each read for two seconds at most, so it cannot block the
      // destructor's join for good.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request = read_request(ssl);
        // A client that leaves after the handshake without sending anything is neither recorded
        // nor answered.
        if (!request.empty()) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        }
        SSL_shutdown(ssl);
      } else {
        ++failed_handshakes_;
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  static std::string read_request(SSL* ssl) {
    std::string data;
    char buffer[16384];
    // npos means that the end of the head has not been seen. With the blank line at offset 120 and
    // a length of 30, the request is complete at 120 + 4 + 30 = 154 bytes.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = data.find("\r\n\r\n");
      if (need == std::string::npos && head_end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = data.find("Content-Length: ");
        // A match past head_end belongs to the body and is ignored. The header name with its colon
        // and space is 16 characters long, and without the header the length stays 0, as for a
        // GET.
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        need = head_end + 4 + length;
      }
    }
    return data;
  }

  std::string answer_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_handshakes_{0};
  // Guards requests_, which both threads use; mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tavolin::testing
