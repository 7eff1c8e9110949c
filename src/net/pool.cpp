#include "net/pool.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "frontend/settings.h"
#include "net/http.h"

namespace net {
namespace {

// Idle handles beyond this many are closed with their connections; the mount's
// fifty workers stay below it.
constexpr std::size_t kMaxIdle = 64;

std::atomic<std::uint64_t> g_sockets_opened{0};

thread_local bool t_fresh_connections = false;

// Taken by libcurl alone, around its shared DNS cache and TLS sessions.
struct ShareLocks {
  frontend::Mutex mu[CURL_LOCK_DATA_LAST];
};

ShareLocks& shareLocks() {
  static ShareLocks* locks = new ShareLocks;  // outlives every request, even at exit
  return *locks;
}

// Unchecked: libcurl takes the lock in one callback and lets go of it in the other.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) NO_THREAD_SAFETY_ANALYSIS {
  shareLocks().mu[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void*) NO_THREAD_SAFETY_ANALYSIS { shareLocks().mu[data].unlock(); }

struct Idle {
  frontend::Mutex mu;  // a leaf: nothing is locked or called out to under it
  std::vector<CURLM*> handles GUARDED_BY(mu);  // the most recently used last: its connections are the warmest
};

Idle& idle() {
  static Idle* i = new Idle;
  return *i;
}

std::string defaultCaSetting(CURLINFO what) {
  std::string out;
  if (CURL* h = curl_easy_init()) {
    char* value = nullptr;
    if (curl_easy_getinfo(h, what, &value) == CURLE_OK && value) out = value;
    curl_easy_cleanup(h);
  }
  return out;
}

X509_STORE* buildStore(const std::string& extra_file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A hashed directory is looked up lazily, one certificate when a chain needs
  // it; parsing the whole bundle instead would cost every start of the program.
  std::string dir = defaultCaSetting(CURLINFO_CAPATH);
  if (dir.empty()) dir = X509_get_default_cert_dir();
  std::error_code ec;
  const bool by_directory =
      !dir.empty() && std::filesystem::is_directory(dir, ec) && X509_STORE_load_path(store, dir.c_str()) == 1;
  if (!by_directory) {
    std::string file = defaultCaSetting(CURLINFO_CAINFO);
    if (file.empty()) file = X509_get_default_cert_file();
    if (!file.empty()) X509_STORE_load_file(store, file.c_str());
  }
  if (!extra_file.empty()) {
    BIO* bio = BIO_new_file(extra_file.c_str(), "r");
    if (!bio) {
      logging::Warning("cannot read the CA file " + extra_file);
    } else {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
      }
      BIO_free(bio);
    }
  }
  return store;
}

}  // namespace

ConnectionPool& ConnectionPool::Instance() {
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}

ConnectionPool::ConnectionPool() {
  share_ = curl_share_init();
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not shared here: libcurl's shared connection cache is not
  // safe across threads, so each pooled multi handle keeps its own.
}

FreshConnections::FreshConnections() : was_(t_fresh_connections) { t_fresh_connections = true; }
FreshConnections::~FreshConnections() { t_fresh_connections = was_; }

CURLM* ConnectionPool::Take() {
  if (!t_fresh_connections) {
    Idle& i = idle();
    frontend::MutexLock lock(i.mu);
    if (!i.handles.empty()) {
      CURLM* m = i.handles.back();
      i.handles.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void ConnectionPool::Give(CURLM* multi) {
  if (!multi) return;
  {
    Idle& i = idle();
    frontend::MutexLock lock(i.mu);
    if (i.handles.size() < kMaxIdle) {
      i.handles.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

namespace {

// The store every connection's TLS context verifies against, built once per CA file.
struct TrustStore {
  frontend::Mutex mu;  // a leaf: building the store locks nothing else
  X509_STORE* store GUARDED_BY(mu) = nullptr;
  std::string extra GUARDED_BY(mu);  // the CA file it was built with
};

}  // namespace

void UseTrustedCertificates(SSL_CTX* ctx) {
  static TrustStore trust;
  const std::string extra = frontend::ca_file();
  frontend::MutexLock lock(trust.mu);
  if (!trust.store || extra != trust.extra) {
    if (trust.store) X509_STORE_free(trust.store);
    trust.store = buildStore(extra);
    trust.extra = extra;
  }
  if (trust.store) SSL_CTX_set1_cert_store(ctx, trust.store);
}

curl_socket_t OpenCountedSocket(const struct curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) g_sockets_opened.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

std::uint64_t ConnectionsOpened() { return g_sockets_opened.load(std::memory_order_relaxed); }

}  // namespace net
