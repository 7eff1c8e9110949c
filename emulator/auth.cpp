/*
 * Checks client credentials, issues and validates access tokens, and counts requests against a
 * quota. Load fills the state from the data directory and takes no lock, so it must finish before
 * other threads use the object. After that mu_ guards the token map and the quota fields, while
 * the credentials are only read. Tokens are kept as hashes, in memory and in tokens.json, so the
 * plain token exists only in IssueToken's return value.
 */
#include "auth.h"

#include <nlohmann/json.hpp>

#include "util.h"

namespace emulator {

std::string Auth::Load(const std::string& data_dir, long long token_ttl_seconds, long quota) {
  dir_ = data_dir;
  // Zero or a negative value keeps the default lifetime.
  if (token_ttl_seconds > 0) ttl_ = token_ttl_seconds;
  quota_ = quota;
  bool ok = false;
  std::string text = ReadWholeFile(dir_ + "/credentials.json", &ok);
  if (ok) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    // Both values must be non-empty; otherwise the pair is replaced as a whole below.
    if (j.is_object() && j.value("client_id", "").size() && j.value("client_secret", "").size()) {
      client_id_ = j["client_id"];
      client_secret_ = j["client_secret"];
    }
  }
  if (client_id_.empty()) {
    client_id_ = RandomHex(32);
    client_secret_ = RandomHex(32);
    nlohmann::json j = {{"client_id", client_id_}, {"client_secret", client_secret_}};
    if (!WriteFileAtomic(dir_ + "/credentials.json", j.dump(2) + "\n", 0600)) return "cannot write " + dir_ + "/credentials.json";
  }
  text = ReadWholeFile(dir_ + "/tokens.json", &ok);
  if (ok) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    // Expired entries may be loaded too: TokenValid refuses them by their time, and the next save
    // drops them.
    if (j.is_object())
      for (auto& [hash, expiry] : j.items())
        if (expiry.is_number_integer()) tokens_[hash] = expiry.get<long long>();
  }
  return {};
}

bool Auth::CredentialsMatch(const std::string& id, const std::string& secret) const {
  // Both comparisons run before the && so that a wrong id does not skip the check of the secret.
  bool id_ok = ConstantTimeEquals(id, client_id_);
  bool secret_ok = ConstantTimeEquals(secret, client_secret_);
  return id_ok && secret_ok;
}

std::string Auth::IssueToken(long long* created_at) {
  std::string token = RandomHex(32);
  long long now = UnixSeconds();
  *created_at = now;
  std::lock_guard lock(mu_);
  for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second <= now ? tokens_.erase(it) : std::next(it);
  // With now = 1000 and a lifetime of 7200 the expiry is 8200: the token is valid at 8199 and
  // refused at 8200.
  tokens_[Sha256Hex(token)] = now + ttl_;
  SaveTokens();
  return token;
}

bool Auth::TokenValid(const std::string& token) {
  if (token.empty()) return false;
  std::string hash = Sha256Hex(token);
  std::lock_guard lock(mu_);
  auto it = tokens_.find(hash);
  return it != tokens_.end() && it->second > UnixSeconds();
}

void Auth::ExpireAllTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  // Saving the empty map keeps the old tokens from returning after a restart.
  SaveTokens();
}

void Auth::SaveTokens() {
  // Expired tokens are dropped so the file does not grow with every exchange; a
  // token lost in a crash only means a new exchange, so no flush to the disk.
  const long long now = UnixSeconds();
  for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second <= now ? tokens_.erase(it) : std::next(it);
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [hash, expiry] : tokens_) j[hash] = expiry;
  WriteFileAtomic(dir_ + "/tokens.json", j.dump() + "\n", 0600, false);
}

// The forced fault comes first, so it also works with an unlimited quota (zero or less). With a
// quota of 3, three calls succeed and the fourth returns false without raising used_.
bool Auth::ConsumeQuota() {
  std::lock_guard lock(mu_);
  if (exhausted_) return false;
  if (quota_ <= 0) return true;
  if (used_ >= quota_) return false;
  ++used_;
  return true;
}

void Auth::ExhaustQuota() {
  std::lock_guard lock(mu_);
  exhausted_ = true;
}

// Lifts only the forced fault; used_ keeps its count, so a quota really used up stays used up.
void Auth::ResetQuotaFault() {
  std::lock_guard lock(mu_);
  exhausted_ = false;
}

}  // namespace emulator
