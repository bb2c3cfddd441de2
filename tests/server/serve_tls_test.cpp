// quern serve over TLS, as the outside clients see it: `openssl s_client` for the handshake
// (TLS 1.2 and 1.3, nothing older), curl checking the certificate against its name, a
// certificate replaced while the server runs, and files that do not fit refused at start. The
// certificates are made here with the openssl command.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using quern_test::TestServer;

// What a shell command printed on stdout and stderr.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  return out;
}

class ServeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("openssl version").rfind("OpenSSL", 0) != 0) GTEST_SKIP() << "no openssl command";
    dir_ = fs::temp_directory_path() / ("quern-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    make_certificate("first");
    make_certificate("second");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A self-signed certificate for quern.test and 127.0.0.1 (P-256), as NAME.crt and NAME.key.
  void make_certificate(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=" +
        name + ".quern.test -addext subjectAltName=DNS:quern.test,IP:127.0.0.1 -keyout " +
        file(name + ".key") + " -out " + file(name + ".crt"));
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  server::ServerOptions tls(const std::string& name) const {
    server::ServerOptions o;
    o.tls_cert = file(name + ".crt");
    o.tls_key = file(name + ".key");
    o.allowed_hosts = {"quern.test"};
    return o;
  }

  // The subject of the certificate the server presents, or the client's complaint.
  std::string handshake(std::uint16_t port, const std::string& version) {
    return run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " " + version + " -servername quern.test");
  }

  fs::path dir_;
};

TEST_F(ServeTls, OnlyTls12And13AreSpokenAndTheCertificateIsReplacedWhileServing) {
  TestServer service(tls("first"));
  const auto port = service.port();
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    const auto said = handshake(port, version);
    EXPECT_NE(said.find("subject=CN = first.quern.test"), std::string::npos) << version << said;
    EXPECT_NE(said.find(std::string("New, TLSv1.") + version[6]), std::string::npos) << said;
  }
  // (A client that really offers TLS 1.1: newer OpenSSL refuses it at its default level.)
  EXPECT_NE(handshake(port, "-tls1_1 -cipher DEFAULT:@SECLEVEL=0").find("alert protocol version"),
            std::string::npos);

  // A client that checks the certificate against the name it asked for gets the service.
  const std::string curl = "curl -sS --max-time 10 --resolve quern.test:" + std::to_string(port) +
                           ":127.0.0.1 https://quern.test:" + std::to_string(port) + "/healthz";
  EXPECT_EQ(run(curl + " --cacert " + file("first.crt")), "ready\n");
  EXPECT_NE(run(curl + " --cacert " + file("second.crt")).find("certificate"), std::string::npos);
  // Plain HTTP on the TLS port is no way around it.
  EXPECT_THROW(client::http_get("127.0.0.1", port, "/healthz", 5.0), std::runtime_error);

  // The files replaced, then read again: new connections get the new certificate.
  fs::copy_file(file("second.crt"), file("first.crt"), fs::copy_options::overwrite_existing);
  fs::copy_file(file("second.key"), file("first.key"), fs::copy_options::overwrite_existing);
  service.server().reload();
  EXPECT_NE(handshake(port, "-tls1_3").find("subject=CN = second.quern.test"), std::string::npos);
  EXPECT_EQ(run(curl + " --cacert " + file("second.crt")), "ready\n");
  // A key that is not the certificate's: the one in use stays.
  make_certificate("third");
  fs::copy_file(file("third.key"), file("first.key"), fs::copy_options::overwrite_existing);
  EXPECT_THROW(service.server().reload(), std::runtime_error);
  EXPECT_EQ(run(curl + " --cacert " + file("second.crt")), "ready\n");
}

TEST_F(ServeTls, FilesThatDoNotFitAreRefusedAtStart) {
  auto o = tls("first");
  o.port = 0;
  o.tls_key = file("second.key");
  try {
    server::Server refused(o);
    FAIL() << "served with another certificate's key";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not the certificate's"), std::string::npos);
  }
  o.tls_key.reset();
  EXPECT_THROW(server::Server{o}, std::invalid_argument);
  o.tls_key = file("missing.key");
  EXPECT_THROW(server::Server{o}, std::runtime_error);
}

}  // namespace
