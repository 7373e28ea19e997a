/*
 * Runs a local nginx over TLS for tests, with everything in a temporary directory: openssl makes a
 * test authority that signs a localhost server certificate, a second unrelated authority, and a
 * hashed directory holding the first. The constructor makes the certificates once, then tries up
 * to five times to start nginx on two fresh loopback ports, one with http2 and one without; the
 * destructor kills nginx's process group. Tests inspect traffic through the access log, each line
 * holding the port and nginx's connection serial, to count requests and distinct connections per
 * port.
 */
#include "tls_service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "process_group.h"

namespace {

// `name` on PATH or in the system directories a user's PATH often lacks.
std::string find_program(const std::string& name) {
  // PATH comes first, so a copy the user put there wins over the system directories; empty entries
  // are skipped.
  std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  directories += ":/usr/sbin:/usr/local/sbin:/sbin:/opt/homebrew/bin";
  std::istringstream list(directories);
  for (std::string directory; std::getline(list, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is missing (scripts/install-deps installs it)");
}

// Two ports on 127.0.0.1 that were free a moment ago.
std::pair<int, int> free_ports() {
  int ports[2] = {0, 0};
  int fds[2] = {-1, -1};
  // Binding to port 0 has the kernel pick a free port, read back with getsockname; a failed socket
  // or bind leaves that port 0.
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ports[i] = ntohs(address.sin_port);
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Both sockets stay open until both ports are read, so the two differ; once closed, another
  // process may take them, which the constructor's retries allow for.
  return {ports[0], ports[1]};
}

// Text inside one of nginx's single-quoted strings.
std::string nginx_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Quotes and backslashes get a backslash before them: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// The authority section makes a certificate that may sign others; the server section makes a leaf
// for serverAuth whose subjectAltName is localhost, the host base_url uses. prompt = no lets -subj
// supply the names without questions.
constexpr std::string_view kOpensslConfig = R"([req]
distinguished_name = name
prompt = no
[name]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

}  // namespace

TlsService::TlsService(std::string reply_body, std::string plain_service) {
  make_certificates();
  // A port taken by someone else between our check and nginx's bind makes
  // nginx stop at once; new ports then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // start_nginx returns false only when nginx ended before writing its pid file (a port taken,
    // for one); a minute without the pid file throws instead.
    if (start_nginx(reply_body, plain_service)) return;
  }
  throw std::runtime_error("nginx did not start: " + read_file(dir_.path() + "/error.log"));
}

TlsService::~TlsService() { stop_nginx(); }

void TlsService::make_certificates() {
  const std::string openssl = find_program("openssl");
  const std::string config = dir_.write("openssl.cnf", std::string(kOpensslConfig));
  const std::string d = dir_.path() + "/";
  // Any nonzero status throws with openssl's standard error, so setup fails before a test sees
  // incomplete certificates; standard output is returned for the hash below.
  auto run = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env = {{"OPENSSL_CONF", config}};
    ProcessResult result = run_process(openssl, args, options);
    if (result.status != 0) {
      throw std::runtime_error(fmt::format("openssl {} failed: {}", args.front(), result.err));
    }
    return result.out;
  };
  // Each key is a fresh P-256 key left unencrypted (-nodes), so nginx reads it without a
  // passphrase.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto authority = [&](const std::string& name, const std::string& subject) {
    std::vector<std::string> args = {"req", "-x509", "-config", config, "-extensions", "authority"};
    args.insert(args.end(), new_key.begin(), new_key.end());
    // Certificates last two days, well beyond one run.
    args.insert(args.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "2", "-subj", subject});
    run(args);
    return d + name + ".pem";
  };
  ca_file_ = authority("ca", "/CN=tolvane test authority");
  // It signs nothing here: a client that trusts only this authority cannot verify the server.
  other_ca_file_ = authority("other-ca", "/CN=tolvane other authority");

  std::vector<std::string> request = {"req", "-new", "-config", config};
  request.insert(request.end(), new_key.begin(), new_key.end());
  request.insert(request.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"});
  // The request is then signed by the first authority's key with the server extensions, giving
  // server.pem.
  run(request);
  run({"x509", "-req", "-in", d + "server.csr", "-CA", ca_file_, "-CAkey", d + "ca.key", "-set_serial", "2",
       "-days", "2", "-extfile", config, "-extensions", "server", "-out", d + "server.pem"});

  // OpenSSL finds a certificate in a directory by its subject hash: {hash}.0.
  std::string hash = run({"x509", "-hash", "-noout", "-in", ca_file_});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  ca_dir_ = d + "authorities";
  // The hash, stripped of its line end, names the file: a hash of 1a2b3c4d gives
  // authorities/1a2b3c4d.0.
  dir_.write("authorities/" + hash + ".0", read_file(ca_file_));
}

