#include "web/Auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::string Hash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_TRUE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting));
  struct crypt_data data = {};
  return crypt_r(password, setting, &data);
}

// "Basic " and the base64 of user:password.
std::string Header(const std::string& credentials) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (size_t i = 0; i < credentials.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(credentials[i]) << 16;
    if (i + 1 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 1]) << 8;
    if (i + 2 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 2]);
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += i + 1 < credentials.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < credentials.size() ? k[n & 63] : '=';
  }
  return out;
}

TEST(ParseBasicAuth, DecodesAndRefuses) {
  std::string user, password;
  ASSERT_TRUE(ParseBasicAuth(Header("prom:se:cret"), &user, &password));
  EXPECT_EQ("prom", user);
  EXPECT_EQ("se:cret", password);  // the user name ends at the first ':'
  ASSERT_TRUE(ParseBasicAuth("basic   " + Header(":").substr(6) + " ", &user, &password));
  EXPECT_EQ("", user);
  for (const std::string& bad : {std::string(""), std::string("Basic"), std::string("Basic "),
                                std::string("Bearer cHJvbTpz"), Header("nocolon"),
                                std::string("Basic cHJvbTpz="), std::string("Basic cH=vbTpz"),
                                std::string("Basic cHJv!TpzZQ==")}) {
    EXPECT_FALSE(ParseBasicAuth(bad, &user, &password)) << bad;
  }
}

// A budget no test reaches.
constexpr double kUnlimited = 1e9;

TEST(Authenticator, ChecksPasswordsAndRemembersOnlyGoodOnes) {
  Authenticator auth(kUnlimited);
  EXPECT_EQ(Authenticator::kAllowed, auth.Check("", 0));  // no users: everyone
  auth.SetUsers({{"prom", Hash("secret")}, {"ops", Hash("other")}});
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {Header("prom:secret"), true},   {Header("ops:other"), true},
      {Header("prom:other"), false},   {Header("ops:secret"), false},
      {Header("nobody:secret"), false}, {Header("prom:secret\n"), false},
      {Header(std::string("prom:secret\0x", 13)), false},
      {"", false},                     {"Basic !!!!", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ok ? Authenticator::kAllowed : Authenticator::kDenied, auth.Check(c.header, 1))
        << c.header;

  // A wrong password and an unknown user both cost one bcrypt, like a right
  // one: the time does not tell which user names exist.
  unsigned long before = auth.bcrypt_runs();
  auth.Check(Header("nobody:x"), 1);
  EXPECT_EQ(before + 1, auth.bcrypt_runs());
  auth.Check(Header("prom:x"), 1);
  EXPECT_EQ(before + 2, auth.bcrypt_runs());
  auth.Check(Header("prom:x"), 1);  // failures are not remembered
  EXPECT_EQ(before + 3, auth.bcrypt_runs());

  // A verified password is remembered until it is kAuthCacheSeconds old.
  before = auth.bcrypt_runs();
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:secret"), 2));
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:secret"), 1 + kAuthCacheSeconds - 1));
  EXPECT_EQ(before, auth.bcrypt_runs());
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:secret"), 2 + kAuthCacheSeconds));
  EXPECT_EQ(before + 1, auth.bcrypt_runs());

  // New users: the old password is not remembered for them.
  auth.SetUsers({{"prom", Hash("new")}});
  EXPECT_EQ(Authenticator::kDenied, auth.Check(Header("prom:secret"), 3));
  EXPECT_EQ(Authenticator::kDenied, auth.Check(Header("ops:other"), 3));
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:new"), 3));
}

TEST(Authenticator, TheTableOfVerifiedPasswordsStaysBounded) {
  Authenticator auth(kUnlimited);
  std::map<std::string, std::string> users;
  std::string hash = Hash("pw");
  for (size_t i = 0; i < kAuthCacheEntries + 10; i++) users["u" + std::to_string(i)] = hash;
  auth.SetUsers(users);
  for (const auto& u : users) ASSERT_EQ(Authenticator::kAllowed, auth.Check(Header(u.first + ":pw"), 1));
  // Every one was verified; at most kAuthCacheEntries are remembered, so a
  // second round pays bcrypt again for some but still succeeds.
  unsigned long before = auth.bcrypt_runs();
  for (const auto& u : users) ASSERT_EQ(Authenticator::kAllowed, auth.Check(Header(u.first + ":pw"), 2));
  EXPECT_GT(auth.bcrypt_runs(), before);
}

TEST(Authenticator, SpendsAtMostItsBudgetOfBcryptEachSecond) {
  // A budget that the first check of each second uses up.
  Authenticator auth(1e-9);
  auth.SetUsers({{"prom", Hash("secret")}});
  EXPECT_EQ(Authenticator::kDenied, auth.Check(Header("prom:wrong"), 10));
  unsigned long runs = auth.bcrypt_runs();
  // The rest of that second: no bcrypt, whatever the password or user.
  EXPECT_EQ(Authenticator::kBusy, auth.Check(Header("prom:secret"), 10.5));
  EXPECT_EQ(Authenticator::kBusy, auth.Check(Header("nobody:x"), 10.9));
  EXPECT_EQ(runs, auth.bcrypt_runs());
  // Headers that carry no credentials cost nothing and are denied.
  EXPECT_EQ(Authenticator::kDenied, auth.Check("Basic !!", 10.9));
  // The next second has a budget again; a verified password is remembered
  // and passes while the budget is spent.
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:secret"), 11));
  EXPECT_EQ(Authenticator::kBusy, auth.Check(Header("prom:wrong"), 11.5));
  EXPECT_EQ(Authenticator::kAllowed, auth.Check(Header("prom:secret"), 11.5));
}

}  // namespace
}  // namespace tavrin
