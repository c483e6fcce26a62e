// Auth.h -- basic authentication against the web configuration's users.
//
// Passwords are checked with bcrypt (crypt_r of libxcrypt). A wrong user
// name costs the same bcrypt as a wrong password (a dummy hash of the users'
// highest cost), so the answer's time does not tell which names exist. A
// verified password is remembered as a salted SHA-256 of user, password and
// stored hash for a bounded time, in a bounded table, so that a scraper does
// not pay bcrypt on every request.
//
// bcrypt runs on the event loop and is slow by design (about 90 ms at cost 10
// here), so it gets a budget: at most kBcryptBudget seconds of it in every
// second. A request whose password is not remembered while the budget is
// spent is answered "busy" (429) without a check, so that a flood of wrong
// passwords cannot hold up the probes; remembered passwords still pass.

#ifndef TAVRIN_EXPORTER_AUTH_H
#define TAVRIN_EXPORTER_AUTH_H

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

struct crypt_data;

namespace tavrin {

// How long a verified password is remembered, and how many at most.
constexpr double kAuthCacheSeconds = 300;
constexpr size_t kAuthCacheEntries = 1024;
// Seconds of bcrypt allowed in each second.
constexpr double kBcryptBudget = 0.25;

class Authenticator {
 public:
  enum Verdict { kAllowed, kDenied, kBusy };

  explicit Authenticator(double budget = kBcryptBudget);
  ~Authenticator();

  // The users (name -> bcrypt hash); forgets every remembered password.
  void SetUsers(const std::map<std::string, std::string>& users);
  bool enabled() const { return !users_.empty(); }

  // Checks the value of an Authorization header ("Basic BASE64"); now is
  // in seconds on a monotonic clock.
  Verdict Check(const std::string& authorization, double now);

  // Bcrypt runs this request made (for the tests of the cache).
  unsigned long bcrypt_runs() const { return bcrypt_runs_; }

 private:
  std::string CacheKey(const std::string& user, const std::string& password,
                       const std::string& hash) const;
  bool Bcrypt(const std::string& password, const std::string& hash);

  std::map<std::string, std::string> users_;
  std::string dummy_hash_;
  std::string salt_;  // random, so remembered keys mean nothing elsewhere
  std::unordered_map<std::string, double> verified_;  // key -> until when
  std::unique_ptr<crypt_data> crypt_;
  unsigned long bcrypt_runs_ = 0;
  double budget_;
  double window_start_ = -1e18;  // the second the budget counts in
  double spent_ = 0;             // seconds of bcrypt in it
};

// Decodes the credentials of a basic Authorization header value; false when
// it is not "Basic" with valid base64 of "user:password".
bool ParseBasicAuth(const std::string& value, std::string* user, std::string* password);

}  // namespace tavrin

#endif
