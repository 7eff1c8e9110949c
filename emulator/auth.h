#pragma once
// The OAuth client the emulator accepts, the access tokens it issued and the
// usage quota every API request counts against.
#include <mutex>
#include <string>
#include <unordered_map>

namespace emulator {

class Auth {
 public:
  // Loads DIR/credentials.json and DIR/tokens.json, creating the credentials at first start.
  std::string Load(const std::string& data_dir, long long token_ttl_seconds, long quota);

  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  long long token_ttl() const { return ttl_; }

  bool CredentialsMatch(const std::string& id, const std::string& secret) const;
  // A new 64-character token; `created_at` receives its issue time in Unix seconds.
  std::string IssueToken(long long* created_at);
  bool TokenValid(const std::string& token);
  void ExpireAllTokens();

  // Counts one API request; false when the quota is used up.
  bool ConsumeQuota();
  void ExhaustQuota();
  void ResetQuotaFault();

 private:
  void SaveTokens();  // with mu_ held

  std::string dir_;
  std::string client_id_, client_secret_;
  long long ttl_ = 7200;
  std::mutex mu_;
  std::unordered_map<std::string, long long> tokens_;  // SHA-256 of the token -> expiry (Unix seconds)
  long quota_ = 0;
  long used_ = 0;
  bool exhausted_ = false;
};

}  // namespace emulator
