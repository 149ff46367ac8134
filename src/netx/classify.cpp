#include "netx/classify.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "ctx/ctx.h"
#include "netx/internal.h"
#include "netx/url.h"
#include "strx/strx.h"

namespace brannox::netx {

namespace {

using fault::Kind;

struct Class {
  Kind kind;
  const char* token;
};

// Title case of a method, as the error's operation: "Post", "Get".
std::string op_of(std::string method) {
  for (std::size_t i = 1; i < method.size(); ++i) {
    method[i] = strx::LowerASCII(method[i]);
  }
  return method;
}

// libcurl keeps the last connect error in os_errno even when a later step failed for another
// reason (another address answered, then the read timed out); only these codes own it.
bool owns_errno(int code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

bool tls_failure(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

std::optional<Class> certificate(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Class{fault::KindUnreachable, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Class{fault::KindUnreachable, "CERT_HAS_EXPIRED"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Class{fault::KindUnreachable, "ERR_TLS_CERT_ALTNAME_INVALID"};
    default:
      return Class{fault::KindUnreachable, "EPROTO"};
  }
}

// The tokens for a system error number: refused, reset, unreachable, timed out.
std::optional<Class> from_errno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Class{fault::KindUnreachable, "ECONNREFUSED"};
    // A write into a connection the peer already closed is the same event seen from the sender.
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return Class{fault::KindUnreachable, "ECONNRESET"};
    case EHOSTUNREACH:
      return Class{fault::KindUnreachable, "EHOSTUNREACH"};
    case ENETUNREACH:
      return Class{fault::KindUnreachable, "ENETUNREACH"};
    case ETIMEDOUT:
      return Class{fault::KindTimeout, "ETIMEDOUT"};
    default:
      return std::nullopt;
  }
}

// The tokens for what libcurl reported: name lookup, certificates, TLS, then the socket.
std::optional<Class> from_failure(const Failure& f) {
  if (f.code == CURLE_COULDNT_RESOLVE_HOST || f.code == CURLE_COULDNT_RESOLVE_PROXY) {
#ifdef EAI_NODATA
    if (f.lookup == EAI_NODATA) return Class{fault::KindUnreachable, "ENOTFOUND"};
#endif
    if (f.lookup == EAI_NONAME) return Class{fault::KindUnreachable, "ENOTFOUND"};
    return Class{fault::KindUnreachable, "EAI_AGAIN"};
  }
  if (f.code == CURLE_PEER_FAILED_VERIFICATION) return certificate(f.verify);
  int err = owns_errno(f.code) ? f.os_errno : 0;
  if (tls_failure(f.code) && err == 0 && !f.eof) return Class{fault::KindUnreachable, "EPROTO"};
  if (auto c = from_errno(err)) return c;
  if (f.code == CURLE_GOT_NOTHING || f.code == CURLE_PARTIAL_FILE || f.eof) {
    return Class{fault::KindUnreachable, "ECONNRESET"};
  }
  if (f.code == CURLE_OPERATION_TIMEDOUT) return Class{fault::KindTimeout, "ETIMEDOUT"};
  return std::nullopt;
}

}  // namespace

TransferError::TransferError(std::string method, std::string url, Err cause, std::optional<Failure> failure)
    : op_(op_of(std::move(method))), url_(std::move(url)), cause_(std::move(cause)), failure_(failure) {}

std::string TransferError::Text() const {
  return fmt::format("{} {}: {}", op_, strx::Quote(RedactPassword(url_)), cause_.Text());
}

Err transferFailure(std::string method, std::string url, const Failure& f, std::string detail) {
  Err sys = owns_errno(f.code) && f.os_errno != 0 ? fault::FromErrno(f.os_errno) : Err();
  Err cause(std::make_shared<fault::TextError>(std::move(detail), std::move(sys)));
  return Err(std::make_shared<TransferError>(std::move(method), std::move(url), std::move(cause), f));
}

Err innermost(const Err& err) {
  Err e = err;
  while (Err next = e.Unwrap()) e = next;
  return e;
}

fault::Error classify(const Err& err) {
  fault::Error out;
  out.Kind = fault::KindUnreachable;
  out.Err = err;
  auto set = [&](Class c) {
    out.Kind = c.kind;
    out.Token = c.token;
  };
  if (fault::Is(err, ctx::Canceled())) {
    set({fault::KindCanceled, "ECANCELED"});
    return out;
  }
  if (fault::Is(err, ctx::DeadlineExceeded())) {
    set({fault::KindTimeout, "ETIMEDOUT"});
    return out;
  }
  if (auto t = fault::As<TransferError>(err); t && t->failure()) {
    if (auto c = from_failure(*t->failure())) {
      set(*c);
      return out;
    }
  } else if (auto e = fault::As<fault::Errno>(err)) {
    // Socket errors that did not come through libcurl (a connection taken over after a handshake).
    if (auto c = from_errno(e->Code())) {
      set(*c);
      return out;
    }
  }
  if (fault::Is(err, fault::EndOfInput())) {
    set({fault::KindUnreachable, "ECONNRESET"});
    return out;
  }
  if (err.Text().find("stopped after 10 redirects") != std::string::npos) {
    set({fault::KindProtocolError, "too many redirects"});
    return out;
  }
  out.Token = innermost(err).Text();
  return out;
}

bool failedAtProxy(const Err& err) {
  auto t = fault::As<TransferError>(err);
  return t && t->failure() && t->failure()->proxy;
}

}  // namespace brannox::netx
