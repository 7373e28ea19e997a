// tolvane against a real HTTPS service (nginx on loopback, with a certificate
// authority made for the test): which certificates are trusted, redirects
// that would leave TLS, and many requests in flight over HTTP/2 and HTTP/1.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "mock_service.h"
#include "run_fixture.h"
#include "tls_service.h"

namespace {

using Protocol = TlsService::Protocol;

std::string reply_body() { return fmt::format(R"({{"answers":{}}})", ok_answer()); }

std::string answered_line(const std::string& record) {
  return fmt::format(R"({{"record":"{}","answers":{}}})", record, ok_answer()) + "\n";
}

// `tolvane map` of `input` against `base_url`, with `env` added to the run's environment.
ProcessResult run_map(const std::string& base_url, const std::map<std::string, std::string>& env,
                      std::string input, const std::vector<std::string>& options) {
  RunFixture fixture(base_url);
  ProcessOptions process = fixture.options(std::move(input));
  process.env.insert(env.begin(), env.end());
  process.timeout_seconds = 100;
  std::vector<std::string> args = {"map", "-q", std::string(kMapQuestions)};
  args.insert(args.end(), options.begin(), options.end());
  ProcessResult result = run_tolvane(args, process);
  result.err = normalise_elapsed(result.err);
  return result;
}

struct TrustCase {
  const char* name;
  enum class Trust { CertFile, CertDir, SystemOnly, OtherAuthority } trust;
  const char* host;  // the server certificate names "localhost" only
  const char* path;  // see tls_service.h
  bool answered;
  const char* scheme = "https";  // scheme names are case-insensitive
  friend void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }
};

class Trust : public testing::TestWithParam<TrustCase> {};

// A certificate is checked against OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR replace; anything refused ends the record as
// a connection failure, and so does a redirect from https to plain http,
// before anything reaches the plain address.
TEST_P(Trust, CertificatesAndRedirects) {
  const TrustCase& c = GetParam();
  MockService plain([](const MockRequest&) { return answer_reply(ok_answer()); });
  TlsService service(reply_body(), plain.base_url());
  std::map<std::string, std::string> env;
  switch (c.trust) {
    case TrustCase::Trust::CertFile: env["SSL_CERT_FILE"] = service.ca_file(); break;
    case TrustCase::Trust::CertDir: env["SSL_CERT_DIR"] = service.ca_dir(); break;
    case TrustCase::Trust::SystemOnly: break;
    case TrustCase::Trust::OtherAuthority: env["SSL_CERT_FILE"] = service.other_ca_file(); break;
  }
  const std::string base_url = fmt::format("{}://{}:{}{}", c.scheme, c.host, service.port(Protocol::Http2), c.path);

  // A refused case fails every attempt at once, and ends when the retries are
  // used up. The fixture's request timeout, far beyond them, is only a safety
  // net: however long loading the trust store takes, the cause is never the
  // timeout.
  ProcessResult result = run_map(base_url, env, "x\n", {});

  if (c.answered) {
    EXPECT_EQ(result.out, answered_line("x"));
    EXPECT_EQ(result.err, summary_line("1 records, 1 answered, 0 skipped, 0 failed"));
    EXPECT_EQ(result.status, 0);
  } else {
    EXPECT_EQ(result.out,
              R"json({"record":"x","outcome":"failed","reason":"service unavailable (connection failed)"})json" "\n");
    EXPECT_EQ(result.err, "tolvane: line 1: service unavailable (connection failed)\n" +
                              summary_line("1 records, 0 answered, 0 skipped, 1 failed"));
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Https, Trust,
    testing::Values(TrustCase{"CertFile", TrustCase::Trust::CertFile, "localhost", "/api", true},
                    TrustCase{"CertDir", TrustCase::Trust::CertDir, "localhost", "/api", true},
                    TrustCase{"SystemBundleAlone", TrustCase::Trust::SystemOnly, "localhost", "/api", false},
                    TrustCase{"OtherAuthority", TrustCase::Trust::OtherAuthority, "localhost", "/api", false},
                    TrustCase{"HostNameMismatch", TrustCase::Trust::CertFile, "127.0.0.1", "/api", false},
                    TrustCase{"RedirectWithinHttps", TrustCase::Trust::CertFile, "localhost", "/moved", true},
                    TrustCase{"TwoRedirectsWithinHttps", TrustCase::Trust::CertFile, "localhost", "/twice", true},
                    TrustCase{"RedirectToPlainHttp", TrustCase::Trust::CertFile, "localhost", "/redirect", false},
                    TrustCase{"UpperCaseSchemeRedirectToPlainHttp", TrustCase::Trust::CertFile, "localhost",
                              "/redirect", false, "HTTPS"}),
    CaseName{});

struct LoadCase {
  const char* name;
  Protocol protocol;
  int records;
  int concurrency;
  std::size_t most_connections;
  // When not 0: the service holds the requests after the first two until this
  // many have arrived. Until a first reply shows that the service speaks
  // HTTP/1.1 only, the client opens two connections; after it, one for every
  // request in flight.
  std::size_t held_together = 0;
  friend void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }
};

class ManyInFlight : public testing::TestWithParam<LoadCase> {};

// Every record is answered, in input order, over few connections that are
// reused: over HTTP/1.1 at most one per request in flight, over HTTP/2 only
// as many as the streams in flight need. Over HTTP/1.1 the requests are in
// flight together, not two at a time.
TEST_P(ManyInFlight, EveryRecordIsAnsweredInOrderOverFewConnections) {
  const LoadCase& c = GetParam();
  MockService held(gather_first(c.held_together, [](const MockRequest&) { return answer_reply(ok_answer()); }, 2));
  TlsService service(reply_body(), held.base_url());
  std::string input;
  std::string expected;
  for (int i = 1; i <= c.records; ++i) {
    const std::string record = fmt::format("record {}", i);
    input += record + "\n";
    expected += answered_line(record);
  }

  // A request may wait for a free stream or connection, and that wait counts
  // against its time: a generous one keeps a busy machine from failing it.
  const std::string path = c.held_together != 0 ? "/proxy" : "/api";
  ProcessResult result = run_map(service.base_url(c.protocol) + path, {{"SSL_CERT_FILE", service.ca_file()}},
                                 input, {"--concurrency", std::to_string(c.concurrency), "--request-timeout", "60s"});

  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, summary_line(fmt::format("{0} records, {0} answered, 0 skipped, 0 failed", c.records)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(service.requests(c.protocol, c.records), static_cast<std::size_t>(c.records));
  EXPECT_LE(service.connections(c.protocol), c.most_connections);
  if (c.held_together != 0) {
    EXPECT_GE(held.peak_in_flight(), c.held_together);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Https, ManyInFlight,
    // 1000 streams take ten connections at the client's 100 streams each
    // (nginx allows 128); one more may open while another is replaced.
    testing::Values(LoadCase{"Http2", Protocol::Http2, 5000, 1000, 11},
                    LoadCase{"Http1Only", Protocol::Http1, 2000, 300, 300},
                    LoadCase{"Http1OnlyAllAtOnce", Protocol::Http1, 40, 40, 40, 38}),
    CaseName{});

}  // namespace
