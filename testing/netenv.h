/*
 * Gives client tests real peers on loopback: proxies run as child programs, and an HTTPS listener
 * runs on a thread of the test process. Proxy picks a port, launches the program through Proc and
 * probes with connectable until something answers; Proc holds the pid from spawn to reap. Key and
 * Cert own OpenSSL objects, make_cert fills a Cert, and TLSServer presents a finished pair, so
 * issuers come before the certificates they sign and certificates before the server. Destructors
 * stop the child and join the thread.
 */
#pragma once
// Real proxies (tinyproxy, microsocks) started on loopback
// with private settings, and a small TLS server with certificates made on the spot.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "testing/httpserver.h"

extern char** environ;

namespace brannox::testkit {

using namespace std::chrono_literals;

// The address the proxies connect out from, so a server can tell a proxied request by its peer.
inline constexpr const char* kProxyOut = "127.0.0.3";

// A completed handshake is the proof of listening. The probe closes at once, so the listener sees
// one short connection that carries no bytes.
inline bool connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child program, stopped and reaped on destruction.
class Proc {
 public:
  Proc() = default;
  // Two copies would both signal and reap the same pid.
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { Stop(); }

  // Starts argv with its output in log; "" when it runs, else why not.
  std::string Start(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts, because Proxy::Start reuses one log for its
    // retries.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec. Resetting both lets the SIGTERM from Stop
    // reach a child even when the test program blocks or ignores it.
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, &at, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
      // The pid is unspecified after a failed spawn; -1 makes Exited and Stop treat it as no
      // child.
      pid_ = -1;
      return argv[0] + ": " + std::strerror(rc);
    }
    return "";
  }

  // Reaps as a side effect. Once reaped, the number can be reused by the kernel, so it is
  // forgotten here and never signalled again.
  bool Exited() {
    if (pid_ <= 0) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Asks with SIGTERM, polls for up to 3 s, then kills and waits. A second call finds pid_ at -1
  // and does nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!Exited() && std::chrono::steady_clock::now() < until) ctx::Background()->WaitFor(10ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A proxy program on a free loopback port.
class Proxy {
 public:
  enum Kind { Tinyproxy, Microsocks };

  // "" when it listens, else why it could not be started (with its log).
  std::string Start(Kind kind, const std::string& dir, const std::string& user = "",
                    const std::string& pass = "") {
    kind_ = kind;
    user_ = user;
    pass_ = pass;
    std::string log = dir + (kind == Tinyproxy ? "/tinyproxy.log" : "/microsocks.log");
    // The port is chosen before the child binds it, so another process can take it in between;
    // each attempt picks a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testkit::FreePort();
      std::vector<std::string> argv;
      if (kind == Tinyproxy) {
        std::string conf = dir + "/tinyproxy.conf";
        std::ofstream f(conf);
        f << "Port " << port_ << "\nListen 127.0.0.1\nBind " << kProxyOut << "\nAllow 127.0.0.1\n"
          << "Timeout 30\nMaxClients 50\nDisableViaHeader Yes\nLogLevel Info\nLogFile \"" << log << "\"\n";
        if (!user.empty()) f << "BasicAuth " << user << " " << pass << "\n";
        // Closing flushes the settings to disk before the child opens them.
        f.close();
        // -d keeps tinyproxy in the foreground, so the pid Proc holds is the proxy itself.
        argv = {"tinyproxy", "-d", "-c", conf};
      } else {
        argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", kProxyOut};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
      }
      // A spawn error returns without a retry, since another port would not help a program that
      // cannot be run.
      if (std::string why = proc_.Start(argv, log); !why.empty()) return why;
      auto until = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < until) {
        if (connectable(port_)) return "";
        // A child that has died ends the wait early instead of using up the 5 s.
        if (proc_.Exited()) break;
        ctx::Background()->WaitFor(10ms);
      }
      proc_.Stop();
    }
    return argv0() + " did not start listening; its log:\n" + read_file(log);
  }

  // The proxy setting that reaches it.
  std::string setting() const {
    std::string auth = user_.empty() ? "" : user_ + ":" + pass_ + "@";
    return std::string(kind_ == Tinyproxy ? "http://" : "socks5://") + auth +
           "127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }

 private:
  std::string argv0() const { return kind_ == Tinyproxy ? "tinyproxy" : "microsocks"; }

  Kind kind_ = Tinyproxy;
  std::string user_, pass_;
  int port_ = 0;
  Proc proc_;
};

// --- TLS ---

struct Key {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  Key() = default;
  Key(const Key&) = delete;
  ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
  X509* x = X509_new();
  Cert() = default;
  Cert(const Cert&) = delete;
  ~Cert() { X509_free(x); }
};

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // No configuration database is attached, so value has to be complete inline text.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  // The certificate takes its own copy, hence the free below; -1 appends at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (itself when null), valid from `from` to `to` seconds
// around now.
inline void make_cert(Cert& c, const Key& key, const char* cn, const char* san, long from, long to, bool ca,
                      const Cert* issuer = nullptr, const Key* issuer_key = nullptr) {
  // Certificates of one issuer need distinct serial numbers. The counter is a plain static, so
  // calls must not overlap.
  static long serial = 1;
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x), serial++);
  // Both offsets are added to the present time: -7200 and -3600 make a certificate that expired an
  // hour ago.
  X509_gmtime_adj(X509_getm_notBefore(c.x), from);
  X509_gmtime_adj(X509_getm_notAfter(c.x), to);
  X509_set_pubkey(c.x, key.p);
  X509_NAME* name = X509_get_subject_name(c.x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer->x : c.x;
  // For a self-signed certificate this reads the subject set just above, so the order matters.
  X509_set_issuer_name(c.x, X509_get_subject_name(signer));
  if (ca) {
    add_ext(c.x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.x, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(c.x, signer, NID_ext_key_usage, "serverAuth");
  }
  if (san) add_ext(c.x, signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields set above. Pass issuer and
  // issuer_key together, or the signature will not match the named issuer.
  X509_sign(c.x, issuer_key ? issuer_key->p : key.p, EVP_sha256());
}

inline bool write_pem(const Cert& c, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  PEM_write_X509(f, c.x);
  std::fclose(f);
  return true;
}

// Accepts connections one at a time on 127.0.0.1: completes a handshake and answers "ok", or
// hangs up at once.
class TLSServer {
 public:
  enum Mode { Serve, HangUp };

  // The context takes its own references, so cert and key need not outlive the server.
  TLSServer(const Cert& cert, const Key& key, Mode mode) : mode_(mode) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x);
    SSL_CTX_use_PrivateKey(ctx_, key.p);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because loop reads the descriptors, the mode and the context.
    thread_ = std::thread([this] { loop(); });
  }
  TLSServer(const TLSServer&) = delete;
  ~TLSServer() {
    // The write wakes the endless poll. Joining before the closes keeps the descriptors and
    // context valid while a connection is still being served.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const char* host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/";
  }

 private:
  void loop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Bounds each read at 5 s, so a silent client cannot hold the single thread for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (mode_ == Serve) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char buf[4096];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
          }
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          // The size less one leaves out the literal's closing NUL, matching the declared two-byte
          // body.
          SSL_write(ssl, reply, sizeof reply - 1);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // OpenSSL keeps errors per thread; a failed handshake must not leave some behind for the
        // next connection.
        ERR_clear_error();
      }
      ::close(c);
    }
  }

  Mode mode_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brannox::testkit