bool TlsService::start_nginx(const std::string& reply_body, const std::string& plain_service) {
  const std::string nginx = find_program("nginx");
  // New ports on every attempt, so a port lost to another process is not tried again.
  std::tie(http2_port_, http1_port_) = free_ports();
  const std::string& d = dir_.path();
  // A pid file left by an earlier attempt would look like readiness in the loop below, so it is
  // removed first.
  std::filesystem::remove(d + "/nginx.pid");
  // Both servers share these locations. /twice redirects to /moved, which redirects to /api;
  // $server_port keeps each redirect on the port the request came in on. {1} is the plain
  // service's URL, used both as a redirect target and as the proxy upstream.
  const std::string locations = fmt::format(
      "    location = /api/v1/mardel {{ default_type application/json; return 200 {0}; }}\n"
      "    location = /moved/v1/mardel {{ return 307 https://localhost:$server_port/api/v1/mardel; }}\n"
      "    location = /twice/v1/mardel {{ return 307 https://localhost:$server_port/moved/v1/mardel; }}\n"
      "    location = /redirect/v1/mardel {{ return 307 {1}; }}\n"
      // A request held there may wait long: only the client gives up on it.
      "    location = /proxy/v1/mardel {{ proxy_pass {1}; proxy_read_timeout 600s; }}\n",
      nginx_quoted(reply_body), nginx_quoted(plain_service + "/v1/mardel"));
  // One process (no workers, so no user to switch to when run as root), in
  // the foreground, with every path it writes inside the temporary directory.
  const std::string config = dir_.write(
      "nginx.conf",
      fmt::format("daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log warn;\n"
                  "events {{ worker_connections 1024; }}\n"
                  "http {{\n"
                  "  log_format served '$server_port $connection';\n"
                  "  access_log {0}/access.log served;\n"
                  "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
                  "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
                  "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
                  "  http2_max_concurrent_streams 128;\n"
                  "  ssl_certificate {0}/server.pem;\n  ssl_certificate_key {0}/server.key;\n"
                  "  server {{\n    listen 127.0.0.1:{1} ssl http2 backlog=1024;\n{3}  }}\n"
                  "  server {{\n    listen 127.0.0.1:{2} ssl backlog=1024;\n{3}  }}\n"
                  "}}\n",
                  d, http2_port_, http1_port_, locations));

  const std::string error_log = d + "/error.log";
  // -p makes the temporary directory nginx's prefix, and -e sends errors raised before the
  // configuration is read to the same log.
  std::vector<std::string> args = {nginx, "-p", d, "-c", config, "-e", error_log};
  std::vector<char*> argv;
  // argv is built before the fork, so the child only opens, duplicates descriptors and execs.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  nginx_ = start_child([&] {
    // Output is appended, so nginx.out keeps what every attempt wrote.
    const int output = ::open((d + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  });
  // nginx writes its pid file once every port is bound and listening.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    // An nginx that ended before its pid file appeared is reaped and reported as a failed start,
    // so the constructor retries on new ports.
    if (child_ended(nginx_)) {
      wait_child(nginx_);
      nginx_ = -1;
      return false;
    }
    if (std::filesystem::exists(d + "/nginx.pid")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // nginx is stopped before throwing, so no server outlives the failure.
  stop_nginx();
  throw std::runtime_error("nginx did not write its pid file within a minute");
}

void TlsService::stop_nginx() {
  // nginx_ is -1 after a stop or a failed start, so stopping again does nothing.
  if (nginx_ <= 0) return;
  kill_child(nginx_);
  wait_child(nginx_);
  nginx_ = -1;
}

std::string TlsService::base_url(Protocol protocol) const {
  // The host is localhost, the name in the server certificate, so verification against the test
  // authority succeeds.
  return fmt::format("https://localhost:{}", port(protocol));
}

namespace {

// The access log's lines for `port`: "{port} {connection serial}".
std::vector<std::string> served_on(const std::string& log, int port) {
  std::vector<std::string> connections;
  std::istringstream lines(log);
  const std::string prefix = std::to_string(port) + " ";
  for (std::string line; std::getline(lines, line);) {
    // The trailing space keeps port 443 from matching a line for port 4430.
    if (line.starts_with(prefix)) connections.push_back(line.substr(prefix.size()));
  }
  return connections;
}

}  // namespace

std::size_t TlsService::requests(Protocol protocol, std::size_t at_least) const {
  // nginx logs a request just after sending its reply, so a client that has
  // every reply may be a moment ahead of the log.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    const std::size_t served = served_on(read_file(dir_.path() + "/access.log"), port(protocol)).size();
    // Returns as soon as the count reaches at_least, or whatever is logged after ten seconds; with
    // at_least 0 it returns at once.
    if (served >= at_least || std::chrono::steady_clock::now() > give_up) return served;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t TlsService::connections(Protocol protocol) const {
  const std::vector<std::string> served = served_on(read_file(dir_.path() + "/access.log"), port(protocol));
  // Requests with the same connection serial came over one connection: serials 1, 1, 2 are three
  // requests on two connections.
  return std::set<std::string>(served.begin(), served.end()).size();
}
