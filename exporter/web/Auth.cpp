// Auth.cpp -- bcrypt checks, the dummy hash and the table of verified
// passwords.

#include "web/Auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tavrin {

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 with padding, as browsers and Prometheus send it.
bool Base64Decode(const std::string& in, std::string* out) {
  if (in.empty() || in.size() % 4) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        pad++;
      } else if (pad) {
        return false;  // data after padding
      } else if ((v[k] = Base64Value(c)) < 0) {
        return false;
      }
    }
    unsigned int n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

int Cost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace

bool ParseBasicAuth(const std::string& value, std::string* user, std::string* password) {
  // The scheme is case-insensitive; one or more blanks follow it.
  if (value.size() < 6 || strncasecmp(value.c_str(), "basic ", 6) != 0) return false;
  size_t start = value.find_first_not_of(' ', 6);
  if (start == std::string::npos) return false;
  size_t end = value.find_last_not_of(' ');
  std::string decoded;
  if (!Base64Decode(value.substr(start, end + 1 - start), &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

namespace {

// The kernel's random bytes. Not OpenSSL's generator: starting that loads
// its configuration and providers, megabytes of resident pages in every
// exporter, also one that never checks a password.
void RandomBytes(unsigned char* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // Without randomness the cache key could be guessed.
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

Authenticator::Authenticator(double budget) : crypt_(new crypt_data), budget_(budget) {
  unsigned char salt[16];
  RandomBytes(salt, sizeof salt);
  salt_.assign(reinterpret_cast<char*>(salt), sizeof salt);
}

Authenticator::~Authenticator() = default;

void Authenticator::SetUsers(const std::map<std::string, std::string>& users) {
  verified_.clear();
  if (users == users_ && !dummy_hash_.empty()) return;
  users_ = users;
  dummy_hash_.clear();
  if (users_.empty()) return;
  int cost = 4;
  for (const auto& u : users_) cost = std::max(cost, Cost(u.second));
  // A hash of random bytes with a random salt: no password matches it.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  unsigned char secret[16];
  RandomBytes(secret, sizeof secret);
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
    memset(crypt_.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(std::string(reinterpret_cast<char*>(secret), 8).c_str(), setting,
                            crypt_.get());
    if (h && h[0] == '$') dummy_hash_ = h;
  }
  // Without a dummy hash the first user's stands in: the time stays the
  // same and no password of an unknown name is accepted (see Check).
  if (dummy_hash_.empty()) dummy_hash_ = users_.begin()->second;
}

std::string Authenticator::CacheKey(const std::string& user, const std::string& password,
                                    const std::string& hash) const {
  std::string input = salt_;
  input += user;
  input.push_back('\0');
  input += password;
  input.push_back('\0');
  input += hash;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr)) return "";
  OPENSSL_cleanse(&input[0], input.size());
  return std::string(reinterpret_cast<char*>(digest), length);
}

bool Authenticator::Bcrypt(const std::string& password, const std::string& hash) {
  bcrypt_runs_++;
  memset(crypt_.get(), 0, sizeof(crypt_data));
  // bcrypt reads at most 72 bytes and stops at a NUL; a password holding NUL
  // could only match a shorter one.
  if (password.find('\0') != std::string::npos) {
    crypt_r("", hash.c_str(), crypt_.get());
    return false;
  }
  const char* h = crypt_r(password.c_str(), hash.c_str(), crypt_.get());
  return h && strlen(h) == hash.size() && CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
}

Authenticator::Verdict Authenticator::Check(const std::string& authorization, double now) {
  if (users_.empty()) return kAllowed;
  std::string user, password;
  if (!ParseBasicAuth(authorization, &user, &password)) return kDenied;
  auto it = users_.find(user);
  bool known = it != users_.end();
  const std::string& hash = known ? it->second : dummy_hash_;
  std::string key = CacheKey(user, password, hash);
  auto cached = verified_.find(key);
  if (known && !key.empty() && cached != verified_.end()) {
    if (cached->second > now) {
      OPENSSL_cleanse(&password[0], password.size());
      return kAllowed;
    }
    verified_.erase(cached);
  }
  if (now - window_start_ >= 1) {
    window_start_ = now;
    spent_ = 0;
  }
  if (spent_ >= budget_) {
    OPENSSL_cleanse(&password[0], password.size());
    return kBusy;
  }
  auto start = std::chrono::steady_clock::now();
  bool ok = Bcrypt(password, hash) && known;
  spent_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  OPENSSL_cleanse(&password[0], password.size());
  if (!ok || key.empty()) return kDenied;
  if (verified_.size() >= kAuthCacheEntries) {
    for (auto e = verified_.begin(); e != verified_.end();) {
      e = e->second <= now ? verified_.erase(e) : std::next(e);
    }
    if (verified_.size() >= kAuthCacheEntries) verified_.clear();
  }
  verified_[key] = now + kAuthCacheSeconds;
  return kAllowed;
}

}  // namespace tavrin
