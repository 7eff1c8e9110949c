/*
 * Small helpers for random text, hashing, time, decoding, files and JSON output. They share no
 * changing state and can be called in any order. Failures are reported in different ways: missing
 * randomness throws, decoding and reading use an `ok` flag, and writing returns false.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emulator {

// RAND_bytes returns 1 only on success. Throwing on anything else keeps an unfilled buffer from
// being used as a random value.
static void Random(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no randomness available");
}

// Each byte gives two digits, so RandomHex(8) returns 16 characters.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  Random(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string RandomName(std::size_t length) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char c;
    Random(&c, 1);
    // The four values 252 to 255 are drawn again; taken modulo 36 they would make "a" to "d"
    // slightly more likely than the rest.
    if (c < 252) out += alphabet[c % 36];  // 252 = 7*36: no bias
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The size check has to come first, since CRYPTO_memcmp reads a.size() bytes from both sides. Only
// the comparison of contents takes constant time; differing lengths return at once.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is in UTC. For 1500 ms after the epoch, secs is 1 and the remainder 500, giving
// "1970-01-01T00:00:01.500Z".
std::string IsoMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

long long UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ErrnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form: its answer, in buffer or constant
}

// Line breaks and spaces are removed before the length check. Empty input is valid and gives an
// empty result with *ok true, so callers need the flag to tell it from a failure.
std::string Base64Decode(std::string_view in, bool* ok) {
  std::string clean;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  *ok = clean.size() % 4 == 0;
  if (!*ok) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) {
    *ok = false;
    return {};
  }
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  if (!clean.empty() && clean.back() == '=') out.pop_back();
  // For "TQ==" the decoder returns three bytes, "M" and two zeros; each "=" removes one, which
  // leaves "M".
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') out.pop_back();
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in a single pass, so "%2541" becomes "%41" and is not decoded again. A percent sign
// without two hex digits after it is copied as it stands.
std::string PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The first match wins: "a=1&a=2" gives "1". A name without "=" counts as found with an empty
// value, so `found` is what tells it from an absent one. Pairs are split before decoding, so an
// encoded "&" or "=" stays part of its name or value.
std::string QueryValue(std::string_view query, std::string_view name, bool* found) {
  if (found) *found = false;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    std::size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key == name) {
      if (found) *found = true;
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    }
    pos = amp + 1;
  }
  return {};
}

// The flag tells whether the file could be opened, which separates an empty file from a missing
// one.
std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary file lies in the target's directory because rename cannot cross file systems.
// Until the rename the old target stays untouched, and each failure path after creation removes
// the temporary file. The fchmod below sets the exact mode, since the one given to open is reduced
// by the umask.
bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode, bool sync) {
  // Named apart from the target, so that a target of the longest allowed name still fits.
  const std::size_t slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".tmp." + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  ::fchmod(fd, mode);
  // The order matters: data is flushed and the file closed before the rename makes it visible, and
  // an error reported by close still prevents that.
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Only ASCII letters change, whatever the locale; other bytes are kept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
// A separate overload is needed because converting to the plain json type would sort the keys.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace emulator
